/*
 * Backs the repeating main-thread timers with QTimer objects, one for each scheduled tick, which
 * all run until the object that holds them is destroyed.
 */
#include "app/MainThreadTimers.h"

#include <vector>

#include <QTimer>

namespace app {

namespace {

class QtMainThreadTimers final : public MainThreadTimers {
public:
    void scheduleRepeating(std::chrono::milliseconds interval,
                           std::function<void()> tick) override {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(interval);
        // The timer is its own context object, so the callback is dropped together with it.
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
        timer->start();
        timers_.push_back(std::move(timer));
    }

private:
    std::vector<std::unique_ptr<QTimer>> timers_;
};

}  // namespace

std::unique_ptr<MainThreadTimers> makeQtMainThreadTimers() {
    return std::make_unique<QtMainThreadTimers>();
}

}  // namespace app
