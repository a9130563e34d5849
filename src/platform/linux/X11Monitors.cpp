#include "platform/linux/X11Monitors.h"

#include <algorithm>

#include "platform/linux/X11VirtualMonitors.h"

#include <X11/extensions/Xrandr.h>

namespace platform {

namespace {

// The extension is checked first, so the version is only asked of a server that has RandR. Version
// 1.4 fails the test, 1.5 and 2.0 pass.
bool hasMonitors(Display* display) {
    int major = 0, minor = 0;
    return x11RandrEventBase(display) && XRRQueryVersion(display, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

X11Monitor wholeScreen(Display* display) {
    const int screen = DefaultScreen(display);
    return X11Monitor{.name = static_cast<uint32_t>(XInternAtom(display, "QUORIX-SCREEN", False)),
                      .x = 0,
                      .y = 0,
                      .width = DisplayWidth(display, screen),
                      .height = DisplayHeight(display, screen),
                      .primary = false,
                      .wholeScreen = true};
}

QString atomText(Display* display, uint32_t atom) {
    char* text = XGetAtomName(display, atom);
    // An atom the server cannot name gives an empty string.
    if (!text)
        return {};
    QString name = QString::fromUtf8(text);
    XFree(text);
    return name;
}

}  // namespace

std::vector<X11Monitor> listX11Monitors(Display* display) {
    std::vector<X11Monitor> monitors;
    if (hasMonitors(display)) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        for (int i = 0; i < count; ++i) {
            monitors.push_back(X11Monitor{.name = static_cast<uint32_t>(info[i].name),
                                          .x = info[i].x,
                                          .y = info[i].y,
                                          .width = info[i].width,
                                          .height = info[i].height,
                                          .primary = info[i].primary != 0});
        }
        if (info)
            XRRFreeMonitors(info);
    }
    if (monitors.empty())
        monitors.push_back(wholeScreen(display));
    return monitors;
}

std::optional<int> x11RandrEventBase(Display* display) {
    // The core protocol first: libXrandr keeps a record it never frees for a display whose
    // server lacks the extension.
    int opcode = 0, eventBase = 0, errorBase = 0;
    if (!XQueryExtension(display, "RANDR", &opcode, &eventBase, &errorBase) ||
        !XRRQueryExtension(display, &eventBase, &errorBase))
        return std::nullopt;
    return eventBase;
}

std::optional<X11Monitor> findX11Monitor(Display* display, uint32_t name) {
    const std::vector<X11Monitor> monitors = listX11Monitors(display);
    const auto found = std::ranges::find(monitors, name, &X11Monitor::name);
    if (found == monitors.end())
        return std::nullopt;
    return *found;
}

// A virtual display's monitor is named for the server's sake ("QUORIX-VIRTUAL-…"); viewers list
// it by what it is.
QString shownName(Display* display, const X11Monitor& monitor) {
    if (monitor.wholeScreen)
        return QStringLiteral("Screen");
    const QString name = atomText(display, monitor.name);
    if (name.startsWith(QLatin1String(kVirtualMonitorPrefix)))
        return QStringLiteral("Quorix Virtual Display");
    return name;
}

ShareableContent x11ShareableContent(Display* display, const std::vector<X11Monitor>& monitors) {
    ShareableContent content;
    for (const X11Monitor& monitor : monitors) {
        CaptureDisplay shown{.id = monitor.name,
                             .name = shownName(display, monitor),
                             .bounds = {double(monitor.x), double(monitor.y), double(monitor.width),
                                        double(monitor.height)},
                             .pixelWidth = monitor.width,
                             .pixelHeight = monitor.height};
        // Only the size turns into points; the origin and the pixel size stay as listed. A monitor
        // of 3840 by 2160 pixels published as 1920 by 1080 points gets bounds of 1920 by 1080 and
        // keeps a pixelWidth of 3840.
        if (const auto geometry = virtualMonitorGeometry(monitor.name)) {
            shown.bounds.width = geometry->pointWidth;
            shown.bounds.height = geometry->pointHeight;
        }
        if (monitor.primary && content.mainDisplayId == 0)
            content.mainDisplayId = monitor.name;
        content.displays.push_back(std::move(shown));
    }
    return content;
}

}  // namespace platform
