// Qt's input events taken apart for the translator: flags by position, the wire's buttons, click
// counts, whole wheel notches, scroll phases, X keycodes and pinch gestures.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>

#include <memory>
#include <vector>

#include "base/Clock.h"
#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamInputEvents.h"

namespace viewer {
namespace {

using Packet = std::vector<uint8_t>;

// Builds Qt input events by hand, passes them to StreamInputEvents or to its helpers, and checks
// what comes out. In the fixture the events go on to a real StreamInputTranslator, whose packets
// are collected in a list, taken by the test and read back with the stream's own readers. Timers
// do nothing and the clock moves only when a test moves it, so no packet can come from a delayed
// callback. The first tests need none of this and check the flag, button, wheel and click rules
// alone.
class NoTimer : public InputTimer {
public:
    void start(std::chrono::nanoseconds) override {}
    void cancel() override {}
};

TEST(StreamInputEventFlags, MapModifiersByPositionAndCapsLockFromXState) {
    struct Case {
        Qt::KeyboardModifiers modifiers;
        // X's own modifier state, as Qt passes it on beside its translated modifiers.
        uint32_t native;
        uint32_t expected;
    };
    // Only the caps lock bit is read from the native state. Shift and Mod1 there give 0, since
    // Qt's modifiers already speak for those keys.
    const Case cases[] = {
        {Qt::ShiftModifier, 0, platform::kEventFlagShift},
        {Qt::ControlModifier, 0, platform::kEventFlagControl},
        {Qt::AltModifier, 0, platform::kEventFlagOption},
        {Qt::MetaModifier, 0, platform::kEventFlagCommand},  // Super
        {Qt::KeypadModifier, 0, platform::kEventFlagNumericPad},
        {Qt::NoModifier, 0x2, platform::kEventFlagCapsLock},  // LockMask
        {Qt::NoModifier, 0x1 | 0x8, 0},                       // X's own Shift and Mod1 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(eventFlagsFromQt(c.modifiers, c.native), c.expected) << c.modifiers.toInt();
}

TEST(StreamInputEventButtons, FollowTheWiresNumbering) {
    struct Case {
        Qt::MouseButton button;
        std::optional<uint8_t> wire;
    };
    // Back and Forward are Qt's extra buttons 1 and 2, so extra button n becomes n + 2 and number
    // 24 becomes 26. No button has no wire number, which differs from 0, the left one.
    const Case cases[] = {
        {Qt::LeftButton, 0},     {Qt::RightButton, 1},         {Qt::MiddleButton, 2},
        {Qt::BackButton, 3},     {Qt::ForwardButton, 4},       {Qt::ExtraButton3, 5},
        {Qt::ExtraButton24, 26}, {Qt::NoButton, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wireButtonFromQt(c.button), c.wire) << c.button;
}

// A notch is 120 units. The sum 40 + 40 + 50 = 130 gives one and keeps 10. Turning back drops that
// 10, so -250 gives -2 and keeps -10; then -100 makes -110, and the final -10 completes -120. Had
// the 10 been kept, that last step would give nothing. The axes add up separately.
TEST(StreamInputEventWheel, SumsFractionsToWholeNotches) {
    WheelNotches notches;
    EXPECT_EQ(notches.add({0, 40}), QPoint(0, 0));
    EXPECT_EQ(notches.add({0, 40}), QPoint(0, 0));
    EXPECT_EQ(notches.add({0, 50}), QPoint(0, 1));     // 10 left over
    EXPECT_EQ(notches.add({0, -250}), QPoint(0, -2));  // a turn back starts afresh
    EXPECT_EQ(notches.add({-120, -100}), QPoint(-1, 0));
    EXPECT_EQ(notches.add({0, -10}), QPoint(0, -1));
}

TEST(StreamInputEventClicks, CountsClosePressesOfOneButton) {
    // Presses at most 400 ms apart and within a distance of 5 belong together.
    ClickCounter clicks(400, 5);
    EXPECT_EQ(clicks.press(0, {10, 10}, 1000), 1);
    EXPECT_EQ(clicks.release(0), 1);
    EXPECT_EQ(clicks.press(0, {12, 13}, 1300), 2);
    EXPECT_EQ(clicks.release(0), 2);
    // The time runs from the press before, not from the first: this one is 600 ms after the first
    // but 300 ms after the second. The next follows after 500 ms and starts again at 1.
    EXPECT_EQ(clicks.press(0, {12, 13}, 1600), 3);
    EXPECT_EQ(clicks.press(0, {12, 13}, 2100), 1);  // too late
    EXPECT_EQ(clicks.press(0, {30, 13}, 2200), 1);  // too far
    EXPECT_EQ(clicks.press(1, {30, 13}, 2300), 1);  // another button
    EXPECT_EQ(clicks.release(0), 1);
}

// Joins the event reader to a translator with a known view and video size, both set before a test
// sends anything.
class StreamInputEventsTest : public ::testing::Test {
protected:
    StreamInputEventsTest() {
        translator_.setViewGeometry(1000, 1000, 2);
        translator_.setVideoSize(1920, 1080);
    }

    // Leaves the list empty, so each call returns only the packets sent since the last one.
    std::vector<Packet> take() { return std::exchange(sent_, {}); }

    // The callback a timer should run is dropped, so it can never fire during a test.
    static MakeInputTimer noTimers() {
        return [](std::function<void()>) -> std::unique_ptr<InputTimer> {
            return std::make_unique<NoTimer>();
        };
    }

    // The clock and the packet list stand ahead of the translator, and the translator ahead of the
    // events object, because members are initialised in this order and each initialiser uses the
    // earlier ones.
    base::ManualClock clock_;
    std::vector<Packet> sent_;
    // The packet arrives as a view of bytes the test does not own, so it is copied into the list
    // for later reading.
    StreamInputTranslator translator_{
        {.state = [] { return StreamInputTranslator::SessionState{.present = true}; },
         .sendBinary =
             [this](std::span<const uint8_t> p) { sent_.emplace_back(p.begin(), p.end()); }},
        clock_,
        noTimers()};
    StreamInputEvents events_{translator_, 400, 5};
};

TEST_F(StreamInputEventsTest, MouseButtonsGoWithTheirWireNumberAndClickCount) {
    const QPointF centre(500, 500);
    const auto mouse = [&](QEvent::Type type, Qt::MouseButton button, quint64 time) {
        // The held buttons are part of the event: on a release the button is no longer among them,
        // as Qt reports it.
        QMouseEvent event(type, centre, centre, centre, button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                          Qt::MetaModifier);
        event.setTimestamp(time);
        events_.mouseEvent(event);
    };
    mouse(QEvent::MouseButtonPress, Qt::BackButton, 100);
    mouse(QEvent::MouseButtonRelease, Qt::BackButton, 150);
    mouse(QEvent::MouseButtonPress, Qt::BackButton, 250);
    mouse(QEvent::MouseButtonDblClick, Qt::BackButton, 250);  // counted by the presses already
    const auto packets = take();
    // Four events but three packets: the double click event sends nothing, or the second press
    // would be counted twice.
    ASSERT_EQ(packets.size(), 3u);
    const auto second = stream::readMouseButton(packets[2]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->button, 3);
    // The second press comes 150 ms after the first at the same place, so it counts as 2.
    EXPECT_EQ(second->clickCount, 2);
    // This 0x08 is the command key, from Qt's Meta. The 0x08 in buttons below is bit 3, the back
    // button being held; that the two are equal is chance.
    EXPECT_EQ(second->modifiers, 0x08);
    EXPECT_EQ(second->buttons, 0x08);
}

TEST_F(StreamInputEventsTest, HighResolutionWheelSendsWholeNotchesAndPixelsScrollPrecisely) {
    const QPointF centre(500, 500);
    const auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent event(centre, centre, pixels, angle, Qt::NoButton, Qt::NoModifier, phase,
                          false);
        events_.wheelEvent(event);
    };
    // Half a notch sends nothing; the second half completes 120 and sends one line of scrolling
    // with no flags.
    wheel({}, {0, 60}, Qt::NoScrollPhase);
    EXPECT_TRUE(take().empty());
    wheel({}, {0, 60}, Qt::NoScrollPhase);
    auto packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->dy, 1);
    EXPECT_EQ(stream::readScrollWheel(packets[0])->flags, 0);

    struct Step {
        QPoint pixels;
        Qt::ScrollPhase phase;
        stream::ScrollPhases expected;
    };
    // In the first number 1, 2 and 4 stand for began, changed and ended; in the second, 1, 2 and 3
    // do so for momentum. The same ScrollEnd event ends whichever is running, so its meaning
    // depends on the steps before it and their order matters.
    const Step steps[] = {
        {{0, 0}, Qt::ScrollBegin, {1, 0}},
        {{0, 3}, Qt::ScrollUpdate, {2, 0}},  // the first after a began flushes at once
        {{0, 0}, Qt::ScrollEnd, {4, 0}},
        {{0, 5}, Qt::ScrollMomentum, {0, 1}},
        {{0, 2}, Qt::ScrollMomentum, {0, 2}},
        {{0, 0}, Qt::ScrollEnd, {0, 3}},
    };
    for (const Step& s : steps) {
        clock_.advance(std::chrono::seconds(1));  // each past the coalescing window
        wheel(s.pixels, {}, s.phase);
        packets = take();
        ASSERT_EQ(packets.size(), 1u) << s.phase;
        const auto scroll = stream::readScrollWheel(packets[0]);
        ASSERT_TRUE(scroll);
        EXPECT_EQ(scroll->flags, 7);
        // Pixel distances travel in sixteenths: 3 pixels are sent as 48.
        EXPECT_EQ(scroll->dy, s.pixels.y() * 16);
        EXPECT_EQ(scroll->phases, s.expected) << s.phase;
    }
}

TEST_F(StreamInputEventsTest, KeysGoByXKeycodeWithTheirOwnModifierFlag) {
    const auto key = [&](QEvent::Type type, quint32 xKeycode, Qt::KeyboardModifiers modifiers,
                         quint32 native, bool autoRepeat = false) {
        // The Qt key is 0 throughout, so the result can only come from the X keycode, which Qt
        // carries as the native scan code.
        QKeyEvent event(type, 0, modifiers, xKeycode, 0, native, QString(), autoRepeat);
        events_.keyEvent(event);
    };
    // The key adds its own flag, since neither modifier state shows it yet at the press.
    key(QEvent::KeyPress, 133, Qt::NoModifier, 0);      // Super, before X sets its bit
    key(QEvent::KeyPress, 55, Qt::MetaModifier, 0x2);   // V with caps lock on
    // Both states are read as they were before the release, so the flag has to be taken away for
    // the key that goes up.
    key(QEvent::KeyRelease, 133, Qt::MetaModifier, 0);  // Super's release drops command
    key(QEvent::KeyPress, 87, Qt::KeypadModifier, 0);   // keypad 1
    key(QEvent::KeyRelease, 87, Qt::KeypadModifier, 0, true);
    std::vector<stream::KeyEvent> keys;
    for (const Packet& packet : take())
        keys.push_back(*stream::readKeyEvent(packet));
    // Five events give four packets, as the auto-repeat release sends none. X keycode 55 is V and
    // becomes 9, while the 55 here is what Super's 133 turns into.
    EXPECT_EQ(keys, (std::vector<stream::KeyEvent>{
                        {55, true, platform::kEventFlagCommand},
                        {9, true, platform::kEventFlagCommand | platform::kEventFlagCapsLock},
                        {55, false, 0},
                        {83, true, platform::kEventFlagNumericPad},
                    }));
}

TEST_F(StreamInputEventsTest, PinchSendsMagnifyPhasesAndSmartZoomItsGesture) {
    const QPointF centre(500, 500);
    const auto* device = QPointingDevice::primaryPointingDevice();
    const auto gesture = [&](Qt::NativeGestureType type, qreal value) {
        QNativeGestureEvent event(type, device, 2, centre, centre, centre, value, QPointF());
        events_.nativeGestureEvent(event);
    };
    // The begin event sends no packet of its own; the first zoom after it carries phase 1 and
    // later ones phase 2.
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 0.1);
    gesture(Qt::ZoomNativeGesture, -0.05);
    // Rotation has no packet and must not disturb the pinch around it.
    gesture(Qt::RotateNativeGesture, 5);
    gesture(Qt::EndNativeGesture, 0);
    gesture(Qt::SmartZoomNativeGesture, 0);
    std::vector<stream::Gesture> sent;
    for (const Packet& packet : take())
        sent.push_back(*stream::readGesture(packet));
    // Values are sent in thousandths, so 0.1 becomes 100 and -0.05 becomes -50. The end carries 0
    // with phase 4, and the smart zoom goes out as a gesture of its own kind.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].value, 100);
    EXPECT_EQ(sent[0].phase, 1);
    EXPECT_EQ(sent[1].value, -50);
    EXPECT_EQ(sent[1].phase, 2);
    EXPECT_EQ(sent[2].value, 0);
    EXPECT_EQ(sent[2].phase, 4);
    EXPECT_EQ(sent[3].kind, stream::GestureKind::smartMagnify);
}

}  // namespace
}  // namespace viewer
