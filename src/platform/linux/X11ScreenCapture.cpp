/*
 * Answers questions about the X displays over short-lived connections and watches the layout on a
 * separate thread. The watcher connects, takes a first listing, reports itself ready and then
 * sleeps in poll() until the server sends something or wake() is called. Layout events lead to a
 * new listing, which is compared with the last one, and the handler is told the outcome. The
 * watcher's own lock guards its changing state, and lock_ guards the pointer to it and its thread;
 * the two are taken one after the other, never nested.
 */
#include "platform/linux/X11ScreenCapture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "platform/linux/X11CaptureStream.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11Monitors.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

namespace {

// With these masks and the low byte first in memory, the pixel 0x00112233 is stored as 33 22 11
// 00, which is B, G, R, X.
bool storesBgrx(Display* display) {
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32) ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
        ImageByteOrder(display) != LSBFirst)
        return false;
    // Depth 24 does not settle how many bytes a pixel takes, so the server's list of formats is
    // searched for 32 bits at this depth.
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool fourBytes = false;
    for (int i = 0; i < count; ++i)
        fourBytes = fourBytes || (formats[i].depth == depth && formats[i].bits_per_pixel == 32);
    if (formats)
        XFree(formats);
    return fourBytes;
}

// The one display that differs between two listings, or 0 when displays came or went or
// several changed.
uint32_t changedDisplay(const ShareableContent& before, const ShareableContent& after) {
    const auto ids = [](const ShareableContent& content) {
        std::set<uint32_t> set;
        for (const CaptureDisplay& display : content.displays)
            set.insert(display.id);
        return set;
    };
    // Equal id sets also ensure that the search below finds every display, so its result is
    // dereferenced without a check.
    if (ids(before) != ids(after))
        return 0;
    uint32_t changed = 0;
    int count = 0;
    for (const CaptureDisplay& display : after.displays) {
        const auto old = std::ranges::find(before.displays, display.id, &CaptureDisplay::id);
        if (*old != display) {
            changed = display.id;
            ++count;
        }
    }
    // Two changed displays out of three give 0, and so does an event that altered nothing in the
    // listing.
    return count == 1 ? changed : 0;
}

}  // namespace

// State and body of the watching thread. The thread shares ownership of it, so it outlives an
// owner that has let go, as when the handler stops its own watcher.
struct X11ScreenCapture::Watcher {
    explicit Watcher(ReconfigurationFn handler)
        : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler(std::move(handler)) {}
    ~Watcher() {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // An eventfd keeps its count until it is read, so a wake that comes just before poll() still
    // ends that wait.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // Calls a copy of the handler without holding the lock, so that the handler may itself set or
    // clear the handler. Meanwhile `calling` lets another thread that replaces the handler wait
    // until the old one has returned.
    void tell(uint32_t displayId) {
        ReconfigurationFn current;
        {
            std::lock_guard guard(lock);
            if (stopping)
                return;
            current = handler;
            calling = true;
        }
        current(displayId);
        {
            std::lock_guard guard(lock);
            calling = false;
        }
        called.notify_all();
    }

    // Needed after a failed connection too, or waitUntilReady() would block forever.
    void markReady(bool failed) {
        {
            std::lock_guard guard(lock);
            ready = true;
            ended = failed;
        }
        readied.notify_all();
    }

    void waitUntilReady() {
        std::unique_lock guard(lock);
        readied.wait(guard, [&] { return ready; });
    }

    void run(const QString& displayName) {
        const auto connection = X11Connection::open(displayName);
        if (!connection) {
            markReady(true);
            return;
        }
        Display* display = connection->display();
        const auto randrEventBase = x11RandrEventBase(display);
        const bool hasRandr = randrEventBase.has_value();
        const int randrEvent = randrEventBase.value_or(0);
        // Without RandR the layout never changes. Monitors that RandR 1.5 adds or deletes come
        // as a ConfigureNotify of the root alone.
        if (hasRandr) {
            XSelectInput(display, connection->root(), StructureNotifyMask);
            XRRSelectInput(
                display, connection->root(),
                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        // Listed after the events are selected, so a change in between is either in this listing
        // or still arrives as an event.
        ShareableContent last = x11ShareableContent(display, listX11Monitors(display));
        connection->sync();
        markReady(connection->lost());
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (stopping)
                    return;
            }
            bool changed = false;
            // The queue is emptied before anything is listed, so a burst of events leads to one
            // listing and one call.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (hasRandr && (event.type == ConfigureNotify ||
                                 event.type == randrEvent + RRScreenChangeNotify ||
                                 event.type == randrEvent + RRNotify)) {
                    XRRUpdateConfiguration(&event);
                    changed = true;
                }
            }
            if (!connection->lost() && changed) {
                ShareableContent now = x11ShareableContent(display, listX11Monitors(display));
                // Asked again because a connection lost during the listing may have left it
                // incomplete.
                if (!connection->lost()) {
                    const uint32_t displayId = changedDisplay(last, now);
                    last = std::move(now);
                    tell(displayId);
                }
            }
            if (connection->lost()) {
                {
                    std::lock_guard guard(lock);
                    // Set before the handler hears of the loss, so that a handler set from within
                    // that call starts a new watcher instead of joining this one.
                    ended = true;
                }
                tell(0);
                return;
            }
            pollfd waits[] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            poll(waits, 2, -1);
            // Resets the count, or the next poll() would return at once. The descriptor is
            // non-blocking, so the read does not hang when only the server woke the thread.
            uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t read = ::read(wakeFd, &wakes, sizeof wakes);
        }
    }

    const int wakeFd;
    std::mutex lock;
    std::condition_variable called;
    std::condition_variable readied;
    ReconfigurationFn handler;
    bool calling = false;
    // Connected and listening, or failed to: changes from then on are heard.
    bool ready = false;
    // Makes run() return at its next pass and tell() drop its call.
    bool stopping = false;
    // The connection failed or was lost; such a watcher is replaced, not given a new handler.
    bool ended = false;
};

