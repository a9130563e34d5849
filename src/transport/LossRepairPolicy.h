#pragma once

// When the viewer waits for a frame's missing shards, asks the host to send them again, or gives
// the frame up. A retransmission is worth asking for only when it can arrive before the frame is
// needed, so the limits follow the round trip and what the frame is.

#include <chrono>
#include <cstdint>
#include <optional>

namespace transport::LossRepairPolicy {

using Duration = std::chrono::steady_clock::duration;

enum class FrameClass {
    reference,
    referenceKey,
    droppable,
    auxiliary,
    keyBlock,        // a block of a large key frame
    droppableBlock,  // a block of a large droppable frame
    otherBlock,
};

FrameClass classify(uint32_t frameId, uint8_t shardFlags);

// A round trip of 1 … 25 ms; 0 (not measured yet) counts as far.
inline bool isNearLink(int rttMs) {
    return rttMs >= 1 && rttMs <= 25;
}

// behind: how many reference frames newer than this one (or than its reference frame) have
// completed; none for auxiliary frames and before any reference frame completed.
bool shouldGiveUp(FrameClass c, Duration age, std::optional<int64_t> behind, bool nearLink);

// Whether a frame still short of `stillNeeded` shards is due for its one retransmission request.
bool nackDue(FrameClass c, Duration age, std::optional<int64_t> behind, int rttMs, int stillNeeded);

// How often the key frame is asked for again while it has not come.
Duration recoveryRepeatInterval(int rttMs);

// How many frames ahead of the next expected one an early reference frame may be before the
// frames in between count as lost.
inline int64_t recoveryDistance(bool nearLink) {
    return nearLink ? 5 : 8;
}

inline Duration droppableWaitLimit(bool nearLink) {
    return std::chrono::milliseconds(nearLink ? 35 : 65);
}
inline Duration earlyReferenceWaitLimit(bool nearLink) {
    return std::chrono::milliseconds(nearLink ? 35 : 80);
}
inline Duration largeFrameLimit(bool nearLink) {
    return std::chrono::milliseconds(nearLink ? 300 : 450);
}

}  // namespace transport::LossRepairPolicy
