#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

namespace platform {

// Keeps the display from blanking or sleeping for want of local input while the machine is
// shared: a remote viewer's input does not count as the desktop's own.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Asks the desktop to keep the display from idle sleep until release(). Returns at once;
    // `done` runs once, on the main thread, with a non-zero id, or none when nothing took the
    // request.
    virtual void acquire(const QString& reason,
                         std::function<void(std::optional<uint32_t> id)> done) = 0;
    // Ends that request; an unknown or already released id changes nothing. Returns at once.
    virtual void release(uint32_t id) = 0;
};

// The desktop's screen saver, else logind's idle inhibitor.
std::shared_ptr<KeepAwake> makeSystemKeepAwake();
// logind's sleep inhibitor: the machine does not suspend while it is held; the screen may still
// blank and lock.
std::shared_ptr<KeepAwake> makeSystemSleepInhibitor();

}  // namespace platform
