#include "platform/linux/RandrVirtualDisplaySystem.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include "platform/linux/X11Monitors.h"
#include "platform/linux/X11VirtualMonitors.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xrandr.h>

// Xlib's hook for turning a wire error into an event, declared by Xlibint.h, whose min and max
// macros break the standard library.
extern "C" Bool (*XESetWireToError(Display*, int, Bool (*)(Display*, XErrorEvent*, xError*)))(
    Display*, XErrorEvent*, xError*);

namespace platform {

namespace {

struct ScreenSize {
    int width = 0;
    int height = 0;

    bool operator==(const ScreenSize&) const = default;
};

// Failed requests of each connection opened on this thread. Xlib hands a failed request to a
// handler for the whole process, whose default ends the process and which other X code here
// may replace at any time; a wire-to-error hook belongs to one connection, counts the failure
// and keeps it from that handler. A connection is used on one thread only, so the hook always
// runs on the thread that owns the count.
thread_local std::map<const Display*, int> tFailures;

Bool countFailure(Display* display, XErrorEvent*, xError*) {
    ++tFailures[display];
    return False;
}

// One connection for one call.
class XConnection {
public:
    explicit XConnection(const QByteArray& displayName)
        : display_(XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData())) {
        if (!display_)
            return;
        // The default ends the process when the server goes; a lost server fails the call.
        XSetIOErrorExitHandler(
            display_, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &lost_);
        tFailures[display_] = 0;
        for (int code = 1; code < 256; ++code)
            XESetWireToError(display_, code, countFailure);
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        randr15_ = XRRQueryExtension(display_, &eventBase, &errorBase) &&
                   XRRQueryVersion(display_, &major, &minor) &&
                   (major > 1 || (major == 1 && minor >= 5));
    }
    ~XConnection() {
        if (!display_)
            return;
        XCloseDisplay(display_);
        tFailures.erase(display_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // A server that answers and has RandR 1.5 monitors.
    bool usable() const { return display_ && randr15_ && !lost_; }
    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // Waits until the server has handled every request sent: true when none of them failed.
    bool sync() {
        XSync(display_, False);
        const bool failed = tFailures[display_] != 0;
        tFailures[display_] = 0;
        return !failed && !lost_;
    }

    std::optional<ScreenSize> screenSize() {
        Window root = 0;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (!XGetGeometry(display_, this->root(), &root, &x, &y, &width, &height, &border,
                          &depth) ||
            !sync())
            return std::nullopt;
        return ScreenSize{static_cast<int>(width), static_cast<int>(height)};
    }

    std::optional<ScreenSize> largestSize() {
        int minWidth = 0;
        int minHeight = 0;
        ScreenSize largest;
        if (!XRRGetScreenSizeRange(display_, root(), &minWidth, &minHeight, &largest.width,
                                   &largest.height) ||
            !sync())
            return std::nullopt;
        return largest;
    }

    // Keeps the screen's dots per millimetre as the server had them when this connection began.
    bool setScreenSize(ScreenSize size) {
        const int screen = DefaultScreen(display_);
        const auto millimetres = [](int pixels, int startPixels, int startMillimetres) {
            return std::max(
                1, static_cast<int>(std::lround(static_cast<double>(pixels) * startMillimetres /
                                                std::max(startPixels, 1))));
        };
        XRRSetScreenSize(display_, root(), size.width, size.height,
                         millimetres(size.width, DisplayWidth(display_, screen),
                                     DisplayWidthMM(display_, screen)),
                         millimetres(size.height, DisplayHeight(display_, screen),
                                     DisplayHeightMM(display_, screen)));
        return sync();
    }

private:
    Display* display_ = nullptr;
    bool randr15_ = false;
    bool lost_ = false;
};

// Atoms outlive the connections that made them, so a name is never reused: a counter within
// the process, and a random number so that two processes (or a crashed one's leftover monitor)
// never meet on one server.
QByteArray newMonitorName() {
    static const uint32_t processPart = std::random_device{}();
    static std::atomic<unsigned> counter{0};
    return QByteArray(kVirtualMonitorPrefix) + QByteArray::number(processPart, 16) + '-' +
           QByteArray::number(++counter);
}

double crtcRefreshRate(Display* display, const XRRMonitorInfo& monitor) {
    if (monitor.noutput < 1)
        return 0;
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources)
        return 0;
    double rate = 0;
    if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[0])) {
        if (output->crtc) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                for (int i = 0; i < resources->nmode; ++i) {
                    const XRRModeInfo& mode = resources->modes[i];
                    if (mode.id != crtc->mode || mode.hTotal == 0 || mode.vTotal == 0)
                        continue;
                    double lines = mode.vTotal;
                    if (mode.modeFlags & RR_DoubleScan)
                        lines *= 2;
                    if (mode.modeFlags & RR_Interlace)
                        lines /= 2;
                    rate = static_cast<double>(mode.dotClock) / (mode.hTotal * lines);
                }
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return rate;
}

// On a HiDPI display the largest mode draws each point with four pixels and the mode half its
// size exists both in that form and as its low-resolution duplicate.
std::vector<DisplayMode> listedModes(bool hiDPI,
                                     const std::vector<VirtualDisplayModeRequest>& requests) {
    const VirtualDisplayModeRequest& largest = requests.front();
    std::vector<DisplayMode> modes;
    const auto add = [&](const DisplayMode& mode) {
        if (std::find(modes.begin(), modes.end(), mode) == modes.end())
            modes.push_back(mode);
    };
    for (const VirtualDisplayModeRequest& request : requests) {
        const int width = static_cast<int>(request.width);
        const int height = static_cast<int>(request.height);
        if (hiDPI && request.width == largest.width && request.height == largest.height) {
            add({width / 2, height / 2, width, height, request.refreshRate});
        } else if (hiDPI && request.width * 2 == largest.width &&
                   request.height * 2 == largest.height) {
            add({width, height, width * 2, height * 2, request.refreshRate});
            add({width, height, width, height, request.refreshRate});
        } else {
            add({width, height, width, height, request.refreshRate});
        }
    }
    return modes;
}

}  // namespace

