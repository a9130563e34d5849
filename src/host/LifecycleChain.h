#pragma once

#include <functional>
#include <memory>

#include "base/Clock.h"
#include "base/DispatchQueue.h"

namespace host {

// The engine's chain of capture steps: start, stop, restart, reconfiguration and display
// switches run one after another in the order they were enqueued, never two at once. A step
// runs to its end on the chain's own thread and may wait there (for capture to start, or a
// pause), which holds back every later step.
class LifecycleChain {
public:
    using Step = std::function<void()>;

    // `clock` must outlive the chain; pauses are measured on it.
    explicit LifecycleChain(base::Clock& clock = base::Clock::system());

    // Returns at once.
    void enqueue(Step step);
    // For a step: waits `duration` on the chain's clock.
    void pause(base::Clock::Duration duration);
    // Waits until every step enqueued so far has run (for tests and shut-down).
    void waitUntilIdle();

private:
    base::Clock& clock_;
    base::DispatchQueue queue_;
};

}  // namespace host
