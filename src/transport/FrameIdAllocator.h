#pragma once

#include <cstdint>
#include <optional>

namespace transport {

// The frame ids of one datagram session. Reference video frames count 1 … 0x0FFFFFFF, up to
// three droppable frames hang off the last reference id (0x40000000 | ref << 2 | 1 … 3), and
// auxiliary frames (sound, parameter sets, blocks of large frames) have bit 31 set.
struct FrameIdAllocator {
    static constexpr uint32_t kMaxReferenceId = 0x0FFFFFFF;
    static constexpr uint32_t kFirstAuxId = 0x80000001;

    uint32_t nextVideoFrameId = 1;
    uint32_t lastAssignedRefVideoId = 0;
    uint32_t droppableSubIdx = 0;
    uint32_t nextAuxFrameId = kFirstAuxId;

    uint32_t nextReference();
    // None once three droppable frames followed the last reference, or before the first one.
    std::optional<uint32_t> nextDroppable();
    uint32_t nextAuxiliary();
    bool droppableAvailable() const;
};

}  // namespace transport
