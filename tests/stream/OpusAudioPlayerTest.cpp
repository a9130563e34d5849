/*
 * Runs the player against a fake audio system and a hand-moved clock, and checks what reaches the
 * output: starts, stops, volume and decoded buffers. Requests made on the test thread are carried
 * out later on the player's queue, so a test first waits for the recorded calls to reach an
 * expected state. To show that something did not happen, it must drain the queue before counting.
 */
#include "stream/OpusAudioPlayer.h"

#include <gtest/gtest.h>

#include "FakeAudioSystem.h"
#include "OpusTestSound.h"
#include "platform/OpusCodec.h"

namespace stream::test {
namespace {

using Calls = FakeAudioOutput::Calls;

// Each call uses a new encoder, so the packet does not depend on earlier ones. The bytes are
// copied out because the encoder ends with this function.
std::vector<uint8_t> packetOf(std::span<const float> left, std::span<const float> right,
                              int bitRate = 96000) {
    const auto encoder =
        platform::OpusPacketEncoder::create(bitRate, platform::OpusPacketEncoder::Content::music);
    const auto packet = encoder->encode(left, right);
    return {packet.begin(), packet.end()};
}

class OpusAudioPlayerTest : public ::testing::Test {
protected:
    // The player's queue runs its work in order, so once a volume change asked for now has
    // reached the output, everything asked before it has been done.
    void waitForQueue() {
        // Repeats the current mute state, so the wait adds a volume call without changing what the
        // player does with packets.
        mute(muted);
        ASSERT_TRUE(
            output().waitFor([&](const Calls& c) { return c.volumeChanges == volumeRequests; }));
    }
    void mute(bool on) {
        muted = on;
        // Counts each request made, for waitForQueue to compare with the output's own count.
        // Calling setMuted directly would put the two out of step.
        ++volumeRequests;
        player.setMuted(on);
    }
    void stopPlayer() {
        // Read before the request, as the queue may carry it out at once and a later reading would
        // already include it.
        const int stops = output().calls().stops;
        player.stop();
        ASSERT_TRUE(output().waitFor([&](const Calls& c) { return c.stops == stops + 1; }));
    }
    void startPlayer() {
        // A start that fails is counted by the output too, so this also returns when starts are
        // set to fail.
        const int starts = output().calls().starts;
        player.start();
        ASSERT_TRUE(output().waitFor([&](const Calls& c) { return c.starts == starts + 1; }));
    }
    void enqueue(int count) {
        for (int i = 0; i < count; ++i) {
            player.enqueueOpusPacket(packet);
        }
    }
    std::size_t scheduled() { return output().calls().scheduled.size(); }
    // Returns once the count is reached and says nothing of buffers that may still follow; for an
    // upper limit, call waitForQueue and count again.
    bool waitForScheduled(std::size_t count) {
        return output().waitFor([&](const Calls& c) { return c.scheduled.size() == count; });
    }
    FakeAudioOutput& output() { return *audio.output; }

