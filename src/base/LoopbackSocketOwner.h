#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace base {

// The user that owns the TCP socket on this machine whose own end is 127.0.0.1:localPort and
// whose peer is 127.0.0.1:remotePort, as the kernel lists its sockets (an IPv6 socket with
// IPv4-mapped ends counts too). Only an established socket counts, so none for a port pair no
// open connection has. The kernel names root as the owner of a connection that still waits in
// a listener's queue: ask about the server's end only once the server has spoken on it.
std::optional<uid_t> loopbackSocketOwner(uint16_t localPort, uint16_t remotePort);

}  // namespace base