X11ScreenCapture::X11ScreenCapture(QString displayName) : displayName_(std::move(displayName)) {}

X11ScreenCapture::~X11ScreenCapture() {
    stopWatcher();
}

bool X11ScreenCapture::isAvailable() {
    const auto connection = X11Connection::open(displayName_);
    if (!connection)
        return false;
    Display* display = connection->display();
    int eventBase = 0, errorBase = 0;
    // lost() is asked last, so that a connection that broke during the questions counts as
    // unavailable.
    return XShmQueryExtension(display) && XDamageQueryExtension(display, &eventBase, &errorBase) &&
           storesBgrx(display) && !connection->lost();
}

std::optional<ShareableContent> X11ScreenCapture::shareableContent() {
    const auto connection = X11Connection::open(displayName_);
    if (!connection)
        return std::nullopt;
    ShareableContent content =
        x11ShareableContent(connection->display(), listX11Monitors(connection->display()));
    if (connection->lost())
        return std::nullopt;
    return content;
}

std::optional<DisplayRect> X11ScreenCapture::displayBounds(uint32_t displayId) {
    const auto content = shareableContent();
    if (!content)
        return std::nullopt;
    const auto found = std::ranges::find(content->displays, displayId, &CaptureDisplay::id);
    if (found == content->displays.end())
        return std::nullopt;
    return found->bounds;
}

std::unique_ptr<ScreenCaptureStream> X11ScreenCapture::makeStream(uint32_t displayId,
                                                                  const ScreenCaptureConfig& config,
                                                                  base::DispatchQueue& frameQueue,
                                                                  FrameFn onFrame,
                                                                  StoppedFn onStopped) {
    if (!X11CaptureStream::isUsable(config))
        return nullptr;
    {
        const auto connection = X11Connection::open(displayName_);
        if (!connection || !findX11Monitor(connection->display(), displayId) || connection->lost())
            return nullptr;
    }
    return std::make_unique<X11CaptureStream>(displayName_, displayId, config, frameQueue,
                                              std::move(onFrame), std::move(onStopped));
}

// A running watcher just takes the new handler; one that has ended gives way to a new one on a new
// thread. The loop repeats when another call swapped the watcher between the two locks.
void X11ScreenCapture::setReconfigurationHandler(ReconfigurationFn handler) {
    if (!handler) {
        stopWatcher();
        return;
    }
    std::thread ended;
    for (;;) {
        std::shared_ptr<Watcher> current;
        std::thread::id currentThread;
        {
            std::lock_guard guard(lock_);
            current = watcher_;
            currentThread = watcherThread_.get_id();
        }
        if (current) {
            std::unique_lock watching(current->lock);
            if (!current->ended && !current->stopping) {
                // Moved only on paths that leave the loop, so a retry still has it. A call from
                // within the handler skips the wait below, which would be for its own end.
                current->handler = std::move(handler);
                // The handler it replaces may be running; past this point it is not called.
                if (currentThread != std::this_thread::get_id())
                    current->called.wait(watching, [&] { return !current->calling; });
                return;
            }
            current->stopping = true;
        }
        // None yet, or the server went away: start afresh, unless another call just did.
        std::unique_lock guard(lock_);
        if (watcher_ != current)
            continue;
        ended = std::move(watcherThread_);
        watcher_ = std::make_shared<Watcher>(std::move(handler));
        // The thread gets copies of the pointer and the name and never touches this object, which
        // may be gone before a detached thread ends.
        watcherThread_ =
            std::thread([watcher = watcher_, name = displayName_] { watcher->run(name); });
        current = watcher_;
        // Released first, so that a slow connection does not hold up other calls that need lock_.
        guard.unlock();
        current->waitUntilReady();
        break;
    }
    // A handler that answers a lost server by setting a new one runs on the old thread, which
    // cannot join itself.
    if (ended.joinable()) {
        if (ended.get_id() == std::this_thread::get_id())
            ended.detach();
        else
            ended.join();
    }
}

// Taking both members out under lock_ leaves a second call nothing to stop. `stopping` has to be
// set before wake(), or the thread could wake, miss it and sleep again. After the join the handler
// is no longer running.
void X11ScreenCapture::stopWatcher() {
    std::shared_ptr<Watcher> watcher;
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        watcher = std::move(watcher_);
        thread = std::move(watcherThread_);
    }
    if (!watcher)
        return;
    {
        std::lock_guard guard(watcher->lock);
        watcher->stopping = true;
    }
    watcher->wake();
    // The handler may stop its own watcher; the thread then ends by itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

std::shared_ptr<ScreenCaptureSystem> makeX11ScreenCapture(QString displayName) {
    return std::make_shared<X11ScreenCapture>(std::move(displayName));
}

}  // namespace platform
