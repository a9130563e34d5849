// The video view's input: the picture's rectangle and normalised positions, coalesced pointer
// moves, buttons with their held mask and epoch, wheel and precise scrolling, gestures and keys,
// each checked in the bytes the host's own readers decode.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamInputTranslator.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// The translator takes these flags in the 32-bit form that key events also send on. Pointer,
// scroll and gesture packets pack them into one byte, which is why the tests expect shift as 0x01
// and command as 0x08 there.
constexpr uint32_t kShift = platform::kEventFlagShift;
constexpr uint32_t kCommand = platform::kEventFlagCommand;

// One-shot timers that fire when the test moves the manual clock past their deadline.
class FakeTimers {
public:
    // Holds the clock by reference, so the clock must outlive the timers and be the same one the
    // translator reads.
    explicit FakeTimers(base::ManualClock& clock) : clock_(clock) {}

    // The returned factory captures this object, so it must stay in place for as long as timers
    // can be made. The caller owns each timer and the list here keeps a plain pointer to it, valid
    // only while that owner lives.
    MakeInputTimer make() {
        return [this](std::function<void()> fire) -> std::unique_ptr<InputTimer> {
            auto timer = std::make_unique<Timer>(*this, std::move(fire));
            timers_.push_back(timer.get());
            return timer;
        };
    }

    // Moves the clock in one jump and then fires what is due, in order of creation and not of
    // deadline. A callback therefore sees the time at the end of the jump, and a timer it starts
    // waits for a later pass or a later place in this one. Callbacks must not create timers, since
    // that would grow the list being walked.
    void advance(base::Clock::Duration by) {
        clock_.advance(by);
        for (Timer* timer : timers_) {
            if (timer->deadline && *timer->deadline <= clock_.now()) {
                // Cleared before the callback runs, so a callback that starts its own timer again
                // keeps the new deadline.
                timer->deadline.reset();
                timer->fire();
            }
        }
    }

    // The delay of the latest start() on any timer. Firing and cancelling leave it, so a test
    // should read it right after the call that it expects to start a timer.
    std::optional<std::chrono::nanoseconds> lastDelay;

private:
    struct Timer : InputTimer {
        Timer(FakeTimers& owner, std::function<void()> fire)
            : owner(owner), fire(std::move(fire)) {}
        // Starting a running timer replaces its deadline; there is never more than one shot
        // outstanding per timer.
        void start(std::chrono::nanoseconds delay) override {
            deadline = owner.clock_.now() + delay;
            owner.lastDelay = delay;
        }
        void cancel() override { deadline.reset(); }

        FakeTimers& owner;
        std::function<void()> fire;
        // Empty while the timer is not running.
        std::optional<base::Clock::TimePoint> deadline;
    };

    base::ManualClock& clock_;
    std::vector<Timer*> timers_;
};

class StreamInputTranslatorTest : public ::testing::Test {
protected:
    // A 16:9 video in a square view of 1000 points fills the width: 1000 × 1080 / 1920 = 562.5
    // high, which leaves (1000 − 562.5) / 2 = 218.75 above and below. Positions in the tests with
    // y under 218.75 are thus in the top bar.
    StreamInputTranslatorTest() {
        translator_.setViewGeometry(1000, 1000, 2);
        translator_.setVideoSize(1920, 1080);
    }

    // The callbacks work on the fixture's own members. The state is handed out through a call and
    // not as a fixed value, so a test can change state_ between two inputs.
    StreamInputTranslator::Session session() {
        // Binary packets are copied out of the span, which only views the sender's bytes. A
        // clipboard push is recorded as an empty packet in the same list, so that its order
        // against the key packets can be checked.
        return {
            .state = [this] { return state_; },
            .sendBinary =
                [this](std::span<const uint8_t> p) { sent_.emplace_back(p.begin(), p.end()); },
            .sendLocalClipboard = [this] { sent_.push_back(Packet{}); },
            .takeFocus = [this] { ++focusTaken_; },
            .pointerInsideVideoChanged = [this](bool inside) { insideChanges_.push_back(inside); }};
    }

    // Hands over everything recorded so far and leaves the list empty, so each check sees only
    // what came after the one before. Tests also call it bare to discard packets they don't care
    // about.
    std::vector<Packet> take() { return std::exchange(sent_, {}); }

