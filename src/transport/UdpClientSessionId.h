#pragma once

#include <cstdint>

namespace transport {

// A fresh session id for a viewer's datagram session: uniformly random in 1 … 0xFFFFFFFF,
// since the host keys its sessions by it and 0 is never valid.
uint32_t randomSessionId();

}  // namespace transport
