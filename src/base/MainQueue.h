#pragma once

#include <chrono>
#include <functional>

namespace base {

// The hop to the Qt main thread (the thread of QCoreApplication::instance()) through its event
// loop. An application object must exist; tasks still pending when it goes are dropped unrun.
class MainQueue {
public:
    using Task = std::function<void()>;

    // Callable from any thread; tasks run in the order they were submitted.
    void async(Task task) const;
    void asyncAfter(std::chrono::milliseconds delay, Task task) const;
};

const MainQueue& mainQueue();

bool isMainThread();

}  // namespace base
