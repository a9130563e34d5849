#include "platform/linux/RandrVirtualDisplaySystem.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/X11Monitors.h"
#include "platform/linux/X11VirtualMonitors.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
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

// Atoms outlive the connections that made them, so a name is never reused: the owner's pid,
// which tells a later run whether the owner still lives, a random number so that two runs that
// meet the same pid never share a name, and a counter within the process.
QByteArray newMonitorName() {
    static const uint32_t processPart = std::random_device{}();
    static std::atomic<unsigned> counter{0};
    return QByteArray(kVirtualMonitorPrefix) + QByteArray::number(static_cast<qint64>(getpid())) +
           '-' + QByteArray::number(processPart, 16) + '-' + QByteArray::number(++counter);
}

// The owner's pid of a name made by newMonitorName; none for any other name.
std::optional<pid_t> ownerOf(const QByteArray& name) {
    if (!name.startsWith(kVirtualMonitorPrefix))
        return std::nullopt;
    const QList<QByteArray> parts = name.mid(int(sizeof(kVirtualMonitorPrefix)) - 1).split('-');
    if (parts.size() != 3)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = parts[0].toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A process of this user that has not ended.
bool isLiveProcessOfThisUser(pid_t pid) {
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(pid);
    return ::stat(path.c_str(), &info) == 0 && info.st_uid == getuid();
}

std::string atomText(Display* display, Atom atom) {
    char* text = XGetAtomName(display, atom);
    std::string name = text ? text : "";
    if (text)
        XFree(text);
    return name;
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

// A spare output of the server that shows a monitor: the pointer can go wherever a CRTC shows
// the screen, and a server that keeps it within those would never let it reach a monitor
// without one.
struct Backing {
    RROutput output = 0;
    RRCrtc crtc = 0;
    RRMode mode = 0;
};

// A disconnected output that no CRTC drives, and a free CRTC that can drive it.
std::optional<Backing> spareOutput(Display* display) {
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources)
        return std::nullopt;
    std::optional<Backing> spare;
    for (int i = 0; i < resources->noutput && !spare; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (!output)
            continue;
        if (output->connection != RR_Connected && output->crtc == 0) {
            for (int c = 0; c < output->ncrtc && !spare; ++c) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtcs[c]);
                if (crtc && crtc->mode == 0 && crtc->noutput == 0)
                    spare = Backing{resources->outputs[i], output->crtcs[c], 0};
                if (crtc)
                    XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return spare;
}

bool setCrtc(Display* display, RRCrtc crtc, int x, RRMode mode, RROutput* output) {
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources)
        return false;
    const Status status = XRRSetCrtcConfig(display, resources, crtc, CurrentTime, x, 0, mode,
                                           RR_Rotate_0, output, output ? 1 : 0);
    XRRFreeScreenResources(resources);
    return status == RRSetConfigSuccess;
}

// The mode, named like the monitor, goes to the output and no further when a step fails.
void dropMode(XConnection& x, const Backing& backing) {
    XRRDeleteOutputMode(x.get(), backing.output, backing.mode);
    XRRDestroyMode(x.get(), backing.mode);
    x.sync();
}

// Shows the screen from `left` on a spare output, in a mode of the monitor's size and rate.
std::optional<Backing> showOnSpareOutput(XConnection& x, const QByteArray& name, int left,
                                         int width, int height, double rate) {
    std::optional<Backing> backing = spareOutput(x.get());
    if (!backing)
        return std::nullopt;
    XRRModeInfo* mode = XRRAllocModeInfo(name.constData(), static_cast<int>(name.size()));
    if (!mode)
        return std::nullopt;
    // Reduced blanking, as flat panels take it.
    mode->width = static_cast<unsigned>(width);
    mode->height = static_cast<unsigned>(height);
    mode->hSyncStart = mode->width + 48;
    mode->hSyncEnd = mode->width + 80;
    mode->hTotal = mode->width + 160;
    mode->vSyncStart = mode->height + 3;
    mode->vSyncEnd = mode->height + 8;
    mode->vTotal = mode->height + 35;
    mode->dotClock = static_cast<unsigned long>(
        std::lround(static_cast<double>(mode->hTotal) * mode->vTotal * (rate > 0 ? rate : 60)));
    mode->modeFlags = RR_HSyncPositive | RR_VSyncNegative;
    backing->mode = XRRCreateMode(x.get(), x.root(), mode);
    XRRFreeModeInfo(mode);
    if (!x.sync() || backing->mode == 0)
        return std::nullopt;
    XRRAddOutputMode(x.get(), backing->output, backing->mode);
    if (!x.sync() || !setCrtc(x.get(), backing->crtc, left, backing->mode, &backing->output) ||
        !x.sync()) {
        dropMode(x, *backing);
        return std::nullopt;
    }
    return backing;
}

void releaseCrtc(XConnection& x, const Backing& backing) {
    setCrtc(x.get(), backing.crtc, 0, 0, nullptr);
    x.sync();
}

// Whether the pointer, moved the way input injection moves it, gets to a point that no CRTC
// shows; it goes back where it was at once. A server without XTest takes no injected input
// and is not asked.
bool pointerReaches(XConnection& x, int pointX, int pointY) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(x.get(), &eventBase, &errorBase, &major, &minor))
        return true;
    const auto where = [&]() -> std::optional<std::pair<int, int>> {
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned mask = 0;
        if (!XQueryPointer(x.get(), x.root(), &root, &child, &rootX, &rootY, &windowX, &windowY,
                           &mask))
            return std::nullopt;
        return std::pair(rootX, rootY);
    };
    const auto start = where();
    if (!start)
        return true;
    const int screen = DefaultScreen(x.get());
    XTestFakeMotionEvent(x.get(), screen, pointX, pointY, CurrentTime);
    x.sync();
    const auto reached = where();
    XTestFakeMotionEvent(x.get(), screen, start->first, start->second, CurrentTime);
    x.sync();
    return reached && reached->first == pointX && reached->second == pointY;
}

