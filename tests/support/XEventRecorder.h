#pragma once

// A client of the test's own on an X server: a window over the whole screen with the keyboard
// focus, that records the keys, buttons and, when asked for, pointer motion it receives as an
// application would read them. Its own thread reads the events as they come, looking each key's
// symbol and text up at once, in the mapping of that moment, and noting when it read each one.
// Include it after other headers: Xlib defines macros (Bool, Status, None) that they trip over.

#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FocusedScreenWindow.h"

#include <X11/Xutil.h>

namespace support {

struct XInputRecord {
    int type = 0;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
    unsigned detail = 0;       // keycode or button; 0 for motion
    KeySym keysym = NoSymbol;  // keys: as the client reads it, Shift and all
    std::string text;          // keys: the text the key makes, in the client's locale
    int x = 0;                 // on the root window
    int y = 0;
    unsigned state = 0;      // the modifiers and buttons held before the event
    int64_t readMicros = 0;  // CLOCK_MONOTONIC when the reader took the event
};

inline int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class XEventRecorder {
public:
    explicit XEventRecorder(const std::string& display, bool withMotion = false)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server at " + display);
        window_ = openFocusedScreenWindow(display_, KeyPressMask | KeyReleaseMask |
                                                        ButtonPressMask | ButtonReleaseMask |
                                                        (withMotion ? PointerMotionMask : 0));
        reader_ = std::thread([this] { read(); });
    }
    ~XEventRecorder() {
        stop_ = true;
        reader_.join();
        XCloseDisplay(display_);
    }
    XEventRecorder(const XEventRecorder&) = delete;
    XEventRecorder& operator=(const XEventRecorder&) = delete;

    std::vector<XInputRecord> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    size_t count() const {
        std::lock_guard guard(mutex_);
        return events_.size();
    }
    // What has come once `count` events have, or after `limit`. Wakes as the event is read.
    std::vector<XInputRecord> waitFor(size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock guard(mutex_);
        arrived_.wait_for(guard, limit, [&] { return events_.size() >= count; });
        return events_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events_.clear();
    }

private:
    void read() {
        while (!stop_) {
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0)
                poll(&readable, 1, 5);
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                record(event, monotonicMicros());
            }
        }
    }

    void record(XEvent& event, int64_t at) {
        XInputRecord recorded;
        recorded.type = event.type;
        recorded.readMicros = at;
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                return;
            case KeyPress:
            case KeyRelease: {
                char text[16];
                const int length =
                    XLookupString(&event.xkey, text, sizeof text, &recorded.keysym, nullptr);
                recorded.text.assign(text, size_t(length > 0 ? length : 0));
                recorded.detail = event.xkey.keycode;
                recorded.x = event.xkey.x_root;
                recorded.y = event.xkey.y_root;
                recorded.state = event.xkey.state;
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                recorded.detail = event.xbutton.button;
                recorded.x = event.xbutton.x_root;
                recorded.y = event.xbutton.y_root;
                recorded.state = event.xbutton.state;
                break;
            case MotionNotify:
                recorded.x = event.xmotion.x_root;
                recorded.y = event.xmotion.y_root;
                recorded.state = event.xmotion.state;
                break;
            default:
                return;
        }
        {
            std::lock_guard guard(mutex_);
            events_.push_back(std::move(recorded));
        }
        arrived_.notify_all();
    }

    Display* display_;
    Window window_ = 0;
    std::thread reader_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<XInputRecord> events_;
};

}  // namespace support
