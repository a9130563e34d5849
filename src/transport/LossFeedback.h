#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/Clock.h"

namespace transport {

// The shard loss the viewer reports to the host, which picks each frame's parity from it.
// Loss is counted in data shards: a frame rebuilt with parity still lost the data shards it
// lacked, unless they turn up shortly after (reordering, not loss). Reports are smoothed, rising
// faster than they fall, so that one bad moment raises protection at once and calm takes a
// few reports to lower it. Single-threaded: the receive loop owns it.
class LossFeedback {
public:
    struct Report {
        uint16_t lossPermille = 0;
        uint8_t maxBurst = 0;  // longest run of consecutive missing data shards
    };

    explicit LossFeedback(base::Clock::TimePoint now) : lastFeedback_(now) {}

    // A frame completed holding these of its data indices (parity stood in for the others).
    void frameCompleted(uint32_t frameId, int dataShards, std::set<int> heldDataIndices,
                        base::Clock::TimePoint now);
    // A shard of a frame that had already completed.
    void lateShard(uint32_t frameId, int index);
    // Settles the frames whose missing shards have had their chance to arrive late.
    void expireTracks(base::Clock::TimePoint now, bool all);
    void frameGivenUp(int dataShards, int shardsHeld);

    // The report due now, if any; the counters start again whenever one is due.
    std::optional<Report> takeReport(base::Clock::TimePoint now);
    int lastReportedLossPermille() const { return lastReportedLossPermille_; }

private:
    struct CompletedLossTrack {
        base::Clock::TimePoint completedAt;
        int dataShards = 0;
        std::set<int> receivedDataIndices;
    };

    void settle(const CompletedLossTrack& track);

    std::map<uint32_t, CompletedLossTrack> tracks_;
    int64_t expectedShards_ = 0;
    int64_t missingShards_ = 0;
    int maxBurst_ = 0;
    base::Clock::TimePoint lastFeedback_;
    int lastReportedLossPermille_ = 0;
};

}  // namespace transport
