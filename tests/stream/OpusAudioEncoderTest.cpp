/*
 * Feeds generated tones, noise and silence to the encoder and judges it by the packets handed to
 * its callback: how many come out, whether their bytes equal those of a fresh encoder given the
 * same sound in one piece, and what libopus decodes from them. Comparing bytes needs both encoders
 * to have the same history, because an Opus packet depends on the codec state left by earlier
 * ones. An encoder is therefore kept across buffers where that carried state is part of the check,
 * and made anew where it would disturb the comparison.
 */
#include "stream/OpusAudioEncoder.h"

#include <opus.h>

#include <gtest/gtest.h>

#include "OpusTestSound.h"

namespace stream::test {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Frames per channel in one packet: 20 ms at 48 kHz.
constexpr std::size_t kChunk = 960;

// Feeds one buffer and returns the packets it completed.
Packets encode(OpusAudioEncoder& encoder, const platform::AudioSampleBuffer& buffer) {
    Packets packets;
    encoder.encode(buffer, [&](std::span<const uint8_t> packet) {
        // The span does not own its bytes, so they are copied before the callback returns.
        packets.emplace_back(packet.begin(), packet.end());
    });
    return packets;
}

Packets encodePlanar(OpusAudioEncoder& encoder, std::span<const float> left,
                     std::span<const float> right) {
    return encode(encoder, planarBuffer(left, right));
}

// What a fresh encoder makes of the whole sound in one buffer: the reference.
Packets encodedWhole(std::span<const float> left, std::span<const float> right) {
    OpusAudioEncoder encoder(96000);
    return encodePlanar(encoder, left, right);
}

// A chunk that is silent but for one sample of the given size in one channel.
std::vector<float> chunkWithPeak(float peak) {
    std::vector<float> samples(kChunk, 0.0f);
    // Negative, so that a check which forgot to take the magnitude would miss the peak.
    samples[kChunk / 3] = -peak;
    return samples;
}

TEST(OpusAudioEncoder, PacketsDoNotDependOnHowTheCaptureCutTheSound) {
    // Long enough for consumed samples to be compacted away several times in between.
    const std::size_t frames = 23 * kChunk + 300;
    const auto left = tone(440, frames), right = tone(1000, frames, 0.3f);
    const Packets reference = encodedWhole(left, right);
    ASSERT_EQ(reference.size(), 23u);

    OpusAudioEncoder encoder(96000);
    Packets cut;
    // Sizes below, at and above a chunk, used in rotation. One round is 9323 frames, so the 22380
    // frames take two rounds, six more pieces and a last one clipped to 513.
    const std::size_t sizes[] = {1, 7, 333, 959, 960, 961, 2000, 4097, 5};
    for (std::size_t at = 0, i = 0; at < frames; ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], frames - at);
        const auto more =
            encodePlanar(encoder, std::span(left).subspan(at, n), std::span(right).subspan(at, n));
        cut.insert(cut.end(), more.begin(), more.end());
        at += n;
    }
    // Byte equality also catches a frame lost, repeated or shifted at a cut, which the packet
    // count alone could miss.
    EXPECT_EQ(cut, reference);
}

TEST(OpusAudioEncoder, ChunkCompletesOnlyWithItsLastFrame) {
    const auto sound = tone(440, 3 * kChunk);
    const std::span<const float> all(sound);
    OpusAudioEncoder encoder(96000);
    // 1500 frames make one chunk and leave 540 pending; 419 more bring that to 959, and the single
    // frame after them completes the second chunk.
    EXPECT_EQ(encodePlanar(encoder, all.first(1500), all.first(1500)).size(), 1u);
    EXPECT_EQ(encodePlanar(encoder, all.subspan(1500, 419), all.subspan(1500, 419)).size(), 0u);
    EXPECT_EQ(encodePlanar(encoder, all.subspan(1919, 1), all.subspan(1919, 1)).size(), 1u);
}

