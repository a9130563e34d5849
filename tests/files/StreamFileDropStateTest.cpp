/*
 * Runs the toast's show and hide rules without an event loop or real waiting. The state is handed
 * a scheduler that stores each delay and callback, and a test later runs the stored hides by hand.
 * A hide can therefore be fired late, after newer activity, a dismissal or the state's
 * destruction, and the tests check that such a stale hide changes nothing.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "files/StreamFileDropState.h"

namespace files {
namespace {

using namespace std::chrono_literals;

// Keeps the scheduled hides; the test runs them when it says their time has come.
struct ScheduledTasks {
    struct Task {
        std::chrono::milliseconds delay;
        std::function<void()> run;
    };
    std::vector<Task> tasks;

    // The returned function keeps a pointer to this object, so the object must outlive its use.
    // The tests declare it before the state, which makes it be destroyed after the state.
    StreamFileDropState::Schedule schedule() {
        return [this](std::chrono::milliseconds delay, std::function<void()> task) {
            tasks.push_back({delay, std::move(task)});
        };
    }
    // The list is emptied before the loop starts, so a task that schedules another one appends to
    // a fresh vector instead of invalidating the iteration.
    void runAll() {
        for (Task& task : std::exchange(tasks, {}))
            task.run();
    }
};

TEST(StreamFileDropStateTest, TheToastHidesSixSecondsAfterTheLastActivityWithNothingActive) {
    ScheduledTasks timers;
    StreamFileDropState state;
    state.setSchedule(timers.schedule());

    state.noteTransferActivity(true);
    EXPECT_TRUE(state.toastVisible());
    EXPECT_TRUE(timers.tasks.empty()) << "nothing is hidden while a transfer runs";

    state.noteTransferActivity(false);
    ASSERT_EQ(timers.tasks.size(), 1u);
    EXPECT_EQ(timers.tasks[0].delay, 6000ms);
    EXPECT_TRUE(state.dismissalPending());
    timers.runAll();
    EXPECT_FALSE(state.toastVisible());
    EXPECT_FALSE(state.dismissalPending());
}

TEST(StreamFileDropStateTest, NewActivityOrADropVoidsAPendingHide) {
    ScheduledTasks timers;
    StreamFileDropState state;
    state.setSchedule(timers.schedule());

    // A later idle report restarts the wait: only the newest hide counts.
    state.noteTransferActivity(false);
    // Taking the first hide out and clearing the list leaves the second report's hide as the sole
    // entry for the later runAll.
    auto first = std::move(timers.tasks[0].run);
    timers.tasks.clear();
    state.noteTransferActivity(false);
    first();
    EXPECT_TRUE(state.toastVisible());
    EXPECT_TRUE(state.dismissalPending());

    state.noteTransferActivity(true);
    timers.runAll();
    EXPECT_TRUE(state.toastVisible());
    EXPECT_FALSE(state.dismissalPending());

    state.noteTransferActivity(false);
    state.showToastUntilActivity();
    timers.runAll();
    EXPECT_TRUE(state.toastVisible());
}

TEST(StreamFileDropStateTest, DismissingHidesAtOnceAndAHideAfterTheStateIsGoneDoesNothing) {
    ScheduledTasks timers;
    auto state = std::make_unique<StreamFileDropState>();
    state->setSchedule(timers.schedule());
    int changes = 0;
    QObject::connect(state.get(), &StreamFileDropState::changed, [&] { ++changes; });

    state->noteTransferActivity(false);
    state->dismissToast();
    EXPECT_FALSE(state->toastVisible());
    EXPECT_FALSE(state->dismissalPending());
    EXPECT_EQ(changes, 2);
    // The hide asked for before the dismissal finds nothing to do, not even a change.
    timers.runAll();
    EXPECT_EQ(changes, 2);

    state->noteTransferActivity(false);
    // The hide is still stored when its state is destroyed, so running it must not touch the freed
    // object.
    state.reset();
    timers.runAll();
}

}  // namespace
}  // namespace files
