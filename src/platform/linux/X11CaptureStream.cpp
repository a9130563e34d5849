/*
 * Runs one monitor's capture loop on a worker thread and hands each finished picture to a dispatch
 * queue. The stream object starts, stops and reconfigures the loop through a shared block of state
 * under one lock, and an eventfd breaks the loop's wait whenever that state changes. In the loop,
 * damage and layout events make a grab due; the grab fills a shared memory image, converts it to
 * the configured size and queues it, and no further grab starts until that frame has run. X calls
 * stay on the worker thread, so setup runs there too and start() waits for its result. Stopping
 * sets a flag first and wakes the loop after.
 */
#include "platform/linux/X11CaptureStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/FrameStages.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11FrameConverter.h"
#include "platform/linux/X11Monitors.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

using Clock = std::chrono::steady_clock;

// Held by shared_ptr from the stream, the capture thread and each queued frame, so it outlives
// whichever of them ends first.
struct X11CaptureStream::Shared {
    Shared(QString displayName, uint32_t monitorName, const ScreenCaptureConfig& config,
           base::DispatchQueue& frameQueue, ScreenCaptureSystem::FrameFn onFrame,
           ScreenCaptureSystem::StoppedFn onStopped, ScreenCaptureStream* stream)
        : displayName(std::move(displayName)),
          monitorName(monitorName),
          frameQueue(frameQueue),
          onFrame(std::move(onFrame)),
          onStopped(std::move(onStopped)),
          stream(stream),
          wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          config(config) {}
    // Negative when eventfd() failed; start() refuses to run then.
    ~Shared() {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // Breaks the capture thread's wait, so that it looks at the state below again.
    void wake() const {
        // An eventfd adds up what is written until it is read, so several wakes before one read
        // count as one. The result can be ignored: a write that would overflow the counter means
        // that a wake is already waiting.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // The members down to wakeFd are fixed at construction and are read without the lock.
    const QString displayName;
    const uint32_t monitorName;
    // Only a reference: the queue has to outlive the capture thread and stop().
    base::DispatchQueue& frameQueue;
    const ScreenCaptureSystem::FrameFn onFrame;
    const ScreenCaptureSystem::StoppedFn onStopped;
    // Passed back to onStopped to tell which stream ended; nothing here calls through it.
    ScreenCaptureStream* const stream;
    const int wakeFd;

    // Guards the members below, and the stream's thread_ as well.
    std::mutex lock;
    // Signalled when a frame callback has returned; stop() waits on it.
    std::condition_variable frameDone;
    ScreenCaptureConfig config;
    // Several updates before the loop looks again collapse into the latest one.
    bool configChanged = false;
    // Never reset, so a start() whose setup failed also uses up the stream.
    bool started = false;
    // updateConfiguration() refuses while this is false.
    bool running = false;
    bool stopping = false;
    // A frame is on the queue and has not yet run: the next grab waits for it.
    bool frameQueued = false;
    // Set under the same lock hold that checks `stopping`: either the queued frame sees the stop
    // and drops itself, or stop() sees the delivery and waits for it.
    bool deliveringFrame = false;
};

namespace {

// A picture the server writes into through shared memory. The segment is marked for removal
// as soon as the server has attached it, so that it goes away with its last user even when
// this process dies.
class ShmImage {
public:
    // Returns null on any failure; the destructor then releases whatever had been made up to that
    // point.
    static std::unique_ptr<ShmImage> create(X11Connection& connection, int width, int height) {
        Display* display = connection.display();
        const int screen = DefaultScreen(display);
        // On the heap from the start, because the XImage keeps a pointer to info_, which therefore
        // must not move.
        auto shm = std::unique_ptr<ShmImage>(new ShmImage(connection));
        shm->image_ =
            XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                            ZPixmap, nullptr, &shm->info_, width, height);
        if (!shm->image_)
            return nullptr;
        // Sized by the padded row length, not by the width: at 32 bits a pixel, 1920x1080 takes
        // 7680 x 1080 = 8,294,400 bytes.
        shm->info_.shmid =
            shmget(IPC_PRIVATE, std::size_t(shm->image_->bytes_per_line) * shm->image_->height,
                   IPC_CREAT | 0600);
        if (shm->info_.shmid < 0)
            return nullptr;
        void* memory = shmat(shm->info_.shmid, nullptr, 0);
        // Comes before the check of shmat's result, so that a failed mapping leaves no segment
        // behind either.
        shmctl(shm->info_.shmid, IPC_RMID, nullptr);
        if (memory == reinterpret_cast<void*>(-1))
            return nullptr;
        // The server's pixels appear here, and a set shmaddr tells the destructor that there is a
        // mapping to give back.
        shm->info_.shmaddr = shm->image_->data = static_cast<char*>(memory);
        shm->info_.readOnly = False;
        // XShmAttach only queues the request. A refusal, as from a server on another machine that
        // cannot reach the segment, shows up in sync(), which waits for the answer.
        if (!XShmAttach(display, &shm->info_) || connection.sync() != 0 || connection.lost())
            return nullptr;
        shm->attached_ = true;
        return shm;
    }

    ~ShmImage() {
        if (attached_ && !connection_.lost())
            XShmDetach(connection_.display(), &info_);
        if (image_) {
            // The pixels belong to the mapping, which shmdt gives back below, so the image lets go
            // of them before it is destroyed.
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (info_.shmaddr)
            shmdt(info_.shmaddr);
    }

    XImage* image() const { return image_; }

private:
    explicit ShmImage(X11Connection& connection) : connection_(connection) {}

    // Must outlive the image, whose destructor still sends the detach request through it.
    X11Connection& connection_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    // True only once the server has confirmed the attach, so that the destructor never detaches a
    // segment the server does not know.
    bool attached_ = false;
};

// A monitor of the user's own changes its rectangle by being deleted and added again under its
// name; a stream waits this long for it to come back before it ends.
constexpr auto kGoneAfter = std::chrono::milliseconds(500);

// What a look at the layout found: no news, the monitor found and monitor_ up to date, no monitor
// of that name, or a new size for which no image could be made.
enum class Layout { unchanged, present, missing, unusable };

// Edges that merely touch do not count. For a monitor starting at x = 1920, damage at x = 1900 of
// width 20 ends at 1920 and misses it; width 21 hits it.
bool intersects(const XRectangle& rectangle, const X11Monitor& monitor) {
    return rectangle.x < monitor.x + monitor.width && monitor.x < rectangle.x + rectangle.width &&
           rectangle.y < monitor.y + monitor.height && monitor.y < rectangle.y + rectangle.height;
}

// What runs on the stream's thread; every X resource here belongs to that thread.
class Capture {
public:
    explicit Capture(std::shared_ptr<X11CaptureStream::Shared> shared)
        : shared_(std::move(shared)) {}

    // Also runs after a setUp() that failed halfway, where ids still 0 are skipped. On a lost
    // connection there is no one left to send the requests to.
    ~Capture() {
        if (connection_ && !connection_->lost()) {
            if (region_)
                XFixesDestroyRegion(connection_->display(), region_);
            if (damage_)
                XDamageDestroy(connection_->display(), damage_);
        }
        // Before the connection it was attached through.
        image_.reset();
    }

    bool setUp() {
        connection_ = X11Connection::open(shared_->displayName);
        if (!connection_)
            return false;
        Display* display = connection_->display();
        int errorBase = 0, fixesEvent = 0, major = 0, minor = 0;
        // Regions came with XFixes 2. The last query overwrites `major`, so the comparison is with
        // the XFixes version and not with that of XDamage.
        if (!XShmQueryExtension(display) ||
            !XDamageQueryExtension(display, &damageEvent_, &errorBase) ||
            !XDamageQueryVersion(display, &major, &minor) ||
            !XFixesQueryExtension(display, &fixesEvent, &errorBase) ||
            !XFixesQueryVersion(display, &major, &minor) || major < 2)
            return false;
        const auto randrEvent = x11RandrEventBase(display);
        hasRandr_ = randrEvent.has_value();
        randrEvent_ = randrEvent.value_or(0);
        const auto monitor = findX11Monitor(display, shared_->monitorName);
        if (!monitor)
            return false;
        monitor_ = *monitor;
        image_ = ShmImage::create(*connection_, monitor_.width, monitor_.height);
        if (!image_)
            return false;
        // Without RandR the layout never changes. Monitors that RandR 1.5 adds or deletes come
        // as a ConfigureNotify of the root alone.
        if (hasRandr_) {
            XSelectInput(display, connection_->root(), StructureNotifyMask);
            XRRSelectInput(
                display, connection_->root(),
                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        // Reports once when the damage turns from empty to non-empty, then stays silent until the
        // damage is subtracted, however much is drawn meanwhile.
        damage_ = XDamageCreate(display, connection_->root(), XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(display, nullptr, 0);
        // The requests above return before the server has handled them; this one round trip
        // collects the failure of any of them.
        return connection_->sync() == 0 && !connection_->lost();
    }

    // Each turn takes over changed state, handles events, decides about a missing monitor, and
    // then either grabs or sleeps until an event, a wake or a deadline. Returning ends the thread.
    void run() {
        {
            // The loop works on its own copy, so that grabs and conversions need no lock.
            std::lock_guard guard(shared_->lock);
            config_ = shared_->config;
        }
        for (;;) {
            bool frameBusy = false;
            {
                std::lock_guard guard(shared_->lock);
                if (shared_->stopping)
                    return;
                if (shared_->configChanged) {
                    const ScreenCaptureConfig& next = shared_->config;
                    if (next.width != config_.width || next.height != config_.height)
                        pending_ = true;
                    // Counted from the last grab, so a shorter interval takes effect at once: with
                    // a grab at 100 ms, going from 100 ms to 16 ms moves the next one from 200 to
                    // 116 ms. Only a new size makes a grab due by itself.
                    nextGrab_ = lastGrab_ + next.minimumFrameInterval;
                    config_ = next;
                    shared_->configChanged = false;
                }
                // May be out of date by the time of the wait below, which does no harm: the
                // finished frame clears the flag before it calls wake(), so the wait returns at
                // once.
                frameBusy = shared_->frameQueued;
            }
            const Layout layout = takeEvents();
            if (connection_->lost())
                return finish("The connection to the X server was lost.");
            if (layout == Layout::unusable)
                return finish("The display can no longer be captured.");
            auto now = Clock::now();
            // The time runs from the first look that missed the monitor; further misses do not
            // restart it, and a turn without layout news leaves it running.
            if (layout == Layout::present)
                missingSince_.reset();
            else if (layout == Layout::missing && !missingSince_)
                missingSince_ = now;
            if (missingSince_ && now >= *missingSince_ + kGoneAfter) {
                // Its last look: a monitor replaced by a new one of its name is back by now.
                const Layout last = followMonitor();
                // The next turn then ends the stream with the message for a lost connection.
                if (connection_->lost())
                    continue;
                if (last == Layout::unusable)
                    return finish("The display can no longer be captured.");
                if (last != Layout::present)
                    return finish("The display was removed.");
                missingSince_.reset();
                // The look above waited for the server, so the time is taken again before it is
                // compared with nextGrab_.
                now = Clock::now();
            }
            // While the monitor is missing, monitor_ holds its old rectangle, which may now show
            // something else.
            const bool wantsGrab = pending_ && !waitForEvent_ && !frameBusy && !missingSince_;
            if (wantsGrab && now >= nextGrab_) {
                grab();
                continue;
            }
            // Left empty when only an event or a wake can bring work, for instance while a frame
            // is still queued; the wait then has no time limit.
            std::optional<Clock::time_point> deadline;
            if (wantsGrab)
                deadline = nextGrab_;
            else if (missingSince_)
                deadline = *missingSince_ + kGoneAfter;
            // To the nanosecond: at 60 frames a second, whole milliseconds would cost frames.
            timespec wait{};
            if (deadline) {
                // Always positive here: a grab already due was made above, and a monitor missing
                // for too long has ended the stream or been found. With 16.67 ms left, tv_sec is 0
                // and tv_nsec 16,670,000.
                const auto left =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
                wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
                wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            }
            pollfd waits[] = {{ConnectionNumber(connection_->display()), POLLIN, 0},
                              {shared_->wakeFd, POLLIN, 0}};
            ppoll(waits, 2, deadline ? &wait : nullptr, nullptr);
            uint64_t wakes = 0;
            // Resets the counter before the next turn reads the shared state, so a wake that comes
            // after this read stays visible to the next wait. The descriptor is non-blocking, so
            // the read returns at once when the X server ended the wait.
            [[maybe_unused]] const ssize_t read = ::read(shared_->wakeFd, &wakes, sizeof wakes);
        }
    }

private:
    // Handles what the server sent; tells where the monitor is when the layout changed.
    Layout takeEvents() {
        Display* display = connection_->display();
        bool damaged = false, layoutChanged = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Any event lifts the pause after a failed grab, since it may be the one that tells of
            // the finished layout change.
            waitForEvent_ = false;
            if (event.type == damageEvent_ + XDamageNotify) {
                damaged = true;
            } else if (hasRandr_ && (event.type == ConfigureNotify ||
                                     event.type == randrEvent_ + RRScreenChangeNotify ||
                                     event.type == randrEvent_ + RRNotify)) {
                // Brings Xlib's own record of the screen size up to date, which it does not do by
                // itself.
                XRRUpdateConfiguration(&event);
                layoutChanged = true;
            }
        }
        // run() checks for the loss right after this call, so the value returned does not matter.
        if (connection_->lost())
            return Layout::unchanged;
        // While a grab is due anyway the damage stays, which also holds back further reports
        // until the grab takes it; otherwise taking it re-arms the report and drops damage
        // outside the monitor.
        if (damaged && !pending_) {
            // Moves all damage gathered so far into region_, leaving the damage object empty.
            XDamageSubtract(display, damage_, None, region_);
            int count = 0;
            XRectangle* rectangles = XFixesFetchRegion(display, region_, &count);
            for (int i = 0; i < count && !pending_; ++i)
                pending_ = intersects(rectangles[i], monitor_);
            if (pending_)
                damagedAt_ = Clock::now();
            if (rectangles)
                XFree(rectangles);
        }
        return layoutChanged ? followMonitor() : Layout::unchanged;
    }

    // Looks the monitor up by name and adopts its new rectangle. A monitor that only moved, say
    // from x = 0 to x = 1920, keeps its image; a new size needs a new one.
    Layout followMonitor() {
        const auto monitor = findX11Monitor(connection_->display(), shared_->monitorName);
        if (!monitor)
            return Layout::missing;
        if (*monitor == monitor_)
            return Layout::present;
        if (monitor->width != monitor_.width || monitor->height != monitor_.height) {
            image_.reset();
            image_ = ShmImage::create(*connection_, monitor->width, monitor->height);
            // image_ is null now. The caller ends the stream on this result, so grab() never meets
            // the null.
            if (!image_)
                return Layout::unusable;
        }
        monitor_ = *monitor;
        // The new rectangle shows other content even if nothing was drawn and no damage is
        // reported.
        pending_ = true;
        return Layout::present;
    }

    // Needs a non-null image_ of exactly monitor_'s size.
    void grab() {
        // Taken at the start, so that the time a grab and its conversion take does not add to the
        // interval.
        lastGrab_ = Clock::now();
        nextGrab_ = lastGrab_ + config_.minimumFrameInterval;
        XImage* image = image_->image();
        // Before the grab: what changes after this is reported again and never lost.
        XDamageSubtract(connection_->display(), damage_, None, None);
        // Waits for the server's reply, after which the pixels are complete in shared memory.
        if (!XShmGetImage(connection_->display(), connection_->root(), image, monitor_.x,
                          monitor_.y, AllPlanes)) {
            // The monitor reaches past the screen while the layout changes: the next event
            // tells when to try again.
            connection_->sync();
            // pending_ stays set, so the grab is repeated after the next event instead of in a
            // tight loop. The sync above also clears the recorded error, which ShmImage::create()
            // would otherwise take for a failed attach.
            waitForEvent_ = true;
            return;
        }
        const double presentationSec = hostSeconds(Clock::now());
        pending_ = false;
        // The converter returns a new image each time, so the next grab may overwrite the shared
        // memory while this frame is still in use.
        CapturedFrame frame{
            converter_.convert(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line,
                               monitor_.width, monitor_.height, config_.width, config_.height),
            presentationSec};
        noteStages(presentationSec);
        {
            // Must come before the frame is queued: if the frame ran first and cleared the flag,
            // setting it afterwards would block every later grab.
            std::lock_guard guard(shared_->lock);
            shared_->frameQueued = true;
        }
        // Captures the shared state and not `this`, since the thread and its Capture may be gone
        // when the frame runs.
        shared_->frameQueue.async([shared = shared_, frame = std::move(frame)] {
            {
                std::lock_guard guard(shared->lock);
                if (shared->stopping) {
                    shared->frameQueued = false;
                    return;
                }
                shared->deliveringFrame = true;
            }
            // Called without the lock, because the callback may call stop() or
            // updateConfiguration(), which take it.
            shared->onFrame(frame);
            {
                std::lock_guard guard(shared->lock);
                shared->deliveringFrame = false;
                shared->frameQueued = false;
            }
            shared->frameDone.notify_all();
            // Lets the loop see that the frame is done and make a grab that became due meanwhile.
            shared->wake();
        });
    }

    // For the latency benchmark: the frame is known by its capture time from here on.
    void noteStages(double presentationSec) {
        if (!base::frameStagesWanted())
            return;
        const int64_t grabbed = base::frameStageMicros(presentationSec);
        const auto frame = static_cast<uint64_t>(grabbed);
        // Empty for frames that a start, a new size or a layout change made due.
        if (damagedAt_)
            base::noteFrameStage("damaged", frame, *damagedAt_);
        base::noteFrameStage("grab", frame, lastGrab_);
        base::noteFrameStage("grabbed", frame, grabbed);
        base::noteFrameStage("converted", frame);
        damagedAt_.reset();
    }

    // Reports the end of the stream unless stop() came first. The callback runs without the lock,
    // since it may call stop() itself.
    void finish(const QString& error) {
        {
            std::lock_guard guard(shared_->lock);
            shared_->running = false;
            if (shared_->stopping)
                return;
        }
        shared_->onStopped(shared_->stream, error);
    }

    std::shared_ptr<X11CaptureStream::Shared> shared_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<ShmImage> image_;
    X11FrameConverter converter_;
    int damageEvent_ = 0;
    int randrEvent_ = 0;
    bool hasRandr_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    // The rectangle last adopted; a grab reads exactly this part of the root window.
    X11Monitor monitor_;
    ScreenCaptureConfig config_;
    // The first frame shows the display whatever changed.
    bool pending_ = true;
    // Set by a failed grab, cleared by the next event of any kind.
    bool waitForEvent_ = false;
    std::optional<Clock::time_point> missingSince_;
    Clock::time_point lastGrab_{};
    // When the damage that made the next grab due was reported.
    std::optional<Clock::time_point> damagedAt_;
    // Starts at the clock's epoch, so the first grab is due at once.
    Clock::time_point nextGrab_{};
};

}  // namespace

// Touches neither the X server nor a thread; both wait for start().
X11CaptureStream::X11CaptureStream(QString displayName, uint32_t monitorName,
                                   const ScreenCaptureConfig& config,
                                   base::DispatchQueue& frameQueue,
                                   ScreenCaptureSystem::FrameFn onFrame,
                                   ScreenCaptureSystem::StoppedFn onStopped)
    : shared_(std::make_shared<Shared>(std::move(displayName), monitorName, config, frameQueue,
                                       std::move(onFrame), std::move(onStopped), this)) {}

// stop() also moves the thread out of thread_, which must not be joinable when it is destroyed.
X11CaptureStream::~X11CaptureStream() {
    stop();
}

bool X11CaptureStream::isUsable(const ScreenCaptureConfig& config) {
    // Even, because I420 keeps one chroma sample for each 2x2 block of pixels. 1366 and 16384
    // pass; 0, 1365 and 16386 do not.
    const auto usable = [](int size) { return size >= 2 && size <= 16384 && size % 2 == 0; };
    return usable(config.width) && usable(config.height) &&
           config.minimumFrameInterval.count() >= 0;
}

// Blocks until the worker has finished setUp(), so that false can mean that nothing is being
// captured.
bool X11CaptureStream::start() {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->started || shared_->stopping || shared_->wakeFd < 0)
            return false;
        shared_->started = true;
    }
    std::promise<bool> ready;
    std::future<bool> capturing = ready.get_future();
    std::thread worker([shared = shared_, ready = std::move(ready)]() mutable {
        // Lives on the worker's stack, so its X resources are also released on that thread.
        Capture capture(shared);
        const bool set = capture.setUp();
        if (set) {
            std::lock_guard guard(shared->lock);
            // Set before the result is handed over, so that updateConfiguration() is accepted as
            // soon as start() returns true.
            shared->running = true;
        }
        ready.set_value(set);
        if (set)
            capture.run();
    });
    if (!capturing.get()) {
        // After a failed setup the worker has only its Capture left to destroy, so this wait is
        // short.
        worker.join();
        return false;
    }
    std::lock_guard guard(shared_->lock);
    thread_ = std::move(worker);
    return true;
}

// For a caller that is not on the frame queue, no frame callback is running or will start once
// this returns. Further calls do no harm.
void X11CaptureStream::stop() {
    std::thread worker;
    {
        std::unique_lock guard(shared_->lock);
        shared_->stopping = true;
        shared_->running = false;
        // Moved out under the lock, so that of several callers just one gets a thread to join.
        worker = std::move(thread_);
        // A frame callback that stops its own stream must not wait for itself.
        if (!shared_->frameQueue.isCurrent())
            shared_->frameDone.wait(guard, [&] { return !shared_->deliveringFrame; });
    }
    // Comes after `stopping` is set, so the turn it causes finds the flag and ends the loop.
    shared_->wake();
    if (!worker.joinable())
        return;
    // The stop callback may stop or destroy its own stream; the thread then ends by itself.
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else
        worker.join();
}

// True means accepted, not yet applied: the capture thread takes the values over on its next turn,
// and a frame already queued keeps the old size.
bool X11CaptureStream::updateConfiguration(const ScreenCaptureConfig& config) {
    if (!isUsable(config))
        return false;
    {
        std::lock_guard guard(shared_->lock);
        if (!shared_->running)
            return false;
        shared_->config = config;
        shared_->configChanged = true;
    }
    shared_->wake();
    return true;
}

}  // namespace platform
