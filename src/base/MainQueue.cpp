#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace base {

void MainQueue::async(Task task) const {
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT(app);
#if defined(__SANITIZE_THREAD__)
    // Qt's post list and wake-up are not built with ThreadSanitizer, so it is told here that
    // what the posting thread did before the hop happens before the task runs. The task and its
    // captures then go on the main thread once it has run: Qt may free the functor that holds
    // them on the posting thread, after a count of its own that ThreadSanitizer does not see
    // either, so the posting thread keeps no reference of its own.
    auto handed = std::make_shared<Task>(std::move(task));
    __tsan_release(handed.get());
    QMetaObject::invokeMethod(
        app,
        [handed = std::move(handed)]() mutable {
            __tsan_acquire(handed.get());
            (*handed)();
            handed.reset();
        },
        Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
#endif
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
