#pragma once

// A window of a test's own over the whole screen, mapped, raised above every other and holding
// the keyboard focus: what the application in front sees of pointer and keyboard. Include it
// after other headers: Xlib defines macros (Bool, Status, None) that they trip over.

#include <X11/Xlib.h>

namespace support {

inline Window openFocusedScreenWindow(Display* display, long eventMask) {
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = eventMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                      DisplayHeight(display, screen), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    XEvent event;
    do
        XNextEvent(display, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    return window;
}

}  // namespace support