bool setMonitor(XConnection& x, Atom name, int left, int width, int height, int mwidth, int mheight,
                RROutput output) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(x.get(), output ? 1 : 0);
    if (!monitor)
        return false;
    monitor->name = name;
    monitor->primary = False;
    monitor->automatic = False;
    monitor->x = left;
    monitor->y = 0;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = mwidth;
    monitor->mheight = mheight;
    if (output)
        monitor->outputs[0] = output;
    XRRSetMonitor(x.get(), x.root(), monitor);
    XRRFreeMonitors(monitor);
    return x.sync();
}

// Monitors, with their modes, that a run of this program left on the server when it ended
// without removing them; the screen shrinks to what the rest needs when any was there.
void removeLeftovers(XConnection& x) {
    bool removed = false;
    const auto isLeftover = [&](const char* name, int length) {
        const auto owner = ownerOf(QByteArray(name, length));
        return owner && *owner != getpid() && !isLiveProcessOfThisUser(*owner);
    };

    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x.get(), x.root(), False, &count);
    for (int i = 0; i < count; ++i) {
        const std::string name = atomText(x.get(), monitors[i].name);
        if (isLeftover(name.c_str(), static_cast<int>(name.size()))) {
            XRRDeleteMonitor(x.get(), x.root(), monitors[i].name);
            removed = true;
        }
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    x.sync();

    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x.get(), x.root())) {
        for (int m = 0; m < resources->nmode; ++m) {
            const XRRModeInfo& mode = resources->modes[m];
            if (!isLeftover(mode.name, static_cast<int>(mode.nameLength)))
                continue;
            for (int c = 0; c < resources->ncrtc; ++c) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(x.get(), resources, resources->crtcs[c]);
                if (crtc && crtc->mode == mode.id)
                    setCrtc(x.get(), resources->crtcs[c], 0, 0, nullptr);
                if (crtc)
                    XRRFreeCrtcInfo(crtc);
            }
            for (int o = 0; o < resources->noutput; ++o) {
                XRROutputInfo* output = XRRGetOutputInfo(x.get(), resources, resources->outputs[o]);
                if (output && std::find(output->modes, output->modes + output->nmode, mode.id) !=
                                  output->modes + output->nmode)
                    XRRDeleteOutputMode(x.get(), resources->outputs[o], mode.id);
                if (output)
                    XRRFreeOutputInfo(output);
            }
            XRRDestroyMode(x.get(), mode.id);
            removed = true;
        }
        XRRFreeScreenResources(resources);
    }
    x.sync();
    if (!removed)
        return;

    // What the monitors left and the CRTCs that show the screen still cover.
    ScreenSize needed;
    monitors = XRRGetMonitors(x.get(), x.root(), False, &count);
    for (int i = 0; i < count; ++i) {
        needed.width = std::max(needed.width, monitors[i].x + monitors[i].width);
        needed.height = std::max(needed.height, monitors[i].y + monitors[i].height);
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x.get(), x.root())) {
        for (int c = 0; c < resources->ncrtc; ++c) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(x.get(), resources, resources->crtcs[c]);
            if (crtc && crtc->mode != 0) {
                needed.width = std::max(needed.width, crtc->x + static_cast<int>(crtc->width));
                needed.height = std::max(needed.height, crtc->y + static_cast<int>(crtc->height));
            }
            if (crtc)
                XRRFreeCrtcInfo(crtc);
        }
        XRRFreeScreenResources(resources);
    }
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    const auto size = x.screenSize();
    if (!size || needed.width == 0 || needed.height == 0 ||
        !XRRGetScreenSizeRange(x.get(), x.root(), &minWidth, &minHeight, &maxWidth, &maxHeight))
        return;
    const ScreenSize target{std::clamp(needed.width, minWidth, size->width),
                            std::clamp(needed.height, minHeight, size->height)};
    if (target != *size)
        x.setScreenSize(target);
}

}  // namespace

