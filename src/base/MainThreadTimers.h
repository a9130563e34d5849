#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/Clock.h"

namespace base {

// Timers on the main thread: the application state's four repeating timers and a stream
// session's delays run on them. Tests replace them with ones that a manual clock drives.
class MainThreadTimers {
public:
    virtual ~MainThreadTimers() = default;

    // Runs `tick` on the main thread every `interval`, the first time one interval from now,
    // until the timers object goes.
    virtual void scheduleRepeating(std::chrono::milliseconds interval,
                                   std::function<void()> tick) = 0;
    // Runs `task` once on the main thread `delay` from now, unless the timers object goes
    // first. The task checks itself whether what it belongs to still lives.
    virtual void scheduleOnce(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Qt's timers on the main thread's event loop.
std::unique_ptr<MainThreadTimers> makeQtMainThreadTimers();

// Deadlines of `clock` (which must outlive the timers), each reached on a worker and then
// handed to the main thread: on a ManualClock they pass only when the test moves it.
std::unique_ptr<MainThreadTimers> makeClockMainThreadTimers(Clock& clock);

}  // namespace base
