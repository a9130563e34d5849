#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// The monotonic time that queues and timers schedule against. Tests substitute a ManualClock so
// that deadlines pass only when the test says so.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint now() const;

    // Blocks the caller, who holds `lock` and waits on `cv`, until `deadline` has passed on this
    // clock or `cv` is notified. May return early; callers re-check their condition.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline);

    static Clock& system();
};

// A clock that stands still until advance() moves it, waking every worker waiting on it.
class ManualClock : public Clock {
public:
    TimePoint now() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override;

    void advance(Duration by);

    // Blocks until a worker waits on this clock for exactly `deadline`, or `limit` of real time
    // has passed; true in the first case. A test advances the clock past a deadline only once
    // the code under test has armed it, instead of guessing how long the arming takes.
    bool waitForWaiterUntil(TimePoint deadline,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        TimePoint deadline;
    };

    mutable std::mutex mutex_;
    std::condition_variable notifiersDone_;
    std::condition_variable waitersChanged_;
    // Away from zero, so that code treating a zero time point as "unset" shows up in tests.
    TimePoint now_{std::chrono::hours(1)};
    std::vector<Waiter> waiters_;
    int notifiers_ = 0;
};

}  // namespace base
