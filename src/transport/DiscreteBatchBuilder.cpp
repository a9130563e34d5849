/*
 * Keeps a short history of recent events and serialises the newest of them into a batch each time
 * one is added.
 */
#include "transport/DiscreteBatchBuilder.h"

#include "base/Bytes.h"

namespace transport {

namespace {
constexpr size_t kEntryHeader = 6;  // seq, length
}

std::vector<uint8_t> DiscreteBatchBuilder::add(uint32_t seq, std::span<const uint8_t> packet) {
    recent_.push_back({seq, {packet.begin(), packet.end()}});
    while (recent_.size() > kMaxRecentEvents)
        recent_.pop_front();

    // Newest first while they fit; the newest event is taken whatever its size.
    size_t size = 1;
    size_t taken = 0;
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        const size_t entry = kEntryHeader + it->packet.size();
        // Stopping at the first misfit keeps the chosen events an unbroken run: with three
        // 400-byte packets, 1 + 406 + 406 = 813 fits, a third would make 1219, so two go.
        if (taken > 0 && size + entry > kMaxPlainBatchBytes)
            break;
        size += entry;
        ++taken;
    }
    std::vector<uint8_t> plain;
    plain.reserve(size);
    plain.push_back(static_cast<uint8_t>(taken));
    for (auto it = recent_.end() - static_cast<std::ptrdiff_t>(taken); it != recent_.end(); ++it) {
        base::appendU32BE(plain, it->seq);
        base::appendU16BE(plain, static_cast<uint16_t>(it->packet.size()));
        base::appendBytes(plain, it->packet);
    }
    return plain;
}

}  // namespace transport
