#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

// A pool for blocking work that runs tasks side by side. It has no threads until work arrives,
// adds one whenever a task would otherwise wait (up to `maxThreads`, after which tasks queue in
// order), and lets a thread go once it has been idle for `idleTimeout`.
//
// Destruction drains: queued tasks still run, and the destructor waits until every task is done,
// so a task must not destroy the pool it runs on.
class ConcurrentQueue {
public:
    using Task = std::function<void()>;

    explicit ConcurrentQueue(QString label, std::size_t maxThreads = 64,
                             std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
    ~ConcurrentQueue();
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    const QString& label() const { return label_; }

    void async(Task task);

private:
    struct State;

    QString label_;
    std::shared_ptr<State> state_;
};

}  // namespace base
