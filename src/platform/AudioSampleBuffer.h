#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// One buffer of captured sound as a capture hands it over, described well enough to be read
// whatever layout the capture chose. The bytes are borrowed for the call that receives it.
struct AudioSampleBuffer {
    enum class SampleFormat { float32, signed16 };

    SampleFormat format = SampleFormat::float32;
    int channelCount = 0;
    // Interleaved: buffer 0 holds whole frames of `channelCount` samples. Otherwise there is one
    // buffer per channel; only the first two are ever read, so buffer 1 stays empty for mono.
    bool interleaved = true;
    std::size_t frameCount = 0;
    std::array<std::span<const uint8_t>, 2> buffers;
};

}  // namespace platform
