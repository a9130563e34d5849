#pragma once

#include <cstdint>

namespace viewer {

// What the stream window's key filter does with one key event. The keys and flags are the
// wire's (macOS key codes and event flags, by position: Super is command, Alt is option).
//
// Two tables decide: while the keyboard grab of shortcut capture is held (capture on and
// connected), the grab's table, which also takes the performance-overlay chord and keeps the
// key-ups of its chords from the host; otherwise the key monitor's, which sends every other key
// to the host while connected and, while not connected, keeps the application's own menu
// chords from acting on the stream window.
enum class StreamKeyEventKind { down, up, modifierChange };

enum class StreamKeyAction {
    none,
    forwardDown,  // the key goes to the host as pressed
    forwardUp,    // the key goes to the host as released
    toggleRelativeLock,
    // Relative lock off, shortcut capture off and the keyboard grab released.
    endLockAndCapture,
    togglePerfHud,
};

struct StreamKeyEvent {
    StreamKeyEventKind kind = StreamKeyEventKind::down;
    uint16_t macKeyCode = 0;
    uint32_t flags = 0;
    // The key's character ignoring modifiers, in lower case; 0 for a key without one. The
    // application's menu chords are matched by it, as its menu's shortcuts are.
    char32_t character = 0;
};

struct StreamKeyContext {
    bool connected = false;
    bool captureSystemShortcuts = false;
    bool grabHeld = false;
    // A text field of the window interface (the unlock password) has the focus.
    bool textFieldFocused = false;
    bool swallowNextHudKeyUp = false;
    bool swallowNextRelLockKeyUp = false;
};

struct StreamKeyDecision {
    StreamKeyAction action = StreamKeyAction::none;
    // True: the event ends here; false: it goes on to the window as usual.
    bool consume = false;
    bool swallowNextHudKeyUp = false;
    bool swallowNextRelLockKeyUp = false;

    bool operator==(const StreamKeyDecision&) const = default;
};

StreamKeyDecision routeStreamKey(const StreamKeyEvent& event, const StreamKeyContext& context);

// Whether a modifier-change event of this key leaves its modifier held: left and right
// command, shift, option and control, caps lock and function by their flag; false for any
// other key.
bool modifierKeyIsDown(uint16_t macKeyCode, uint32_t flags);

}  // namespace viewer
