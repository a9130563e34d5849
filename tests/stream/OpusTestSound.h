#pragma once

// Test sound for the Opus tests: tones, noise, sample buffers in the layouts a capture may
// hand over, and a measure of how much of a signal is one frequency.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "platform/AudioSampleBuffer.h"

namespace stream::test {

inline constexpr int kRate = 48000;

inline std::vector<float> tone(double hz, std::size_t frames, float amplitude = 0.5f,
                               std::size_t firstFrame = 0) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                             double(firstFrame + i) / kRate));
    }
    return samples;
}

inline std::vector<float> noise(std::size_t frames, uint32_t seed, float amplitude = 0.5f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(frames);
    for (float& sample : samples) {
        sample = uniform(random);
    }
    return samples;
}

inline std::vector<float> interleave(std::span<const float> left, std::span<const float> right) {
    std::vector<float> frames(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    return frames;
}

inline std::span<const uint8_t> bytesOf(std::span<const float> samples) {
    return {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()};
}

// One buffer per channel, as a capture with planar output hands it over.
inline platform::AudioSampleBuffer planarBuffer(std::span<const float> left,
                                                std::span<const float> right) {
    platform::AudioSampleBuffer buffer;
    buffer.channelCount = right.empty() ? 1 : 2;
    buffer.interleaved = false;
    buffer.frameCount = left.size();
    buffer.buffers = {bytesOf(left), bytesOf(right)};
    return buffer;
}

// Whole frames of `channels` samples in one buffer.
inline platform::AudioSampleBuffer interleavedBuffer(std::span<const float> samples, int channels) {
    platform::AudioSampleBuffer buffer;
    buffer.channelCount = channels;
    buffer.interleaved = true;
    buffer.frameCount = samples.size() / static_cast<std::size_t>(std::max(channels, 1));
    buffer.buffers = {bytesOf(samples), {}};
    return buffer;
}

// Every `stride`-th sample from `first` on: one channel of interleaved frames.
inline std::vector<float> channelOf(std::span<const float> frames, std::size_t first,
                                    std::size_t stride = 2) {
    std::vector<float> samples;
    for (std::size_t i = first; i < frames.size(); i += stride) {
        samples.push_back(frames[i]);
    }
    return samples;
}

// The share of the signal's power at `hz` (Goertzel), from 0 to about 1 for a pure tone. The
// signal should span whole periods of the tone for the figure to be exact.
inline double powerShareAt(std::span<const float> samples, double hz) {
    if (samples.empty()) {
        return 0;
    }
    const double w = 2 * std::numbers::pi * hz / kRate;
    const double coefficient = 2 * std::cos(w);
    double previous = 0, beforePrevious = 0, energy = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        energy += double(sample) * sample;
    }
    if (energy == 0) {
        return 0;
    }
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    const double n = double(samples.size());
    return 2 * power / (n * energy);
}

inline double rms(std::span<const float> samples) {
    double energy = 0;
    for (const float sample : samples) {
        energy += double(sample) * sample;
    }
    return samples.empty() ? 0 : std::sqrt(energy / double(samples.size()));
}

}  // namespace stream::test