struct RandrVirtualDisplaySystem::State {
    struct Monitor {
        int x = 0;  // monitors start at the screen's top
        VirtualMonitorGeometry geometry;
        std::vector<DisplayMode> modes;
        DisplayMode current;
    };

    // Where the screen goes back to once the monitors that made it grow are gone: the size
    // before the first of them, stretched over those still there.
    ScreenSize sizeWithout(const std::map<uint32_t, Monitor>& remaining) const {
        ScreenSize size = sizeBefore;
        for (const auto& [name, monitor] : remaining) {
            size.width = std::max(size.width, monitor.x + monitor.geometry.pixelWidth);
            size.height = std::max(size.height, monitor.geometry.pixelHeight);
        }
        return size;
    }

    explicit State(QByteArray name) : displayName(std::move(name)) {}

    const QByteArray displayName;
    std::mutex lock;
    std::map<uint32_t, Monitor> monitors;  // by name atom
    ScreenSize sizeBefore;
    // What this process last set the screen to; a different size means someone else has changed
    // it since, and their layout is left alone.
    std::optional<ScreenSize> sizeSet;
};

namespace {

class RandrVirtualDisplay final : public VirtualDisplay {
public:
    using State = RandrVirtualDisplaySystem::State;

    RandrVirtualDisplay(std::shared_ptr<State> state, const VirtualDisplayDescriptor& descriptor)
        : state_(std::move(state)), descriptor_(descriptor) {}

    ~RandrVirtualDisplay() override {
        if (name_ == 0)
            return;
        withdrawVirtualMonitor(name_);
        ScreenSize target;
        std::optional<ScreenSize> expected;
        {
            std::lock_guard guard(state_->lock);
            state_->monitors.erase(name_);
            target = state_->sizeWithout(state_->monitors);
            expected = state_->sizeSet;
        }
        XConnection x(state_->displayName);
        if (!x.usable())
            return;  // the server and its monitors are gone
        XRRDeleteMonitor(x.get(), x.root(), name_);
        x.sync();
        const auto size = x.screenSize();
        if (!size || size != expected || *size == target || !x.setScreenSize(target))
            return;
        std::lock_guard guard(state_->lock);
        state_->sizeSet = target;
    }

