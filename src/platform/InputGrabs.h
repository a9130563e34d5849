#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QPoint>

namespace platform {

// The keyboard held for one window of this process, so that the keys the desktop would take for
// itself (Alt+Tab, its own chords) reach that window instead. Used on the GUI thread only.
class KeyboardGrab {
public:
    virtual ~KeyboardGrab() = default;

    // Takes the keyboard for the window with that native id; true when it is held afterwards.
    // False when another client holds it or the window is not viewable: nothing is held then.
    // Taking it again while held moves it to `window`.
    virtual bool grab(uint64_t window) = 0;
    // Gives the keyboard back; nothing happens when it is not held.
    virtual void release() = 0;
    virtual bool held() const = 0;
};

// The pointer held for one window of this process for relative movement, with a blank cursor
// (unless asked to show it), starting at the window's centre: each move is read as the offset
// from the centre and followed by a warp back to it, which is what keeps the pointer over the
// window (the grab names the window to confine it to, but a pointer moved by another client
// over Qt's connection was seen to leave it). Used on the GUI thread only.
class PointerLock {
public:
    virtual ~PointerLock() = default;

    // Takes the pointer for the window with that native id and warps it to the centre; true
    // when it is held afterwards. False when another client holds it or the window is not
    // viewable: nothing is held then and the pointer stays where it was.
    virtual bool lock(uint64_t window) = 0;
    // Gives the pointer back with the window's own cursor; nothing happens when not held.
    virtual void unlock() = 0;
    virtual bool locked() const = 0;
    // Whether the cursor is blank while held; blank by default. Applies at once when held.
    virtual void setCursorHidden(bool hidden) = 0;
    // The centre in the window's own pixels while held, as it was when the pointer was taken.
    virtual std::optional<QPoint> centre() const = 0;
    // Puts the pointer back at the centre after a move; nothing happens when not held.
    virtual void recentre() = 0;
};

// Over the X connection of Qt's xcb platform (a grab of another connection would not deliver
// the keys to Qt's windows). None when the application is not on the xcb platform.
std::unique_ptr<KeyboardGrab> makeX11KeyboardGrab();
std::unique_ptr<PointerLock> makeX11PointerLock();

}  // namespace platform
