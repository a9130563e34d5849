/*
 * Opens blocking IPv4 sockets on the loopback address, each owned by the UniqueFd returned, which
 * is empty if binding, listening or connecting fails.
 */
#pragma once

// TCP sockets on 127.0.0.1 for the network tests: listeners, clients and timing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "network/UniqueFd.h"

namespace network::test {

// Port and address go in network byte order, hence both conversions.
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Port 0: a free one.
inline UniqueFd listenOn(uint16_t port, int backlog = 16) {
    // Owned from the start, so an early return below closes the socket.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = loopback(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd.get(), backlog) != 0)
        return {};
    return fd;
}

inline UniqueFd dial(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return {};
    return fd;
}

// Tells which port the kernel picked after listenOn(0).
inline uint16_t portOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Measured on the steady clock, so a change of the system time does not distort it. Fractions of a
// millisecond are dropped.
inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace network::test
