// The renderer's rules without a window: where a picture lands, the rate it reports, when the
// frame loop stops, and what the one-picture mailbox keeps.

#include <gtest/gtest.h>

#include <vector>

#include "base/Clock.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"

using namespace std::chrono_literals;

namespace viewer {
namespace {

// Checks the pure functions that place a picture, round a rate, judge idleness and bound the
// refresh rate, then drives a renderer by hand. In the second half a test delivers pictures, calls
// handleDisplayLinkUpdate in place of the display's frame callback, and looks at the picture it
// returns. Time comes from a manual clock, so the reported rates follow exactly from the steps a
// test takes.
TEST(VideoQuadFit, BarsGoWhereTheDrawableHasRoomToSpare) {
    struct Case {
        const char* name;
        QSize picture;
        // An empty rectangle means the whole picture.
        QRect aperture;
        QSize drawable;
        // The part of the picture to sample, as fractions of its full size.
        QRectF uvRect;
        // The share of the drawable that is covered in each direction; 1 reaches both edges.
        float scaleX, scaleY;
    };
    // The side with room to spare is scaled by the ratio of the two aspects: 1.778 in a drawable
    // of aspect 2 gives a scaleX of 0.889. In the offset case the aperture starts at 50/200 = 0.25
    // and 20/100 = 0.2, and its aspect of 2 in a drawable of 4 gives 0.5.
    const Case cases[] = {
        {"wider drawable: bars left and right",
         {1920, 1080},
         {},
         {2000, 1000},
         {0, 0, 1, 1},
         float((16.0 / 9) / 2.0),
         1},
        {"taller drawable: bars above and below",
         {1920, 1080},
         {},
         {1000, 1000},
         {0, 0, 1, 1},
         1,
         float(1.0 / (16.0 / 9))},
        {"equal aspect fills", {1920, 1080}, {}, {1280, 720}, {0, 0, 1, 1}, 1, 1},
        {"clean aperture: only its area, with its own aspect",
         {1920, 1088},
         {0, 0, 1920, 1080},
         {1280, 720},
         {0, 0, 1, 1080.0 / 1088},
         1,
         1},
        {"offset aperture",
         {200, 100},
         {50, 20, 100, 50},
         {400, 100},
         {0.25, 0.2, 0.5, 0.5},
         0.5,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quad = fitVideoQuad(c.picture, c.aperture, c.drawable);
        ASSERT_TRUE(quad);
        EXPECT_NEAR(quad->uvRect.x(), c.uvRect.x(), 1e-6);
        EXPECT_NEAR(quad->uvRect.y(), c.uvRect.y(), 1e-6);
        EXPECT_NEAR(quad->uvRect.width(), c.uvRect.width(), 1e-6);
        EXPECT_NEAR(quad->uvRect.height(), c.uvRect.height(), 1e-6);
        EXPECT_NEAR(quad->scaleX, c.scaleX, 1e-6);
        EXPECT_NEAR(quad->scaleY, c.scaleY, 1e-6);
    }
    // A picture or a drawable without area has no aspect to fit, so there is no quad.
    EXPECT_FALSE(fitVideoQuad({0, 1080}, {}, {100, 100}));
    EXPECT_FALSE(fitVideoQuad({1920, 1080}, {}, {100, 0}));
}

TEST(RenderFps, RoundsHalvesAwayFromZeroOverAtLeastATenthOfASecond) {
    struct Case {
        int presented;
        double elapsed;
        int fps;
    };
    // 5 in 2 s is 2.5 and must give 3, where rounding to even would give 2. One picture in 0.01 s
    // is counted over 0.1 s, hence 10 and not 100.
    const Case cases[] = {{60, 1.0, 60}, {61, 1.02, 60}, {5, 2.0, 3}, {7, 2.0, 4},
                          {45, 1.8, 25}, {1, 0.01, 10},  {0, 1.3, 0}, {24, 1.15, 21}};
    for (const Case& c : cases)
        EXPECT_EQ(roundedRenderFps(c.presented, c.elapsed), c.fps)
            << c.presented << " in " << c.elapsed << " s";
}

TEST(DisplayLinkIdle, PausesAfterMoreThanAThirdOfASecondAndReportsAWindowASecondOld) {
    struct Case {
        double sinceLastPicture;
        double windowAge;
        IdleDecision decision;
    };
    // The first flag depends on the quiet time alone: 0.35 s is not yet enough, 0.36 s is. The
    // second also needs a window at least 1 s old, and an old window without a pause reports
    // nothing.
    const Case cases[] = {{0.3, 2.0, {false, false}},
                          {0.35, 2.0, {false, false}},
                          {0.36, 0.5, {true, false}},
                          {0.36, 1.0, {true, true}},
                          {5.0, 0.99, {true, false}}};
    const double now = 100;
    for (const Case& c : cases)
        EXPECT_EQ(idleDecision(now, now - c.sinceLastPicture, now - c.windowAge), c.decision)
            << c.sinceLastPicture << " s quiet, window " << c.windowAge << " s old";
}

// 144 is cut to 120 and 50 raised to 60, while 75 passes unchanged. An unknown rate counts as 120.
TEST(DisplayRefresh, TheCeilingIsTheScreensRateWithin60And120) {
    EXPECT_EQ(displayRefreshCeiling(144.0), 120);
    EXPECT_EQ(displayRefreshCeiling(50.0), 60);
    EXPECT_EQ(displayRefreshCeiling(75.0), 75);
    EXPECT_EQ(displayRefreshCeiling(std::nullopt), 120);
}

// Each call makes a separate object, so the tests can tell pictures apart by pointer; only the
// size is filled in.
SharedVideoPicture picture(int width = 64, int height = 36) {
    auto made = std::make_shared<VideoPicture>();
    made->width = width;
    made->height = height;
    return made;
}

class RendererMailbox : public ::testing::Test {
protected:
    RendererMailbox() {
        renderer->setCachedDrawableSize({640, 360});
        renderer->setOnRenderFps([this](int fps) { reports.push_back(fps); });
    }

    // Must stay ahead of the renderer, whose initialiser uses it.
    base::ManualClock clock;
    std::shared_ptr<OpenGLVideoRenderer> renderer = std::make_shared<OpenGLVideoRenderer>(clock);
    std::vector<int> reports;
};

TEST_F(RendererMailbox, KeepsOnlyTheNewestPictureAndWanPacingOffLeavesItWaiting) {
    const auto first = picture(), second = picture();
    renderer->deliver(first);
    renderer->deliver(second);
    renderer->setWanPacingEnabled(true);
    renderer->setWanPacingEnabled(false);
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), second);
    // Taking a picture empties the mailbox, so the next frame finds nothing. The first picture was
    // replaced unseen and is not counted.
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), nullptr);
    EXPECT_EQ(renderer->presentedPictureCount(), 1u);
}

