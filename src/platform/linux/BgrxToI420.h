#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/VideoFrame.h"

namespace platform {

// Which instructions convert; every path gives the same bytes.
enum class BgrxToI420Path { automatic, scalar, avx2 };

// False for avx2 on a processor without it.
bool bgrxToI420PathAvailable(BgrxToI420Path path);

// Converts the rows [firstRow, firstRow + rowCount) of a BGRX picture (bytes B, G, R, X per
// pixel, the X byte ignored, rows `stride` bytes apart, at least image.width() pixels wide) to
// full-range BT.709 in `image`. Both row numbers are even, so that workers splitting a picture
// by rows never share a chroma row.
//
// Integer formulas with coefficients in 1/32768:
//   Y  = (6966 R + 23436 G + 2366 B + 2^14) >> 15
//   Cb = clamp((-3754 ΣR - 12630 ΣG + 16384 ΣB + 128 * 2^17 + 2^16) >> 17)
//   Cr = clamp((16384 ΣR - 14882 ΣG - 1502 ΣB + 128 * 2^17 + 2^16) >> 17)
// where Σ sums the 2x2 pixels of one chroma sample. Each value is within 0.51 of the exact
// formula and so at most one level from its rounding; grey maps to exactly 128 chroma.
void convertBgrxToI420Rows(const uint8_t* bgrx, std::ptrdiff_t stride, I420Image& image,
                           int firstRow, int rowCount,
                           BgrxToI420Path path = BgrxToI420Path::automatic);

// The whole picture.
inline void convertBgrxToI420(const uint8_t* bgrx, std::ptrdiff_t stride, I420Image& image,
                              BgrxToI420Path path = BgrxToI420Path::automatic) {
    convertBgrxToI420Rows(bgrx, stride, image, 0, image.height(), path);
}

}  // namespace platform
