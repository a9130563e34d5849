#pragma once

// The top-level windows that an X server maps, as a connection of the watcher's own sees them:
// it listens from its construction on, so a window mapped right after is not missed, and tells
// each by its title. Include it after other headers: Xlib defines macros (Bool, Status, None)
// that they trip over.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace support {

class MappedWindowWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Mapped {
        Window window = 0;
        Clock::time_point at;  // when its MapNotify was read
    };

    explicit MappedWindowWatch(const std::string& display)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server at " + display);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~MappedWindowWatch() { XCloseDisplay(display_); }
    MappedWindowWatch(const MappedWindowWatch&) = delete;
    MappedWindowWatch& operator=(const MappedWindowWatch&) = delete;

    // The next top-level window titled `title` that is mapped within the limit; the others
    // mapped meanwhile are passed over.
    std::optional<Mapped> next(const std::string& title, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display_) &&
                    titleOf(event.xmap.window) == title)
                    return Mapped{event.xmap.window, Clock::now()};
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

    // _NET_WM_NAME, else WM_NAME, in whatever text type the client set it; empty for a window
    // that has gone.
    std::string titleOf(Window window) {
        XSync(display_, False);
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        std::string title = property(window, XInternAtom(display_, "_NET_WM_NAME", False));
        if (title.empty())
            title = property(window, XA_WM_NAME);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return title;
    }

private:
    std::string property(Window window, Atom name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, window, name, 0, 1024, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<const char*>(data), count);
        if (data)
            XFree(data);
        return text;
    }

    Display* display_;
};

}  // namespace support