    // The one packet sent since the last call.
    Packet takeOne() {
        // The count check doesn't stop the test, so an empty list has to give an empty packet
        // here: front() on it would be undefined.
        auto packets = take();
        EXPECT_EQ(packets.size(), 1u);
        return packets.empty() ? Packet{} : packets.front();
    }

    // The picture is 1000 × 562.5 points from y 218.75; this is its centre.
    static constexpr ViewPoint kCentre{500, 500};

    base::ManualClock clock_;
    FakeTimers timers_{clock_};
    StreamInputTranslator::SessionState state_{.present = true, .udpActive = true};
    std::vector<Packet> sent_;
    int focusTaken_ = 0;
    std::vector<bool> insideChanges_;
    // Declared last because its callbacks and timers reach into the members above: they must exist
    // before it is built and still exist while it is destroyed.
    StreamInputTranslator translator_{session(), clock_, timers_.make()};
};

TEST(StreamInputGeometry, FitsThePictureWithBarsOnTwoSides) {
    struct Case {
        double viewW, viewH, scale, videoW, videoH;
        VideoRect expected;
    };
    // The smaller of the two ratios decides the size. For the square video in 2000 × 500 these are
    // 2 and 0.5, so the picture is 500 × 500 and starts at (2000 − 500) / 2 = 750. Results are in
    // view points, whatever the scale.
    const Case cases[] = {
        {1000, 1000, 2, 1920, 1080, {0, 218.75, 1000, 562.5}},  // bars above and below
        {2000, 500, 1, 1000, 1000, {750, 0, 500, 500}},         // bars left and right
        {0, 0, 1, 0, 0, {0, 0, 1, 1}},                          // nothing is smaller than 1
        {800, 450, 1.5, 1920, 1080, {0, 0, 800, 450}},          // exact fit
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderedVideoRect(c.viewW, c.viewH, c.scale, c.videoW, c.videoH), c.expected)
            << c.viewW << "x" << c.viewH << " @" << c.scale;
}

TEST(StreamInputGeometry, NormalisesFromThePicturesTopLeftAndClampsOutside) {
    // Each axis is clamped by itself, so a point in the top bar keeps its true x: 250 / 1000 ×
    // 65535 = 16383.75, sent as 16384, with y at 0. The left and top edges belong to the picture,
    // the right and bottom ones don't: y 781.25 is 218.75 + 562.5 and already counts as outside.
    const VideoRect rect{0, 218.75, 1000, 562.5};
    struct Case {
        ViewPoint point;
        NormalizedPoint expected;
    };
    const Case cases[] = {
        {{0, 218.75}, {0, 0, true}},              // top-left corner
        {{1000, 781.25}, {65535, 65535, false}},  // bottom-right corner, just outside
        {{500, 500}, {32768, 32768, true}},       // centre; halves round away from zero
        {{-40, 10}, {0, 0, false}},               // above and left of the picture
        {{2000, 990}, {65535, 65535, false}},     // below and right
        {{250, 100}, {16384, 0, false}},          // in the top bar
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizedCoords(c.point, rect), c.expected) << c.point.x << "," << c.point.y;
}

TEST_F(StreamInputTranslatorTest, CoalescesAMoveOneMillisecondAfterTheLastIntoTheTrailingSend) {
    // With no earlier move to wait for, the first one goes at once. It has no previous position to
    // measure from either, hence the zero delta.
    translator_.pointerMoved(kCentre, 0);
    EXPECT_EQ(stream::readPointerMove(takeOne()),
              (stream::PointerMove{.x = 32768,
                                   .y = 32768,
                                   .delta = stream::PointerDelta{0, 0},
                                   .buttons = 0,
                                   .modifiers = 0,
                                   .buttonEpoch = 0}));
    timers_.advance(1ms);
    // Over UDP without a held button moves are 4 ms apart. One has passed since the last send, so
    // the trailing timer is set for the other three.
    translator_.pointerMoved({510.4, 495}, kShift);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(timers_.lastDelay, 3ms);
    timers_.advance(1ms);
    translator_.pointerMoved({520, 490}, kShift);  // the newest position, deltas summed
    // The clock now stands 4 ms after the first send and the timer fires. The deltas add up to
    // 10.4 + 9.6 = 20 across and −5 − 5 = −10 in y, so the host loses no distance although the
    // middle position is never sent.
    timers_.advance(2ms);
    const Packet packet = takeOne();
    EXPECT_EQ(packet.size(), 12u);
    const auto move = stream::readPointerMove(packet);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->x, 34078);  // round(0.52 × 65535)
    EXPECT_EQ(move->delta, (stream::PointerDelta{20, -10}));
    EXPECT_EQ(move->modifiers, 0x01);
}

