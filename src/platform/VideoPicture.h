#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <QRect>

namespace platform {

// One decoded picture as the decoder handed it over: three 8-bit planes, Y' then Cb and Cr.
// The planes stay valid while `owner` lives; nobody writes to them.
struct VideoPicture {
    enum class Chroma { subsampled420, full444 };

    int width = 0;  // of the luma plane, in pixels
    int height = 0;
    Chroma chroma = Chroma::subsampled420;  // 4:2:0 planes are (width + 1) / 2 × (height + 1) / 2
    bool fullRange = true;                  // false: video range (16..235 luma)
    // The part of the picture that is meant to be seen; empty means all of it.
    QRect cleanAperture;
    std::array<const uint8_t*, 3> planes{};
    std::array<int, 3> strides{};  // bytes from one row to the next
    std::shared_ptr<const void> owner;
};

using SharedVideoPicture = std::shared_ptr<const VideoPicture>;

}  // namespace platform
