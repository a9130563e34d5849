#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/TcpConnection.h"

namespace transport {

// The process's one epoll thread behind every TcpConnection and TcpListener. Each watched
// descriptor is known to epoll by an id rather than a pointer: the id is looked up in a table of
// weak references, so an event that was already collected for an object that is gone (or whose
// descriptor number now names another socket) finds nothing and is dropped.
class TcpReactor {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // Runs on the reactor thread with the epoll event bits; never while the reactor holds its
        // own lock, so it may call back into the reactor.
        virtual void onEvents(uint32_t events) = 0;
    };

    // Created on first use, never destroyed: the thread may still be waiting when the process
    // ends.
    static TcpReactor& shared();

    uint64_t enroll(std::weak_ptr<Watcher> watcher);
    void withdraw(uint64_t id);

    // Makes epoll report `wanted` for `fd`: adds the descriptor, changes its events or removes it
    // (wanted 0). `registered` is the caller's record of what epoll holds now (0: not added);
    // the caller guards it with its own lock. Level-triggered: an interest left on keeps firing,
    // so callers ask only for what they are waiting for.
    void setInterest(int fd, uint64_t id, uint32_t& registered, uint32_t wanted);

private:
    TcpReactor();
    void run();

    int epollFd_ = -1;
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Watcher>> watchers_;
};

// Hands tasks to an executor in the order they were posted, one task after another, without
// calling the executor while the owner's lock is held. The owner's lock guards every member call.
// Tasks go out in batches: one executor task runs everything posted until it finds nothing left,
// so a burst of completions costs one hand-off rather than one per completion.
class TaskOutbox {
public:
    // The first executor sticks; tasks posted before it wait for it.
    void setExecutor(TcpExecutor executor);
    void post(std::function<void()> task) { pending_.push_back(std::move(task)); }
    // Called with `lock` held; returns with it held, having released it while dispatching.
    void flush(std::unique_lock<std::mutex>& lock);
    // Dispatches what is left and waits until no other thread is still inside the executor for
    // this owner. Owners call it as they die: once it returns, nothing reaches the executor on
    // their behalf, so the executor's queue may go right after them.
    void drain(std::unique_lock<std::mutex>& lock);

private:
    // The tasks handed over and not yet run, shared with the executor task that runs them.
    struct Line {
        std::mutex mutex;
        std::vector<std::function<void()>> tasks;
        bool scheduled = false;  // an executor task is on its way or running
    };
    static void run(const std::shared_ptr<Line>& line);

    TcpExecutor executor_;
    std::vector<std::function<void()>> pending_;
    const std::shared_ptr<Line> line_ = std::make_shared<Line>();
    bool dispatching_ = false;
    std::thread::id dispatcher_;
    std::condition_variable idle_;
};

}  // namespace transport