TEST(OpusAudioEncoder, ReadsEveryLayoutOfCapturedSound) {
    const std::size_t frames = 4 * kChunk;
    const auto a = tone(440, frames), b = tone(1000, frames, 0.3f);
    // Noise for channels three and four: if either leaked into the mix, the packets would no
    // longer match the stereo reference.
    const auto c = noise(frames, 1), d = noise(frames, 2);
    const Packets stereo = encodedWhole(a, b);
    // One channel has to be encoded as if it were both left and right.
    const Packets mono = encodedWhole(a, a);

    std::vector<float> quad;
    for (std::size_t i = 0; i < frames; ++i) {
        quad.insert(quad.end(), {a[i], b[i], c[i], d[i]});
    }
    const auto interleavedStereo = interleave(a, b);
    platform::AudioSampleBuffer noChannelCount = interleavedBuffer(a, 1);
    noChannelCount.channelCount = 0;

    const struct {
        const char* layout;
        platform::AudioSampleBuffer buffer;
        const Packets& expected;
    } cases[] = {
        {"two planes", planarBuffer(a, b), stereo},
        {"stereo frames", interleavedBuffer(interleavedStereo, 2), stereo},
        {"four-channel frames, first two used", interleavedBuffer(quad, 4), stereo},
        {"one plane", planarBuffer(a, {}), mono},
        {"one-channel frames", interleavedBuffer(a, 1), mono},
        {"frames without a channel count", noChannelCount, mono},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.layout);
        // A new encoder for each layout, since state left by the previous row would change the
        // bytes.
        OpusAudioEncoder encoder(96000);
        EXPECT_EQ(encode(encoder, row.buffer), row.expected);
    }
}

TEST(OpusAudioEncoder, SoundThatCannotBeReadChangesNothing) {
    const auto sound = tone(440, kChunk);
    // 1920 samples of two bytes fill 3840 bytes, as many as 960 floats. Reading them as float
    // would thus complete a chunk and be noticed.
    const std::vector<int16_t> integers(2 * kChunk, 1000);
    platform::AudioSampleBuffer notFloat = interleavedBuffer(sound, 1);
    notFloat.format = platform::AudioSampleBuffer::SampleFormat::signed16;
    notFloat.buffers[0] = {reinterpret_cast<const uint8_t*>(integers.data()),
                           integers.size() * sizeof(int16_t)};
    platform::AudioSampleBuffer noFrames = planarBuffer(sound, sound);
    noFrames.frameCount = 0;
    platform::AudioSampleBuffer noBytes = planarBuffer(sound, sound);
    // Only the first plane loses its bytes; the second still holds a full chunk, which must not be
    // encoded on its own.
    noBytes.buffers[0] = {};

    OpusAudioEncoder encoder(96000);
    for (const auto& buffer : {notFloat, noFrames, noBytes}) {
        EXPECT_TRUE(encode(encoder, buffer).empty());
    }
    // Had any of them left samples behind, this chunk would be cut differently.
    EXPECT_EQ(encodePlanar(encoder, sound, sound), encodedWhole(sound, sound));
}

TEST(OpusAudioEncoder, TakesNoMoreFramesThanTheBytesHold) {
    const auto sound = tone(440, kChunk);
    platform::AudioSampleBuffer overstated = planarBuffer(sound, sound);
    // Claims 4800 frames where each plane holds 960. Trusting the count would read past the end of
    // the samples; the bytes must limit it to one chunk.
    overstated.frameCount = 5 * kChunk;
    OpusAudioEncoder encoder(96000);
    EXPECT_EQ(encode(encoder, overstated), encodedWhole(sound, sound));
}

TEST(OpusAudioEncoder, SendsTwoSilentChunksAfterSoundAndThenNothing) {
    constexpr float kThreshold = 1.5e-4f;
    // The largest float below the threshold, so the two peaks differ by the smallest possible step
    // and pin down which side counts as sound.
    const float belowThreshold = std::nextafter(kThreshold, 0.0f);
    const auto silence = std::vector<float>(kChunk, 0.0f);
    const auto loud = tone(440, kChunk);
    const auto atThreshold = chunkWithPeak(kThreshold);
    const auto justBelow = chunkWithPeak(belowThreshold);

    struct Chunk {
        const std::vector<float>& left;
        const std::vector<float>& right;
        bool sent;
    };
    // The rows run in order through one encoder, so each result depends on the rows above it. A
    // chunk below the threshold in both channels counts as silent even if it is not all zeros:
    // after the loud row, the next two are sent and the third is not.
    const Chunk chunks[] = {
        // From the start, as after sound.
        {silence, silence, true},
        {silence, silence, true},
        {silence, silence, false},
        {loud, loud, true},
        {justBelow, justBelow, true},
        {silence, silence, true},
        {justBelow, silence, false},
        {silence, silence, false},
        // The threshold itself is sound and starts the count again.
        {atThreshold, silence, true},
        {silence, silence, true},
        {silence, silence, true},
        {silence, silence, false},
        // Either channel is enough.
        {silence, atThreshold, true},
        {silence, silence, true},
        {silence, silence, true},
        {silence, silence, false},
    };
    OpusAudioEncoder encoder(96000);
    int index = 0;
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(encodePlanar(encoder, chunk.left, chunk.right).size(), chunk.sent ? 1u : 0u);
    }
}

