#include "base/Clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The waiter checks its deadline and then sleeps; an advance() landing between the two must
// still wake it, or it would sleep for good. Many rounds give that window chances to come up.
TEST(ClockTest, ManualAdvanceWakesAWaiterEveryTime) {
    constexpr int kRounds = 2000;
    ManualClock clock;
    const Clock::TimePoint start = clock.now();
    std::mutex mutex;
    std::condition_variable clockWait;
    std::condition_variable reachedChanged;
    int reached = 0;

    std::thread waiter([&] {
        for (int round = 1; round <= kRounds; ++round) {
            // The lock is taken anew each round, so the next advance() races with the check.
            std::unique_lock lock(mutex);
            const Clock::TimePoint deadline = start + round * 1ms;
            while (clock.now() < deadline) {
                clock.waitUntil(clockWait, lock, deadline);
            }
            reached = round;
            reachedChanged.notify_one();
        }
    });

    bool allReached = true;
    for (int round = 1; round <= kRounds && allReached; ++round) {
        clock.advance(1ms);
        std::unique_lock lock(mutex);
        allReached = reachedChanged.wait_for(lock, 10s, [&] { return reached == round; });
    }
    EXPECT_TRUE(allReached) << "the waiter stopped at round " << reached;
    EXPECT_EQ(clock.now() - start, kRounds * 1ms);
    if (!allReached) {
        clock.advance(kRounds * 1ms);
    }
    waiter.join();
}

TEST(ClockTest, AWorkerWaitingForADeadlineIsSeenUntilTheClockPassesIt) {
    ManualClock clock;
    const Clock::TimePoint deadline = clock.now() + 5s;
    EXPECT_FALSE(clock.waitForWaiterUntil(deadline, 0ms));

    std::mutex mutex;
    std::condition_variable clockWait;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        while (clock.now() < deadline) {
            clock.waitUntil(clockWait, lock, deadline);
        }
    });
    EXPECT_TRUE(clock.waitForWaiterUntil(deadline));
    EXPECT_FALSE(clock.waitForWaiterUntil(deadline + 1ms, 0ms));
    clock.advance(5s);
    worker.join();
    EXPECT_FALSE(clock.waitForWaiterUntil(deadline, 0ms));
}

}  // namespace
}  // namespace base
