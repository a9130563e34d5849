#include "base/Clock.h"

#include <algorithm>

namespace base {

Clock::TimePoint Clock::now() const {
    return std::chrono::steady_clock::now();
}

void Clock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      TimePoint deadline) {
    cv.wait_until(lock, deadline);
}

Clock& Clock::system() {
    static Clock clock;
    return clock;
}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) {
    // Reading the time and registering in one step means an advance() either came before (we
    // see its time) or will notify us.
    std::unique_lock guard(mutex_);
    if (now_ >= deadline) {
        return;
    }
    waiters_.push_back({&cv, lock.mutex(), deadline});
    waitersChanged_.notify_all();
    guard.unlock();
    // advance() passes through the caller's mutex before notifying, which it cannot do until
    // this wait has released it, so the notification cannot land before the wait starts.
    cv.wait(lock);

    // An advance() in flight may still be about to use our entry, so the caller's lock is given
    // up while waiting for it to finish: it may need that lock to get there.
    lock.unlock();
    guard.lock();
    notifiersDone_.wait(guard, [this] { return notifiers_ == 0; });
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                                [&](const Waiter& w) { return w.cv == &cv; }));
    guard.unlock();
    lock.lock();
}

bool ManualClock::waitForWaiterUntil(TimePoint deadline, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return waitersChanged_.wait_for(guard, limit, [&] {
        return std::any_of(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.deadline == deadline; });
    });
}

void ManualClock::advance(Duration by) {
    std::vector<Waiter> toWake;
    {
        std::lock_guard guard(mutex_);
        now_ += by;
        toWake = waiters_;
        ++notifiers_;
    }
    for (const Waiter& waiter : toWake) {
        // Passing through the waiter's mutex orders this notification after its deadline check.
        { std::lock_guard passage(*waiter.mutex); }
        waiter.cv->notify_all();
    }
    std::lock_guard guard(mutex_);
    if (--notifiers_ == 0) {
        notifiersDone_.notify_all();
    }
}

}  // namespace base
