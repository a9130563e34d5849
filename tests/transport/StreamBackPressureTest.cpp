/*
 * Checks how outgoing packets are classified, admitted or dropped, and when a connection's backlog
 * counts as too large. A packet's class comes from its first bytes, and admit() weighs that class
 * against the number of sends in flight. The backlog is followed apart from this, in bytes. Time
 * is passed into the calls, so limits of several seconds are tested to the millisecond without
 * waiting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "transport/StreamBackPressure.h"

using transport::classifyOutgoingPacket;
using transport::OutgoingPacketClass;
using transport::StreamBackPressure;
using Verdict = StreamBackPressure::Verdict;

// The first byte is the packet type. For type 2, bit 0 of the second byte marks a key frame and
// bit 2 a droppable one: 0x05 has both and counts as a key frame, while 0x06 is still droppable.
// Without a second byte, type 2 falls back to otherVideo.
TEST(StreamBackPressure, ClassesOfOutgoingPackets) {
    struct Case {
        std::vector<uint8_t> packet;
        OutgoingPacketClass expected;
    };
    const Case cases[] = {
        {{1, 0}, OutgoingPacketClass::neverDropped},
        {{2, 0x01}, OutgoingPacketClass::neverDropped},  // key frame
        {{2, 0x05}, OutgoingPacketClass::neverDropped},  // key frame wins over droppable
        {{2, 0x04}, OutgoingPacketClass::droppableVideo},
        {{2, 0x06}, OutgoingPacketClass::droppableVideo},
        {{2, 0x00}, OutgoingPacketClass::otherVideo},
        {{2}, OutgoingPacketClass::otherVideo},
        {{3}, OutgoingPacketClass::neverDropped},
        {{4}, OutgoingPacketClass::neverDropped},
        {{5, 1}, OutgoingPacketClass::otherPacket},
        {{6}, OutgoingPacketClass::neverDropped},
        {{7}, OutgoingPacketClass::neverDropped},
        {{8}, OutgoingPacketClass::neverDropped},
        {{9}, OutgoingPacketClass::neverDropped},
        {{10}, OutgoingPacketClass::neverDropped},
        {{11}, OutgoingPacketClass::otherPacket},
        {{12}, OutgoingPacketClass::neverDropped},
        {{13}, OutgoingPacketClass::otherPacket},
        {{32}, OutgoingPacketClass::otherPacket},
        {{0}, OutgoingPacketClass::otherPacket},
        {{}, OutgoingPacketClass::otherPacket},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyOutgoingPacket(c.packet), c.expected)
            << "type " << (c.packet.empty() ? -1 : c.packet[0]);
    }
}

namespace {

// Starts sends directly, as admit() would refuse some classes before a high count was reached.
StreamBackPressure withInFlight(int count) {
    StreamBackPressure pressure;
    for (int i = 0; i < count; ++i)
        pressure.noteSendStarted();
    return pressure;
}

}  // namespace

TEST(StreamBackPressure, ThresholdsByClass) {
    const base::Clock::TimePoint now{std::chrono::hours(5)};
    struct Case {
        int inFlight;
        OutgoingPacketClass packetClass;
        bool sent;
    };
    const Case cases[] = {
        {8, OutgoingPacketClass::droppableVideo, true},
        {9, OutgoingPacketClass::droppableVideo, false},
        {9, OutgoingPacketClass::otherVideo, true},
        {18, OutgoingPacketClass::otherVideo, true},
        {19, OutgoingPacketClass::otherVideo, false},
        {18, OutgoingPacketClass::otherPacket, true},
        {19, OutgoingPacketClass::otherPacket, false},
        {1000, OutgoingPacketClass::neverDropped, true},
    };
    for (const Case& c : cases) {
        StreamBackPressure pressure = withInFlight(c.inFlight);
        const Verdict verdict = pressure.admit(c.packetClass, now);
        EXPECT_EQ(verdict == Verdict::send, c.sent)
            << c.inFlight << " in flight, class " << static_cast<int>(c.packetClass);
        // admit() itself counts a send it lets through: 8 in flight become 9, while a refusal
        // leaves 9 at 9.
        EXPECT_EQ(pressure.inFlightSends(), c.inFlight + (c.sent ? 1 : 0));
    }
}

TEST(StreamBackPressure, CountsOuterDropsAndAsksForKeyFramesAtMostEveryThreeSeconds) {
    // One above the limit of 18, so each class but neverDropped is refused, and refusals leave the
    // count at 19.
    StreamBackPressure pressure = withInFlight(19);
    base::Clock::TimePoint now{std::chrono::hours(5)};
    // Droppable frames go silently.
    EXPECT_EQ(pressure.admit(OutgoingPacketClass::droppableVideo, now), Verdict::drop);
    EXPECT_EQ(pressure.admit(OutgoingPacketClass::otherVideo, now),
              Verdict::dropAndRequestKeyFrame);
    EXPECT_EQ(pressure.admit(OutgoingPacketClass::otherVideo, now + std::chrono::seconds(2)),
              Verdict::drop);
    // A refused packet that is not video asks for nothing, even 4 s after the last request, and
    // does not restart the interval: the video frame at exactly 3 s asks again.
    EXPECT_EQ(pressure.admit(OutgoingPacketClass::otherPacket, now + std::chrono::seconds(4)),
              Verdict::drop);
    EXPECT_EQ(pressure.admit(OutgoingPacketClass::otherVideo, now + std::chrono::seconds(3)),
              Verdict::dropAndRequestKeyFrame);
    // Five packets were refused, but the droppable one is not counted. Taking the count also
    // resets it.
    EXPECT_EQ(pressure.takeDroppedCount(), 4);
    EXPECT_EQ(pressure.takeDroppedCount(), 0);

    for (int i = 0; i < 300; ++i)
        pressure.admit(OutgoingPacketClass::otherPacket, now);
    // The count stops at 255 rather than wrapping, which would give 44 for 300 drops.
    EXPECT_EQ(pressure.takeDroppedCount(), 255);
}

TEST(StreamBackPressure, CompletionsNeverTakeTheCountBelowZero) {
    StreamBackPressure pressure = withInFlight(1);
    pressure.noteSendCompleted();
    // One completion too many must leave no debt, or the next start would bring the count to 0
    // instead of 1.
    pressure.noteSendCompleted();
    EXPECT_EQ(pressure.inFlightSends(), 0);
    pressure.noteSendStarted();
    EXPECT_EQ(pressure.inFlightSends(), 1);
}

TEST(StreamBackPressure, GivesUpABacklogOver64MiBAtOnceAndOver8MiBAfterTenSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr std::size_t MiB = 1024 * 1024;
    const base::Clock::TimePoint t0{std::chrono::hours(5)};

    StreamBackPressure pressure;
    pressure.noteBytesQueued(64 * MiB, t0);
    EXPECT_FALSE(pressure.backlogExceeded(t0));
    pressure.noteBytesQueued(1, t0);
    EXPECT_TRUE(pressure.backlogExceeded(t0));
    pressure.noteBytesSent(56 * MiB + 1);
    EXPECT_EQ(pressure.backlogBytes(), 8 * MiB);
    // At 8 MiB, not above it, time does not count.
    EXPECT_FALSE(pressure.backlogExceeded(t0 + seconds(60)));

    // Above 8 MiB the clock runs from the moment the backlog rose past it.
    pressure.noteBytesQueued(1, t0 + seconds(60));
    EXPECT_FALSE(pressure.backlogExceeded(t0 + seconds(70)));
    EXPECT_TRUE(pressure.backlogExceeded(t0 + seconds(70) + milliseconds(1)));

    // Falling to 8 MiB stops it; the next rise starts it afresh.
    pressure.noteBytesSent(1);
    pressure.noteBytesQueued(4 * MiB, t0 + seconds(75));
    // The rise to 12 MiB at 75 s set a new start, so 85 s is exactly 10 s on and still allowed;
    // counted from the earlier rise at 60 s it would be 25 s.
    EXPECT_FALSE(pressure.backlogExceeded(t0 + seconds(85)));
    EXPECT_TRUE(pressure.backlogExceeded(t0 + seconds(86)));
    pressure.noteBytesSent(12 * MiB);
    EXPECT_EQ(pressure.backlogBytes(), 0u);
    EXPECT_FALSE(pressure.backlogExceeded(t0 + seconds(100)));
}
