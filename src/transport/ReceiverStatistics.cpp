/*
 * Collects counts over a window and turns them into rates and averages when flushIfDue finds the
 * window long enough. Until then it returns nothing and the counters run on.
 */
#include "transport/ReceiverStatistics.h"

#include <algorithm>
#include <cmath>

namespace transport {

using namespace std::chrono_literals;

// A negative time counts as zero but still as a frame in the average.
void ReceiverStatistics::videoFrameReassembled(double milliseconds) {
    reassembleSumMs_ += std::max(milliseconds, 0.0);
    ++reassembleCount_;
}

std::optional<ReceiverStats> ReceiverStatistics::flushIfDue(base::Clock::TimePoint now, bool force,
                                                            int shardLossPermille) {
    const auto window = now - windowStart_;
    if (!(window >= 1s || (force && window >= 500ms)))
        return std::nullopt;
    const double seconds = std::max(std::chrono::duration<double>(window).count(), 0.1);
    ReceiverStats s;
    s.rxFps = static_cast<int>(std::lround(videoFrames_ / seconds));
    // 250,000 bytes over 2 seconds are 2,000 kilobits, so 1,000 per second.
    s.rxKbps = static_cast<int>(std::lround(bytes_ * 8 / 1000.0 / seconds));
    s.fecRecoveredWindow = fecRecoveredWindow_;
    s.fecRecoveredTotal = fecRecoveredTotal_;
    s.unrecoverableWindow = unrecoverableWindow_;
    s.unrecoverableTotal = unrecoverableTotal_;
    s.shardLossPermille = shardLossPermille;
    // 20 parity shards for 80 data shards give 25; without data shards it is 0.
    s.fecOverheadPct =
        dataShards_ < 1 ? 0 : static_cast<int>(std::lround(parityShards_ * 100.0 / dataShards_));
    s.avgReassembleMs = reassembleCount_ >= 1 ? reassembleSumMs_ / reassembleCount_ : 0;

    windowStart_ = now;
    // Only window values restart; the two totals run on for the object's lifetime.
    videoFrames_ = bytes_ = dataShards_ = parityShards_ = reassembleCount_ = 0;
    reassembleSumMs_ = 0;
    fecRecoveredWindow_ = unrecoverableWindow_ = 0;
    return s;
}

}  // namespace transport
