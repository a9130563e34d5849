#pragma once

#include <QString>

#include "platform/SessionLockState.h"

namespace platform {

// Locked when logind's LockedHint of this process's session (system bus) or the screen saver's
// GetActive (session bus) says so. Each call is bounded by `timeoutMs`, so a bus that does not
// answer cannot hold up a viewer's join.
class DBusSessionLockState final : public SessionLockState {
public:
    explicit DBusSessionLockState(int timeoutMs = 500);

    bool isScreenLocked() override;

private:
    const int timeoutMs_;
};

}  // namespace platform
