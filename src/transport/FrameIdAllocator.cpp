/*
 * Hands out frame ids from three counters, where each new reference id restarts the droppable ones
 * that hang off it.
 */
#include "transport/FrameIdAllocator.h"

namespace transport {

uint32_t FrameIdAllocator::nextReference() {
    const uint32_t id = nextVideoFrameId;
    lastAssignedRefVideoId = id;
    droppableSubIdx = 0;
    // Wraps to 1, since a last reference of 0 means none yet.
    nextVideoFrameId = id >= kMaxReferenceId ? 1 : id + 1;
    return id;
}

bool FrameIdAllocator::droppableAvailable() const {
    return lastAssignedRefVideoId != 0 && droppableSubIdx < 3;
}

std::optional<uint32_t> FrameIdAllocator::nextDroppable() {
    if (!droppableAvailable()) return std::nullopt;
    ++droppableSubIdx;
    // Reference 5 gives 0x40000015 first; the largest reference, shifted, stays below bit 30.
    return 0x40000000u | ((lastAssignedRefVideoId & kMaxReferenceId) << 2) | droppableSubIdx;
}

uint32_t FrameIdAllocator::nextAuxiliary() {
    const uint32_t id = nextAuxFrameId;
    nextAuxFrameId = id == 0xFFFFFFFFu ? kFirstAuxId : id + 1;
    return id;
}

}  // namespace transport
