#pragma once

#include <QString>

namespace base {

// The login name of the user this process runs as (the password database, else $USER).
QString currentLoginName();

}  // namespace base