    const std::vector<float> sound = tone(440, 960);
    const std::vector<uint8_t> packet = packetOf(sound, sound);
    FakeAudioSystem audio;
    base::ManualClock clock;
    // Declared after the audio system and the clock it is given, so it is destroyed before them.
    OpusAudioPlayer player{std::nullopt, audio, clock};
    bool muted = false;
    int volumeRequests = 0;
};

TEST_F(OpusAudioPlayerTest, DecodesEachPacketIntoOneBufferOf20Ms) {
    startPlayer();
    enqueue(1);
    ASSERT_TRUE(waitForScheduled(1));
    const auto buffer = output().calls().scheduled.front();
    // 960 frames of two interleaved channels.
    EXPECT_EQ(buffer.size(), 2u * 960);
    EXPECT_GT(rms(buffer), 0.05);
}

TEST_F(OpusAudioPlayerTest, DropsPacketsThatArriveBeforeItStarted) {
    enqueue(2);
    startPlayer();
    enqueue(1);
    waitForQueue();
    EXPECT_EQ(scheduled(), 1u);
}

TEST_F(OpusAudioPlayerTest, KeepsAtMostFourBuffersWaitingForTheDevice) {
    startPlayer();
    enqueue(5);
    ASSERT_TRUE(waitForScheduled(4));
    // Frees one place. Should the fifth packet be handled only now, it takes that place instead of
    // one of the next two, and the total is five either way.
    ASSERT_TRUE(output().finishOldest());
    enqueue(2);
    ASSERT_TRUE(waitForScheduled(5));
    waitForQueue();
    EXPECT_EQ(scheduled(), 5u);
}

TEST_F(OpusAudioPlayerTest, StopForgetsWhatWasQueuedAndStartPlaysAgain) {
    startPlayer();
    enqueue(4);
    ASSERT_TRUE(waitForScheduled(4));
    stopPlayer();
    startPlayer();
    enqueue(4);
    // Nothing finished the first four buffers, so if stop had left them counted, the four places
    // would be taken and no more would be scheduled.
    EXPECT_TRUE(waitForScheduled(8));
}

TEST_F(OpusAudioPlayerTest, MutingDropsPacketsSilencesTheOutputAndOutlastsStop) {
    startPlayer();
    mute(true);
    enqueue(1);
    waitForQueue();
    EXPECT_EQ(output().calls().volume, 0);
    stopPlayer();
    startPlayer();
    enqueue(1);
    waitForQueue();
    EXPECT_EQ(scheduled(), 0u);

    mute(false);
    enqueue(1);
    EXPECT_TRUE(waitForScheduled(1));
    EXPECT_EQ(output().calls().volume, 1);
}

TEST_F(OpusAudioPlayerTest, AFailedStartDropsPacketsAndIsTriedAgain) {
    output().failStarts(true);
    startPlayer();
    enqueue(1);
    waitForQueue();
    // The packet that followed did not cause another attempt; after a failed start it takes a new
    // call to start.
    EXPECT_EQ(output().calls().starts, 1);
    EXPECT_EQ(scheduled(), 0u);

    output().failStarts(false);
    startPlayer();
    enqueue(1);
    EXPECT_TRUE(waitForScheduled(1));
}

TEST_F(OpusAudioPlayerTest, ReopensAnOutputThatClosedByItself) {
    startPlayer();
    output().closeByItself();
    enqueue(1);
    ASSERT_TRUE(waitForScheduled(1));
    EXPECT_EQ(output().calls().starts, 2);
}

TEST_F(OpusAudioPlayerTest, AnOutputWhoseDeviceIsGoneIsTriedAgainOnceASecond) {
    startPlayer();
    output().closeByItself();
    output().failStarts(true);
    enqueue(10);
    waitForQueue();
    // The first of the ten packets finds the output closed and tries it; the other nine fall
    // within the same second and are dropped without a try.
    EXPECT_EQ(output().calls().starts, 2);
    clock.advance(std::chrono::milliseconds(999));
    enqueue(10);
    waitForQueue();
    EXPECT_EQ(output().calls().starts, 2);
    // Completes 1000 ms since the failed attempt, so the next packet may try again.
    clock.advance(std::chrono::milliseconds(1));
    output().failStarts(false);
    enqueue(1);
    ASSERT_TRUE(waitForScheduled(1));
    EXPECT_EQ(output().calls().starts, 3);
}

TEST_F(OpusAudioPlayerTest, BuffersTheOutputRefusedDoNotCountAsQueued) {
    startPlayer();
    output().refuseBuffers(true);
    // Four refusals would fill all four places if they were counted, and the packet below would be
    // dropped.
    enqueue(4);
    waitForQueue();
    output().refuseBuffers(false);
    enqueue(1);
    EXPECT_TRUE(waitForScheduled(1));
}

TEST_F(OpusAudioPlayerTest, DecodesPacketsLongerThan512Bytes) {
    const auto left = noise(960, 5), right = noise(960, 6);
    // At 500000 bit/s, 20 ms come to about 1250 bytes, against 240 at the default rate.
    const auto large = packetOf(left, right, 500000);
    ASSERT_GT(large.size(), 512u);
    startPlayer();
    player.enqueueOpusPacket(large);
    ASSERT_TRUE(waitForScheduled(1));
    EXPECT_EQ(output().calls().scheduled.front().size(), 2u * 960);
}

TEST_F(OpusAudioPlayerTest, MalformedPacketsPlayNothingAndCostNoQueueRoom) {
    startPlayer();
    // Three empty frames of 20 ms: a well-formed packet of 60 ms, more than a decoded buffer
    // holds. Then the same without its frame count, and nothing at all.
    const std::vector<uint8_t> tooLong = {0xff, 0x03};
    const std::vector<uint8_t> truncated = {0xff};
    // Four of each kind, so that any one kind taking up places would fill the queue and keep out
    // the good packet.
    for (int i = 0; i < 4; ++i) {
        player.enqueueOpusPacket(tooLong);
        player.enqueueOpusPacket(truncated);
        player.enqueueOpusPacket({});
    }
    enqueue(1);
    ASSERT_TRUE(waitForScheduled(1));
    waitForQueue();
    EXPECT_EQ(scheduled(), 1u);
}

TEST_F(OpusAudioPlayerTest, LimitsThePacketsWaitingForItsQueue) {
    // With the device taking every buffer at once, only the bound on waiting copies drops any.
    output().finishAtOnce(true);
    startPlayer();
    output().holdStarts();
    output().closeByItself();
    enqueue(1);  // finds the output closed and stays in its start until released
    // The first packet must have left the waiting ones before the thirty arrive, or it would use
    // up part of their limit.
    ASSERT_TRUE(output().waitFor([](const Calls& c) { return c.starts == 2; }));
    enqueue(30);
    // Has to come before waitForQueue, whose volume change is stuck behind the held start.
    output().release();
    waitForQueue();
    // The packet held in the start, and sixteen of the thirty.
    EXPECT_EQ(scheduled(), 1u + 16u);
}

TEST(OpusAudioPlayerDevice, PlaysOnTheFirstDeviceWhoseNameHoldsTheTarget) {
    const std::vector<platform::AudioOutputDevice> devices = {
        {4, "alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
        {7, "blackhole_sink", "Virtual Cable"},
        {9, "null", "BlackHole 16ch"},
    };
    const struct {
        QString target;
        std::optional<uint32_t> id;
    } cases[] = {
        {"BlackHole", 7},     // inside a longer name, in other letter case
        {"BLACKHOLE 16", 9},  // in the name shown to people
        {"analog", 4},
        {"Speakers", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target.toStdString());
        const auto found = OpusAudioPlayer::findOutputDevice(row.target, devices);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, row.id);
    }

    FakeAudioSystem audio;
    audio.devices = devices;
    EXPECT_EQ(OpusAudioPlayer::findOutputDeviceID("blackhole", audio), 7u);
    OpusAudioPlayer found("BlackHole", audio);
    OpusAudioPlayer missing("Soundflower", audio);
    OpusAudioPlayer plain(std::nullopt, audio);
    EXPECT_EQ(audio.outputDeviceNames(),
              (std::vector<std::optional<QString>>{QString("blackhole_sink"), std::nullopt,
                                                   std::nullopt}));
    // The system's default output needs no look-up.
    EXPECT_EQ(audio.deviceListings(), 3);
}

}  // namespace
}  // namespace stream::test