TEST_F(StreamInputTranslatorTest, SpacesMovesByTransportAndDragging) {
    struct Case {
        bool udp;
        bool dragging;
        std::chrono::microseconds interval;
    };
    // The time between sends is 4 ms over UDP, 2 ms over UDP while a button is held and 6 ms
    // without UDP.
    const Case cases[] = {{true, false, 4000us}, {true, true, 2000us}, {false, false, 6000us}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "udp " << c.udp << " dragging " << c.dragging);
        // The cases share one translator, so the last position, held buttons and pending input of
        // the previous round must go first.
        translator_.resetInputStateOnBlur();
        state_.udpActive = c.udp;
        // Far beyond any of the intervals, so that the first move below is sent at once and starts
        // a fresh one.
        timers_.advance(1s);
        if (c.dragging)
            translator_.button(0, true, 1, kCentre, 0);
        translator_.pointerMoved({100, 300}, 0);
        take();
        // Stops 100 µs short of the interval. The next move has to wait, but its timer is set for
        // 500 µs and not for the 100 that are left.
        timers_.advance(c.interval - 100us);
        translator_.pointerMoved({101, 300}, 0);
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(timers_.lastDelay, 500us);  // the shortest trailing wait
        // Exactly one interval after the last send, which already counts as due. The 500 µs timer
        // still has 400 to run, so sending here must cancel it or an extra move would follow.
        timers_.advance(100us);
        translator_.pointerMoved({102, 300}, 0);  // due: goes at once with both deltas
        const auto move = stream::readPointerMove(takeOne());
        ASSERT_TRUE(move);
        EXPECT_EQ(move->delta, (stream::PointerDelta{2, 0}));
        // Longer than the 400 µs the timer had left, so it would have fired by now if it were
        // still running.
        timers_.advance(1ms);
        EXPECT_TRUE(take().empty()) << "the trailing send was cancelled";
        translator_.button(0, false, 1, kCentre, 0);
        take();
    }
}

TEST_F(StreamInputTranslatorTest, SendsNoMoveThatRepeatsTheLastOneAndNoneOutsideUnlessDragging) {
    translator_.pointerMoved(kCentre, 0);
    take();
    // Long enough for a move to be due, so that the silence below comes from the repeated content
    // and not from the spacing.
    timers_.advance(10ms);
    // Across, 0.500005 × 65535 = 32767.8 rounds to 32768 just as the centre does, and y does the
    // same. The distance of 0.005 rounds to nothing.
    translator_.pointerMoved({500.005, 500.003}, 0);  // the same place on the wire, no delta
    EXPECT_TRUE(take().empty());
    translator_.pointerMoved({500.3, 100}, 0);  // into the top bar
    EXPECT_TRUE(take().empty());
    // Reported only on a change: the second move inside the picture adds no entry, and leaving it
    // adds one even though no packet goes out.
    EXPECT_EQ(insideChanges_, (std::vector<bool>{true, false}));

    translator_.pointerMoved(kCentre, 0);
    translator_.button(0, true, 1, kCentre, 0);
    take();
    timers_.advance(10ms);
    // With a button held, the move is sent from the bar too, its y clamped to the picture's top
    // edge. It carries the epoch of the press, so the host can tell which button state it belongs
    // to.
    translator_.pointerMoved({500, 100}, 0);  // dragging out of the picture
    const auto drag = stream::readPointerMove(takeOne());
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->y, 0);
    EXPECT_EQ(drag->buttons, 0x01);
    EXPECT_EQ(drag->buttonEpoch, 1);
}

TEST_F(StreamInputTranslatorTest, SendsRelativeMovesFromTheWarpOriginWhileLocked) {
    state_.relativeMouseLocked = true;
    // While locked, each move is measured from this point and not from the previous pointer
    // position.
    translator_.setRelativeOrigin(kCentre);
    translator_.button(1, true, 1, {5, 5}, 0);  // a press outside counts while locked
    take();
    // 503.6 − 500 = 3.6 is rounded to 4. Nothing is coalesced here: the clock stands still during
    // this test, yet each move with a distance is sent at once.
    translator_.pointerMoved({503.6, 490}, kCommand);
    EXPECT_EQ(stream::readRelativeMove(takeOne()),
              (stream::RelativeMove{.dx = 4, .dy = -10, .buttons = 0x02, .modifiers = 0x08}));
    // Lies on the origin, so its distance is zero and nothing goes. Measured from the last
    // position it would send the movement back and undo the one before.
    translator_.pointerMoved(kCentre, 0);  // the warp back
    EXPECT_TRUE(take().empty());
    // A distance of 40000 is cut to the limit of 32000 per packet.
    translator_.pointerMoved({500 + 40000, 500}, 0);
    EXPECT_EQ(stream::readRelativeMove(takeOne())->dx, 32000);
}

