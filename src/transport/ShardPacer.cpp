#include "transport/ShardPacer.h"

#include <algorithm>

#include "transport/UdpFecProto.h"

namespace transport {

PacingPlan planPacing(int total, int size, int kbps, int fps, bool isLan, int queued, uint8_t flags,
                      bool burstLoss) {
    const bool longWindow = flags & (UdpFecProto::kFlagKeyFrame | UdpFecProto::kFlagBlock);
    if (burstLoss && longWindow) {
        const double rate = std::max(BurstLossPacing::kMinBitsPerSecond, 2.0 * kbps * 1000.0);
        // At most 255 shards: a tenth of a second at the lowest rate.
        const double window = total * static_cast<double>(size) * 8.0 / rate;
        if (window < 0.0004)
            return {};
        return {PacingPlan::Mode::paced, 4, 0, window};
    }
    if (isLan) {
        if (total >= 37)
            return {PacingPlan::Mode::lanBursts, 10, 0.00006, 0};
        return {};
    }
    if (total <= 14)
        return {};
    // A queue of waiting frames means the sender is behind: spread faster to catch up.
    const double factor = queued <= 1 ? 1.0 : queued == 2 ? 1.6 : 2.5;
    const double rate = std::max(4.0 * kbps * 1000.0, 35'000'000.0) * factor;
    const double spread = total * static_cast<double>(size) * 8.0 / rate;
    const double cap = longWindow ? 0.024 : std::min(0.0035, 0.25 / std::max(fps, 15));
    const double window = std::min(spread, cap);
    if (window < 0.0004)
        return {};
    return {PacingPlan::Mode::paced, 4, 0, window};
}

}  // namespace transport