struct RandrVirtualDisplaySystem::State {
    struct Monitor {
        int x = 0;  // monitors start at the screen's top
        int mwidth = 0;
        int mheight = 0;
        std::optional<Backing> backing;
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

    // Once per server this process reaches: what earlier runs left is removed before anything
    // else, and whether the pointer can leave the CRTCs is asked once, by moving it into a strip
    // that the screen gains for a moment.
    void prepare(XConnection& x) {
        std::lock_guard guard(lock);
        if (!leftoversRemoved) {
            removeLeftovers(x);
            leftoversRemoved = true;
        }
    }
    std::optional<bool> confinement() {
        std::lock_guard guard(lock);
        return pointerConfined;
    }
    void setConfinement(bool confined) {
        std::lock_guard guard(lock);
        pointerConfined = confined;
    }

    explicit State(QByteArray name) : displayName(std::move(name)) {}

    const QByteArray displayName;
    std::mutex lock;
    std::map<uint32_t, Monitor> monitors;  // by name atom
    // Displays whose monitor a newer one took over: when they go, the monitor is gone already.
    std::set<uint32_t> replaced;
    ScreenSize sizeBefore;
    // What this process last set the screen to; a different size means someone else has changed
    // it since, and their layout is left alone.
    std::optional<ScreenSize> sizeSet;
    bool leftoversRemoved = false;
    std::optional<bool> pointerConfined;
};

namespace {

// Whether the pointer stays within the CRTCs, asked with the screen grown by a strip beyond
// them when it is not yet known; none when the screen cannot grow.
std::optional<bool> pointerConfined(RandrVirtualDisplaySystem::State& state, XConnection& x) {
    if (const auto known = state.confinement())
        return known;
    const auto size = x.screenSize();
    const auto largest = x.largestSize();
    constexpr int kStrip = 64;
    if (!size || !largest || size->width + kStrip > largest->width)
        return std::nullopt;
    if (!x.setScreenSize({size->width + kStrip, size->height}))
        return std::nullopt;
    const bool confined = !pointerReaches(x, size->width + kStrip / 2, size->height / 2);
    x.setScreenSize(*size);
    state.setConfinement(confined);
    return confined;
}

class RandrVirtualDisplay final : public VirtualDisplay {
public:
    using State = RandrVirtualDisplaySystem::State;

    RandrVirtualDisplay(std::shared_ptr<State> state, const VirtualDisplayDescriptor& descriptor,
                        uint32_t replacing)
        : state_(std::move(state)), descriptor_(descriptor), replacing_(replacing) {}

