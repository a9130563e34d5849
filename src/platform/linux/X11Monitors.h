#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.h"

// After Qt: Xlib's macros (None, Bool, Status) break Qt's headers.
#include <X11/Xlib.h>

namespace platform {

// The start of the names of the virtual display's monitors on the server.
inline constexpr char kVirtualMonitorPrefix[] = "QUORIX-VIRTUAL-";

// The rectangle of the X screen that one display covers, in pixels.
struct X11Monitor {
    uint32_t name = 0;  // the RandR monitor's name atom, which is the display id
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    // No RandR monitor: the stand-in for the whole screen.
    bool wholeScreen = false;

    bool operator==(const X11Monitor&) const = default;
};

// The default screen's RandR 1.5 monitors, active ones only, in the server's order. Without
// RandR 1.5, or when it lists none, one monitor named by the atom "QUORIX-SCREEN" covers the
// screen.
std::vector<X11Monitor> listX11Monitors(Display* display);

std::optional<X11Monitor> findX11Monitor(Display* display, uint32_t name);

// RandR's first event code; none when the server lacks RandR.
std::optional<int> x11RandrEventBase(Display* display);

// The monitors as capture shows them: named by their atoms, and sized in points from what
// the virtual display of this process published, else in pixels.
ShareableContent x11ShareableContent(Display* display, const std::vector<X11Monitor>& monitors);

}  // namespace platform