TEST_F(StreamInputTranslatorTest, ButtonsCarryTheHeldMaskAndAnEpochPerEvent) {
    // A press outside the picture leaves no trace: the mask stays empty and no epoch is used up,
    // as the release after it shows by carrying epoch 1.
    translator_.button(0, true, 1, {5, 100}, 0);  // press in the bar: dropped
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(translator_.heldButtonsMask(), 0);
    // A release is sent wherever it happens, so that a drag that ends outside can't leave the
    // button down on the host. Its position is clamped: x is 0.005 × 65535 = 327.7, sent as 328,
    // and y is 0.
    translator_.button(0, false, 1, {5, 100}, 0);  // its release still goes
    EXPECT_EQ(stream::readMouseButton(takeOne()), (stream::MouseButton{.button = 0,
                                                                       .down = false,
                                                                       .clickCount = 1,
                                                                       .x = 328,
                                                                       .y = 0,
                                                                       .modifiers = 0,
                                                                       .buttons = 0,
                                                                       .buttonEpoch = 1}));

    struct Step {
        uint8_t button;
        bool down;
        int clickCount;
        uint8_t expectedMask;
        uint8_t expectedEpoch;
        uint8_t expectedClicks;
    };
    // The rows run in order on one translator, so masks and epochs build on those before. The mask
    // is the one after the event: button 0 gives 0x01, button 2 adds 0x04 for 0x05, and releasing
    // button 0 leaves 0x04. Epochs go on from the 1 of the release above, also for button 9, which
    // has no bit in the mask.
    const Step steps[] = {
        {0, true, 0, 0x01, 2, 1},      // a count of 0 goes as 1
        {2, true, 300, 0x05, 3, 255},  // 300 as 255
        {9, true, 1, 0x05, 4, 1},      // past 7: sent, never held
        {0, false, 2, 0x04, 5, 2},    {9, false, 1, 0x04, 6, 1}, {2, false, 1, 0x00, 7, 1},
    };
    for (const Step& s : steps) {
        translator_.button(s.button, s.down, s.clickCount, kCentre, 0);
        const Packet packet = takeOne();
        EXPECT_EQ(packet.size(), 11u);
        const auto button = stream::readMouseButton(packet);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->button, s.button);
        EXPECT_EQ(button->down, s.down);
        EXPECT_EQ(button->clickCount, s.expectedClicks);
        // The cast makes the button print as a number; a uint8_t would be printed as a character.
        EXPECT_EQ(button->buttons, s.expectedMask) << "button " << int(s.button);
        EXPECT_EQ(button->buttonEpoch, s.expectedEpoch);
    }
    // The two events in the bar and the six steps: each button event asks for focus, even the
    // press that was dropped.
    EXPECT_EQ(focusTaken_, 8);
}

TEST_F(StreamInputTranslatorTest, APressSendsThePendingMoveFirstAndAReleaseDropsIt) {
    // Goes at once and is thrown away by take() below; only the next move is left waiting.
    translator_.pointerMoved({400, 500}, 0);
    translator_.pointerMoved({410, 500}, 0);  // pending
    take();
    // The pending move is brought to the press's own position, so the host's pointer is in place
    // before the button goes down. Its delta stays the 10 points from 400 to 410: the step to 420
    // was never reported as a move.
    translator_.button(0, true, 1, {420, 500}, kShift);
    auto packets = take();
    ASSERT_EQ(packets.size(), 2u);
    const auto move = stream::readPointerMove(packets[0]);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->x, 27525);  // the press's position: round(0.42 × 65535)
    EXPECT_EQ(move->delta, (stream::PointerDelta{10, 0}));
    EXPECT_EQ(move->buttons, 0);  // the mask before the press
    EXPECT_EQ(move->modifiers, 0x01);
    EXPECT_EQ(move->buttonEpoch, 0);
    EXPECT_EQ(stream::readMouseButton(packets[1])->buttonEpoch, 1);

    // Makes the next move due, so that it is sent and the one after it is the one that waits.
    timers_.advance(10ms);
    translator_.pointerMoved({430, 500}, 0);
    take();
    translator_.pointerMoved({440, 500}, 0);  // pending
    // The release carries the position itself, so the waiting move is dropped instead of sent
    // first.
    translator_.button(0, false, 1, {440, 500}, 0);
    // Lets any timer still running fire before the packets are counted.
    timers_.advance(10ms);
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(stream::readMouseButton(packets[0]));
}