    bool applySettings(bool hiDPI, const std::vector<VirtualDisplayModeRequest>& modes) override {
        if (name_ != 0 || modes.empty())
            return false;
        // X sizes and positions are 16-bit.
        constexpr uint32_t kLargest = 32767;
        const VirtualDisplayModeRequest& first = modes.front();
        if (first.width == 0 || first.height == 0 || first.width > kLargest ||
            first.height > kLargest)
            return false;
        const int pixelWidth = static_cast<int>(first.width);
        const int pixelHeight = static_cast<int>(first.height);

        XConnection x(state_->displayName);
        if (!x.usable())
            return false;
        const auto before = x.screenSize();
        if (!before)
            return false;
        const ScreenSize grown{before->width + pixelWidth, std::max(before->height, pixelHeight)};
        const auto largest = x.largestSize();
        if (!largest || grown.width > largest->width || grown.height > largest->height ||
            !x.setScreenSize(grown))
            return false;

        const QByteArray nameText = newMonitorName();
        const Atom name = XInternAtom(x.get(), nameText.constData(), False);
        XRRMonitorInfo* monitor = XRRAllocateMonitor(x.get(), 0);
        if (!monitor || name == 0) {
            if (monitor)
                XRRFreeMonitors(monitor);
            x.setScreenSize(*before);
            return false;
        }
        monitor->name = name;
        monitor->primary = False;
        monitor->automatic = False;
        monitor->x = before->width;
        monitor->y = 0;
        monitor->width = pixelWidth;
        monitor->height = pixelHeight;
        monitor->mwidth = static_cast<int>(std::lround(descriptor_.widthMillimeters));
        monitor->mheight = static_cast<int>(std::lround(descriptor_.heightMillimeters));
        XRRSetMonitor(x.get(), x.root(), monitor);
        XRRFreeMonitors(monitor);
        if (!x.sync()) {
            x.setScreenSize(*before);
            return false;
        }

        State::Monitor record;
        record.x = before->width;
        record.modes = listedModes(hiDPI, modes);
        record.current = record.modes.front();
        record.geometry = {
            .pointWidth = record.current.width,
            .pointHeight = record.current.height,
            .pixelWidth = pixelWidth,
            .pixelHeight = pixelHeight,
            .refreshRate = record.current.refreshRate,
        };
        {
            std::lock_guard guard(state_->lock);
            if (state_->monitors.empty() || state_->sizeSet != before)
                state_->sizeBefore = *before;
            state_->sizeSet = grown;
            state_->monitors[static_cast<uint32_t>(name)] = record;
        }
        name_ = static_cast<uint32_t>(name);
        publishVirtualMonitor(name_, record.geometry);
        return true;
    }

    uint32_t displayID() const override { return name_; }

private:
    const std::shared_ptr<State> state_;
    const VirtualDisplayDescriptor descriptor_;
    uint32_t name_ = 0;
};

}  // namespace

RandrVirtualDisplaySystem::RandrVirtualDisplaySystem(QString displayName)
    : state_(std::make_shared<State>(displayName.toLocal8Bit())) {}

RandrVirtualDisplaySystem::~RandrVirtualDisplaySystem() = default;

bool RandrVirtualDisplaySystem::isSupported() {
    XConnection x(state_->displayName);
    if (!x.usable())
        return false;
    const auto size = x.screenSize();
    const auto largest = x.largestSize();
    if (!size || !largest)
        return false;
    ScreenSize own = *size;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->monitors.empty() && state_->sizeSet == size)
            own = state_->sizeBefore;
    }
    return largest->width > own.width;
}

std::unique_ptr<VirtualDisplay> RandrVirtualDisplaySystem::makeDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    return std::make_unique<RandrVirtualDisplay>(state_, descriptor);
}

std::optional<DisplayMode> RandrVirtualDisplaySystem::currentMode(uint32_t displayID) {
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->monitors.find(displayID);
        if (found != state_->monitors.end())
            return found->second.current;
    }
    XConnection x(state_->displayName);
    if (!x.usable() || displayID == 0)
        return std::nullopt;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x.get(), x.root(), True, &count);
    std::optional<DisplayMode> mode;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& monitor = monitors[i];
        if (monitor.name == displayID)
            mode = DisplayMode{monitor.width, monitor.height, monitor.width, monitor.height,
                               crtcRefreshRate(x.get(), monitor)};
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    return mode;
}

std::optional<std::vector<DisplayMode>> RandrVirtualDisplaySystem::allModes(uint32_t displayID) {
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->monitors.find(displayID);
        if (found != state_->monitors.end())
            return found->second.modes;
    }
    if (const auto mode = currentMode(displayID))
        return std::vector{*mode};
    return std::nullopt;
}

bool RandrVirtualDisplaySystem::configureMode(uint32_t displayID, const DisplayMode& mode) {
    VirtualMonitorGeometry geometry;
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->monitors.find(displayID);
        if (found == state_->monitors.end())
            return false;
        State::Monitor& monitor = found->second;
        if (std::find(monitor.modes.begin(), monitor.modes.end(), mode) == monitor.modes.end())
            return false;
        monitor.current = mode;
        monitor.geometry.refreshRate = mode.refreshRate;
        geometry = monitor.geometry;
    }
    publishVirtualMonitor(displayID, geometry);
    return true;
}

void RandrVirtualDisplaySystem::setModeDirectly(uint32_t displayID, const DisplayMode& mode) {
    configureMode(displayID, mode);
}

std::shared_ptr<VirtualDisplaySystem> makeRandrVirtualDisplays(QString displayName) {
    return std::make_shared<RandrVirtualDisplaySystem>(std::move(displayName));
}

}  // namespace platform
