#include "base/TimerSource.h"

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/DispatchQueue.h"

namespace base {

struct TimerSource::State : std::enable_shared_from_this<State> {
    State(DispatchQueue& q, Clock::Duration i, Handler h)
        : queue(q), interval(i), handler(std::move(h)) {}

    // The tick holds the state weakly, so that a pending tick does not keep what the handler
    // captured alive once the timer is gone.
    void schedule(std::uint64_t forGeneration, Clock::TimePoint deadline) {
        queue.asyncAt(deadline, [weak = weak_from_this(), forGeneration, deadline] {
            if (const auto state = weak.lock()) {
                state->tick(forGeneration, deadline);
            }
        });
    }

    void tick(std::uint64_t forGeneration, Clock::TimePoint deadline) {
        {
            std::lock_guard guard(mutex);
            if (generation != forGeneration) {
                return;
            }
            firing = true;
        }
        handler();
        {
            std::lock_guard guard(mutex);
            firing = false;
            firingDone.notify_all();
            if (generation != forGeneration) {
                return;
            }
        }
        const auto missed = (queue.clock().now() - deadline) / interval;
        schedule(forGeneration, deadline + interval * (missed + 1));
    }

    DispatchQueue& queue;
    const Clock::Duration interval;
    const Handler handler;
    std::mutex mutex;
    std::condition_variable firingDone;
    // start() and cancel() each begin a new generation; a tick of an older one does nothing.
    std::uint64_t generation = 0;
    bool firing = false;
};

TimerSource::TimerSource(DispatchQueue& queue, Clock::Duration interval, Handler handler)
    : state_(std::make_shared<State>(queue, interval, std::move(handler))) {
    // With no interval the timer would fire without end, and missed ticks could not be counted.
    assert(interval > Clock::Duration::zero());
}

TimerSource::~TimerSource() {
    cancel();
}

void TimerSource::start() {
    start(state_->interval);
}

void TimerSource::start(Clock::Duration initialDelay) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(state_->mutex);
        generation = ++state_->generation;
    }
    state_->schedule(generation, state_->queue.clock().now() + initialDelay);
}

void TimerSource::cancel() {
    std::unique_lock lock(state_->mutex);
    ++state_->generation;
    // On the queue the handler is either the caller or not running.
    if (!state_->queue.isCurrent()) {
        state_->firingDone.wait(lock, [this] { return !state_->firing; });
    }
}

}  // namespace base