TEST_F(StreamInputTranslatorTest, BlurResetForgetsHeldButtonsEpochAndPendingInput) {
    translator_.button(0, true, 1, kCentre, 0);
    translator_.pointerMoved({510, 500}, 0);
    translator_.pointerMoved({520, 500}, 0);  // pending
    translator_.preciseScroll(0, 0, 1, 0, kCentre, 0);
    translator_.preciseScroll(0, 1, 2, 0, kCentre, 0);  // pending
    take();
    translator_.resetInputStateOnBlur();
    // More than enough for both the move and the scroll timer to fire, had either survived the
    // reset.
    timers_.advance(50ms);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(translator_.heldButtonsMask(), 0);
    // Had button 0 been remembered, the mask would be 0x03 and the epoch 2.
    translator_.button(1, true, 1, kCentre, 0);
    EXPECT_EQ(stream::readMouseButton(takeOne()), (stream::MouseButton{.button = 1,
                                                                       .down = true,
                                                                       .clickCount = 1,
                                                                       .x = 32768,
                                                                       .y = 32768,
                                                                       .modifiers = 0,
                                                                       .buttons = 0x02,
                                                                       .buttonEpoch = 1}));
}

TEST_F(StreamInputTranslatorTest, WithoutASessionNothingIsSentButTheStateMovesOn) {
    state_.present = false;
    // Nothing reaches the host, but the press is still held and takes epoch 1. The release below
    // is therefore numbered 2 and the count has no repeat once a session is there.
    translator_.button(0, true, 1, kCentre, 0);
    // Key 9 with command would normally push the clipboard first; without a session neither that
    // nor the key goes out.
    translator_.forwardCGKeyEvent(9, true, kCommand);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(translator_.heldButtonsMask(), 0x01);
    state_.present = true;
    translator_.button(0, false, 1, kCentre, 0);
    EXPECT_EQ(stream::readMouseButton(takeOne())->buttonEpoch, 2);
}

TEST(StreamInputScroll, RoundsWheelLinesAwayFromZeroWithinTheLimit) {
    // A turn of less than a line still counts as a whole one, so slow wheels aren't lost, while
    // zero stays zero. Beyond 120 lines either way the value is cut: −250 becomes −120.
    const std::pair<double, int16_t> cases[] = {{0, 0},     {0.3, 1},     {-0.3, -1},  {2.5, 3},
                                                {-2.5, -3}, {119.6, 120}, {-250, -120}};
    for (const auto& [lines, expected] : cases)
        EXPECT_EQ(roundLineAwayFromZero(lines), expected) << lines;
}

