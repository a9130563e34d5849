#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace base {

void MainQueue::async(Task task) const {
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT(app);
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void MainQueue::asyncAfter(std::chrono::milliseconds delay, Task task) const {
    // A Qt timer needs the event loop of the thread that starts it, which a worker thread lacks,
    // so the timer starts on the main thread, with what is left of the delay after the hop.
    const auto due = std::chrono::steady_clock::now() + delay;
    async([due, task = std::move(task)]() mutable {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        QTimer::singleShot(std::max(left, std::chrono::milliseconds::zero()),
                           QCoreApplication::instance(), std::move(task));
    });
}

const MainQueue& mainQueue() {
    static const MainQueue queue;
    return queue;
}

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace base
