/*
 * Wraps libopus for fixed-format stereo sound: separate left and right samples go in as one
 * packet, and packets come back as interleaved frames. create() hands out only objects whose codec
 * was set up, so the other methods use the handle unchecked. Results are views into the object's
 * own buffers, overwritten by the next call, and an empty view stands for failure.
 */
#include "host/OpusCodec.h"

#include <opus.h>

#include "platform/AudioSystem.h"

namespace host {

std::unique_ptr<OpusPacketEncoder> OpusPacketEncoder::create(int bitRate, Content content) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(
        platform::kAudioSampleRate, platform::kAudioChannels,
        content == Content::voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    if (!encoder || error != OPUS_OK) {
        return nullptr;
    }
    // The wrapper takes ownership before the bit rate is set, so the early return below also
    // destroys the encoder.
    std::unique_ptr<OpusPacketEncoder> result(new OpusPacketEncoder(encoder));
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate)) != OPUS_OK) {
        return nullptr;
    }
    return result;
}

OpusPacketEncoder::~OpusPacketEncoder() {
    opus_encoder_destroy(encoder_);
}

// Both channels must hold exactly 960 samples; other sizes are refused, not padded. Left goes to
// even slots and right to odd ones, so frame 1 fills slots 2 and 3.
std::span<const uint8_t> OpusPacketEncoder::encode(std::span<const float> left,
                                                   std::span<const float> right) {
    if (left.size() != kOpusFramesPerPacket || right.size() != kOpusFramesPerPacket) {
        return {};
    }
    for (int i = 0; i < kOpusFramesPerPacket; ++i) {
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

void OpusPacketEncoder::reset() {
    opus_encoder_ctl(encoder_, OPUS_RESET_STATE);
}

std::unique_ptr<OpusPacketDecoder> OpusPacketDecoder::create() {
    int error = OPUS_OK;
    OpusDecoder* decoder =
        opus_decoder_create(platform::kAudioSampleRate, platform::kAudioChannels, &error);
    if (!decoder || error != OPUS_OK) {
        return nullptr;
    }
    return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(decoder));
}

OpusPacketDecoder::~OpusPacketDecoder() {
    opus_decoder_destroy(decoder_);
}

std::span<const float> OpusPacketDecoder::decode(std::span<const uint8_t> packet) {
    // An empty packet must stop here, because libopus takes one as lost and makes up sound for it.
    // The upper limit keeps the cast to opus_int32 from overflowing.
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
    // libopus counts frames per channel, so the view is twice as long: 960 frames are 1920 floats.
    return std::span(frames_).first(static_cast<std::size_t>(frames) * 2);
}

void OpusPacketDecoder::reset() {
    opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
}

}  // namespace host
