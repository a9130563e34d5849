#pragma once

// The main-thread timers live in base/, where the stream session reaches them too.
#include "base/MainThreadTimers.h"

namespace app {

using base::MainThreadTimers;
using base::makeQtMainThreadTimers;

}  // namespace app
