/*
 * Checks a queue that runs its tasks one at a time on a worker: order, results and exceptions of
 * synchronous calls, delayed tasks, and destruction with work still pending. Most delay tests use
 * a clock moved by hand, so deadlines are exact. Promises hold a worker at a chosen point to force
 * the order a test needs, and a final sync acts as a barrier behind everything queued before it.
 */
#include "base/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// An upper bound for waiting on another thread; never a measure of how long anything takes.
constexpr auto kGenerous = 10s;

std::vector<int> upTo(int count) {
    std::vector<int> values(count);
    std::iota(values.begin(), values.end(), 0);
    return values;
}

TEST(DispatchQueueTest, RunsOneTaskAtATimeInOrderUnderManyProducers) {
    constexpr int kProducers = 8;
    constexpr int kTasksEach = 2000;
    DispatchQueue queue("test.serial");
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    // Touched only by tasks, without a lock: a second task running alongside is also a race
    // that the thread sanitizer reports.
    std::vector<std::vector<int>> seen(kProducers);

    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < kTasksEach; ++i) {
                queue.async([&, producer, i] {
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // another task is between its add and its subtract.
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    // Gives other threads a chance to run in mid-task, which makes an overlap more
                    // likely to show.
                    std::this_thread::yield();
                    seen[producer].push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    // The producers have been joined, so this empty task is queued last. Once it returns, all the
    // others have run and the vectors can be read from this thread.
    queue.sync([] {});

    EXPECT_FALSE(overlapped);
    for (int producer = 0; producer < kProducers; ++producer) {
        EXPECT_EQ(seen[producer], upTo(kTasksEach)) << "producer " << producer;
    }
}

TEST(DispatchQueueTest, SyncRunsOnTheQueueAndReturnsTheResult) {
    DispatchQueue queue("test.sync");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));

    // A move-only result shows that sync hands the value over without copying it.
    const std::unique_ptr<int> moved = queue.sync([] { return std::make_unique<int>(7); });
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(*moved, 7);

    DispatchQueue other("test.other");
    EXPECT_FALSE(other.sync([&] { return queue.isCurrent(); }));
}

TEST(DispatchQueueTest, SyncFromTheQueueItselfRunsInline) {
    DispatchQueue queue("test.reentrant");
    // If the inner call queued its task and waited, it would wait for the very task it is in and
    // never return. Run inline, it gives 41 + 1 = 42.
    const int result = queue.sync([&] { return queue.sync([] { return 41; }) + 1; });
    EXPECT_EQ(result, 42);
}

