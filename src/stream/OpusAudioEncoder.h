#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/AudioSampleBuffer.h"
#include "platform/OpusCodec.h"
#include "stream/OpusChunkRing.h"

namespace stream {

// Turns the host's captured system sound (48 kHz) into Opus packets of 20 ms. Once sound has
// stopped, the first two silent packets still go out and later ones do not, until sound returns.
//
// No lock: encode() and reset() are called on one serial queue only.
class OpusAudioEncoder {
public:
    // Called with each packet, which lives only for the call.
    using PacketFn = std::function<void(std::span<const uint8_t> packet)>;

    // Never fails: without a codec the encoder exists and encode() does nothing.
    explicit OpusAudioEncoder(int bitRate);

    // Drops pending sound and the silence count, and resets the codec.
    void reset();
    // Appends the buffer and calls `onPacket` synchronously for every packet completed. Sound
    // that is not 32-bit float is ignored.
    void encode(const platform::AudioSampleBuffer& sampleBuffer, const PacketFn& onPacket);

private:
    std::unique_ptr<platform::OpusPacketEncoder> converter_;
    OpusChunkRing ring_;
};

}  // namespace stream
