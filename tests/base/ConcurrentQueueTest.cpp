#include "base/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kGenerous = 10s;

// Counts tasks that have started and lets each wait, with an upper bound, for a number of them.
class StartCounter {
public:
    void arrive() {
        std::lock_guard guard(mutex_);
        ++started_;
        changed_.notify_all();
    }
    bool waitFor(int count, std::chrono::milliseconds bound = kGenerous) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return started_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
};

TEST(ConcurrentQueueTest, GrowsSoThatBlockingTasksRunSideBySide) {
    constexpr int kTasks = 8;
    StartCounter started;
    std::atomic<int> metAll = 0;
    {
        ConcurrentQueue pool("test.pool");
        for (int i = 0; i < kTasks; ++i) {
            pool.async([&] {
                started.arrive();
                if (started.waitFor(kTasks)) {
                    ++metAll;
                }
            });
        }
    }
    EXPECT_EQ(metAll, kTasks);
}

TEST(ConcurrentQueueTest, RunsAtMostMaxThreadsAtOnce) {
    constexpr int kMax = 3;
    constexpr int kTasks = 12;
    StartCounter started;
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    std::atomic<int> finished = 0;
    {
        ConcurrentQueue pool("test.capped", kMax);
        for (int i = 0; i < kTasks; ++i) {
            pool.async([&] {
                const int now = ++running;
                int seen = peak;
                while (seen < now && !peak.compare_exchange_weak(seen, now)) {
                }
                started.arrive();
                // The first tasks hold their threads for a while: one task too many would
                // start alongside them. Later tasks go straight through.
                started.waitFor(kMax + 1, 100ms);
                --running;
                ++finished;
            });
        }
    }
    EXPECT_EQ(finished, kTasks);
    EXPECT_EQ(peak, kMax);
}

TEST(ConcurrentQueueTest, DestructionWaitsForRunningAndQueuedTasks) {
    std::atomic<int> ran = 0;
    {
        ConcurrentQueue pool("test.drain", 1);
        std::promise<void> release;
        pool.async([gate = release.get_future().share()] { gate.wait(); });
        for (int i = 0; i < 50; ++i) {
            pool.async([&] { ++ran; });
        }
        release.set_value();
    }
    EXPECT_EQ(ran, 50);
}

TEST(ConcurrentQueueTest, WorkStillRunsWhileIdleThreadsExit) {
    // With no idle time every worker leaves as soon as it runs dry, so each task arrives just
    // as the last worker may be leaving.
    ConcurrentQueue pool("test.idle", 64, 0ms);
    for (int round = 0; round < 500; ++round) {
        std::promise<void> ran;
        pool.async([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready)
            << "round " << round;
    }
}

}  // namespace
}  // namespace base
