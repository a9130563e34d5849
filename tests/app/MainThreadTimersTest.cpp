/*
 * Runs a 20 ms repeating timer on the Qt event loop: no tick on the first event pass, at least
 * three later.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/MainThreadTimers.h"

namespace {

TEST(QtMainThreadTimers, TickEveryIntervalAndNeverAtOnce) {
    auto timers = app::makeQtMainThreadTimers();
    int ticks = 0;
    timers->scheduleRepeating(std::chrono::milliseconds(20), [&] { ++ticks; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, 0);
    QElapsedTimer elapsed;
    elapsed.start();
    // The 5000 ms cap turns a dead timer into a failed check instead of an endless loop.
    while (ticks < 3 && elapsed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_GE(ticks, 3);
}

}  // namespace