TEST(OpusAudioEncoder, ResetDropsPendingSoundTheSilenceCountAndTheCodecState) {
    const auto silence = std::vector<float>(kChunk, 0.0f);
    const auto loud = tone(440, 2 * kChunk);
    const auto fresh = tone(1000, kChunk);
    const std::span<const float> freshSpan(fresh);
    OpusAudioEncoder encoder(96000);
    encodePlanar(encoder, loud, loud);
    // Leaves 500 frames pending. If reset kept them, the 460 frames fed next would complete a
    // chunk and return a packet too early.
    encodePlanar(encoder, std::span(loud).first(500), std::span(loud).first(500));

    encoder.reset();
    EXPECT_TRUE(encodePlanar(encoder, freshSpan.first(460), freshSpan.first(460)).empty());
    // Equal bytes show that the codec itself started over, not just the pending samples.
    EXPECT_EQ(encodePlanar(encoder, freshSpan.subspan(460), freshSpan.subspan(460)),
              encodedWhole(fresh, fresh));

    // Uses up the two silent chunks allowed after sound, so without the reset the next one would
    // not be sent.
    for (int i = 0; i < 3; ++i) {
        encodePlanar(encoder, silence, silence);
    }
    encoder.reset();
    EXPECT_EQ(encodePlanar(encoder, silence, silence).size(), 1u);
}

// libopus itself as the other side: the packets are 20 ms of stereo that decode to the
// channels that went in.
TEST(OpusAudioEncoder, PacketsDecodeToTheSoundThatWentIn) {
    const std::size_t frames = 50 * kChunk;
    const auto left = tone(440, frames), right = tone(1000, frames, 0.3f);
    OpusAudioEncoder encoder(96000);
    const Packets packets = encodePlanar(encoder, left, right);
    ASSERT_EQ(packets.size(), 50u);

    int error = 0;
    // One decoder takes all packets in order, because decoding builds on the state left by the
    // packet before.
    OpusDecoder* decoder = opus_decoder_create(kRate, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    for (const auto& packet : packets) {
        EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 2);
        EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), int(packet.size()), kRate), 960);
        // Room for 960 interleaved stereo frames; libopus takes and returns sizes per channel,
        // hence 960 and not 1920 in the call.
        std::vector<float> pcm(2 * 960);
        ASSERT_EQ(opus_decode_float(decoder, packet.data(), int(packet.size()), pcm.data(), 960, 0),
                  960);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    opus_decoder_destroy(decoder);

    // The codec's delay is over after the first packet; one second from there on is 48000
    // frames, whole periods of both tones.
    const auto decodedLeft = channelOf(decoded, 0), decodedRight = channelOf(decoded, 1);
    // 45600 frames are 0.95 s, which holds 418 periods of 440 Hz and 950 of 1000 Hz, so neither
    // tone is cut in mid-period.
    const auto settledLeft = std::span(decodedLeft).subspan(960, 45600);
    const auto settledRight = std::span(decodedRight).subspan(960, 45600);
    EXPECT_GT(powerShareAt(settledLeft, 440), 0.95);
    EXPECT_GT(powerShareAt(settledRight, 1000), 0.95);
    // A sine of amplitude A has an rms of A divided by the root of two, here about 0.354 and
    // 0.212. The gap exceeds the tolerance, so swapped or mixed channels would fail.
    EXPECT_NEAR(rms(settledLeft), 0.5 / std::sqrt(2), 0.05);
    EXPECT_NEAR(rms(settledRight), 0.3 / std::sqrt(2), 0.05);
}

TEST(OpusAudioEncoder, SpendsTheBitRateItWasGiven) {
    // Noise keeps the codec from saving bits, so it spends about what it may.
    const std::size_t frames = 100 * kChunk;
    const auto left = noise(frames, 3), right = noise(frames, 4);
    for (const int bitRate : {32000, 96000}) {
        SCOPED_TRACE(bitRate);
        OpusAudioEncoder encoder(bitRate);
        std::size_t bytes = 0;
        for (const auto& packet : encodePlanar(encoder, left, right)) {
            bytes += packet.size();
        }
        const double seconds = double(frames) / kRate;
        // Over two seconds 32000 bit/s allows 6000 to 10000 bytes and 96000 bit/s 18000 to 30000.
        // The ranges do not overlap, so an encoder that ignored its bit rate would fail one of
        // them.
        EXPECT_NEAR(double(bytes) * 8 / seconds, bitRate, bitRate * 0.25);
    }
}

}  // namespace
}  // namespace stream::test
