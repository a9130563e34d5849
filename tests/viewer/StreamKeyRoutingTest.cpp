/*
 * Checks how one key event and the window's state become a decision: what to do with the key, and
 * whether to keep the event from going further. Two flags that hold back a chord's key-up enter
 * through the context and come back in the decision, so the press of a chord can arrange for its
 * own release to be swallowed. A table runs single events through four situations: connected
 * without a grab, with a grab, not connected, and with a text field focused. Two smaller tests
 * cover a grab that doesn't count and how a modifier's direction is read from the flags.
 */
#include <gtest/gtest.h>

#include "platform/MacKeyCodes.h"
#include "viewer/StreamViewerWindow/StreamKeyRouting.h"

namespace viewer {
namespace {

using Kind = StreamKeyEventKind;
using Action = StreamKeyAction;

// Key codes name a place on the keyboard and say nothing of the character typed there. The events
// for menu chords therefore carry a character such as U'q' beside the code.
constexpr uint16_t kA = 0, kH = 4, kQ = 12, kW = 13, kI = 34, kM = 46, kEsc = 53, kLeft = 123;
constexpr uint32_t kCtrl = platform::kEventFlagControl;
constexpr uint32_t kShift = platform::kEventFlagShift;
// The three modifiers that the lock, overlay and Esc chords share. Shift on top doesn't spoil the
// match, as the grab's M case shows.
constexpr uint32_t kChord =
    platform::kEventFlagControl | platform::kEventFlagOption | platform::kEventFlagCommand;

// The situations a key can arrive in. The monitor and text field ones are connected as well, just
// without a held grab.
enum class Path { monitor, grab, notConnected, textField };

// Builds a context in which the path is the only difference. Shortcut capture is on throughout, so
// a held grab counts unless a test turns capture off afterwards.
StreamKeyContext contextFor(Path path, bool swallowHud = false, bool swallowLock = false) {
    StreamKeyContext context;
    context.connected = path != Path::notConnected;
    context.captureSystemShortcuts = true;
    context.grabHeld = path == Path::grab;
    context.textFieldFocused = path == Path::textField;
    context.swallowNextHudKeyUp = swallowHud;
    context.swallowNextRelLockKeyUp = swallowLock;
    return context;
}

struct Case {
    const char* name;
    Path path;
    StreamKeyEvent event;
    // The two flags as they stand before the event; the decision's flags are compared with those
    // in the expected value.
    bool swallowHud;
    bool swallowLock;
    // In the order action, consume, then the flags for the overlay's and the lock's next key-up.
    StreamKeyDecision expected;
};

TEST(StreamKeyRouting, EachPathDecidesByItsTable) {
    // Consuming and forwarding are separate answers. A modifier seen by the grab is forwarded and
    // still passed on, while Ctrl+Q without a connection is consumed with no action, so it reaches
    // neither the host nor the application's menu. Only the press is held back there: its key-up
    // passes. The lock chord counts as Ctrl+M in that state, since further modifiers don't matter,
    // and toggles nothing.
    const Case cases[] = {
        // The lock chord toggles either way; only the grab keeps its key-up from the host.
        {"monitor M chord",
         Path::monitor,
         {Kind::down, kM, kChord},
         false,
         false,
         {Action::toggleRelativeLock, true, false, false}},
        {"monitor M up after chord",
         Path::monitor,
         {Kind::up, kM, kChord},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        {"grab M chord",
         Path::grab,
         {Kind::down, kM, kChord | kShift},
         false,
         false,
         {Action::toggleRelativeLock, true, false, true}},
        {"grab M up swallowed",
         Path::grab,
         {Kind::up, kM, kChord},
         false,
         true,
         {Action::none, true, false, false}},
        {"grab M up of a plain press",
         Path::grab,
         {Kind::up, kM, 0},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        {"grab M down without chord",
         Path::grab,
         {Kind::down, kM, kCtrl},
         false,
         false,
         {Action::forwardDown, true, false, false}},
        // Esc with the chord ends lock and capture whichever path sees it.
        {"monitor Esc chord",
         Path::monitor,
         {Kind::down, kEsc, kChord},
         false,
         false,
         {Action::endLockAndCapture, true, false, false}},
        {"grab Esc chord",
         Path::grab,
         {Kind::down, kEsc, kChord},
         true,
         false,
         {Action::endLockAndCapture, true, true, false}},
        {"grab Esc up",
         Path::grab,
         {Kind::up, kEsc, kChord},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        // The overlay chord exists only through the grab.
        {"monitor I chord goes to the host",
         Path::monitor,
         {Kind::down, kI, kChord},
         false,
         false,
         {Action::forwardDown, true, false, false}},
        {"grab I chord",
         Path::grab,
         {Kind::down, kI, kChord},
         false,
         false,
         {Action::togglePerfHud, true, true, false}},
        {"grab I up swallowed",
         Path::grab,
         {Kind::up, kI, kChord},
         true,
         true,
         {Action::none, true, false, true}},
        {"grab I up of a plain press",
         Path::grab,
         {Kind::up, kI, 0},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        // Other keys and modifiers.
        {"monitor key down",
         Path::monitor,
         {Kind::down, kLeft, 0},
         false,
         false,
         {Action::forwardDown, true, false, false}},
        {"monitor Ctrl+Q goes to the host",
         Path::monitor,
         {Kind::down, kQ, kCtrl, U'q'},
         false,
         false,
         {Action::forwardDown, true, false, false}},
        {"monitor shift pressed",
         Path::monitor,
         {Kind::modifierChange, platform::kMacKeyShift, kShift},
         false,
         false,
         {Action::forwardDown, true, false, false}},
        {"monitor right shift released",
         Path::monitor,
         {Kind::modifierChange, platform::kMacKeyRightShift, kCtrl},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        {"grab modifier forwarded and passed on",
         Path::grab,
         {Kind::modifierChange, platform::kMacKeyCommand, platform::kEventFlagCommand},
         false,
         false,
         {Action::forwardDown, false, false, false}},
        {"grab key up",
         Path::grab,
         {Kind::up, kA, 0},
         false,
         false,
         {Action::forwardUp, true, false, false}},
        // While not connected only the application's menu chords are held back.
        {"not connected Ctrl+Q",
         Path::notConnected,
         {Kind::down, kQ, kCtrl, U'q'},
         false,
         false,
         {Action::none, true, false, false}},
        {"not connected Ctrl+Shift+Q",
         Path::notConnected,
         {Kind::down, kQ, kCtrl | kShift, U'q'},
         false,
         false,
         {Action::none, true, false, false}},
        {"not connected Ctrl+W",
         Path::notConnected,
         {Kind::down, kW, kCtrl, U'w'},
         false,
         false,
         {Action::none, true, false, false}},
        {"not connected Ctrl+H",
         Path::notConnected,
         {Kind::down, kH, kCtrl, U'h'},
         false,
         false,
         {Action::none, true, false, false}},
        {"not connected Ctrl+M",
         Path::notConnected,
         {Kind::down, kM, kCtrl, U'm'},
         false,
         false,
         {Action::none, true, false, false}},
        {"not connected Q alone",
         Path::notConnected,
         {Kind::down, kQ, 0, U'q'},
         false,
         false,
         {Action::none, false, false, false}},
        {"not connected Ctrl+A",
         Path::notConnected,
         {Kind::down, kA, kCtrl, U'a'},
         false,
         false,
         {Action::none, false, false, false}},
        {"not connected Ctrl+Q up",
         Path::notConnected,
         {Kind::up, kQ, kCtrl, U'q'},
         false,
         false,
         {Action::none, false, false, false}},
        {"not connected lock chord",
         Path::notConnected,
         {Kind::down, kM, kChord, U'm'},
         false,
         false,
         {Action::none, true, false, false}},
        // A focused text field takes its keys, chords included.
        {"text field chord",
         Path::textField,
         {Kind::down, kM, kChord},
         false,
         true,
         {Action::none, false, false, true}},
        {"text field key",
         Path::textField,
         {Kind::down, kA, 0},
         false,
         false,
         {Action::none, false, false, false}},
    };
    for (const Case& c : cases) {
        // Each case gets a context of its own, so none depends on an earlier row. Outside a test
        // the flags of one decision have to be put into the context of the next event, or no
        // key-up would ever be swallowed.
        const StreamKeyDecision decision =
            routeStreamKey(c.event, contextFor(c.path, c.swallowHud, c.swallowLock));
        // The fields are compared one by one so that a failure names both the case and the part
        // that differs.
        EXPECT_EQ(decision.action, c.expected.action) << c.name;
        EXPECT_EQ(decision.consume, c.expected.consume) << c.name;
        EXPECT_EQ(decision.swallowNextHudKeyUp, c.expected.swallowNextHudKeyUp) << c.name;
        EXPECT_EQ(decision.swallowNextRelLockKeyUp, c.expected.swallowNextRelLockKeyUp) << c.name;
    }
}

TEST(StreamKeyRouting, AHeldGrabWithoutCaptureOrConnectionFollowsTheMonitor) {
    StreamKeyContext context = contextFor(Path::grab);
    // Holding the grab isn't enough for the overlay chord: with capture off it goes to the host as
    // an ordinary key, just as on the monitor path.
    context.captureSystemShortcuts = false;
    EXPECT_EQ(routeStreamKey({Kind::down, kI, kChord}, context).action, Action::forwardDown);
    context.captureSystemShortcuts = true;
    // A lost connection outweighs the grab. Ctrl+W is held back as a menu chord, and the overlay
    // chord is neither carried out nor forwarded.
    context.connected = false;
    EXPECT_TRUE(routeStreamKey({Kind::down, kW, kCtrl, U'w'}, context).consume);
    EXPECT_EQ(routeStreamKey({Kind::down, kI, kChord}, context).action, Action::none);
}

TEST(StreamKeyRouting, ModifierKeysReadTheirOwnFlag) {
    // A modifier change doesn't say whether the key went down or up, so that is read from the
    // key's own flag: control with only the option flag set is up. The left and right keys share
    // one flag. A key that is no modifier is never down by this test, even with all modifier flags
    // set, as the last row shows.
    struct {
        uint16_t key;
        uint32_t flags;
        bool down;
    } const cases[] = {
        {platform::kMacKeyCommand, platform::kEventFlagCommand, true},
        {platform::kMacKeyRightCommand, platform::kEventFlagCommand, true},
        {platform::kMacKeyCapsLock, platform::kEventFlagCapsLock, true},
        {platform::kMacKeyCapsLock, 0, false},
        {platform::kMacKeyRightOption, platform::kEventFlagOption, true},
        {platform::kMacKeyControl, platform::kEventFlagOption, false},
        {platform::kMacKeyRightControl, platform::kEventFlagControl, true},
        {63, platform::kEventFlagFunction, true},
        {kA, platform::kEventFlagsModifierMask, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifierKeyIsDown(c.key, c.flags), c.down) << c.key << " " << c.flags;
}

}  // namespace
}  // namespace viewer
