#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QString>

#include "platform/KeepAwake.h"

namespace app {

// Keeps the machine from suspending while viewers watch its screen: a sleep inhibitor is asked
// for when the first stream viewer joins and given back when the last one leaves. The screen may
// still blank and lock. Where nothing grants one, `warn` says so once a watch. Callable from any
// thread.
class SleepWhileWatched {
public:
    static constexpr const char* kReason = "Viewers are watching this screen";

    SleepWhileWatched(std::shared_ptr<platform::KeepAwake> inhibitor,
                      std::function<void(const QString& englishLine)> warn);
    ~SleepWhileWatched();
    SleepWhileWatched(const SleepWhileWatched&) = delete;
    SleepWhileWatched& operator=(const SleepWhileWatched&) = delete;

    void setWatched(bool watched);

private:
    struct State {
        std::mutex mutex;
        bool watched = false;
        uint64_t watch = 0;  // which watch a grant that comes belongs to
        std::optional<uint32_t> held;
    };

    const std::shared_ptr<platform::KeepAwake> inhibitor_;
    const std::function<void(const QString&)> warn_;
    // Shared with the answers still to come, which may outlive this object.
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace app
