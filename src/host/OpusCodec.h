#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

// libopus's own types, declared the way opus.h declares them, so that users of this header do
// not need the library's headers.
struct OpusEncoder;
struct OpusDecoder;

namespace host {

// One packet of sound: 960 frames of 48 kHz stereo, 20 ms.
inline constexpr int kOpusFramesPerPacket = 960;
// Decoded packets longer than this (more than 42 ms) are refused rather than allocated for.
inline constexpr int kOpusMaxDecodedFrames = 2048;
inline constexpr int kOpusMaxPacketBytes = 4096;

// A libopus encoder that turns 960 stereo frames into one packet. Its buffers are made once.
class OpusPacketEncoder {
public:
    enum class Content { music, voice };

    // None when libopus refuses the settings.
    static std::unique_ptr<OpusPacketEncoder> create(int bitRate, Content content);
    ~OpusPacketEncoder();
    OpusPacketEncoder(const OpusPacketEncoder&) = delete;
    OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

    // Takes 960 left and 960 right samples. The packet lives in the encoder's buffer until the
    // next call; empty when encoding failed.
    std::span<const uint8_t> encode(std::span<const float> left, std::span<const float> right);
    // Forgets what earlier packets left in the codec, as if it were new.
    void reset();

private:
    explicit OpusPacketEncoder(OpusEncoder* encoder) : encoder_(encoder) {}

    OpusEncoder* encoder_;
    std::array<float, kOpusFramesPerPacket * 2> interleaved_{};
    std::array<uint8_t, kOpusMaxPacketBytes> packet_{};
};

// A libopus decoder for stereo packets of up to 2048 frames.
class OpusPacketDecoder {
public:
    static std::unique_ptr<OpusPacketDecoder> create();
    ~OpusPacketDecoder();
    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    // Interleaved stereo frames in the decoder's buffer until the next call; empty when the
    // packet is malformed or holds more than 2048 frames.
    std::span<const float> decode(std::span<const uint8_t> packet);
    void reset();

private:
    explicit OpusPacketDecoder(OpusDecoder* decoder) : decoder_(decoder) {}

    OpusDecoder* decoder_;
    std::array<float, kOpusMaxDecodedFrames * 2> frames_{};
};

}  // namespace host
