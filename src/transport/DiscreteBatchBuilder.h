#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace transport {

// Input events whose order matters travel in batches that repeat the newest few events, so
// that a lost datagram costs nothing: the next batch carries its events again, and the host
// applies each sequence number once. Not thread-safe: one queue builds every batch.
class DiscreteBatchBuilder {
public:
    static constexpr size_t kMaxRecentEvents = 6;
    static constexpr size_t kMaxPlainBatchBytes = 900;

    // Records the event and returns the plain batch (count, then seq, length and packet of each
    // event, oldest first) that carries it behind as many earlier events as fit.
    std::vector<uint8_t> add(uint32_t seq, std::span<const uint8_t> packet);
    // The sequence number of the newest event; a batch repeated after a newer one is redundant.
    uint32_t newestSeq() const { return recent_.empty() ? 0 : recent_.back().seq; }

private:
    struct Event {
        uint32_t seq = 0;
        std::vector<uint8_t> packet;
    };
    std::deque<Event> recent_;
};

}  // namespace transport
