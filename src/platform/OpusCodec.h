#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform {

// One packet of sound: 960 frames of 48 kHz stereo, 20 ms.
inline constexpr int kOpusFramesPerPacket = 960;
// Decoded packets longer than this (more than 42 ms) are refused rather than allocated for.
inline constexpr int kOpusMaxDecodedFrames = 2048;
inline constexpr int kOpusMaxPacketBytes = 4096;

// An Opus encoder that turns 960 stereo frames into one packet. Its buffers are made once.
class OpusPacketEncoder {
public:
    enum class Content { music, voice };

    // None when the codec refuses the settings.
    static std::unique_ptr<OpusPacketEncoder> create(int bitRate, Content content);
    virtual ~OpusPacketEncoder() = default;

    // Takes 960 left and 960 right samples. The packet lives in the encoder's buffer until the
    // next call; empty when encoding failed.
    virtual std::span<const uint8_t> encode(std::span<const float> left,
                                            std::span<const float> right) = 0;
    // Forgets what earlier packets left in the codec, as if it were new.
    virtual void reset() = 0;
};

// An Opus decoder for stereo packets of up to 2048 frames.
class OpusPacketDecoder {
public:
    static std::unique_ptr<OpusPacketDecoder> create();
    virtual ~OpusPacketDecoder() = default;

    // Interleaved stereo frames in the decoder's buffer until the next call; empty when the
    // packet is malformed or holds more than 2048 frames.
    virtual std::span<const float> decode(std::span<const uint8_t> packet) = 0;
    virtual void reset() = 0;
};

}  // namespace platform
