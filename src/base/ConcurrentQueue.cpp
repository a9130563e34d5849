/*
 * Runs tasks on detached worker threads that are started on demand and leave after an idle period.
 * Callers push under the mutex and either start a worker or wake one; workers take tasks from the
 * front and run them unlocked. The task list, counters and stop flag are shared in State under
 * that mutex, and the destructor waits there for the thread count to reach zero.
 */
#include "base/ConcurrentQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace base {

struct ConcurrentQueue::State {
    State(std::size_t max, std::chrono::milliseconds idle) : maxThreads(max), idleTimeout(idle) {}

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            const bool woken =
                wake.wait_for(lock, idleTimeout, [this] { return !tasks.empty() || stopping; });
            --idle;
            if (tasks.empty()) {
                // Reached only with an empty list, so stopping never discards queued tasks.
                if (stopping || !woken) {
                    break;
                }
                continue;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            // Destroys the task's captures while unlocked: their destructors may run arbitrary
            // code, even a call to async(), which needs this mutex.
            task = nullptr;
            lock.lock();
        }
        if (--threads == 0) {
            allExited.notify_all();
        }
    }

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleTimeout;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable allExited;
    std::deque<Task> tasks;
    std::size_t threads = 0;
    // Threads waiting for work, including those woken that have not taken a task yet.
    std::size_t idle = 0;
    bool stopping = false;
};

ConcurrentQueue::ConcurrentQueue(QString label, std::size_t maxThreads,
                                 std::chrono::milliseconds idleTimeout)
    : label_(std::move(label)), state_(std::make_shared<State>(maxThreads, idleTimeout)) {}

ConcurrentQueue::~ConcurrentQueue() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->allExited.wait(lock, [this] { return state_->threads == 0; });
}

void ConcurrentQueue::async(Task task) {
    bool spawn = false;
    {
        std::lock_guard guard(state_->mutex);
        state_->tasks.push_back(std::move(task));
        // Compares with idle workers, as a woken one may not have taken its task yet. With 2 idle
        // and 2 tasks already queued, a third makes 3 > 2 and starts a thread, if the limit
        // allows.
        spawn = state_->tasks.size() > state_->idle && state_->threads < state_->maxThreads;
        if (spawn) {
            // Counted before the thread exists, so that concurrent callers keep to the limit and
            // the destructor waits for it.
            ++state_->threads;
        }
    }
    if (spawn) {
        // Detached: each worker holds the state, so its last steps after the destructor saw the
        // count reach zero touch nothing that is gone.
        std::thread([state = state_] { state->run(); }).detach();
    } else {
        state_->wake.notify_one();
    }
}

}  // namespace base