TEST_F(StreamInputTranslatorTest, SendsWheelLinesAndDropsShiftFromAPurelySidewaysTurn) {
    struct Case {
        double dx, dy;
        uint32_t flags;
        stream::ScrollWheel expected;
    };
    const auto wheel = [](int16_t dx, int16_t dy, uint8_t mods) {
        return stream::ScrollWheel{.dx = dx,
                                   .dy = dy,
                                   .x = 32768,
                                   .y = 32768,
                                   .flags = 0,
                                   .phases = std::nullopt,  // flags 0: the phases mean nothing
                                   .modifiers = mods};
    };
    // Shift is left out only when the turn has no vertical part. In the second row command
    // survives as 0x08 while shift goes; in the third, a diagonal turn keeps shift.
    const Case cases[] = {
        {0, 1, kShift, wheel(0, 1, 0x01)},
        {-2, 0, kShift | kCommand, wheel(-2, 0, 0x08)},
        {1, -1, kShift, wheel(1, -1, 0x01)},
    };
    for (const Case& c : cases) {
        translator_.wheelLines(c.dx, c.dy, kCentre, c.flags);
        const Packet packet = takeOne();
        EXPECT_EQ(packet.size(), 13u);
        EXPECT_EQ(stream::readScrollWheel(packet), c.expected) << c.dx << "," << c.dy;
    }
    // A turn without distance sends nothing, unlike a precise scroll, whose phase alone is worth a
    // packet.
    translator_.wheelLines(0, 0, kCentre, 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(StreamInputTranslatorTest, CoalescesPreciseScrollIntoSixteenthsAndKeepsTheRemainder) {
    translator_.preciseScroll(0, 0, 1, 0, kCentre, 0);  // began: flushed at once, even empty
    auto began = stream::readScrollWheel(takeOne());
    ASSERT_TRUE(began);
    EXPECT_EQ(began->flags, 7);
    EXPECT_EQ(began->phases, (stream::ScrollPhases{1, 0}));

    timers_.advance(10ms);
    // 0.05 × 16 = 0.8 is sent as 1, which is 0.0625 point and so 0.0125 too much. Shift stays in
    // the packet although the scroll is purely sideways: only wheel lines drop it.
    translator_.preciseScroll(0.05, 0, 2, 0, kCentre, kShift);
    EXPECT_TRUE(take().empty());
    timers_.advance(3ms);
    EXPECT_EQ(stream::readScrollWheel(takeOne()),
              (stream::ScrollWheel{.dx = 1,
                                   .dy = 0,
                                   .x = 32768,
                                   .y = 32768,
                                   .flags = 7,
                                   .phases = stream::ScrollPhases{2, 0},
                                   .modifiers = 0x01}));
    // −0.0125 point is left: with 0.04 more it stays below half a sixteenth.
    translator_.preciseScroll(0.04, 0, 4, 0, kCentre, 0);
    // The end is sent at once even without distance, so the host learns that the scroll is over.
    // Without the carried remainder, 0.04 × 16 = 0.64 would have been rounded up to 1.
    const auto ended = stream::readScrollWheel(takeOne());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->dx, 0);
    EXPECT_EQ(ended->phases, (stream::ScrollPhases{4, 0}));
}

TEST_F(StreamInputTranslatorTest, FlushesPreciseScrollAtPhaseBoundariesAndAfterAPause) {
    translator_.preciseScroll(0, 0, 1, 0, kCentre, 0);
    timers_.advance(1ms);
    translator_.preciseScroll(0, 2, 2, 0, kCentre, 0);  // pending
    take();
    // The waiting 2 points leave as 32 sixteenths under their own phases, then the new 5 as 80
    // under the momentum's. Added together they would give the host finger movement marked as
    // momentum.
    translator_.preciseScroll(0, 5, 0, 1, kCentre, 0);  // momentum begins: old distance first
    auto packets = take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->dy, 32);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->phases, (stream::ScrollPhases{2, 0}));
    EXPECT_EQ(stream::readScrollWheel(packets[1])->dy, 80);
    EXPECT_EQ(stream::readScrollWheel(packets[1])->phases, (stream::ScrollPhases{0, 1}));

    timers_.advance(200ms);  // past the coalescing window: goes at once
    // 3000 points are 48000 sixteenths, over the limit of 30000 for one packet. The other 18000
    // are kept for the next send.
    translator_.preciseScroll(0, 3000, 0, 2, kCentre, 0);
    EXPECT_EQ(stream::readScrollWheel(takeOne())->dy, 30000);  // clamped; the rest stays
    timers_.advance(1ms);
    // The rest goes under the phases it was scrolled with, and the end follows with no distance of
    // its own. Sent the other way round, the host would get movement after the end.
    translator_.preciseScroll(0, 0, 0, 3, kCentre, 0);  // momentum ends: the rest goes first
    packets = take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->dy, 18000);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->phases, (stream::ScrollPhases{0, 2}));
    EXPECT_EQ(stream::readScrollWheel(packets[1])->dy, 0);
    EXPECT_EQ(stream::readScrollWheel(packets[1])->phases, (stream::ScrollPhases{0, 3}));
}

