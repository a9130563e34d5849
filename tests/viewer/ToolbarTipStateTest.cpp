#include <gtest/gtest.h>

#include <memory>

#include "viewer/StreamViewerWindow/ToolbarTipState.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;

// A schedule whose tasks run only when the test moves its time on.
struct ManualSchedule {
    struct Task {
        std::chrono::milliseconds due;
        std::function<void()> run;
        bool cancelled = false;
    };
    std::chrono::milliseconds now{0};
    std::vector<std::shared_ptr<Task>> tasks;

    ToolbarTipState::Schedule schedule() {
        return [this](std::chrono::milliseconds delay, std::function<void()> run) {
            auto task = std::make_shared<Task>(Task{now + delay, std::move(run)});
            tasks.push_back(task);
            return std::function<void()>([task] { task->cancelled = true; });
        };
    }
    void advance(std::chrono::milliseconds by) {
        now += by;
        for (size_t i = 0; i < tasks.size(); ++i)
            if (!tasks[i]->cancelled && tasks[i]->run && tasks[i]->due <= now) {
                auto run = std::move(tasks[i]->run);
                tasks[i]->run = nullptr;
                run();
            }
    }
};

const QRectF kMic(100, 6, 24, 22);
const QRectF kSound(130, 6, 24, 22);

class ToolbarTipStateTest : public ::testing::Test {
protected:
    void enter(const QString& id, const QRectF& rect, const QString& title = "T") {
        state->handleHover(id, true, title, "S", rect);
    }
    void leave(const QString& id) { state->handleHover(id, false, "T", "S", kMic); }
    QString shownId() const { return state->activeTip() ? state->activeTip()->id : QString(); }

    ManualSchedule clock;
    std::unique_ptr<ToolbarTipState> state = std::make_unique<ToolbarTipState>(clock.schedule());
};

TEST_F(ToolbarTipStateTest, ATipShowsAfterTheRestAndNotWhenThePointerLeavesBefore) {
    enter("mic", kMic);
    clock.advance(139ms);
    EXPECT_FALSE(state->hasTip());
    clock.advance(1ms);
    ASSERT_TRUE(state->hasTip());
    EXPECT_EQ(*state->activeTip(), (ToolbarHoverTip{"mic", "T", "S", kMic}));

    state->hide();
    enter("mic", kMic);
    clock.advance(100ms);
    leave("mic");
    clock.advance(100ms);
    EXPECT_FALSE(state->hasTip());
    EXPECT_FALSE(state->hoveredId());
}

TEST_F(ToolbarTipStateTest, AFrameNotLaidOutChangesNothing) {
    state->handleHover("mic", true, "T", "S", QRectF(10, 10, 0, 22));
    EXPECT_FALSE(state->hoveredId());
    EXPECT_FALSE(state->showPending());
    clock.advance(1s);
    EXPECT_FALSE(state->hasTip());
}

TEST_F(ToolbarTipStateTest, TheOrderOfTheReportsDecidesAMoveBetweenControls) {
    enter("mic", kMic);
    clock.advance(140ms);
    // The entry of the next control first: its tip replaces the shown one at once, and the
    // late exit of the first is ignored.
    enter("sound", kSound);
    EXPECT_EQ(shownId(), "sound");
    leave("mic");
    EXPECT_EQ(shownId(), "sound");

    // The exit first: the tip goes, and the next one waits its own 140 ms.
    leave("sound");
    EXPECT_FALSE(state->hasTip());
    enter("mic", kMic);
    clock.advance(139ms);
    EXPECT_FALSE(state->hasTip());
    clock.advance(1ms);
    EXPECT_EQ(shownId(), "mic");
}

TEST_F(ToolbarTipStateTest, AShownTipFollowsItsControlsFrameAndTexts) {
    enter("audio", kSound, "Muted");
    clock.advance(140ms);
    const QRectF moved = kSound.translated(-40, 0);
    state->handleHover("audio", true, "Playing", "S", moved);
    EXPECT_EQ(*state->activeTip(), (ToolbarHoverTip{"audio", "Playing", "S", moved}));
}

TEST_F(ToolbarTipStateTest, HideDropsAPendingShowAndAGoneStateShowsNothing) {
    enter("mic", kMic);
    state->hide();
    clock.advance(1s);
    EXPECT_FALSE(state->hasTip());

    // A show that was superseded by a fresh wait does not fire early.
    enter("mic", kMic);
    clock.advance(100ms);
    enter("sound", kSound);
    clock.advance(100ms);
    EXPECT_FALSE(state->hasTip());
    clock.advance(40ms);
    EXPECT_EQ(shownId(), "sound");

    state->hide();
    enter("mic", kMic);
    // Even a show that outlives its state, uncancelled, does nothing.
    auto pending = clock.tasks.back();
    state.reset();
    pending->cancelled = false;
    clock.advance(1s);  // no crash, nothing to show on
}

TEST(ToolbarTipPlacement, TheBubbleStaysTenFromTheEdgesAndBelowTheBand) {
    struct Case {
        QRectF anchor;
        QSizeF measured;
        double windowWidth;
        QPointF origin;
    };
    const Case cases[] = {
        {QRectF(400, 6, 24, 22), {220, 42}, 1000, {302, 38}},   // centred; y at least 38
        {QRectF(960, 6, 24, 22), {220, 42}, 1000, {770, 38}},   // 10 from the right edge
        {QRectF(0, 6, 24, 22), {220, 42}, 1000, {10, 38}},      // 10 from the left edge
        {QRectF(400, 30, 24, 22), {220, 42}, 1000, {302, 60}},  // 8 under the control
        {QRectF(50, 6, 24, 22), {80, 30}, 1000, {10, 38}},      // at least 120 wide
        {QRectF(100, 6, 24, 22), {220, 42}, 200, {10, 38}},     // too narrow: the left wins
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToolbarTipState::tipOrigin(c.anchor, c.measured, c.windowWidth), c.origin)
            << c.anchor.x() << " in " << c.windowWidth;
}

TEST(ToolbarTipPlacement, TheHelpTagIsTheTitleAloneWithoutASubtitle) {
    EXPECT_EQ(ToolbarTipState::helpTag("Remote Audio", ""), "Remote Audio");
    EXPECT_EQ(ToolbarTipState::helpTag("Remote Audio", "Playing"), "Remote Audio — Playing");
}

}  // namespace
}  // namespace viewer
