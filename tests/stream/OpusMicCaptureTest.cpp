/*
 * Runs the microphone capture on a fake input that records starts and stops and lets the test
 * deliver sound by hand. Starting and stopping take effect later, so tests wait for the recorded
 * events, whereas a delivery encodes at once on the test's own thread and its packets can be
 * counted straight after. Each test makes the capture, starts it and then delivers.
 */
#include "stream/OpusMicCapture.h"

#include <opus.h>

#include <gtest/gtest.h>

#include "FakeAudioSystem.h"
#include "OpusTestSound.h"

namespace stream::test {
namespace {

using Calls = FakeAudioInput::Calls;
using Events = std::vector<std::string>;

class OpusMicCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { audio = std::make_shared<FakeAudioSystem>(); }

    // For an idle capture only: starting a running one records no event, so the wait would not be
    // met.
    void startCapture() {
        const std::size_t events = input().calls().events.size();
        capture->start([this](std::span<const uint8_t> packet) {
            packets.emplace_back(packet.begin(), packet.end());
        });
        ASSERT_TRUE(input().waitFor([&](const Calls& c) { return c.events.size() > events; }));
    }
    // Delivers stereo sound as the capture thread would, and returns how many packets it made.
    std::size_t deliver(std::span<const float> left, std::span<const float> right) {
        // Taken before the delivery, so that the difference is what this buffer completed,
        // including frames left from earlier ones.
        const std::size_t before = packets.size();
        const auto frames = interleave(left, right);
        EXPECT_TRUE(input().deliver(interleavedBuffer(frames, 2)));
        return packets.size() - before;
    }
    FakeAudioInput& input() { return *audio->input; }

    std::shared_ptr<FakeAudioSystem> audio;
    std::unique_ptr<OpusMicCapture> capture;
    // Written on the delivering thread only, which is the test's own.
    std::vector<std::vector<uint8_t>> packets;

    // Separate from SetUp, so call it before anything that uses the capture.
    void makeCapture() { capture = std::make_unique<OpusMicCapture>(audio); }
};

TEST_F(OpusMicCaptureTest, StartsOnceStopsOnceAndCapturesTheDefaultInput) {
    makeCapture();
    // Stopping before any start must leave no event.
    capture->stop();
    startCapture();
    // Called directly because this second start must be ignored and startCapture would wait for an
    // event.
    capture->start([](std::span<const uint8_t>) {});
    capture->stop();
    capture->stop();
    ASSERT_TRUE(input().waitFor([](const Calls& c) { return !c.running; }));
    startCapture();
    capture->stop();
    ASSERT_TRUE(input().waitFor([](const Calls& c) { return c.events.size() == 4; }));
    EXPECT_EQ(input().calls().events, (Events{"start", "stop", "start", "stop"}));
    EXPECT_EQ(audio->inputSources(), (std::vector{platform::AudioInputSource::defaultInput,
                                                  platform::AudioInputSource::defaultInput}));
}

TEST_F(OpusMicCaptureTest, AFailedStartStaysIdleAndIsTriedAgain) {
    makeCapture();
    input().failStarts(true);
    startCapture();
    EXPECT_FALSE(input().calls().running);
    input().failStarts(false);
    startCapture();
    EXPECT_TRUE(input().calls().running);
    // A failed start is recorded as well, and no stop follows it.
    EXPECT_EQ(input().calls().events, (Events{"start", "start"}));
}

TEST_F(OpusMicCaptureTest, CutsTapBuffersInto20MsPacketsOfVoice) {
    makeCapture();
    startCapture();
    // Fifteen buffers of 1024 frames are sixteen packets.
    const auto sound = noise(15 * 1024, 7);
    for (std::size_t at = 0; at < sound.size(); at += 1024) {
        const auto piece = std::span(sound).subspan(at, 1024);
        deliver(piece, piece);
    }
    ASSERT_EQ(packets.size(), 16u);
    std::size_t bytes = 0;
    for (const auto& packet : packets) {
        EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), int(packet.size()), kRate), 960);
        bytes += packet.size();
    }
    // 64000 bit/s over 0.32 s is 2560 bytes; the tolerance allows 1920 to 3200.
    EXPECT_NEAR(double(bytes) * 8 / (16 * 0.02), 64000, 16000);
}

TEST_F(OpusMicCaptureTest, SendsThreeSilentChunksAfterSoundAndOnlyTheLeftChannelCounts) {
    makeCapture();
    startCapture();
    const std::vector<float> silence(960, 0.0f);
    const auto loud = tone(440, 960);
    std::vector<float> atThreshold(960, 0.0f), justBelow(960, 0.0f);
    atThreshold[100] = 5e-4f;
    // The nearest float below the threshold, which must still count as silence.
    justBelow[100] = std::nextafter(5e-4f, 0.0f);
    const struct {
        const std::vector<float>& left;
        const std::vector<float>& right;
        std::size_t packets;
    } chunks[] = {
        {silence, silence, 1},     {silence, silence, 1}, {silence, silence, 1},
        {silence, silence, 0},     {loud, silence, 1},    {justBelow, loud, 1},
        {silence, loud, 1},        {silence, loud, 1},    {silence, loud, 0},
        {atThreshold, silence, 1}, {silence, silence, 1},
    };
    int index = 0;
    // After the loud row three chunks are sent although the left channel is silent, and the fourth
    // is not, however loud the right one is. The peak at the threshold then starts the count
    // again.
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(deliver(chunk.left, chunk.right), chunk.packets);
    }
}

TEST_F(OpusMicCaptureTest, StopEndsTheCaptureAndForgetsPendingSound) {
    makeCapture();
    startCapture();
    const auto loud = tone(440, 960);
    const std::span<const float> part(loud);
    // Leaves 500 frames pending; had stop kept them, the 460 delivered after the restart would
    // complete a chunk.
    deliver(part.first(500), part.first(500));
    capture->stop();
    ASSERT_TRUE(input().waitFor([](const Calls& c) { return !c.running; }));
    EXPECT_FALSE(input().deliver(interleavedBuffer(interleave(loud, loud), 2)));

    startCapture();
    EXPECT_EQ(deliver(part.first(460), part.first(460)), 0u);
    EXPECT_EQ(deliver(part.subspan(460), part.subspan(460)), 1u);
}

TEST_F(OpusMicCaptureTest, DestroyingARunningCaptureStopsIt) {
    makeCapture();
    startCapture();
    capture.reset();
    // Checked without waiting, so the destructor must have stopped the input by the time it
    // returns.
    EXPECT_FALSE(input().calls().running);
    EXPECT_FALSE(input().deliver(interleavedBuffer(interleave(tone(440, 960), tone(440, 960)), 2)));
}

}  // namespace
}  // namespace stream::test
