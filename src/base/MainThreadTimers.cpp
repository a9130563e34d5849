/*
 * Runs repeating and one-shot work on the main thread, in two ways behind one interface. The Qt
 * variant lets the event loop's own timers fire; the clock variant has a DispatchQueue reach the
 * deadlines of a given Clock and then hops through mainQueue() to run the work. In both, the
 * object owns its repeating timers, and destroying it ends them.
 */
#include "base/MainThreadTimers.h"

#include <vector>

#include <QTimer>

#include "base/DispatchQueue.h"
#include "base/MainQueue.h"
#include "base/TimerSource.h"

namespace base {

namespace {

class QtMainThreadTimers final : public MainThreadTimers {
public:
    void scheduleRepeating(std::chrono::milliseconds interval,
                           std::function<void()> tick) override {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(interval);
        // The timer is its own context object, so the tick runs in the timer's thread and the
        // connection ends with the timer.
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
        timer->start();
        timers_.push_back(std::move(timer));
    }

    void scheduleOnce(std::chrono::milliseconds delay, std::function<void()> task) override {
        QTimer::singleShot(delay, &context_, std::move(task));
    }

private:
    QObject context_;  // ends the pending single shots when the timers go
    std::vector<std::unique_ptr<QTimer>> timers_;
};

class ClockMainThreadTimers final : public MainThreadTimers {
public:
    explicit ClockMainThreadTimers(Clock& clock)
        : clock_(clock), queue_(QStringLiteral("com.quorix.main-timers"), clock) {}

    void scheduleRepeating(std::chrono::milliseconds interval,
                           std::function<void()> tick) override {
        auto timer = std::make_unique<TimerSource>(queue_, interval, onMain(std::move(tick)));
        timer->start(interval);
        timers_.push_back(std::move(timer));
    }

    void scheduleOnce(std::chrono::milliseconds delay, std::function<void()> task) override {
        queue_.asyncAt(clock_.now() + delay, onMain(std::move(task)));
    }

private:
    // The hop to the main thread, where nothing runs once the timers have gone.
    std::function<void()> onMain(std::function<void()> work) {
        const std::weak_ptr<int> weak = alive_;
        // Shared, because a repeating timer calls the returned function once per tick while
        // earlier hops may still be queued: each hop holds the same work instead of a copy.
        auto shared = std::make_shared<std::function<void()>>(std::move(work));
        return [weak, shared] {
            mainQueue().async([weak, shared] {
                // Checked on the main thread and not when the deadline passes, so a hop queued
                // before the destruction finds the token gone.
                if (weak.lock())
                    (*shared)();
            });
        };
    }

    Clock& clock_;
    DispatchQueue queue_;
    std::vector<std::unique_ptr<TimerSource>> timers_;
    // Declared last: gone first, so that no hop that is still on its way does anything.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::unique_ptr<MainThreadTimers> makeQtMainThreadTimers() {
    return std::make_unique<QtMainThreadTimers>();
}

std::unique_ptr<MainThreadTimers> makeClockMainThreadTimers(Clock& clock) {
    return std::make_unique<ClockMainThreadTimers>(clock);
}

}  // namespace base
