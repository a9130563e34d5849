/*
 * Feeds hand-made frame records to EncoderStatistics and checks what comes back when a window
 * closes: rates, the frame-interval percentile, the call for speed and the log line. Time is
 * whatever the records say. A window ends at the first frame recorded a second or more after it
 * began, so the cases set its length by that frame's time, and events noted before that frame
 * count towards the window it closes.
 */
#include <gtest/gtest.h>

#include "host/EncoderStatistics.h"

using namespace host;

namespace {

const EncoderStatistics::Targets kTargets{60, 2500, 1920, 1080};

EncoderStatistics::Frame frame(double now, std::size_t bytes = 1000, double encodeMs = 5,
                               bool keyFrame = false) {
    // The third field is 6 more than the second, so a rate built on one cannot pass for a rate
    // built on the other.
    return {keyFrame, bytes, bytes + 6, encodeMs, now};
}

TEST(EncoderStatistics, EncodeTimeIsAMovingAverageOfCapturedFramesOnly) {
    EncoderStatistics statistics(100);
    statistics.record(frame(100.01, 1000, 10), kTargets);
    EXPECT_DOUBLE_EQ(statistics.emaEncodeMs(), 10);
    statistics.record(frame(100.02, 1000, 20), kTargets);
    // The new sample weighs 0.15: 0.85 * 10 + 0.15 * 20 = 11.5. The first sample was taken as it
    // is, without a pull towards zero.
    EXPECT_DOUBLE_EQ(statistics.emaEncodeMs(), 11.5);
    statistics.record(frame(100.03, 1000, 0), kTargets);  // a refinement
    EXPECT_DOUBLE_EQ(statistics.emaEncodeMs(), 11.5);
}

TEST(EncoderStatistics, AWindowClosesAfterASecondWithRatesAndThePercentileOfIntervals) {
    EncoderStatistics statistics(100);
    // 60 frames 16 ms apart, then one 540 ms later.
    double now = 100;
    for (int i = 0; i < 60; ++i) {
        now += 0.016;
        EXPECT_FALSE(statistics.record(frame(now, 994), kTargets).windowClosed);
    }
    now = 101.5;
    const EncoderStatistics::Outcome outcome = statistics.record(frame(now, 994), kTargets);
    ASSERT_TRUE(outcome.windowClosed);
    ASSERT_TRUE(outcome.report);
    EXPECT_EQ(outcome.report->fps, 40);  // 61 frames in 1.5 s
    // 61 frames of 994 + 6 bytes are 488,000 bits, over 1.5 s 325 kbit/s; 994 alone would give
    // 323.
    EXPECT_EQ(outcome.report->kbps, 325);
    EXPECT_EQ(statistics.currentFps(), 40);
    EXPECT_EQ(statistics.currentKbps(), 325);
    EXPECT_NEAR(statistics.p99FrameIntervalMs(), 16, 0.01);  // the last, 540 ms, is left out
    EXPECT_TRUE(outcome.diagnosticsDue);
}

TEST(EncoderStatistics, WithSixtyFourIntervalsThePercentileIsTheLargest) {
    EncoderStatistics statistics(100);
    double now = 100;
    for (int i = 0; i < 65; ++i) {
        // 64 steps of 10 ms and one of 150 ms make 0.79 s, so the loop stays inside one window.
        // The first frame has no predecessor, which leaves 64 intervals.
        now += i == 40 ? 0.150 : 0.010;
        statistics.record(frame(now), kTargets);
    }
    statistics.record(frame(now + 1), kTargets);  // closes; its own interval is too long
    EXPECT_NEAR(statistics.p99FrameIntervalMs(), 150, 0.01);
}

TEST(EncoderStatistics, AQuietWindowWritesNoLineButDiagnosticsStillComeEveryTwoSeconds) {
    EncoderStatistics statistics(100);
    EXPECT_TRUE(statistics.record(frame(102.0), kTargets).diagnosticsDue);
    const EncoderStatistics::Outcome second = statistics.record(frame(103.0), kTargets);
    EXPECT_TRUE(second.windowClosed);
    EXPECT_FALSE(second.report);  // one frame a second
    EXPECT_FALSE(second.diagnosticsDue);
    const EncoderStatistics::Outcome third = statistics.record(frame(104.0), kTargets);
    EXPECT_FALSE(third.report);
    EXPECT_TRUE(third.diagnosticsDue);
    statistics.noteRefinement();
    // Again a single frame in a second, but the noted refinement is enough for a line.
    EXPECT_TRUE(statistics.record(frame(105.0), kTargets).report);
}

TEST(EncoderStatistics, MoreThanTwoEncoderDropsInAWindowAskForSpeed) {
    EncoderStatistics statistics(100);
    statistics.noteEncoderDrop();
    statistics.noteEncoderDrop();
    EXPECT_FALSE(statistics.record(frame(101.0), kTargets).speedFallback);
    statistics.noteEncoderDrop();
    statistics.noteEncoderDrop();
    statistics.noteEncoderDrop();
    // The window's count starts afresh, so it sees 3 drops, while the total holds 5 until it is
    // reset.
    const EncoderStatistics::Outcome outcome = statistics.record(frame(102.0), kTargets);
    EXPECT_TRUE(outcome.speedFallback);
    EXPECT_EQ(outcome.report->encoderDrops, 3);
    EXPECT_EQ(statistics.encoderDropsTotal(), 5);
    statistics.resetEncoderDropTotal();
    EXPECT_EQ(statistics.encoderDropsTotal(), 0);
}

TEST(EncoderStatistics, TheLogLineCarriesTheWindowAndTheDatagramCounters) {
    EncoderStatistics statistics(100);
    statistics.noteKeyFrameRequest();
    statistics.noteScrollEvent();
    statistics.record(frame(100.5, 30000, 8, true), kTargets);
    // 30,006 + 2,006 bytes in one second are 256 kbit/s, and 0.85 * 8 + 0.15 * 12 = 8.6 ms. The
    // one interval, 500 ms, is too long to count, so the percentile stays 0.
    const EncoderStatistics::Outcome outcome = statistics.record(frame(101.0, 2000, 12), kTargets);
    ASSERT_TRUE(outcome.report);
    DatagramDiagSnapshot datagrams;
    datagrams.maxLossPermille = 25;
    datagrams.maxBurst = 3;
    datagrams.fecOverheadPercent = 20;
    datagrams.nackCount = 4;
    datagrams.maxPacedMs = 6.3;
    datagrams.maxQueueDepth = 2;
    datagrams.sessionCount = 1;
    datagrams.oversizeFramesDropped = 2;
    datagrams.sendBufferBytes = 8'388'608;
    datagrams.receiveBufferBytes = 425'984;
    EXPECT_EQ(formatStreamDiagLine(1766000000, *outcome.report, datagrams).toStdString(),
              "[1766000000] fps=2/60 kbps=256/2500 maxF=29KB enc=8.6ms p99=0.0ms idr=1/req1 "
              "vtDrop=0 scroll=1 ref=0 udpLoss=2.5% burst=3 fec=20% nack=4 paced=6.3ms qMax=2 "
              "cli=1 oversize=2 sndbuf=8192KB rcvbuf=416KB res=1920x1080");
}

}  // namespace
