#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/AudioSampleBuffer.h"
#include "platform/OpusCodec.h"

namespace stream {

// Captured stereo sound waiting to be cut into the 960-frame chunks of one packet each, with
// the gate that keeps long silence off the wire. The two channels always hold the same number
// of samples; consumed samples stay until enough of them have built up to be worth moving.
class OpusChunkRing {
public:
    struct SilenceGate {
        float threshold;          // a chunk whose peak is below it is silent
        int encodedSilentChunks;  // silent chunks after sound that are still encoded
        bool leftChannelOnly;     // only the left channel decides
    };

    explicit OpusChunkRing(SilenceGate gate) : gate_(gate) {}

    // Appends the buffer's frames. Only 32-bit float sound is taken; mono goes to both channels.
    void append(const platform::AudioSampleBuffer& buffer);

    // Calls `encode(left, right)` with each complete chunk the gate lets through, in order, and
    // consumes every complete chunk.
    template <typename Encode>
    void drainChunks(Encode&& encode);

    // Back to empty with no silence counted; the storage is kept.
    void clear();

private:
    static constexpr std::size_t kCompactAfter = 4096;

    bool passesGate(std::span<const float> left, std::span<const float> right);
    void compact();

    const SilenceGate gate_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::size_t offset_ = 0;
    int silentStreak_ = 0;
};

template <typename Encode>
void OpusChunkRing::drainChunks(Encode&& encode) {
    constexpr std::size_t chunk = platform::kOpusFramesPerPacket;
    while (left_.size() - offset_ >= chunk) {
        const std::span<const float> left(left_.data() + offset_, chunk);
        const std::span<const float> right(right_.data() + offset_, chunk);
        offset_ += chunk;
        if (passesGate(left, right)) {
            encode(left, right);
        }
    }
    compact();
}

}  // namespace stream