TEST(DispatchQueueTest, SyncRethrowsAndTheQueueGoesOn) {
    DispatchQueue queue("test.throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 3; }), 3);
}

TEST(DispatchQueueTest, AsyncAfterOnTheSystemClockWaitsForTheDelay) {
    DispatchQueue queue("test.system-clock");
    std::promise<Clock::Duration> waited;
    // Taken before submitting, so the measured time includes the whole delay and cannot come out
    // short.
    const Clock::TimePoint submitted = Clock::system().now();
    queue.asyncAfter(5ms, [&] { waited.set_value(Clock::system().now() - submitted); });
    auto result = waited.get_future();
    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
    EXPECT_GE(result.get(), 5ms);
}

class DispatchQueueDelayTest : public ::testing::Test {
protected:
    void record(int value) {
        queue.async([this, value] { ran.push_back(value); });
    }
    void recordAfter(Clock::Duration delay, int value) {
        queue.asyncAfter(delay, [this, value] { ran.push_back(value); });
    }
    // Reads the list on the queue itself, behind the tasks submitted so far, so no lock is needed.
    std::vector<int> ranSoFar() {
        return queue.sync([this] { return ran; });
    }

    ManualClock clock;
    std::vector<int> ran;  // touched only on the queue
    // Declared last so that it is destroyed first: tasks it still runs while draining use the list
    // and the clock above.
    DispatchQueue queue{"test.delayed", clock};
};

TEST_F(DispatchQueueDelayTest, AsyncAfterWaitsForTheDeadlineOnTheQueuesClock) {
    recordAfter(10s, 1);
    // One nanosecond short of the deadline, to catch a task that runs early.
    clock.advance(10s - 1ns);
    EXPECT_TRUE(ranSoFar().empty());
    clock.advance(1ns);
    EXPECT_EQ(ranSoFar(), std::vector{1});
}

TEST_F(DispatchQueueDelayTest, DelayedTasksRunByDeadlineThenBySubmission) {
    recordAfter(30s, 30);
    recordAfter(10s, 10);
    recordAfter(20s, 20);
    recordAfter(10s, 11);
    clock.advance(30s);
    // 10 and 11 share a deadline and keep their order of submission; the others follow by
    // deadline, although 30 was submitted first.
    EXPECT_EQ(ranSoFar(), (std::vector{10, 11, 20, 30}));
}

TEST_F(DispatchQueueDelayTest, DueDelayedTaskRunsBeforeWorkSubmittedLater) {
    recordAfter(5s, 1);
    clock.advance(5s);
    record(2);
    EXPECT_EQ(ranSoFar(), (std::vector{1, 2}));
}

TEST_F(DispatchQueueDelayTest, AdvancingTheClockWakesTheWaitingWorker) {
    for (int round = 0; round < 500; ++round) {
        std::promise<void> fired;
        queue.asyncAfter(1ms, [&] { fired.set_value(); });
        clock.advance(1ms);
        ASSERT_EQ(fired.get_future().wait_for(kGenerous), std::future_status::ready)
            << "round " << round;
    }
}

TEST(DispatchQueueTest, DestructionRunsPendingTasksAndDropsDelayedOnes) {
    ManualClock clock;
    int ran = 0;
    const auto delayedCapture = std::make_shared<bool>(false);
    {
        DispatchQueue queue("test.drain", clock);
        std::promise<void> release;
        // Blocks the worker so that the 100 tasks are still pending when destruction starts. The
        // release has to come before the end of the block, or the destructor would wait for this
        // task forever.
        queue.async([gate = release.get_future().share()] { gate.wait(); });
        for (int i = 0; i < 100; ++i) {
            queue.async([&ran] { ++ran; });
        }
        queue.asyncAfter(1s, [delayedCapture] { *delayedCapture = true; });
        release.set_value();
    }
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(*delayedCapture);
    // A count of 1 means the copy captured by the delayed task is gone, leaving only the local
    // one.
    EXPECT_EQ(delayedCapture.use_count(), 1) << "the dropped task was not destroyed";
}

TEST(DispatchQueueTest, TaskMayDestroyItsOwnQueueWhichStillDrains) {
    auto queue = std::make_unique<DispatchQueue>("test.self");
    std::promise<void> go;
    std::promise<void> drained;
    // The gate keeps this task from resetting the pointer until the second task has been queued
    // through it. The queue is then destroyed from its own worker, which cannot wait for itself to
    // finish, yet the second task must still run.
    queue->async([&, gate = go.get_future().share()] {
        gate.wait();
        queue.reset();
    });
    queue->async([&] { drained.set_value(); });
    go.set_value();
    EXPECT_EQ(drained.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(DispatchQueueTest, TaskMayDestroyAnotherQueueThatPostsBackToIt) {
    DispatchQueue outer("test.outer");
    auto inner = std::make_unique<DispatchQueue>("test.inner");
    int postedBack = 0;  // touched only on outer
    std::promise<void> go;
    inner->async([gate = go.get_future().share()] { gate.wait(); });
    for (int i = 0; i < 10; ++i) {
        inner->async([&] { outer.async([&] { ++postedBack; }); });
    }
    // The outer queue is busy with this block while the inner one drains, so the ten tasks posted
    // back can only line up behind it. They must be queued without waiting, or both queues would
    // block each other.
    outer.sync([&] {
        go.set_value();
        inner.reset();
    });
    // Destroying the inner queue has already put all ten posts in line, so this call runs after
    // them.
    EXPECT_EQ(outer.sync([&] { return postedBack; }), 10);
}

}  // namespace
}  // namespace base
