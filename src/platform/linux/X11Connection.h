#pragma once

#include <memory>

#include <QString>

// After Qt: Xlib's macros (None, Bool, Status) break Qt's headers.
#include <X11/Xlib.h>

namespace platform {

// One connection to an X server, used by one thread only. A server that goes away marks the
// connection lost instead of ending the process, and a failed request is recorded for the
// caller instead of being printed and ending the process: Xlib's defaults do both.
class X11Connection {
public:
    // None when no server answers. An empty name means $DISPLAY.
    static std::unique_ptr<X11Connection> open(const QString& displayName);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    // Once lost, every request returns at once without effect.
    bool lost() const { return lost_; }

    // Waits until the server has handled every request so far; the error code of the last one
    // that failed since the previous call (0 when none did).
    int sync();

private:
    explicit X11Connection(Display* display);

    static void onLost(Display* display, void* connection);

    Display* display_;
    bool lost_ = false;
};

}  // namespace platform
