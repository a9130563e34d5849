#include "base/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace base {

struct DispatchQueue::State {
    explicit State(Clock& c) : clock(c) {}

    // Caller holds `mutex`. Once stopping, the clock is not read again: the worker may outlive
    // it when a task destroyed the queue.
    void promoteDueTasks() {
        if (delayed.empty() || stopping) {
            return;
        }
        const Clock::TimePoint now = clock.now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            ready.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            promoteDueTasks();
            if (!ready.empty()) {
                Task task = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                task();
                // Whatever the task captured is released before the lock is taken again.
                task = nullptr;
                lock.lock();
            } else if (stopping) {
                return;
            } else if (delayed.empty()) {
                wake.wait(lock);
            } else {
                clock.waitUntil(wake, lock, delayed.begin()->first);
            }
        }
    }

    Clock& clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    // A multimap keeps tasks with equal deadlines in the order they were submitted.
    std::multimap<Clock::TimePoint, Task> delayed;
    bool stopping = false;
};

DispatchQueue::DispatchQueue(QString label, Clock& clock)
    : label_(std::move(label)),
      state_(std::make_shared<State>(clock)),
      // The worker holds the state too, so that it can finish after a task destroyed the queue.
      worker_([state = state_] { state->run(); }),
      workerId_(worker_.get_id()) {}

DispatchQueue::~DispatchQueue() {
    std::multimap<Clock::TimePoint, Task> notYetDue;
    {
        std::lock_guard guard(state_->mutex);
        // The last look at the clock; what is due still runs, the rest is dropped.
        state_->promoteDueTasks();
        notYetDue.swap(state_->delayed);
        state_->stopping = true;
    }
    // Released without the lock: a task's captures may use the queue as they go.
    notYetDue.clear();
    state_->wake.notify_one();
    if (isCurrent()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

Clock& DispatchQueue::clock() const {
    return state_->clock;
}

void DispatchQueue::async(Task task) {
    {
        std::lock_guard guard(state_->mutex);
        state_->promoteDueTasks();
        state_->ready.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void DispatchQueue::asyncAfter(Clock::Duration delay, Task task) {
    asyncAt(state_->clock.now() + delay, std::move(task));
}

void DispatchQueue::asyncAt(Clock::TimePoint deadline, Task task) {
    {
        std::lock_guard guard(state_->mutex);
        // A queue that is going away runs nothing that is not due yet.
        if (state_->stopping) return;
        state_->delayed.emplace(deadline, std::move(task));
    }
    // The worker may be asleep until a later deadline.
    state_->wake.notify_one();
}

bool DispatchQueue::isCurrent() const {
    return std::this_thread::get_id() == workerId_;
}

void DispatchQueue::runAndWait(const Task& task) {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        // Notifying under the lock keeps the waiter from destroying `doneChanged` first.
        std::lock_guard guard(mutex);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock lock(mutex);
    doneChanged.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace base
