#pragma once

#include <memory>

#include "platform/KeepAwake.h"

namespace platform {

// The screen saver's Inhibit on the session bus, else logind's "idle" inhibitor on the system
// bus, which lasts as long as the file descriptor it hands out stays open. Callable from any
// thread: the requests go out from the main thread, after a worker thread has made the bus
// connection, since connecting waits for the bus daemon.
//
// When it goes it gives back what it holds. A request still unanswered then never calls `done`,
// and what the desktop grants it afterwards is given back as soon as it arrives.
//
// The sleep kind asks logind alone for a "sleep" inhibitor: the system does not suspend while
// it is held, yet the screen may still blank and lock.
class DBusKeepAwake final : public KeepAwake {
public:
    enum class Kind { idle, sleep };

    explicit DBusKeepAwake(Kind kind = Kind::idle);
    ~DBusKeepAwake() override;
    DBusKeepAwake(const DBusKeepAwake&) = delete;
    DBusKeepAwake& operator=(const DBusKeepAwake&) = delete;

    void acquire(const QString& reason,
                 std::function<void(std::optional<uint32_t> id)> done) override;
    void release(uint32_t id) override;

private:
    struct State;

    // Shared with the requests under way, which outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace platform
