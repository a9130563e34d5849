/*
 * Drives timers with a clock advanced by hand, so their deadlines arrive without real waiting.
 * Each step waits until something sleeps towards the next deadline, advances the clock to it, then
 * runs the main queue until the callback has been recorded.
 */
#include <gtest/gtest.h>

#include "../support/MainLoop.h"
#include "base/Clock.h"
#include "base/MainQueue.h"
#include "base/MainThreadTimers.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockMainThreadTimers, FireOnTheMainThreadOnlyWhenTheClockReachesTheirDeadline) {
    base::ManualClock clock;
    auto timers = base::makeClockMainThreadTimers(clock);
    std::vector<std::string> fired;
    // The callback keeps its own copy of the label, because the argument is gone by the time a
    // timer fires.
    const auto record = [&](std::string what) {
        return [&fired, what] {
            EXPECT_TRUE(base::isMainThread());
            fired.push_back(what);
        };
    };
    const base::Clock::TimePoint start = clock.now();
    timers->scheduleOnce(2000ms, record("once"));
    timers->scheduleRepeating(1500ms, record("tick"));
    ASSERT_TRUE(clock.waitForWaiterUntil(start + 1500ms));

    clock.advance(1499ms);
    support::runMainQueueFor(50ms);
    EXPECT_TRUE(fired.empty());
    clock.advance(1ms);
    ASSERT_TRUE(support::runMainQueueUntil(2000ms, [&] { return fired.size() == 1; }));
    ASSERT_TRUE(clock.waitForWaiterUntil(start + 2000ms));
    clock.advance(500ms);
    ASSERT_TRUE(support::runMainQueueUntil(2000ms, [&] { return fired.size() == 2; }));
    // The clock stands at 2000 ms and the one-shot timer is spent, so the next deadline is the
    // second tick, at 1500 + 1500 = 3000 ms.
    ASSERT_TRUE(clock.waitForWaiterUntil(start + 3000ms));
    clock.advance(1000ms);
    ASSERT_TRUE(support::runMainQueueUntil(2000ms, [&] { return fired.size() == 3; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "once", "tick"}));

    // Nothing runs once the timers have gone, not even a fire already on its way.
    timers->scheduleOnce(0ms, record("late"));
    timers.reset();
    clock.advance(10s);
    support::runMainQueueFor(100ms);
    EXPECT_EQ(fired.size(), 3u);
}

}  // namespace
