/*
 * Turns the shard outcome of each frame into one smoothed loss figure. A frame that completed with
 * all its data shards is counted at once, and so is one given up. A frame that parity completed
 * waits in tracks_, where late shards may still fill its gaps, and reaches the counters only
 * through lateShard or expireTracks. takeReport blends those counters with the previous report and
 * clears them.
 */
#include "transport/LossFeedback.h"

#include <algorithm>
#include <cmath>

namespace transport {

using namespace std::chrono_literals;

namespace {
constexpr size_t kMaxTracks = 128;
// Shards this late after their frame completed were reordered rather than lost.
constexpr auto kLateShardWindow = 20ms;
}  // namespace

void LossFeedback::frameCompleted(uint32_t frameId, int dataShards, std::set<int> held,
                                  base::Clock::TimePoint now) {
    if (static_cast<int>(held.size()) >= dataShards) {
        expectedShards_ += dataShards;
        return;
    }
    // Bounds the memory: with 128 frames waiting, all are settled now, even those still inside the
    // late window.
    if (tracks_.size() >= kMaxTracks)
        expireTracks(now, true);
    tracks_.insert_or_assign(frameId, CompletedLossTrack{now, dataShards, std::move(held)});
}

void LossFeedback::lateShard(uint32_t frameId, int index) {
    auto it = tracks_.find(frameId);
    // Indices from dataShards up are parity, which says nothing about lost data shards.
    if (it == tracks_.end() || index >= it->second.dataShards)
        return;
    CompletedLossTrack& track = it->second;
    track.receivedDataIndices.insert(index);
    if (static_cast<int>(track.receivedDataIndices.size()) >= track.dataShards) {
        expectedShards_ += track.dataShards;
        tracks_.erase(it);
    }
}

void LossFeedback::expireTracks(base::Clock::TimePoint now, bool all) {
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        if (all || now - it->second.completedAt >= kLateShardWindow) {
            settle(it->second);
            it = tracks_.erase(it);
        } else {
            ++it;
        }
    }
}

void LossFeedback::settle(const CompletedLossTrack& track) {
    expectedShards_ += track.dataShards;
    int run = 0;
    // With 6 data shards and 0, 3 and 5 held, the missing ones are 1, 2 and 4: three lost, longest
    // run two.
    for (int i = 0; i < track.dataShards; ++i) {
        if (track.receivedDataIndices.count(i)) {
            run = 0;
            continue;
        }
        ++missingShards_;
        maxBurst_ = std::max(maxBurst_, ++run);
    }
}

void LossFeedback::frameGivenUp(int dataShards, int shardsHeld) {
    expectedShards_ += dataShards;
    // Which shards are missing is not known here, so they count as one run. A frame given up
    // counts at least one loss.
    const int missing = std::max(dataShards - shardsHeld, 1);
    missingShards_ += missing;
    maxBurst_ = std::max(maxBurst_, missing);
}

std::optional<LossFeedback::Report> LossFeedback::takeReport(base::Clock::TimePoint now) {
    const auto sinceLast = now - lastFeedback_;
    const int64_t expected = expectedShards_;
    // Few shards make a noisy sample: wait longer for them.
    if (!((sinceLast >= 250ms && expected >= 16) || (sinceLast >= 1s && expected >= 4)))
        return std::nullopt;
    lastFeedback_ = now;
    const long sample =
        std::min(std::lround(static_cast<double>(missingShards_) * 1000.0 / expected), 1000L);
    const int previous = lastReportedLossPermille_;
    // From 100, a sample of 200 over 30 shards gives 0.75 * 200 + 0.25 * 100 = 175; a following
    // sample of 0 gives 0.6 * 175 = 105.
    const double weight = sample <= previous ? 0.4 : expected >= 24 ? 0.75 : 0.45;
    lastReportedLossPermille_ =
        static_cast<int>(std::lround(weight * sample + (1 - weight) * previous));
    const Report report{static_cast<uint16_t>(std::clamp(lastReportedLossPermille_, 0, 1000)),
                        static_cast<uint8_t>(std::min(maxBurst_, 255))};
    expectedShards_ = 0;
    missingShards_ = 0;
    maxBurst_ = 0;
    return report;
}

}  // namespace transport
