#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace app {

// Repeating timers on the main thread, which the application state's four timers run on.
// Tests replace it with one that a manual clock drives.
class MainThreadTimers {
public:
    virtual ~MainThreadTimers() = default;

    // Runs `tick` on the main thread every `interval`, the first time one interval from now,
    // until the timers object goes.
    virtual void scheduleRepeating(std::chrono::milliseconds interval,
                                   std::function<void()> tick) = 0;
};

// Qt's timers on the main thread's event loop.
std::unique_ptr<MainThreadTimers> makeQtMainThreadTimers();

}  // namespace app
