/*
 * Runs lifecycle steps in the order they were queued; a step may call pause() to hold back those
 * behind it.
 */
#include "host/LifecycleChain.h"

#include <condition_variable>
#include <mutex>

namespace host {

LifecycleChain::LifecycleChain(base::Clock& clock)
    : clock_(clock), queue_(QStringLiteral("com.quorix.hoststream.lifecycle"), clock) {}

void LifecycleChain::enqueue(Step step) {
    queue_.async(std::move(step));
}

void LifecycleChain::pause(base::Clock::Duration duration) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    const auto deadline = clock_.now() + duration;
    // A condition variable may wake early, so the deadline is checked again; nobody notifies this
    // one.
    while (clock_.now() < deadline)
        clock_.waitUntil(never, lock, deadline);
}

void LifecycleChain::waitUntilIdle() {
    queue_.sync([] {});
}

}  // namespace host
