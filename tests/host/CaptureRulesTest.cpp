/*
 * Pins down the numeric rules for screen capture: picture size, frame interval, data rate, wire
 * time, synthetic timestamps and the pacing that skips frames. The rules are checked on plain
 * inputs and expected results, with no capture running. The one object with state is the synthetic
 * timeline, whose calls build on each other, so that test depends on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/CaptureRules.h"

using namespace host;

namespace {

platform::CaptureDisplay display(double points, double pointsHigh, int pixels, int pixelsHigh) {
    return {.id = 1,
            .name = {},
            .bounds = {0, 0, points, pointsHigh},
            .pixelWidth = pixels,
            .pixelHeight = pixelsHigh};
}

TEST(CaptureRules, CaptureSizeTakesThePixelsCapsTheWidthScalesAndStaysEven) {
    struct Case {
        platform::CaptureDisplay display;
        int scale;
        CaptureSize expected;
    };
    // The first case caps 3024 pixels at 2880 and scales the height along: 1964 · 2880 / 3024 is
    // about 1870.5, cut to 1870. At 75 percent 1001 x 601 is 750.75 x 450.75, which becomes 750 x
    // 450. Without a pixel size the points stand in.
    const Case cases[] = {
        {display(1512, 982, 3024, 1964), 100, {2880, 1870}},
        {display(1920, 1080, 1920, 1080), 50, {960, 540}},
        {display(1280, 720, 1280, 720), 50, {640, 360}},
        {display(1366, 768, 1366, 768), 100, {1366, 768}},
        {display(1920, 1080, 0, 0), 100, {1920, 1080}},        // the mode cannot be read
        {display(1920, 1080, 3840, 2160), 100, {2880, 1620}},  // four pixels a point
        {display(1001, 601, 1001, 601), 75, {750, 450}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(captureSize(c.display, c.scale), c.expected)
            << c.display.bounds.width << "x" << c.display.bounds.height << " at " << c.scale;
    }
}

TEST(CaptureRules, CaptureAsksForAFewMoreFramesThanTheTarget) {
    using std::chrono::nanoseconds;
    // The surplus is 2, 2, 5 and 10 frames a second, and integer division drops the fraction of a
    // nanosecond.
    EXPECT_EQ(captureMinimumFrameInterval(15), nanoseconds(1'000'000'000 / 17));
    EXPECT_EQ(captureMinimumFrameInterval(30), nanoseconds(1'000'000'000 / 32));
    EXPECT_EQ(captureMinimumFrameInterval(60), nanoseconds(1'000'000'000 / 65));
    EXPECT_EQ(captureMinimumFrameInterval(120), nanoseconds(1'000'000'000 / 130));
}

TEST(CaptureRules, DataRateCapAndSpeedOverQuality) {
    // 2,500,000 bits are 312,500 bytes, and one and a half times that is 468,750. For 400,000 bits
    // the same sum gives 75,000, so the expected 80,000 shows a lower bound.
    EXPECT_DOUBLE_EQ(dataRateLimitBytesPerSecond(2'500'000), 468'750);
    EXPECT_DOUBLE_EQ(dataRateLimitBytesPerSecond(400'000), 80'000);
    EXPECT_TRUE(prioritizesSpeedOverQuality(120, 2880, 1870));
    EXPECT_FALSE(prioritizesSpeedOverQuality(60, 2880, 1870));
    EXPECT_FALSE(prioritizesSpeedOverQuality(120, 1920, 1080));
}

TEST(CaptureRules, WireTimeIsTruncatedMillisecondsModuloTwoToThe32) {
    EXPECT_EQ(wireTimeMs(1.2349), 1234u);
    EXPECT_EQ(wireTimeMs(-3), 0u);
    EXPECT_EQ(wireTimeMs(std::numeric_limits<double>::quiet_NaN()), 0u);
    // 4294967.296 s is 2^32 ms, so only the 1.5 ms beyond it remain and are cut to 1.
    EXPECT_EQ(wireTimeMs(4294967.296 + 0.0015), 1u);
}

TEST(CaptureRules, SyntheticTimelineStartsAtZeroAndClampsItsSteps) {
    SyntheticEncoderTimeline timeline;
    EXPECT_DOUBLE_EQ(timeline.next(500.0, 60).presentationSec, 0);
    EXPECT_NEAR(timeline.next(500.0166, 60).presentationSec, 0.0166, 1e-9);
    EXPECT_NEAR(timeline.next(510.0, 60).presentationSec, 0.1366, 1e-9);  // at most 120 ms
    EXPECT_NEAR(timeline.next(505.0, 60).presentationSec, 0.1376, 1e-9);  // backwards: 1 ms
    EXPECT_NEAR(timeline.next(std::nan(""), 60).presentationSec, 0.1386, 1e-9);
    // The third argument supplies the step here: 0.1386 + 0.28. The next call repeats the time 506
    // and still moves on, by 2.0 cut to 0.4.
    EXPECT_NEAR(timeline.next(506.0, 60, 0.28).presentationSec, 0.4186, 1e-9);
    EXPECT_NEAR(timeline.next(506.0, 60, 2.0).presentationSec, 0.8186, 1e-9);  // at most 0.4
    EXPECT_DOUBLE_EQ(timeline.next(506.0, 200).durationSec, 1.0 / 120);
    EXPECT_DOUBLE_EQ(timeline.next(506.0, 5).durationSec, 1.0 / 15);
    timeline.reset();
    EXPECT_DOUBLE_EQ(timeline.next(900.0, 60).presentationSec, 0);
}

TEST(CaptureRules, PacingThresholdFollowsTheRoundTrip) {
    EXPECT_EQ(pacingThresholdMs(30), 140);
    EXPECT_EQ(pacingThresholdMs(150), 230);
    EXPECT_EQ(pacingThresholdMs(450), 480);
}

TEST(CaptureRules, PacingSkipsFramesOnlyForATrailingWebSocketViewer) {
    // A frame to skip: the lag of 300 ms exceeds the 230 ms threshold of a 150 ms round trip, and
    // the last frame is only 20 ms old. The other cases change one or two fields from here.
    const PacingInputs base{.hasClientAck = true,
                            .forcedKeyFrame = false,
                            .streamSubscribers = 1,
                            .datagramSubscribers = 0,
                            .ackAgeSec = 0.1,
                            .clientRttMs = 150,
                            .lastEncodedPtsMs = 10'300,
                            .lastClientAckPtsMs = 10'000,
                            .sinceLastEncodedSec = 0.02};
    struct Case {
        const char* name;
        PacingInputs in;
        bool skipped;
    };
    auto with = [&](auto change) {
        PacingInputs in = base;
        change(in);
        return in;
    };
    const Case cases[] = {
        {"lag 300 ms, 20 ms after the last frame", base, true},
        {"lag 300 ms, 34 ms after", with([](auto& in) { in.sinceLastEncodedSec = 0.034; }), false},
        {"lag 600 ms, 40 ms after", with([](auto& in) {
             // A larger lag asks for a longer gap: 40 ms is still too soon here, though 34 ms was
             // enough at 300 ms of lag.
             in.lastEncodedPtsMs = 10'600;
             in.sinceLastEncodedSec = 0.04;
         }),
         true},
        {"lag 600 ms, 51 ms after", with([](auto& in) {
             in.lastEncodedPtsMs = 10'600;
             in.sinceLastEncodedSec = 0.051;
         }),
         false},
        {"lag within the threshold", with([](auto& in) { in.lastEncodedPtsMs = 10'230; }), false},
        {"stale lag of 15 s", with([](auto& in) { in.lastEncodedPtsMs = 25'000; }), false},
        {"lag across the wrap of the wire time", with([](auto& in) {
             // Unsigned 32-bit subtraction carries over the wrap: 0x100 - 0xFFFFFF00 is 0x200, a
             // lag of 512 ms.
             in.lastClientAckPtsMs = 0xFFFFFF00u;
             in.lastEncodedPtsMs = 0x00000100u;
         }),
         true},
        {"viewer ahead", with([](auto& in) { in.lastEncodedPtsMs = 9'000; }), false},
        {"no acknowledgement yet", with([](auto& in) { in.hasClientAck = false; }), false},
        {"acknowledgement 2.5 s old", with([](auto& in) { in.ackAgeSec = 2.5; }), false},
        {"forced key frame", with([](auto& in) { in.forcedKeyFrame = true; }), false},
        {"a datagram viewer", with([](auto& in) { in.datagramSubscribers = 1; }), false},
        {"nobody subscribed", with([](auto& in) { in.streamSubscribers = 0; }), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pacingSkipsFrame(c.in), c.skipped) << c.name;
}

}  // namespace
