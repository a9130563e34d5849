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
    int groupSize = 0;           // shards per group (lanBursts, paced)
    double burstGapSeconds = 0;  // lanBursts: sleep between bursts
    double windowSeconds = 0;    // paced: the whole frame's window

    static constexpr double kMaxSleepSeconds = 0.01;     // one sleep step at most
    static constexpr double kMinSleepSeconds = 0.00015;  // shorter waits are not slept
};

// While a session's loss reports show runs of lost shards, its key frames and blocks go out at
// a bounded rate over a longer window, on a local network too: a relay on the viewer's side (its
// own proxy, which the host cannot tell from the viewer) drops what comes faster than it copies.
struct BurstLossPacing {
    static constexpr int kReportedBurst = 3;                 // a report with this run turns it on
    static constexpr double kMinBitsPerSecond = 24'000'000;  // or twice the stream's rate
};

// totalShards of datagramSize bytes each (header included); queuedVideoFrames is how many video
// frames wait to be sent, this one included; burstLoss: the session reports runs of loss.
PacingPlan planPacing(int totalShards, int datagramSize, int bitrateKbps, int fps, bool isLan,
                      int queuedVideoFrames, uint8_t shardFlags, bool burstLoss);

}  // namespace transport
