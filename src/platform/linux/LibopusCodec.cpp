/*
 * Turns left and right float samples into Opus packets, and packets back into interleaved float
 * samples, through libopus. The create functions build a codec and pass it to an object that
 * destroys it with itself. Encoding and decoding write into a buffer inside that object and return
 * a view of it, so a result holds only until the next such call or the object's end. An empty view
 * is the sign of failure.
 */
#include "platform/OpusCodec.h"

#include <opus.h>

#include <array>

#include "platform/AudioSystem.h"

namespace platform {

namespace {

class LibopusPacketEncoder final : public OpusPacketEncoder {
public:
    explicit LibopusPacketEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
    ~LibopusPacketEncoder() override { opus_encoder_destroy(encoder_); }
    LibopusPacketEncoder(const LibopusPacketEncoder&) = delete;
    LibopusPacketEncoder& operator=(const LibopusPacketEncoder&) = delete;

    std::span<const uint8_t> encode(std::span<const float> left,
                                    std::span<const float> right) override;
    void reset() override { opus_encoder_ctl(encoder_, OPUS_RESET_STATE); }

private:
    OpusEncoder* encoder_;
    // Holds two samples per frame, which matches what libopus reads only while kAudioChannels is
    // 2.
    std::array<float, kOpusFramesPerPacket * 2> interleaved_{};
    std::array<uint8_t, kOpusMaxPacketBytes> packet_{};
};

class LibopusPacketDecoder final : public OpusPacketDecoder {
public:
    explicit LibopusPacketDecoder(OpusDecoder* decoder) : decoder_(decoder) {}
    ~LibopusPacketDecoder() override { opus_decoder_destroy(decoder_); }
    LibopusPacketDecoder(const LibopusPacketDecoder&) = delete;
    LibopusPacketDecoder& operator=(const LibopusPacketDecoder&) = delete;

    std::span<const float> decode(std::span<const uint8_t> packet) override;
    void reset() override { opus_decoder_ctl(decoder_, OPUS_RESET_STATE); }

private:
    OpusDecoder* decoder_;
    std::array<float, kOpusMaxDecodedFrames * 2> frames_{};
};

}  // namespace

std::unique_ptr<OpusPacketEncoder> OpusPacketEncoder::create(int bitRate, Content content) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(
        platform::kAudioSampleRate, platform::kAudioChannels,
        content == Content::voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    if (!encoder || error != OPUS_OK) {
        return nullptr;
    }
    // From here on the object owns the encoder, so the failure return below destroys it too.
    auto result = std::make_unique<LibopusPacketEncoder>(encoder);
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate)) != OPUS_OK) {
        return nullptr;
    }
    return result;
}

std::span<const uint8_t> LibopusPacketEncoder::encode(std::span<const float> left,
                                                      std::span<const float> right) {
    // The loop below reads a fixed number of samples from both sides: a shorter span would be read
    // past its end, a longer one would lose its tail.
    if (left.size() != kOpusFramesPerPacket || right.size() != kOpusFramesPerPacket) {
        return {};
    }
    for (int i = 0; i < kOpusFramesPerPacket; ++i) {
        // Frame 5, for example, goes to index 10 (left) and index 11 (right).
        interleaved_[2 * i] = left[i];
        interleaved_[2 * i + 1] = right[i];
    }
    const opus_int32 bytes = opus_encode_float(encoder_, interleaved_.data(), kOpusFramesPerPacket,
                                               packet_.data(), kOpusMaxPacketBytes);
    if (bytes <= 0) {
        return {};
    }
    return std::span(packet_).first(static_cast<std::size_t>(bytes));
}

std::unique_ptr<OpusPacketDecoder> OpusPacketDecoder::create() {
    int error = OPUS_OK;
    OpusDecoder* decoder =
        opus_decoder_create(platform::kAudioSampleRate, platform::kAudioChannels, &error);
    if (!decoder || error != OPUS_OK) {
        return nullptr;
    }
    return std::make_unique<LibopusPacketDecoder>(decoder);
}

std::span<const float> LibopusPacketDecoder::decode(std::span<const uint8_t> packet) {
    // libopus takes an empty packet for a lost one and would make up sound to fill the gap instead
    // of failing. The upper limit keeps the length intact in the cast to opus_int32.
    if (packet.empty() || packet.size() > static_cast<std::size_t>(INT32_MAX)) {
        return {};
    }
    // libopus checks the packet's own frame count against the room it is given before it
    // decodes, so a packet of more than 2048 frames fails without writing anything.
    const int frames =
        opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                          frames_.data(), kOpusMaxDecodedFrames, 0);
    if (frames <= 0) {
        return {};
    }
    // libopus counts samples per channel, so 960 decoded frames give a view of 1920 floats.
    return std::span(frames_).first(static_cast<std::size_t>(frames) * 2);
}

}  // namespace platform
