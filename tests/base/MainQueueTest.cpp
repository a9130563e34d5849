#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "base/DispatchQueue.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs the main thread's event loop until `done`, for ten seconds at most.
bool processEventsUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(10s);
    QTimer pulse;  // wakes the wait below even when no event comes
    pulse.start(10ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return done();
}

// Shared with the hops, so that one still pending after a failed test touches nothing gone.
struct Record {
    std::vector<int> ran;
    bool allOnMainThread = true;
};

TEST(MainQueueTest, AsyncFromAWorkerRunsOnTheMainThreadInOrder) {
    constexpr int kTasks = 100;
    const auto record = std::make_shared<Record>();
    DispatchQueue worker("test.worker");
    worker.sync([record] {
        for (int i = 0; i < kTasks; ++i) {
            mainQueue().async([record, i] {
                record->ran.push_back(i);
                record->allOnMainThread = record->allOnMainThread && isMainThread();
            });
        }
    });

    ASSERT_TRUE(processEventsUntil([&] { return record->ran.size() == kTasks; }));
    std::vector<int> expected(kTasks);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(record->ran, expected);
    EXPECT_TRUE(record->allOnMainThread);
}

TEST(MainQueueTest, AsyncAfterFromAWorkerRunsOnTheMainThread) {
    const auto record = std::make_shared<Record>();
    DispatchQueue worker("test.worker");
    worker.sync([record] {
        mainQueue().asyncAfter(1ms, [record] {
            record->ran.push_back(1);
            record->allOnMainThread = isMainThread();
        });
    });

    ASSERT_TRUE(processEventsUntil([&] { return !record->ran.empty(); }));
    EXPECT_TRUE(record->allOnMainThread);
}

TEST(MainQueueTest, IsMainThreadOnlyOnTheApplicationThread) {
    EXPECT_TRUE(isMainThread());
    DispatchQueue worker("test.worker");
    EXPECT_FALSE(worker.sync([] { return isMainThread(); }));
}

}  // namespace
}  // namespace base
