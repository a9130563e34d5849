#pragma once

// The viewer's reading of the host's frame ids: reference video frames count 1 … 0x0FFFFFFF
// and wrap to 1, droppable frames are 0x40000000 | reference << 2 | sub-index, and auxiliary
// frames (sound, parameter sets, blocks of large frames) have bit 31 set.

#include <cstdint>

namespace transport::VideoFrameIds {

inline constexpr uint32_t kMaxReference = 0x0FFFFFFF;

inline bool isAuxiliary(uint32_t id) {
    return id & 0x80000000u;
}
inline bool isDroppable(uint32_t id) {
    return !isAuxiliary(id) && (id & 0x40000000u);
}
inline bool isReference(uint32_t id) {
    return !(id & 0xC0000000u);
}
inline uint32_t referenceOf(uint32_t droppableId) {
    return (droppableId >> 2) & kMaxReference;
}
inline uint32_t subIndexOf(uint32_t droppableId) {
    return droppableId & 3;
}

// How far reference id a lies ahead of b (negative: behind), across the wrap from 0x0FFFFFFF
// to 1.
inline int64_t distance(uint32_t a, uint32_t b) {
    int64_t d = int64_t{a} - int64_t{b};
    if (d >= 0x08000000)
        d -= kMaxReference;
    if (d < -0x07FFFFFF)
        d += kMaxReference;
    return d;
}

inline uint32_t successor(uint32_t r) {
    return r >= 1 && r < kMaxReference ? r + 1 : 1;
}

}  // namespace transport::VideoFrameIds
