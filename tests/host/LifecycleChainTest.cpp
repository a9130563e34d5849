/*
 * Runs a chain of steps that must execute one at a time, in the order they were enqueued, with
 * pauses measured on an injected clock. The steps record into variables shared with the test,
 * which checks the final values once waitUntilIdle has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/LifecycleChain.h"

TEST(LifecycleChain, StepsRunOneAfterAnotherInOrderEvenWhenOneIsSlow) {
    host::LifecycleChain chain;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    auto step = [&](int id, int ms) {
        return [&, id, ms] {
            // A previous count other than zero means another step had started and not yet
            // finished.
            if (running.fetch_add(1) != 0)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            {
                std::lock_guard guard(mutex);
                order.push_back(id);
            }
            running.fetch_sub(1);
        };
    };
    chain.enqueue(step(1, 150));
    // Enqueued from other threads while the slow step runs.
    std::thread a([&] { chain.enqueue(step(2, 1)); });
    // Joining before the next enqueue fixes the order as 1, 2, 3, 4 although two calls come from
    // other threads.
    a.join();
    std::thread b([&] { chain.enqueue(step(3, 20)); });
    b.join();
    chain.enqueue(step(4, 1));
    chain.waitUntilIdle();
    EXPECT_EQ(order, (std::vector{1, 2, 3, 4}));
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(LifecycleChain, APauseWaitsOnTheChainsClockAndHoldsLaterSteps) {
    base::ManualClock clock;
    host::LifecycleChain chain(clock);
    std::atomic<int> done{0};
    chain.enqueue([&] {
        chain.pause(std::chrono::milliseconds(700));
        done = 1;
    });
    chain.enqueue([&] { done = done * 10 + 2; });
    // Gives the first step real time to enter its pause before the clock moves; a pause begun
    // later would end later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock.advance(std::chrono::milliseconds(699));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    clock.advance(std::chrono::milliseconds(1));
    chain.waitUntilIdle();
    // The first step stores 1, then the second makes 1 * 10 + 2 = 12. Run the other way round,
    // they would end at 1.
    EXPECT_EQ(done.load(), 12);
}
