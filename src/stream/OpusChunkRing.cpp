/*
 * Splits incoming float sound into two equally long channel vectors and decides which chunks are
 * loud enough to encode. append() adds at the back; drainChunks() in the header moves offset_ over
 * whole chunks, asks passesGate() about each and ends with compact(), which reclaims the consumed
 * front. A rest shorter than a chunk waits for the next append. Nothing here locks, so calls must
 * not overlap.
 */
#include "stream/OpusChunkRing.h"

#include <algorithm>
#include <cstring>

namespace stream {

namespace {

// `index` counts samples, not bytes. Copying avoids a float read from an address that may not be
// aligned for it.
float sampleAt(const uint8_t* bytes, std::size_t index) {
    float sample;
    std::memcpy(&sample, bytes + index * sizeof(float), sizeof(float));
    return sample;
}

float peakOf(std::span<const float> samples) {
    float peak = 0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

}  // namespace

void OpusChunkRing::append(const platform::AudioSampleBuffer& buffer) {
    using Format = platform::AudioSampleBuffer::SampleFormat;
    const std::span<const uint8_t> first = buffer.buffers[0];
    if (buffer.format != Format::float32 || buffer.frameCount == 0 || first.empty()) {
        return;
    }
    const std::size_t start = left_.size();
    if (!buffer.interleaved) {
        const std::size_t n = std::min(first.size() / sizeof(float), buffer.frameCount);
        const std::span<const uint8_t> second =
            buffer.buffers[1].empty() ? first : buffer.buffers[1];
        // A second channel shorter than the first would be read past its end otherwise.
        const std::size_t frames = std::min(n, second.size() / sizeof(float));
        left_.resize(start + frames);
        right_.resize(start + frames);
        std::memcpy(left_.data() + start, first.data(), frames * sizeof(float));
        std::memcpy(right_.data() + start, second.data(), frames * sizeof(float));
        return;
    }
    const std::size_t channels = static_cast<std::size_t>(std::max(buffer.channelCount, 1));
    // Division drops an incomplete last frame: 20 bytes of stereo are 5 samples, so 2 frames.
    const std::size_t frames = std::min(first.size() / sizeof(float) / channels, buffer.frameCount);
    // Mono reads its one sample for both sides; channels past the second are skipped.
    const std::size_t rightIndex = buffer.channelCount > 1 ? 1 : 0;
    left_.resize(start + frames);
    right_.resize(start + frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left_[start + i] = sampleAt(first.data(), i * channels);
        right_[start + i] = sampleAt(first.data(), i * channels + rightIndex);
    }
}

void OpusChunkRing::clear() {
    left_.clear();
    right_.clear();
    // Must return to zero with the vectors, or the unsigned `size - offset_` in drainChunks()
    // would wrap.
    offset_ = 0;
    silentStreak_ = 0;
}

bool OpusChunkRing::passesGate(std::span<const float> left, std::span<const float> right) {
    const float peak = gate_.leftChannelOnly ? peakOf(left) : std::max(peakOf(left), peakOf(right));
    if (peak >= gate_.threshold) {
        silentStreak_ = 0;
        return true;
    }
    // Counting stops one past the limit, so that years of silence cannot overflow it.
    silentStreak_ = std::min(silentStreak_ + 1, gate_.encodedSilentChunks + 1);
    // With a limit of 2, silent chunks count 1, 2, 3, 3: two pass, the rest do not.
    return silentStreak_ <= gate_.encodedSilentChunks;
}

void OpusChunkRing::compact() {
    if (offset_ == left_.size()) {
        left_.clear();
        right_.clear();
        offset_ = 0;
    } else if (offset_ >= kCompactAfter) {
        // Offsets grow by 960, so this first happens at 4800; fewer than 960 samples per channel
        // then move.
        left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(offset_));
        right_.erase(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
}

}  // namespace stream
