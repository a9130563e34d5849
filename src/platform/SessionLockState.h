#pragma once

#include <memory>

namespace platform {

// Whether the desktop session this process runs in shows its lock screen. Asking may take a
// D-Bus round trip, so callers never hold a lock of their own while they ask.
class SessionLockState {
public:
    virtual ~SessionLockState() = default;

    // False when nothing can tell (no session manager, no screen saver service).
    virtual bool isScreenLocked() = 0;
};

// The session manager's lock hint and the screen saver's state.
std::shared_ptr<SessionLockState> makeSystemSessionLockState();

}  // namespace platform
