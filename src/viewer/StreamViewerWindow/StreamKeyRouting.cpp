#include "viewer/StreamViewerWindow/StreamKeyRouting.h"

#include "platform/MacKeyCodes.h"

namespace viewer {

namespace {

constexpr uint16_t kKeyI = 34;
constexpr uint16_t kKeyM = 46;
constexpr uint16_t kKeyEscape = 53;
constexpr uint32_t kChordFlags =
    platform::kEventFlagControl | platform::kEventFlagOption | platform::kEventFlagCommand;

bool isChord(uint32_t flags) {
    return (flags & kChordFlags) == kChordFlags;
}

StreamKeyAction forwardAction(const StreamKeyEvent& event) {
    switch (event.kind) {
        case StreamKeyEventKind::down:
            return StreamKeyAction::forwardDown;
        case StreamKeyEventKind::up:
            return StreamKeyAction::forwardUp;
        case StreamKeyEventKind::modifierChange:
            return modifierKeyIsDown(event.macKeyCode, event.flags) ? StreamKeyAction::forwardDown
                                                                    : StreamKeyAction::forwardUp;
    }
    return StreamKeyAction::none;
}

// While the grab is held every key reaches this window first, the window manager's chords
// included.
StreamKeyDecision routeThroughGrab(const StreamKeyEvent& event, const StreamKeyContext& context) {
    StreamKeyDecision decision{.action = StreamKeyAction::none,
                               .consume = true,
                               .swallowNextHudKeyUp = context.swallowNextHudKeyUp,
                               .swallowNextRelLockKeyUp = context.swallowNextRelLockKeyUp};
    const bool down = event.kind == StreamKeyEventKind::down;
    const bool up = event.kind == StreamKeyEventKind::up;
    if (event.macKeyCode == kKeyI && (down || up)) {
        if (down && isChord(event.flags)) {
            decision.swallowNextHudKeyUp = true;
            decision.action = StreamKeyAction::togglePerfHud;
            return decision;
        }
        if (up) {
            if (context.swallowNextHudKeyUp)
                decision.swallowNextHudKeyUp = false;
            else
                decision.action = StreamKeyAction::forwardUp;
            return decision;
        }
    }
    if (event.macKeyCode == kKeyM && (down || up)) {
        if (down && isChord(event.flags)) {
            decision.swallowNextRelLockKeyUp = true;
            decision.action = StreamKeyAction::toggleRelativeLock;
            return decision;
        }
        if (up) {
            if (context.swallowNextRelLockKeyUp)
                decision.swallowNextRelLockKeyUp = false;
            else
                decision.action = StreamKeyAction::forwardUp;
            return decision;
        }
    }
    if (event.macKeyCode == kKeyEscape && down && isChord(event.flags)) {
        decision.action = StreamKeyAction::endLockAndCapture;
        return decision;
    }
    decision.action = forwardAction(event);
    // A modifier change still reaches the window, which keeps its own idea of the modifiers.
    decision.consume = event.kind != StreamKeyEventKind::modifierChange;
    return decision;
}

StreamKeyDecision routeThroughMonitor(const StreamKeyEvent& event,
                                      const StreamKeyContext& context) {
    StreamKeyDecision decision{.action = StreamKeyAction::none,
                               .consume = false,
                               .swallowNextHudKeyUp = context.swallowNextHudKeyUp,
                               .swallowNextRelLockKeyUp = context.swallowNextRelLockKeyUp};
    const bool down = event.kind == StreamKeyEventKind::down;
    if (!context.connected) {
        // The application's menu chords are Ctrl with a letter.
        const char32_t c = event.character;
        decision.consume = down && (event.flags & platform::kEventFlagControl) &&
                           (c == U'q' || c == U'w' || c == U'h' || c == U'm');
        return decision;
    }
    decision.consume = true;
    if (down && isChord(event.flags) && event.macKeyCode == kKeyM)
        decision.action = StreamKeyAction::toggleRelativeLock;
    else if (down && isChord(event.flags) && event.macKeyCode == kKeyEscape)
        decision.action = StreamKeyAction::endLockAndCapture;
    else
        decision.action = forwardAction(event);
    return decision;
}

}  // namespace

bool modifierKeyIsDown(uint16_t macKeyCode, uint32_t flags) {
    uint32_t flag = 0;
    switch (macKeyCode) {
        case platform::kMacKeyCommand:
        case platform::kMacKeyRightCommand:
            flag = platform::kEventFlagCommand;
            break;
        case platform::kMacKeyShift:
        case platform::kMacKeyRightShift:
            flag = platform::kEventFlagShift;
            break;
        case platform::kMacKeyCapsLock:
            flag = platform::kEventFlagCapsLock;
            break;
        case platform::kMacKeyOption:
        case platform::kMacKeyRightOption:
            flag = platform::kEventFlagOption;
            break;
        case platform::kMacKeyControl:
        case platform::kMacKeyRightControl:
            flag = platform::kEventFlagControl;
            break;
        case 63:  // function
            flag = platform::kEventFlagFunction;
            break;
        default:
            return false;
    }
    return (flags & flag) != 0;
}

StreamKeyDecision routeStreamKey(const StreamKeyEvent& event, const StreamKeyContext& context) {
    if (context.textFieldFocused)
        return {.action = StreamKeyAction::none,
                .consume = false,
                .swallowNextHudKeyUp = context.swallowNextHudKeyUp,
                .swallowNextRelLockKeyUp = context.swallowNextRelLockKeyUp};
    if (context.grabHeld && context.connected && context.captureSystemShortcuts)
        return routeThroughGrab(event, context);
    return routeThroughMonitor(event, context);
}

}  // namespace viewer
