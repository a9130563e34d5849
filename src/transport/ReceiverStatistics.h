#pragma once

#include <cstdint>
#include <optional>

#include "base/Clock.h"

namespace transport {

// What the viewer's datagram receiver hands its stream session once a second.
struct ReceiverStats {
    int rxFps = 0;               // video frames delivered per second
    int rxKbps = 0;              // shard datagram bytes received, in kilobits per second
    int fecRecoveredWindow = 0;  // frames rebuilt with parity
    int fecRecoveredTotal = 0;
    int unrecoverableWindow = 0;  // losses that needed a key frame
    int unrecoverableTotal = 0;
    int shardLossPermille = 0;   // the smoothed loss last reported to the host
    int fecOverheadPct = 0;      // parity shards per 100 data shards of completed frames
    double avgReassembleMs = 0;  // first shard to completion, video frames
};

// The counters behind ReceiverStats over one window. Single-threaded: the receive loop owns it.
class ReceiverStatistics {
public:
    explicit ReceiverStatistics(base::Clock::TimePoint now) : windowStart_(now) {}

    void videoFrameDelivered() { ++videoFrames_; }
    void shardReceived(size_t datagramBytes) { bytes_ += static_cast<int64_t>(datagramBytes); }
    void frameCompleted(int dataShards, int parityShards) {
        dataShards_ += dataShards;
        parityShards_ += parityShards;
    }
    void videoFrameReassembled(double milliseconds);
    void fecRecovered() { ++fecRecoveredWindow_, ++fecRecoveredTotal_; }
    void unrecoverable() { ++unrecoverableWindow_, ++unrecoverableTotal_; }

    // The window's record when it has run a second (half a second when forced); the next
    // window starts then.
    std::optional<ReceiverStats> flushIfDue(base::Clock::TimePoint now, bool force,
                                            int shardLossPermille);

private:
    base::Clock::TimePoint windowStart_;
    int64_t videoFrames_ = 0;
    int64_t bytes_ = 0;
    int64_t dataShards_ = 0;
    int64_t parityShards_ = 0;
    double reassembleSumMs_ = 0;
    int64_t reassembleCount_ = 0;
    int fecRecoveredWindow_ = 0;
    int fecRecoveredTotal_ = 0;
    int unrecoverableWindow_ = 0;
    int unrecoverableTotal_ = 0;
};

}  // namespace transport
