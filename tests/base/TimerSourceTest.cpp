/*
 * Drives a repeating timer with a clock that moves only when a test advances it, so the expected
 * number of fires is exact. The handler runs on a dispatch queue and counts there; the tests
 * advance the clock and then read the count through that same queue. Only the last test blocks on
 * real time, to catch a cancel() that overlaps a running handler.
 */
#include "base/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/DispatchQueue.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

// The order of the members matters. They are destroyed from last to first, so the timer goes
// before its queue, and the queue before the counter and the clock that they use.
class TimerSourceTest : public ::testing::Test {
protected:
    // A sync is a fence: ticks already due run before it.
    int firesSoFar() {
        return queue.sync([this] { return fires; });
    }

    ManualClock clock;
    int fires = 0;  // touched only on the queue
    DispatchQueue queue{"test.timer", clock};
    TimerSource timer{queue, 10ms, [this] { ++fires; }};
};

TEST_F(TimerSourceTest, FiresOnEveryIntervalWithoutDrift) {
    // Seven-millisecond steps make each fire late; a deadline taken from the late fire would
    // push every later fire back.
    timer.start();
    // The deadline at 10 is seen at 14 and the one at 20 at 21, so 21 / 10 = 2 fires by then.
    // Counting from the late fire would put the second deadline at 24 and leave the count at 1.
    for (int elapsed = 7; elapsed <= 70; elapsed += 7) {
        clock.advance(7ms);
        EXPECT_EQ(firesSoFar(), elapsed / 10) << "at " << elapsed << " ms";
    }
}

TEST_F(TimerSourceTest, FirstFireFollowsTheInitialDelay) {
    timer.start(3ms);
    // The steps add up to 2, 3, 12 and 13 ms: the first fire comes at 3 and the next a full
    // interval later, at 13.
    const struct {
        Clock::Duration advance;
        int fires;
    } steps[] = {{2ms, 0}, {1ms, 1}, {9ms, 1}, {1ms, 2}};
    for (const auto& step : steps) {
        clock.advance(step.advance);
        EXPECT_EQ(firesSoFar(), step.fires);
    }
}

TEST_F(TimerSourceTest, MissedTicksCollapseIntoOneFire) {
    timer.start();
    // The deadlines at 10, 20 and 30 have passed and give one fire. The next is 40, so 39 brings
    // nothing and 40 the second fire.
    clock.advance(35ms);
    EXPECT_EQ(firesSoFar(), 1);
    clock.advance(4ms);
    EXPECT_EQ(firesSoFar(), 1) << "a missed tick fired late";
    clock.advance(1ms);
    EXPECT_EQ(firesSoFar(), 2) << "the next deadline is not the first one ahead";
}

TEST_F(TimerSourceTest, CancelStopsFurtherFires) {
    timer.start();
    clock.advance(10ms);
    EXPECT_EQ(firesSoFar(), 1);
    timer.cancel();
    clock.advance(100ms);
    EXPECT_EQ(firesSoFar(), 1);
}

TEST_F(TimerSourceTest, StartAgainReplacesTheSchedule) {
    timer.start();
    clock.advance(5ms);
    // Moves the deadline from 10 to 15, so nothing fires at 10.
    timer.start();
    clock.advance(5ms);
    EXPECT_EQ(firesSoFar(), 0);
    clock.advance(5ms);
    EXPECT_EQ(firesSoFar(), 1);
}

TEST_F(TimerSourceTest, CancelFromInsideTheHandlerStopsIt) {
    std::unique_ptr<TimerSource> self;
    self = std::make_unique<TimerSource>(queue, 10ms, [&] {
        ++fires;
        self->cancel();
    });
    self->start();
    clock.advance(50ms);
    EXPECT_EQ(firesSoFar(), 1);
    clock.advance(50ms);
    EXPECT_EQ(firesSoFar(), 1);
}

TEST_F(TimerSourceTest, TimerMayBeDestroyedInsideItsHandler) {
    std::unique_ptr<TimerSource> self;
    self = std::make_unique<TimerSource>(queue, 10ms, [&] {
        ++fires;
        // Nothing captured is used after this, since the timer is gone while its handler still
        // runs.
        self.reset();
    });
    self->start();
    clock.advance(10ms);
    EXPECT_EQ(firesSoFar(), 1);
    clock.advance(50ms);
    EXPECT_EQ(firesSoFar(), 1);
}

TEST_F(TimerSourceTest, CancelOffTheQueueWaitsForARunningHandler) {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> handlerFinished = false;
    // The future is shared because that makes the lambda copyable. The clock moves by one interval
    // only, so the handler runs once; a second set_value() would throw.
    TimerSource slow(queue, 10ms, [&, gate = release.get_future().share()] {
        entered.set_value();
        gate.wait();
        handlerFinished = true;
    });
    slow.start();
    clock.advance(10ms);
    ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);

    std::promise<bool> cancelReturned;
    std::thread canceller([&] {
        slow.cancel();
        // Records whether the handler had finished at the moment cancel() returned.
        cancelReturned.set_value(handlerFinished);
    });
    // A cancel() that does not wait returns at once; this only gives it the time to show that.
    auto returned = cancelReturned.get_future();
    // An EXPECT, because leaving the test here would skip the release and the join, and destroying
    // a thread that is still joinable ends the program.
    EXPECT_EQ(returned.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(returned.get()) << "cancel() returned while the handler was running";
    canceller.join();
}

}  // namespace
}  // namespace base
