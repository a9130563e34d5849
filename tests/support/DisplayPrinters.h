#pragma once

// How gtest shows a display mode when an expectation on one fails.

#include <ostream>

#include "platform/VirtualDisplaySystem.h"

namespace platform {

inline void PrintTo(const DisplayMode& m, std::ostream* os) {
    *os << m.width << 'x' << m.height << " pt " << m.pixelWidth << 'x' << m.pixelHeight << " px "
        << m.refreshRate << " Hz";
}

}  // namespace platform
