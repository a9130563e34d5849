#pragma once

#include <QString>

namespace platform {

// What the system's login check says of a password.
enum class PasswordVerdict {
    accepted,
    rejected,
    // The check itself could not be made: no such service or user, no module that can answer.
    directoryUnavailable,
};

// Checks a password of the user this process runs as, as the machine's own login would. Blocks
// while the system's modules work (a rejected password may cost their fail delay); never call
// it on the main thread. The password is not kept, logged or passed on anywhere else.
PasswordVerdict checkOwnPassword(const QString& password);

}  // namespace platform
