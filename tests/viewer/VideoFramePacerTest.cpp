// When the video view asks for the frame of a picture that came while a frame was under way.

#include <gtest/gtest.h>

#include <functional>

#include "viewer/VideoFramePacer.h"

namespace viewer {
namespace {

constexpr double kPeriod = 1.0 / 60;
constexpr double kStart = 1000;

// `frames` frames, one a refresh period apart, each asked for `askAt` after the start of its
// period, beginning `lead` later, swapping `cost` after that and ending at `endAt(i)`. Returns
// when the last one ended.
double runFrames(VideoFramePacer& pacer, int frames, double lead, double cost,
                 const std::function<double(int)>& endAt, double askAt = 0.002) {
    double end = 0;
    for (int i = 0; i < frames; ++i) {
        const double slot = kStart + i * kPeriod;
        pacer.frameRequested(slot + askAt);
        pacer.frameBegan(slot + askAt + lead);
        pacer.frameSwapped(slot + askAt + lead + cost);
        end = endAt(i);
        pacer.frameEnded(end);
    }
    return end;
}

// Ended at the refresh after each one began, as a swap that waits for it ends them.
double pacedFrames(VideoFramePacer& pacer, double lead, double cost) {
    const double lastEnd = runFrames(pacer, VideoFramePacer::kHistory + 1, lead, cost,
                                     [](int i) { return kStart + (i + 1) * kPeriod; });
    EXPECT_TRUE(pacer.paced());
    return lastEnd;
}

TEST(VideoFramePacer, APictureThatWaitedThroughAFrameIsDrawnAsLateAsTheNextRefreshAllows) {
    VideoFramePacer pacer(kPeriod);
    const double lastEnd = pacedFrames(pacer, 0.0005, 0.003);
    const double latestStart = lastEnd + kPeriod - 0.0005 - 0.003 - VideoFramePacer::kMargin;
    struct Case {
        const char* name;
        double at;
        double delay;
    };
    const Case cases[] = {
        {"as the frame ends", lastEnd, latestStart - lastEnd},
        {"a little later", lastEnd + 0.005, latestStart - lastEnd - 0.005},
        {"past the latest start: at once", latestStart + 0.0001, 0},
        {"long after the last frame: the grid is no longer trusted",
         lastEnd + VideoFramePacer::kGridReach + 0.001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(pacer.delayForWaitingPicture(c.at), c.delay, 1e-9);
    }
}

TEST(VideoFramePacer, OneFrameThatOtherWorkHeldUpDoesNotPullTheStartForward) {
    VideoFramePacer pacer(kPeriod);
    const double lastEnd = pacedFrames(pacer, 0, 0.003);
    const double usual = pacer.delayForWaitingPicture(lastEnd);
    // Began late and took 12 ms: ended two refreshes on, still on the grid.
    pacer.frameRequested(lastEnd + 0.001);
    pacer.frameBegan(lastEnd + 0.001);
    pacer.frameSwapped(lastEnd + 0.013);
    pacer.frameEnded(lastEnd + kPeriod);
    EXPECT_TRUE(pacer.paced());
    EXPECT_NEAR(pacer.delayForWaitingPicture(lastEnd + kPeriod), usual, 1e-9);
}

TEST(VideoFramePacer, WithoutARefreshGridAWaitingPictureIsDrawnAtOnce) {
    struct Case {
        const char* name;
        int frames;
        std::function<double(int)> endAt;
    };
    const Case cases[] = {
        // Swaps that return at once: frames end wherever they happen to be drawn.
        {"frames end off the grid", VideoFramePacer::kHistory + 1,
         [](int i) { return kStart + i * kPeriod + 0.005 + 0.0013 * (i % 3); }},
        {"too few frames to tell", VideoFramePacer::kHistory - 1,
         [](int i) { return kStart + (i + 1) * kPeriod; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFramePacer pacer(kPeriod);
        const double lastEnd = runFrames(pacer, c.frames, 0, 0.003, c.endAt);
        EXPECT_FALSE(pacer.paced());
        EXPECT_EQ(pacer.delayForWaitingPicture(lastEnd), 0);
    }
}

TEST(VideoFramePacer, AFrameIsInFlightUntilItEndsOrUntilItsEndIsLongOverdue) {
    VideoFramePacer pacer(kPeriod);
    EXPECT_FALSE(pacer.frameInFlight(kStart));
    pacer.frameRequested(kStart);
    pacer.frameBegan(kStart + 0.001);
    EXPECT_TRUE(pacer.frameInFlight(kStart + 0.010));
    pacer.frameEnded(kStart + kPeriod);
    EXPECT_FALSE(pacer.frameInFlight(kStart + kPeriod));

    // A frame whose end never came does not hold pictures back for good.
    pacer.frameBegan(kStart + 1);
    EXPECT_TRUE(pacer.frameInFlight(kStart + 1 + VideoFramePacer::kStaleFrame / 2));
    EXPECT_FALSE(pacer.frameInFlight(kStart + 1 + VideoFramePacer::kStaleFrame));
}

TEST(VideoFramePacer, TheScreensRefreshPeriodSetsTheGrid) {
    VideoFramePacer pacer(kPeriod);
    pacer.setRefreshPeriod(1.0 / 120);
    const double lastEnd = runFrames(pacer, VideoFramePacer::kHistory + 1, 0, 0.002,
                                     [](int i) { return kStart + (i + 1) / 120.0; });
    ASSERT_TRUE(pacer.paced());
    EXPECT_NEAR(pacer.delayForWaitingPicture(lastEnd), 1.0 / 120 - 0.002 - VideoFramePacer::kMargin,
                1e-9);
    // No period: the last one stays.
    pacer.setRefreshPeriod(0);
    EXPECT_DOUBLE_EQ(pacer.refreshPeriod(), 1.0 / 120);
}

}  // namespace
}  // namespace viewer
