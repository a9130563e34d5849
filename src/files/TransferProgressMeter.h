#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/Clock.h"

namespace files {

// Progress and speed of one transfer, fed with the bytes done so far at the moments they are
// known. The speed is sampled at most every 0.25 s and smoothed (0.35 new, 0.65 previous); the
// shown progress may change at most every 0.1 s, and always once the total is reached.
class TransferProgressMeter {
public:
    using TimePoint = base::Clock::TimePoint;
    static constexpr std::chrono::milliseconds kSpeedInterval{250};
    static constexpr std::chrono::milliseconds kPublishInterval{100};

    void start(TimePoint now) {
        startWall_ = now;
        lastSpeedWall_ = now;
        lastPublishWall_ = now;
        lastSpeedBytes_ = 0;
        emaSpeed_ = 0;
    }

    // True when the item should show `bytes` and speed() now.
    bool update(TimePoint now, int64_t bytes, int64_t totalBytes) {
        if (now - lastSpeedWall_ >= kSpeedInterval) {
            const double rate = static_cast<double>(bytes - lastSpeedBytes_) /
                                std::max(seconds(now - lastSpeedWall_), 0.001);
            emaSpeed_ = emaSpeed_ > 0 ? 0.35 * rate + 0.65 * emaSpeed_ : rate;
            lastSpeedWall_ = now;
            lastSpeedBytes_ = bytes;
        }
        if (now - lastPublishWall_ >= kPublishInterval || bytes >= totalBytes) {
            lastPublishWall_ = now;
            return true;
        }
        return false;
    }

    double speed() const { return emaSpeed_; }
    // Bytes per second since start(), over at least 0.05 s.
    double averageSpeed(TimePoint now, int64_t bytes) const {
        return static_cast<double>(bytes) / std::max(seconds(now - startWall_), 0.05);
    }

private:
    static double seconds(base::Clock::Duration span) {
        return std::chrono::duration<double>(span).count();
    }

    TimePoint startWall_{};
    TimePoint lastSpeedWall_{};
    TimePoint lastPublishWall_{};
    int64_t lastSpeedBytes_ = 0;
    double emaSpeed_ = 0;
};

}  // namespace files
