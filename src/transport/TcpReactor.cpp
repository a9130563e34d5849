#include "transport/TcpReactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace transport {

TcpReactor& TcpReactor::shared() {
    // Leaked on purpose: connections may be torn down from static destructors after main.
    static TcpReactor* reactor = new TcpReactor;
    return *reactor;
}

TcpReactor::TcpReactor() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        // Without epoll no connection could ever make progress; failing late would only hide it.
        std::fprintf(stderr, "tcp reactor: epoll_create1 failed: %s\n", std::strerror(errno));
        std::abort();
    }
    std::thread([this] { run(); }).detach();
}

uint64_t TcpReactor::enroll(std::weak_ptr<Watcher> watcher) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextId_++;
    watchers_.emplace(id, std::move(watcher));
    return id;
}

void TcpReactor::withdraw(uint64_t id) {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
}

void TcpReactor::setInterest(int fd, uint64_t id, uint32_t& registered, uint32_t wanted) {
    if (wanted == registered || fd < 0)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = id;
    int op = registered == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, fd, &event) == 0)
        registered = wanted;
}

void TcpReactor::run() {
    pthread_setname_np(pthread_self(), "tcp-reactor");
    epoll_event events[64];
    for (;;) {
        int count = ::epoll_wait(epollFd_, events, 64, -1);
        if (count < 0)
            continue;  // EINTR; no other error is possible on a valid epoll fd
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<Watcher> watcher;
            {
                std::lock_guard lock(mutex_);
                auto it = watchers_.find(events[i].data.u64);
                if (it != watchers_.end())
                    watcher = it->second.lock();
            }
            if (watcher)
                watcher->onEvents(events[i].events);
        }
    }
}

void TaskOutbox::setExecutor(TcpExecutor executor) {
    if (!executor_)
        executor_ = std::move(executor);
}

void TaskOutbox::flush(std::unique_lock<std::mutex>& lock) {
    if (!executor_ || pending_.empty())
        return;
    bool schedule = false;
    {
        std::lock_guard guard(line_->mutex);
        for (auto& task : pending_)
            line_->tasks.push_back(std::move(task));
        schedule = !line_->scheduled;
        line_->scheduled = true;
    }
    pending_.clear();
    if (!schedule)
        return;
    dispatching_ = true;
    dispatcher_ = std::this_thread::get_id();
    lock.unlock();
    // executor_ is fixed once set, so reading it unlocked is safe.
    executor_([line = line_] { run(line); });
    lock.lock();
    dispatching_ = false;
    dispatcher_ = {};
    idle_.notify_all();
}

void TaskOutbox::run(const std::shared_ptr<Line>& line) {
    std::vector<std::function<void()>> batch;
    for (;;) {
        {
            std::lock_guard guard(line->mutex);
            if (line->tasks.empty()) {
                line->scheduled = false;
                return;
            }
            batch.swap(line->tasks);
        }
        for (auto& task : batch)
            task();
        batch.clear();
    }
}

void TaskOutbox::drain(std::unique_lock<std::mutex>& lock) {
    flush(lock);
    // The dispatcher being this very thread means the owner dies inside one of its own tasks
    // (an executor that ran it inline); waiting would never end.
    if (dispatching_ && dispatcher_ == std::this_thread::get_id())
        return;
    idle_.wait(lock, [this] { return !dispatching_; });
}

}  // namespace transport
