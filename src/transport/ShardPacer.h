#pragma once

#include <cstdint>

namespace transport {

// How the shards of one video frame are spread out. A frame is sent in groups; between groups
// the sender either sleeps a fixed time (bursts on a local network) or keeps to a window that
// spreads the frame at a rate a little above the stream's own, so that a large frame does not
// overrun a slow link's queue in one go, yet never holds the send queue long.
struct PacingPlan {
    enum class Mode { allAtOnce, lanBursts, paced };
    Mode mode = Mode::allAtOnce;
    int groupSize = 0;       // shards per group (lanBursts, paced)
    double burstGapSeconds = 0;  // lanBursts: sleep between bursts
    double windowSeconds = 0;    // paced: the whole frame's window

    static constexpr double kMaxSleepSeconds = 0.01;    // one sleep step at most
    static constexpr double kMinSleepSeconds = 0.00015;  // shorter waits are not slept
};

// totalShards of datagramSize bytes each (header included); queuedVideoFrames is how many video
// frames wait to be sent, this one included.
PacingPlan planPacing(int totalShards, int datagramSize, int bitrateKbps, int fps, bool isLan,
                      int queuedVideoFrames, uint8_t shardFlags);

}  // namespace transport