    ~RandrVirtualDisplay() override {
        if (name_ == 0)
            return;
        withdrawVirtualMonitor(name_);
        ScreenSize target;
        std::optional<ScreenSize> expected;
        std::optional<Backing> backing;
        {
            std::lock_guard guard(state_->lock);
            if (state_->replaced.erase(name_) != 0)
                return;
            if (const auto found = state_->monitors.find(name_); found != state_->monitors.end())
                backing = found->second.backing;
            state_->monitors.erase(name_);
            target = state_->sizeWithout(state_->monitors);
            expected = state_->sizeSet;
        }
        XConnection x(state_->displayName);
        if (!x.usable())
            return;  // the server and its monitors are gone
        XRRDeleteMonitor(x.get(), x.root(), name_);
        x.sync();
        if (backing) {
            releaseCrtc(x, *backing);
            dropMode(x, *backing);
        }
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
        state_->prepare(x);
        const auto before = x.screenSize();
        const auto largest = x.largestSize();
        if (!before || !largest)
            return false;

        // A replacement takes the place of the monitor it replaces, and the screen fits the
        // monitors as they will be; anything else goes right of the screen.
        std::optional<State::Monitor> old;
        ScreenSize base = *before;
        int left = before->width;
        {
            std::lock_guard guard(state_->lock);
            const auto found = state_->monitors.find(replacing_);
            if (replacing_ != 0 && found != state_->monitors.end()) {
                old = found->second;
                left = old->x;
                if (state_->sizeSet == before) {
                    auto others = state_->monitors;
                    others.erase(replacing_);
                    base = state_->sizeWithout(others);
                }
            }
        }
        const ScreenSize target{std::max(base.width, left + pixelWidth),
                                std::max(base.height, pixelHeight)};
        if (target.width > largest->width || target.height > largest->height)
            return false;

        const Atom oldName = static_cast<Atom>(replacing_);
        const auto restoreOld = [&] {
            x.setScreenSize(*before);
            if (!old)
                return;
            if (old->backing)
                setCrtc(x.get(), old->backing->crtc, old->x, old->backing->mode,
                        &old->backing->output);
            setMonitor(x, oldName, old->x, old->geometry.pixelWidth, old->geometry.pixelHeight,
                       old->mwidth, old->mheight, old->backing ? old->backing->output : 0);
        };
        if (old) {
            XRRDeleteMonitor(x.get(), x.root(), oldName);
            x.sync();
            if (old->backing)
                releaseCrtc(x, *old->backing);
        }
        if (target != *before && !x.setScreenSize(target)) {
            restoreOld();
            return false;
        }

        const QByteArray nameText = newMonitorName();
        const Atom name = XInternAtom(x.get(), nameText.constData(), False);
        const int mwidth = static_cast<int>(std::lround(descriptor_.widthMillimeters));
        const int mheight = static_cast<int>(std::lround(descriptor_.heightMillimeters));
        std::optional<Backing> backing;
        bool placed = name != 0;
        if (placed) {
            // Where the pointer cannot leave the CRTCs, a monitor needs a CRTC of its own.
            const bool confined =
                old ? old->backing.has_value() : pointerConfined(*state_, x).value_or(false);
            if (confined) {
                backing = showOnSpareOutput(x, nameText, left, pixelWidth, pixelHeight,
                                            first.refreshRate);
                placed = backing.has_value();
            }
        }
        if (placed)
            placed = setMonitor(x, name, left, pixelWidth, pixelHeight, mwidth, mheight,
                                backing ? backing->output : 0);
        if (!placed) {
            if (backing) {
                releaseCrtc(x, *backing);
                dropMode(x, *backing);
            }
            restoreOld();
            return false;
        }
        if (old && old->backing)
            dropMode(x, *old->backing);

        State::Monitor record;
        record.x = left;
        record.mwidth = mwidth;
        record.mheight = mheight;
        record.backing = backing;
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
            if (old) {
                state_->monitors.erase(replacing_);
                state_->replaced.insert(replacing_);
            }
            if ((state_->monitors.empty() && !old) || state_->sizeSet != before)
                state_->sizeBefore = *before;
            state_->sizeSet = target;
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
    const uint32_t replacing_;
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
    state_->prepare(x);
    const auto size = x.screenSize();
    const auto largest = x.largestSize();
    if (!size || !largest)
        return false;
    ScreenSize own = *size;
    bool holdsOutput = false;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->monitors.empty() && state_->sizeSet == size)
            own = state_->sizeBefore;
        for (const auto& [name, monitor] : state_->monitors)
            holdsOutput = holdsOutput || monitor.backing.has_value();
    }
    if (largest->width <= own.width)
        return false;
    // A monitor the pointer cannot reach is no use: where it stays within the CRTCs, a spare
    // output must be there to show the monitor, or one of this process's monitors must hold one
    // that its replacement takes over.
    if (holdsOutput || *size != own)
        return true;
    return !pointerConfined(*state_, x).value_or(false) || spareOutput(x.get()).has_value();
}

std::unique_ptr<VirtualDisplay> RandrVirtualDisplaySystem::makeDisplay(
    const VirtualDisplayDescriptor& descriptor, const VirtualDisplay* replacing) {
    return std::make_unique<RandrVirtualDisplay>(state_, descriptor,
                                                 replacing ? replacing->displayID() : 0);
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
