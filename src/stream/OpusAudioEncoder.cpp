#include "stream/OpusAudioEncoder.h"

namespace stream {

namespace {

// Below this peak a chunk is silence; two silent chunks after sound are still sent, so the
// decoder on the other side ends the sound smoothly.
constexpr OpusChunkRing::SilenceGate kHostSilence{1.5e-4f, 2, false};

}  // namespace

OpusAudioEncoder::OpusAudioEncoder(int bitRate)
    : converter_(platform::OpusPacketEncoder::create(bitRate,
                                                     platform::OpusPacketEncoder::Content::music)),
      ring_(kHostSilence) {}

void OpusAudioEncoder::reset() {
    ring_.clear();
    if (converter_) {
        converter_->reset();
    }
}

void OpusAudioEncoder::encode(const platform::AudioSampleBuffer& sampleBuffer,
                              const PacketFn& onPacket) {
    if (!converter_) {
        return;
    }
    ring_.append(sampleBuffer);
    ring_.drainChunks([&](std::span<const float> left, std::span<const float> right) {
        const std::span<const uint8_t> packet = converter_->encode(left, right);
        if (!packet.empty()) {
            onPacket(packet);
        }
    });
}

}  // namespace stream
