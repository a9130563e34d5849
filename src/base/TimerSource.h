#pragma once

#include <functional>
#include <memory>

#include "base/Clock.h"

namespace base {

class DispatchQueue;

// Calls a handler on a queue every `interval` of the queue's clock. Each deadline is the previous
// deadline plus the interval, so late fires do not push later ones back; ticks missed entirely
// (a busy queue, a clock that jumped) collapse into one fire, and the next deadline is the first
// one still ahead.
//
// After cancel() returns the handler does not start again. Called off the queue, cancel() also
// waits for a handler that is running, so what the handler uses may be destroyed right after;
// it must then not hold anything that handler waits for. Destruction cancels, and the timer may
// be destroyed from inside its handler. The queue must outlive the timer.
class TimerSource {
public:
    using Handler = std::function<void()>;

    TimerSource(DispatchQueue& queue, Clock::Duration interval, Handler handler);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // Arms the timer from now, replacing any earlier schedule.
    void start();
    void start(Clock::Duration initialDelay);
    void cancel();

private:
    struct State;

    std::shared_ptr<State> state_;
};

}  // namespace base
