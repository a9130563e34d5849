#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {

// A picture in 8-bit 4:2:0 with full-range BT.709 colour: a luma plane and two chroma planes of
// half the width and half the height, rows packed without padding. Width and height are even.
class I420Image {
public:
    I420Image(int width, int height)
        : width_(width),
          height_(height),
          pixels_(static_cast<std::size_t>(width) * height * 3 / 2) {}

    int width() const { return width_; }
    int height() const { return height_; }
    int chromaWidth() const { return width_ / 2; }
    int chromaHeight() const { return height_ / 2; }

    std::span<uint8_t> y() { return {pixels_.data(), lumaSize()}; }
    std::span<uint8_t> u() { return {pixels_.data() + lumaSize(), chromaSize()}; }
    std::span<uint8_t> v() { return {pixels_.data() + lumaSize() + chromaSize(), chromaSize()}; }
    std::span<const uint8_t> y() const { return {pixels_.data(), lumaSize()}; }
    std::span<const uint8_t> u() const { return {pixels_.data() + lumaSize(), chromaSize()}; }
    std::span<const uint8_t> v() const {
        return {pixels_.data() + lumaSize() + chromaSize(), chromaSize()};
    }

private:
    std::size_t lumaSize() const { return static_cast<std::size_t>(width_) * height_; }
    std::size_t chromaSize() const { return lumaSize() / 4; }

    int width_;
    int height_;
    std::vector<uint8_t> pixels_;
};

using SharedImage = std::shared_ptr<const I420Image>;

// Host clock seconds: the monotonic clock that capture stamps frames with and that queues and
// timers run on, as a number.
inline double hostSeconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace platform
