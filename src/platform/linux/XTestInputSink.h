#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

#include "platform/InputSink.h"

namespace platform {

class X11Connection;

// Posts through the X server's XTest extension, so that applications see the events as the
// local mouse and keyboard. Points are pixels except on a virtual monitor of this process that
// draws several pixels per point, where they are scaled within that monitor.
//
// Keys go by position: the macOS key code becomes the evdev keycode of the key at the same
// place, whatever the host's layout makes of it; an unknown key code posts nothing. X events
// carry no modifier state, so the shift, control, option and command an event's flags ask for
// are pressed around it when the server does not hold them already, and released after it;
// a modifier that the viewer holds with a key event of its own is never released that way.
// Caps lock's flag is the lock's state, not a held key: the server's lock is set to it on each
// key event, and the caps key itself posts nothing. The keypad types digits whatever the host's
// Num Lock, and Clear types the Clear symbol (its key on a PC keyboard is Num Lock). A text is typed character by character on the keys that have its symbols,
// with Shift where needed; a character no key has is bound for the moment to a spare keycode,
// which holds the posting thread a tenth of a second before the mapping is restored.
//
// The connection belongs to the thread that posts: the sink is used by one thread at a time,
// and the host posts from its input queue only.
class XTestInputSink final : public InputSink {
public:
    explicit XTestInputSink(std::unique_ptr<X11Connection> connection);
    ~XTestInputSink() override;

    void postMouse(const MouseEvent& event) override;
    void postScroll(const ScrollEvent& event) override;
    void postKey(const KeyboardEvent& event) override;

private:
    struct Stroke {
        uint8_t keycode = 0;
        bool shifted = false;
    };

    void moveTo(EventPoint point);
    // The modifier keys pressed now for `flags`, to be released after the event.
    std::vector<uint8_t> pressMissingModifiers(uint32_t flags);
    void releaseModifiers(const std::vector<uint8_t>& pressed);
    void typeText(const std::u16string& text);
    // Each symbol as a press and release, on a key that has it or on a spare key bound to it.
    void typeKeysyms(const std::vector<unsigned long>& symbols);
    // Whether the server's locked modifiers include all of `mask`.
    bool lockedModifiers(unsigned mask);
    void typeStrokes(const std::vector<Stroke>& strokes);
    void drainEvents();

    std::unique_ptr<X11Connection> connection_;
    // Pixels of smooth scrolling not yet worth a wheel click: vertical, horizontal.
    std::array<double, 2> scrollRemainder_{};
};

// None when no X server answers or it lacks XTest. An empty name means $DISPLAY.
std::shared_ptr<InputSink> makeXTestInputSink(QString displayName = {});

}  // namespace platform
