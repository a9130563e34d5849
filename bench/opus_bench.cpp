// Cost of one 20 ms packet of sound: the host's encoder (cutting, silence gate and libopus at
// the host's and the microphone's bit rates) and the player's decoder. A real-time budget is
// 20 ms per packet; items are packets.

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/OpusCodec.h"
#include "stream/OpusAudioEncoder.h"

namespace {

// Both benchmarks synthesize one second of stereo, 440 Hz on the left and 660 Hz on the right, and
// go round it packet by packet for as long as the timing loop runs. Encoding hands planar chunks
// to the streaming encoder and adds up the bytes its callback receives. Decoding prepares its
// packets before the loop, so only the decoder is timed. The benchmark argument is the bit rate in
// both.
constexpr int kFrames = platform::kOpusFramesPerPacket;

// One second of something like music: two tones and some noise, never silent.
std::vector<float> music(double hz, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 48000;
        // The peaks add up to at most 0.4 + 0.2 + 0.05 = 0.65, so the samples stay within full
        // scale.
        samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * hz * t) +
                           0.2 * std::sin(2 * std::numbers::pi * 3.01 * hz * t)) +
                     noise(random);
    }
    return samples;
}

platform::AudioSampleBuffer chunkOf(const std::vector<float>& left, const std::vector<float>& right,
                                    std::size_t packet) {
    const auto bytes = [&](const std::vector<float>& channel) {
        // Wraps after the last whole packet: with 960 frames, 48000 samples hold 50 packets, and
        // packet 50 reads from the start again. The spans point into the channel vectors, which
        // must outlive the buffer.
        const float* first = channel.data() + (packet % (channel.size() / kFrames)) * kFrames;
        return std::span(reinterpret_cast<const uint8_t*>(first), kFrames * sizeof(float));
    };
    platform::AudioSampleBuffer buffer;
    buffer.channelCount = 2;
    buffer.interleaved = false;
    buffer.frameCount = kFrames;
    buffer.buffers = {bytes(left), bytes(right)};
    return buffer;
}

void BM_EncodePacket(benchmark::State& state) {
    const auto left = music(440, 1), right = music(660, 2);
    stream::OpusAudioEncoder encoder(static_cast<int>(state.range(0)));
    std::size_t packet = 0, bytes = 0;
    for (auto _ : state) {
        encoder.encode(chunkOf(left, right, packet++),
                       [&](std::span<const uint8_t> encoded) { bytes += encoded.size(); });
    }
    state.SetItemsProcessed(state.iterations());
    // At 64000 bit/s, 20 ms comes to 160 bytes; at 96000, 240.
    state.counters["bytes/packet"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_EncodePacket)->Arg(64000)->Arg(96000);

void BM_DecodePacket(benchmark::State& state) {
    const auto left = music(440, 1), right = music(660, 2);
    const auto encoder = platform::OpusPacketEncoder::create(
        static_cast<int>(state.range(0)), platform::OpusPacketEncoder::Content::music);
    std::vector<std::vector<uint8_t>> packets;
    for (std::size_t at = 0; at + kFrames <= left.size(); at += kFrames) {
        const auto packet = encoder->encode(std::span(left).subspan(at, kFrames),
                                            std::span(right).subspan(at, kFrames));
        // Copied, so each packet stays intact while the encoder goes on to the next.
        packets.emplace_back(packet.begin(), packet.end());
    }
    const auto decoder = platform::OpusPacketDecoder::create();
    std::size_t packet = 0;
    for (auto _ : state) {
        // One decoder serves all iterations, carrying its state from packet to packet.
        benchmark::DoNotOptimize(decoder->decode(packets[packet++ % packets.size()]).data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePacket)->Arg(64000)->Arg(96000);

}  // namespace

BENCHMARK_MAIN();