TEST_F(StreamInputTranslatorTest, SendsGesturesEverywhereWithClampedValues) {
    // The value goes in thousandths: 31.0 would be 31000 and is cut to 30000. The point lies in
    // the top bar, which doesn't stop a gesture; only its y is clamped to 0.
    translator_.magnify(31.0, 2, {500, 10}, kCommand);
    const Packet packet = takeOne();
    EXPECT_EQ(packet.size(), 10u);
    EXPECT_EQ(stream::readGesture(packet), (stream::Gesture{.kind = stream::GestureKind::magnify,
                                                            .value = 30000,
                                                            .phase = 2,
                                                            .x = 32768,
                                                            .y = 0,
                                                            .modifiers = 0x08}));
    // −12.5 thousandths, rounded away from zero.
    translator_.magnify(-0.0125, 1, kCentre, 0);
    EXPECT_EQ(stream::readGesture(takeOne())->value, -13);
    translator_.smartMagnify(kCentre, kShift);
    EXPECT_EQ(stream::readGesture(takeOne()),
              (stream::Gesture{.kind = stream::GestureKind::smartMagnify,
                               .value = 0,
                               .phase = 0,
                               .x = 32768,
                               .y = 32768,
                               .modifiers = 0x01}));
}

TEST(StreamInputKeys, SendsTheSevenFlagBitsAndMarksNavigationKeys) {
    struct Case {
        uint16_t key;
        uint32_t flags;
        uint32_t expected;
    };
    // 0xA00000 is the keypad bit 0x200000 with the fn bit 0x800000, added to navigation keys even
    // when the caller passes no flags. Flags that were passed stay: shift, 0x020000, makes it
    // 0xA20000. In the first row the mask leaves out bit 0x400000, which lies between those two.
    const Case cases[] = {
        {0, 0xFFFFFFFF, 0xBF0000},  // only caps, shift, control, option, command, keypad, fn
        {0, 0x000100, 0},           // device-specific bits go
        {123, 0, 0xA00000},         // left arrow
        {126, kShift, 0xA20000},    // up arrow
        {115, 0, 0xA00000},         // home
        {117, 0, 0xA00000},         // forward delete
        {121, 0, 0xA00000},         // page down
        {118, 0, 0},                // F4 sits between them and is not one
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyEventFlagsToSend(c.key, c.flags), c.expected) << "key " << c.key;
}

TEST_F(StreamInputTranslatorTest, CommandVPushesTheClipboardBeforeTheKey) {
    // The push has to come first so that the host can have the new clipboard when it handles the
    // paste. Neither the release nor a plain V pushes it, which leaves one push and three keys.
    translator_.forwardCGKeyEvent(9, true, kCommand);
    translator_.forwardCGKeyEvent(9, false, kCommand);
    translator_.forwardCGKeyEvent(9, true, 0);
    const auto packets = take();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[0].empty()) << "the clipboard push";
    EXPECT_EQ(stream::readKeyEvent(packets[1]),
              (stream::KeyEvent{.keyCode = 9, .down = true, .flags = kCommand}));
    EXPECT_EQ(stream::readKeyEvent(packets[2]),
              (stream::KeyEvent{.keyCode = 9, .down = false, .flags = kCommand}));
    EXPECT_EQ(stream::readKeyEvent(packets[3]),
              (stream::KeyEvent{.keyCode = 9, .down = true, .flags = 0}));
}

TEST_F(StreamInputTranslatorTest, ForwardsXKeysByPositionAndNeverAnAutoRepeatRelease) {
    translator_.forwardKeyEvent(113, true, false, 0);     // X's left arrow
    translator_.forwardKeyEvent(38, true, true, kShift);  // A, repeated
    // Dropped, since the key is still physically down while it repeats; the host would otherwise
    // see it let go. The real release follows with the repeat mark off.
    translator_.forwardKeyEvent(38, false, true, kShift);
    translator_.forwardKeyEvent(38, false, false, kShift);
    translator_.forwardKeyEvent(255, true, false, 0);  // no key at this place
    const auto packets = take();
    ASSERT_EQ(packets.size(), 3u);
    const Packet& arrow = packets[0];
    // Checked byte by byte to pin the order: the key code 123 and the flags 0x00A00000 both go
    // high byte first, with the down byte between them. X's 113 has become 123, and the navigation
    // bits were added on the way.
    EXPECT_EQ(arrow, (Packet{19, 0, 123, 1, 0x00, 0xA0, 0x00, 0x00}));
    EXPECT_EQ(stream::readKeyEvent(packets[1]),
              (stream::KeyEvent{.keyCode = 0, .down = true, .flags = kShift}));
    EXPECT_EQ(stream::readKeyEvent(packets[2]),
              (stream::KeyEvent{.keyCode = 0, .down = false, .flags = kShift}));
}

}  // namespace
}  // namespace viewer
