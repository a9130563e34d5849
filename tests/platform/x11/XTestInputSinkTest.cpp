/*
 * Posts mouse, key, text and scroll events through the XTest sink into an Xvfb server and checks
 * what other X clients then see of them. Input travels from the sink's connection through the
 * server to a recorder, whose records are reduced to comparable values; pointer position is asked
 * of xdotool, and held keys, locks and the keyboard map are read over a separate probe connection.
 * The recorder gathers events until it is cleared, so the count given to a wait includes
 * everything since the last clear. Ordering can be relied on within one connection, which is why
 * several tests end with a marker key and others poll or synchronise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRegularExpression>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "platform/MacKeyCodes.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11Monitors.h"
#include "platform/linux/X11VirtualMonitors.h"
#include "platform/linux/XTestInputSink.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "XEventRecorder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Expected and observed events share this form so that the defaulted equality can compare them: a
// key leaves detail at 0 and is told by its symbol, a button is told by its number and has no
// symbol.
struct Recorded {
    int type = 0;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned detail = 0;       // keycode or button
    KeySym keysym = NoSymbol;  // as the client reads it, Shift and all

    bool operator==(const Recorded&) const = default;
};

// Googletest finds this by argument lookup and uses it to print mismatches. The table is indexed
// by X event type, where KeyPress is 2 and ButtonRelease is 5, hence the two empty names in front.
void PrintTo(const Recorded& event, std::ostream* out) {
    static const char* names[] = {"", "", "key down", "key up", "button down", "button up"};
    *out << (event.type < 6 ? names[event.type] : "?") << " " << event.detail;
    // The stream belongs to googletest, so it is set back to decimal for whatever is printed next.
    if (event.keysym != NoSymbol)
        *out << " keysym 0x" << std::hex << event.keysym << std::dec;
}

// The symbol is the one read with the modifiers in force: A typed under Shift or caps lock is
// XK_A, not XK_a.
Recorded keyDown(KeySym keysym) {
    return {KeyPress, 0, keysym};
}
Recorded keyUp(KeySym keysym) {
    return {KeyRelease, 0, keysym};
}
Recorded buttonDown(unsigned button) {
    return {ButtonPress, button, NoSymbol};
}
Recorded buttonUp(unsigned button) {
    return {ButtonRelease, button, NoSymbol};
}

// What the test compares of each recorded event: keys by their symbol, buttons by number.
class EventRecorder {
public:
    explicit EventRecorder(const std::string& name) : recorder_(name) {}

    std::vector<Recorded> events() const { return project(recorder_.events()); }
    std::vector<Recorded> waitFor(size_t count) { return project(recorder_.waitFor(count)); }
    void clear() { recorder_.clear(); }

private:
    static std::vector<Recorded> project(const std::vector<support::XInputRecord>& records) {
        std::vector<Recorded> projected;
        for (const support::XInputRecord& record : records) {
            // The keycode is dropped because it depends on the keyboard map, and borrowed keys
            // have no fixed one; expectations therefore name symbols only.
            const bool key = record.type == KeyPress || record.type == KeyRelease;
            projected.push_back({record.type, key ? 0 : record.detail, record.keysym});
        }
        return projected;
    }

    support::XEventRecorder recorder_;
};

// Googletest builds a new fixture for each test, so held keys, locks, the keyboard map and
// leftover scroll pixels start afresh with a new server and sink.
class XTestInputSinkTest : public ::testing::Test {
protected:
    // The server has to be running before the three clients connect, and name() reads xvfb_, so
    // this relies on xvfb_ being declared ahead of them. A null probe or sink ends the test here,
    // which lets the helpers dereference both unchecked.
    XTestInputSinkTest()
        : xvfb_(folder_, "1920x1080x24"),
          probe_(X11Connection::open(name())),
          recorder_(xvfb_.name()),
          sink_(makeXTestInputSink(name())) {
        if (!probe_ || !sink_)
            throw std::runtime_error("no X server with XTest");
    }

    QString name() const { return QString::fromStdString(xvfb_.name()); }

    // Whether xdotool, another client, soon finds the pointer on `pixel`.
    bool pointerReaches(std::pair<int, int> pixel) const {
        // Polls because xdotool has its own connection, and the server promises no order between
        // its query and the sink's requests.
        return support::waitUntil(5s, [&] { return pointerAccordingToXdotool() == pixel; });
    }

    std::optional<std::pair<int, int>> pointerAccordingToXdotool() const {
        base::ChildProcessRequest request;
        request.program = "/usr/bin/xdotool";
        request.arguments = {"getmouselocation"};
        request.setEnvironment = {{"DISPLAY", name()}};
        request.timeout = 10s;
        const base::ChildProcessResult result = base::runProcess(request);
        // A failed run or output without coordinates becomes an empty result, which equals no
        // pixel, so the polling caller simply tries again until its limit.
        const auto match =
            QRegularExpression("x:(\\d+) y:(\\d+)").match(QString::fromUtf8(result.standardOutput));
        if (!result.succeeded() || !match.hasMatch())
            return std::nullopt;
        return std::pair{match.captured(1).toInt(), match.captured(2).toInt()};
    }

    // Whether the server holds the key of `macKeyCode` down.
    bool held(uint16_t macKeyCode) const {
        // XQueryKeymap fills 256 bits, one per keycode, lowest bit first: keycode 50 is bit 2 of
        // byte 6.
        char keys[32] = {};
        XQueryKeymap(probe_->display(), keys);
        // Dereferenced without a check, so callers must pass a key code that has an X key.
        const uint8_t keycode = *xKeycodeForMacKey(macKeyCode);
        return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1;
    }

    // The server's locked modifiers.
    unsigned lockedModifiers() const {
        // Reads locked_mods alone, so a modifier that is merely held down does not count as a
        // lock.
        XkbStateRec state{};
        XkbGetState(probe_->display(), XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

    // Returns the whole map as one flat list, perKeycode symbols for each keycode, starting at the
    // lowest keycode rather than at 0. The symbols are copied out because Xlib's array has to be
    // freed with XFree.
    std::vector<KeySym> keyboardMapping(int* perKeycode) const {
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(probe_->display(), &minKeycode, &maxKeycode);
        KeySym* mapping = XGetKeyboardMapping(probe_->display(), minKeycode,
                                              maxKeycode - minKeycode + 1, perKeycode);
        std::vector<KeySym> copy(mapping, mapping + (maxKeycode - minKeycode + 1) * *perKeycode);
        XFree(mapping);
        return copy;
    }

    void key(uint16_t macKeyCode, bool down, uint32_t flags) {
        sink_->postKey({.keyCode = macKeyCode, .down = down, .flags = flags});
    }

    // Declaration order is also construction order, and destruction runs backwards: the clients
    // disconnect before the server object goes, and the folder it was given goes last.
    support::ScratchFolder folder_;
    support::XvfbDisplay xvfb_;
    std::unique_ptr<X11Connection> probe_;
    EventRecorder recorder_;
    std::shared_ptr<InputSink> sink_;
};

TEST_F(XTestInputSinkTest, PutsThePointerOnThePixelOfThePoint) {
    struct Case {
        MouseEvent event;
        std::pair<int, int> pixel;
    };
    // Points round to the nearest pixel, halves upwards here: 1919.4 gives 1919, 0.6 gives 1,
    // 640.5 gives 641 and 480.49 gives 480. Button events are included because they must place the
    // pointer too, without a move before them.
    const Case cases[] = {
        {{.type = MouseEventType::mouseMoved, .point = {100, 200}}, {100, 200}},
        {{.type = MouseEventType::leftDragged, .point = {1919.4, 0.6}}, {1919, 1}},
        {{.type = MouseEventType::rightDown, .point = {640.5, 480.49}}, {641, 480}},
        {{.type = MouseEventType::rightUp, .point = {700, 500}}, {700, 500}},
    };
    for (const Case& c : cases) {
        sink_->postMouse(c.event);
        EXPECT_TRUE(pointerReaches(c.pixel))
            << "(" << c.event.point.x << ", " << c.event.point.y << ") is at "
            << testing::PrintToString(pointerAccordingToXdotool());
    }
}

TEST_F(XTestInputSinkTest, ScalesPointsOnAMonitorOfTwoPixelsAPoint) {
    const uint32_t monitor = listX11Monitors(probe_->display()).front().name;
    // 1920 pixels over 960 points makes a scale of 2, so point (480, 270) lands on pixel (960,
    // 540).
    publishVirtualMonitor(
        monitor, {.pointWidth = 960, .pointHeight = 540, .pixelWidth = 1920, .pixelHeight = 1080});
    // Publishing names a monitor but no connection, so it is not bound to the fixture's lifetime.
    // The destructor withdraws it however the test body is left.
    struct Withdraw {
        uint32_t monitor;
        ~Withdraw() { withdrawVirtualMonitor(monitor); }
    } withdraw{monitor};
    sink_->postMouse({.type = MouseEventType::mouseMoved, .point = {480, 270}});
    EXPECT_TRUE(pointerReaches({960, 540}));
    // Shows that scaling comes before rounding: 959.5 doubles to 1919 and 0.25 to 0.5, which
    // rounds to 1. Rounding first would give 1920, past the last pixel, and 0.
    sink_->postMouse({.type = MouseEventType::mouseMoved, .point = {959.5, 0.25}});
    EXPECT_TRUE(pointerReaches({1919, 1}));
}

TEST_F(XTestInputSinkTest, PressesAndReleasesTheMatchingXButtons) {
    struct Case {
        MouseEventType down;
        MouseEventType up;
        std::optional<int64_t> buttonNumber;
        unsigned xButton;
    };
    // X numbers the middle button 2 and the right one 3, and uses 4 to 7 for the wheels, so other
    // buttons 3 and 4 have to skip ahead to 8 and 9.
    const Case cases[] = {
        {MouseEventType::leftDown, MouseEventType::leftUp, {}, 1},
        {MouseEventType::rightDown, MouseEventType::rightUp, {}, 3},
        {MouseEventType::otherDown, MouseEventType::otherUp, 2, 2},
        {MouseEventType::otherDown, MouseEventType::otherUp, 3, 8},
        {MouseEventType::otherDown, MouseEventType::otherUp, 4, 9},
    };
    for (const Case& c : cases) {
        recorder_.clear();
        // A click state of 2 must not double anything: the down event is one press and the up
        // event one release.
        for (const MouseEventType type : {c.down, c.up})
            sink_->postMouse({.type = type,
                              .point = {300, 300},
                              .eventNumber = 7,
                              .clickState = 2,
                              .pressure = 1.0,
                              .buttonNumber = c.buttonNumber});
        EXPECT_EQ(recorder_.waitFor(2),
                  (std::vector<Recorded>{buttonDown(c.xButton), buttonUp(c.xButton)}))
            << "X button " << c.xButton;
    }
}

TEST_F(XTestInputSinkTest, WrapsAnEventInTheModifiersItsFlagsAskFor) {
    struct Case {
        uint32_t flags;
        std::vector<KeySym> modifiers;
        KeySym key;
    };
    // Modifiers are listed in the order the sink presses them, Control before Super, whatever the
    // order of the flags.
    const Case cases[] = {
        {0, {}, XK_a},
        {kEventFlagShift, {XK_Shift_L}, XK_A},
        {kEventFlagCommand | kEventFlagControl, {XK_Control_L, XK_Super_L}, XK_a},
        // None is a held key: caps lock's flag sets the lock, the others are no modifiers.
        {kEventFlagCapsLock | kEventFlagFunction | kEventFlagNumericPad, {}, XK_A},
    };
    for (const Case& c : cases) {
        recorder_.clear();
        key(kMacKeyA, true, c.flags);
        key(kMacKeyA, false, c.flags);
        std::vector<Recorded> expected;
        // Press and release of the key are wrapped separately, with modifiers let go in reverse.
        // For Shift that makes six events: Shift down, A down, Shift up, Shift down, A up, Shift
        // up. The second wrapping is why the release also reads as XK_A.
        for (const bool down : {true, false}) {
            for (const KeySym modifier : c.modifiers)
                expected.push_back(keyDown(modifier));
            expected.push_back(down ? keyDown(c.key) : keyUp(c.key));
            for (auto modifier = c.modifiers.rbegin(); modifier != c.modifiers.rend(); ++modifier)
                expected.push_back(keyUp(*modifier));
        }
        EXPECT_EQ(recorder_.waitFor(expected.size()), expected) << std::hex << c.flags;
    }
}

TEST_F(XTestInputSinkTest, APlainMoveTapsNoModifierWhileADragHoldsThem) {
    sink_->postMouse({.type = MouseEventType::mouseMoved,
                      .point = {200, 200},
                      .flags = kEventFlagCommand | kEventFlagShift});
    sink_->postMouse(
        {.type = MouseEventType::leftDragged, .point = {210, 200}, .flags = kEventFlagCommand});
    // The move was posted first on the same connection, so a modifier tapped for it would stand at
    // the front of these two events.
    EXPECT_EQ(recorder_.waitFor(2),
              (std::vector<Recorded>{keyDown(XK_Super_L), keyUp(XK_Super_L)}));
}

TEST_F(XTestInputSinkTest, LeavesAModifierHeldByItsOwnKeyEventHeld) {
    key(kMacKeyShift, true, kEventFlagShift);
    // The right-hand key must satisfy the Command flag of later events, so no XK_Super_L is
    // expected around them.
    key(kMacKeyRightCommand, true, kEventFlagShift | kEventFlagCommand);
    key(kMacKeyA, true, kEventFlagShift | kEventFlagCommand);
    key(kMacKeyA, false, kEventFlagShift | kEventFlagCommand);
    for (const MouseEventType type : {MouseEventType::leftDown, MouseEventType::leftUp})
        sink_->postMouse(
            {.type = type, .point = {10, 10}, .flags = kEventFlagShift | kEventFlagCommand});
    // Asks for Shift alone while Command is also held: a held modifier missing from the flags is
    // not released for the event.
    sink_->postScroll({.unit = ScrollUnit::line, .wheel1 = 1, .flags = kEventFlagShift});
    const std::vector<Recorded> expected = {
        keyDown(XK_Shift_L), keyDown(XK_Super_R), keyDown(XK_A), keyUp(XK_A),
        buttonDown(1),       buttonUp(1),         buttonDown(4), buttonUp(4),
    };
    EXPECT_EQ(recorder_.waitFor(expected.size()), expected);
    EXPECT_TRUE(held(kMacKeyShift));
    EXPECT_TRUE(held(kMacKeyRightCommand));
    key(kMacKeyShift, false, kEventFlagCommand);
    key(kMacKeyRightCommand, false, 0);
    // The recorder was not cleared, so the wait covers the eight earlier events plus two, and the
    // comparison below skips those eight.
    const std::vector<Recorded> after = recorder_.waitFor(expected.size() + 2);
    EXPECT_EQ(std::vector(after.begin() + expected.size(), after.end()),
              (std::vector<Recorded>{keyUp(XK_Shift_L), keyUp(XK_Super_R)}));
    EXPECT_FALSE(held(kMacKeyShift));
}

TEST_F(XTestInputSinkTest, CapsLockFollowsTheEventsFlagWithoutAKeyOfItsOwn) {
    ASSERT_FALSE(lockedModifiers() & LockMask);
    key(kMacKeyA, true, kEventFlagCapsLock);
    // A release without the flag, as when a viewer lets go of everything, leaves the lock on.
    key(kMacKeyA, false, 0);
    EXPECT_TRUE(lockedModifiers() & LockMask);
    // The caps key pressed with the lock off: the lock goes off, and no key is pressed.
    key(kMacKeyCapsLock, true, 0);
    key(kMacKeyCapsLock, false, 0);
    EXPECT_FALSE(lockedModifiers() & LockMask);
    key(kMacKeyC, true, 0);
    // With three events in all, neither the lock changes nor the caps key shows up as a key. The
    // release of A still reads as a capital because the lock outlasts it, while C is lower case
    // again.
    EXPECT_EQ(recorder_.waitFor(3),
              (std::vector<Recorded>{keyDown(XK_A), keyUp(XK_A), keyDown(XK_c)}));
    key(kMacKeyC, false, 0);
}

TEST_F(XTestInputSinkTest, TheKeypadTypesDigitsWhateverTheHostsNumLockAndClearTogglesNoLock) {
    // Which modifier bit carries Num Lock depends on the keyboard map, so it is looked up; 0 would
    // mean that no modifier does, and the test could not set the lock.
    const unsigned numLock = XkbKeysymToModifiers(probe_->display(), XK_Num_Lock);
    ASSERT_NE(numLock, 0u);
    // The recorder loads its keyboard map at its first key, which would otherwise take longer
    // than Clear's borrowed key keeps its symbol.
    key(kMacKeyC, true, 0);
    key(kMacKeyC, false, 0);
    ASSERT_EQ(recorder_.waitFor(2).size(), 2u);
    for (const bool hostNumLock : {false, true}) {
        SCOPED_TRACE(hostNumLock ? "Num Lock on" : "Num Lock off");
        XkbLockModifiers(probe_->display(), XkbUseCoreKbd, numLock, hostNumLock ? numLock : 0);
        // The lock is set over the probe's connection and the keys come over the sink's. The round
        // trip makes sure the server has applied the lock before the first key is posted.
        XSync(probe_->display(), False);
        recorder_.clear();
        for (const uint16_t keypad : {kMacKeyKeypadSeven, kMacKeyKeypadDecimal}) {
            key(keypad, true, 0);
            key(keypad, false, 0);
        }
        key(kMacKeyKeypadClear, true, 0);
        key(kMacKeyKeypadClear, false, 0);
        EXPECT_EQ(
            recorder_.waitFor(6),
            (std::vector<Recorded>{keyDown(XK_KP_7), keyUp(XK_KP_7), keyDown(XK_KP_Decimal),
                                   keyUp(XK_KP_Decimal), keyDown(XK_Clear), keyUp(XK_Clear)}));
        // Clear sits where a PC keypad has Num Lock, so the host's lock is checked to be as it was
        // set above.
        EXPECT_EQ((lockedModifiers() & numLock) != 0, hostNumLock);
    }
}

TEST_F(XTestInputSinkTest, AnUnknownKeyCodePostsNothing) {
    key(63, true, 0);  // Function: no X key
    key(63, false, 0);
    // The flag must have no effect either: an unknown key drops the whole event, so not even Shift
    // is tapped.
    key(300, true, kEventFlagShift);
    key(kMacKeyC, true, 0);  // the marker that everything before it has arrived
    EXPECT_EQ(recorder_.waitFor(1), std::vector<Recorded>{keyDown(XK_c)});
}

TEST_F(XTestInputSinkTest, TypesTextOnItsKeysAndBorrowsSpareKeysForTheRest) {
    int perKeycode = 0;
    const std::vector<KeySym> before = keyboardMapping(&perKeycode);
    const std::u16string text = u"aA1\u00e9\u20ac\U0001F600\u00e9\n";
    sink_->postKey({.keyCode = 0, .down = true, .text = text});
    // The down event has already typed each character as a full press and release, so this one
    // adds nothing to the expected strokes.
    sink_->postKey({.keyCode = 0, .down = false, .text = text});
    // Characters outside Latin-1 are read as 0x1000000 plus the code point: U+20AC becomes
    // 0x10020ac. U+1F600 takes two UTF-16 units in the text but must come out as a single stroke,
    // 0x101f600. The newline is typed as Return.
    const std::vector<std::vector<Recorded>> strokes = {
        {keyDown(XK_a), keyUp(XK_a)},
        {keyDown(XK_Shift_L), keyDown(XK_A), keyUp(XK_A), keyUp(XK_Shift_L)},
        {keyDown(XK_1), keyUp(XK_1)},
        {keyDown(XK_eacute), keyUp(XK_eacute)},
        {keyDown(0x10020ac), keyUp(0x10020ac)},
        {keyDown(0x101f600), keyUp(0x101f600)},
        {keyDown(XK_eacute), keyUp(XK_eacute)},
        {keyDown(XK_Return), keyUp(XK_Return)},
    };
    std::vector<Recorded> expected;
    for (const auto& stroke : strokes)
        expected.insert(expected.end(), stroke.begin(), stroke.end());
    EXPECT_EQ(recorder_.waitFor(expected.size()), expected);
    int perKeycodeAfter = 0;
    // Borrowed keys must be given back, so the map has to match the earlier one exactly. The row
    // width is compared as well, since the flat list does not show where its rows begin.
    EXPECT_EQ(keyboardMapping(&perKeycodeAfter), before);
    EXPECT_EQ(perKeycodeAfter, perKeycode);
}

TEST_F(XTestInputSinkTest, TypesMoreMissingCharactersThanThereAreSpareKeysInOrder) {
    int perKeycode = 0;
    const std::vector<KeySym> before = keyboardMapping(&perKeycode);
    // A spare key is a keycode with no symbol at any level; one with even a single symbol is not
    // counted.
    size_t spares = 0;
    for (size_t keycode = 0; keycode < before.size() / perKeycode; ++keycode)
        spares += std::all_of(before.begin() + keycode * perKeycode,
                              before.begin() + (keycode + 1) * perKeycode,
                              [](KeySym sym) { return sym == NoSymbol; });
    std::u16string text;
    // Three more distinct characters than spare keys means that some keys have to be borrowed a
    // second time within one text.
    for (size_t i = 0; i < spares + 3; ++i)
        text.push_back(static_cast<char16_t>(0x4E00 + i));
    sink_->postKey({.keyCode = 0, .down = true, .text = text});
    const std::vector<Recorded> events = recorder_.waitFor(2 * text.size());
    ASSERT_EQ(events.size(), 2 * text.size());
    // Presses sit at the even places, each followed by its release. A key given its next symbol
    // too early would be read here as a later character, so this checks timing as well as order.
    for (size_t i = 0; i < text.size(); ++i)
        ASSERT_EQ(events[2 * i], keyDown(0x1000000 + text[i])) << i << " of " << text.size();
    EXPECT_EQ(keyboardMapping(&perKeycode), before);
}

TEST_F(XTestInputSinkTest, ScrollsByWheelClicksCarryingThePixelsLeftOver) {
    const auto pixels = [](int32_t vertical, int32_t horizontal) {
        return ScrollEvent{.unit = ScrollUnit::pixel, .wheel1 = vertical, .wheel2 = horizontal};
    };
    // Makes a fractional event: 0.5 is 32768 in 16.16 fixed point, while the whole-number delta
    // rounds to 1. In the fractions case 24 such events add up to 12 pixels and one click;
    // counting the rounded deltas would give 24 pixels and two.
    const auto precise = [](double vertical) {
        const auto fixed = static_cast<int64_t>(vertical * 65536);
        return ScrollEvent{.unit = ScrollUnit::pixel,
                           .wheel1 = static_cast<int32_t>(std::lround(vertical)),
                           .precision = ScrollPrecision{.fixedPointDelta1 = fixed}};
    };
    struct Case {
        const char* name;
        std::vector<ScrollEvent> events;
        std::vector<unsigned> clicks;
    };
    // Twelve pixels make a click, with up 4, down 5, left 6 and right 7, vertical first. 30 pixels
    // give two clicks and leave 6, which a further 6 completes to a third. Turning round discards
    // the remainder: 11 then -12 is one click down, where a plain sum of -1 would give none. After
    // a gesture's end 11 and 1 do not join into 12. One event yields at most 40 clicks.
    const Case cases[] = {
        {"12 pixels a click, the rest carried", {pixels(30, 0), pixels(6, 0)}, {4, 4, 4}},
        {"down and right", {pixels(-13, -25)}, {5, 7, 7}},
        {"left", {pixels(0, 12)}, {6}},
        {"too little", {pixels(11, -11)}, {}},
        {"back and forth", {pixels(11, 0), pixels(-11, 0), pixels(11, 0)}, {}},
        {"lines", {{.unit = ScrollUnit::line, .wheel1 = 3, .wheel2 = -2}}, {4, 4, 4, 7, 7}},
        {"one wheel only", {{.wheelCount = 1, .wheel1 = -12, .wheel2 = 24}}, {5}},
        {"fractions", std::vector<ScrollEvent>(24, precise(0.5)), {4}},
        {"phases carry nothing", {{.phases = ScrollPhase{4, 0}}}, {}},
        {"a gesture's end drops what is left",
         {{.wheel1 = 11, .phases = ScrollPhase{4, 0}}, pixels(1, 0)},
         {}},
        {"momentum's end too", {{.wheel1 = 11, .phases = ScrollPhase{0, 4}}, pixels(1, 0)}, {}},
        {"a change of direction starts afresh", {pixels(11, 0), pixels(-12, 0)}, {5}},
        {"lines clamped",
         {{.unit = ScrollUnit::line, .wheel1 = 32767}},
         std::vector<unsigned>(40, 4)},
        {"pixels clamped", {pixels(-2'000'000'000, 0)}, std::vector<unsigned>(40, 5)},
    };
    for (const Case& c : cases) {
        recorder_.clear();
        // The sink keeps leftover pixels between events, so each case needs its own to start from
        // nothing.
        const std::shared_ptr<InputSink> fresh = makeXTestInputSink(name());
        for (const ScrollEvent& event : c.events)
            fresh->postScroll(event);
        // The marker, on the same connection: the server keeps one client's requests in order.
        fresh->postKey({.keyCode = kMacKeyC, .down = true, .flags = 0u});
        std::vector<Recorded> expected;
        for (const unsigned button : c.clicks) {
            expected.push_back(buttonDown(button));
            expected.push_back(buttonUp(button));
        }
        expected.push_back(keyDown(XK_c));
        EXPECT_EQ(recorder_.waitFor(expected.size()), expected) << c.name;
        fresh->postKey({.keyCode = kMacKeyC, .down = false, .flags = 0u});
        // Waits for the marker's release to arrive; otherwise it could come after the next case's
        // clear and be taken for that case's first event.
        recorder_.waitFor(expected.size() + 1);
    }
}

TEST_F(XTestInputSinkTest, ControlScrollHoldsControlAroundTheClicks) {
    sink_->postScroll({.wheelCount = 1,
                       .wheel1 = 24,
                       .flags = hostShortcuts().zoomScrollFlags,
                       .continuous = true});
    // 24 pixels are two clicks, and Control is pressed once around both rather than tapped for
    // each.
    EXPECT_EQ(recorder_.waitFor(6),
              (std::vector<Recorded>{keyDown(XK_Control_L), buttonDown(4), buttonUp(4),
                                     buttonDown(4), buttonUp(4), keyUp(XK_Control_L)}));
}

}  // namespace
}  // namespace platform
