#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/Clock.h"

namespace base {

// A serial queue: one worker thread runs the submitted tasks one at a time, in the order they
// became runnable. A delayed task whose deadline has passed counts as runnable from its deadline
// on, so it runs before work submitted after that, even if the worker has not yet woken.
//
// Destruction drains: tasks already runnable (and those they submit) still run, delayed tasks
// not yet due are dropped unrun. The destructor then joins the worker. A task may destroy the
// queue it runs on; the worker then finishes the draining on its own and exits.
class DispatchQueue {
public:
    using Task = std::function<void()>;

    // `clock` must outlive the queue.
    explicit DispatchQueue(QString label, Clock& clock = Clock::system());
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const QString& label() const { return label_; }
    Clock& clock() const;

    void async(Task task);
    void asyncAfter(Clock::Duration delay, Task task);
    void asyncAt(Clock::TimePoint deadline, Task task);

    // Runs `fn` on the queue and returns its result, or rethrows what it threw. From the queue's
    // own thread `fn` runs inline, since waiting for the queue there would wait forever.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& fn);

    bool isCurrent() const;

private:
    struct State;

    void runAndWait(const Task& task);

    QString label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
    std::thread::id workerId_;
};

template <typename F>
std::invoke_result_t<F&> DispatchQueue::sync(F&& fn) {
    using Result = std::invoke_result_t<F&>;
    if (isCurrent()) {
        return fn();
    }
    if constexpr (std::is_void_v<Result>) {
        runAndWait([&] { fn(); });
    } else {
        std::optional<Result> result;
        runAndWait([&] { result.emplace(fn()); });
        return std::move(*result);
    }
}

}  // namespace base