TEST_F(RendererMailbox, ARedrawPutsTheLastPictureBackUnlessANewerOneWaits) {
    const auto first = picture(), second = picture();
    // Nothing has been shown yet, so there is nothing to put back.
    renderer->rerenderLastFrame();
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), nullptr);

    renderer->deliver(first);
    ASSERT_EQ(renderer->handleDisplayLinkUpdate(), first);
    renderer->rerenderLastFrame();
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), first);

    renderer->deliver(second);
    // The second picture is still waiting here, and a redraw must not replace it with the older
    // first one.
    renderer->rerenderLastFrame();
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), second);
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), nullptr);
}

TEST_F(RendererMailbox, AResetForgetsEveryPicture) {
    renderer->deliver(picture());
    renderer->reset();
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), nullptr);
    // The redraw shows that the reset also dropped the last picture taken, not just the one
    // waiting.
    renderer->rerenderLastFrame();
    EXPECT_EQ(renderer->handleDisplayLinkUpdate(), nullptr);
}

// A drawable of no size yields no quad, so the picture leaves the mailbox without adding to the
// count or the rate.
TEST_F(RendererMailbox, APictureWithNowhereToLandIsTakenButNotCounted) {
    renderer->setCachedDrawableSize({0, 0});
    renderer->deliver(picture());
    EXPECT_NE(renderer->handleDisplayLinkUpdate(), nullptr);
    EXPECT_EQ(renderer->presentedPictureCount(), 0u);
}

TEST_F(RendererMailbox, ReportsOnceASecondAndALowerRateWhenPicturesStop) {
    renderer->reset();
    // A picture every 34 ms, each taken by the next frame; the 31st, at 1.02 s, closes the
    // first window: 31 / 1.02 s.
    for (int i = 0; i < 31; ++i) {
        renderer->deliver(picture());
        renderer->handleDisplayLinkUpdate();
        clock.advance(34ms);
    }
    // 31 / 1.02 is 30.4, reported as 30. The second window starts at 1.02 s, where this one
    // closed.
    ASSERT_EQ(reports, std::vector<int>{30});
    for (int i = 0; i < 20; ++i) {
        renderer->deliver(picture());
        renderer->handleDisplayLinkUpdate();
        clock.advance(34ms);
    }
    // Quiet from 1.7 s on: 0.344 s later nothing yet; at 0.354 s the second window, 20
    // pictures in 1.034 s, is reported, and only once.
    clock.advance(310ms);
    // The window is already 1.024 s old, but 0.344 s of quiet is too short to count as idle, so
    // its age alone brings no report.
    renderer->handleDisplayLinkUpdate();
    EXPECT_EQ(reports.size(), 1u);
    clock.advance(10ms);
    renderer->handleDisplayLinkUpdate();
    renderer->handleDisplayLinkUpdate();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], 19);
}

}  // namespace
}  // namespace viewer
