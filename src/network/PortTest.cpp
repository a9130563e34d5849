/*
 * Tests a TCP port with a non-blocking connect, then waits in poll() until the connection is
 * settled or the deadline passes; the socket is closed on every way out by its UniqueFd.
 */
#include "network/PortTest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "network/UniqueFd.h"

namespace network {

bool isHostPortOpen(const QString& host, int port, int timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The range test must come before the cast to 16 bits, where 70000 would wrap to 4464.
    if (port < 0 || port > 0xFFFF ||
        ::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr) != 1)
        return false;
    to.sin_port = htons(static_cast<uint16_t>(port));

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;

    // A signal must not cut the wait short of the caller's time-out.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed after each interruption and rounded up, so 0.4 ms left still waits 1 ms
        // instead of giving up early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd writable{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&writable, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // A refused connection also wakes poll(), so readiness alone proves nothing; SO_ERROR
        // tells success from failure.
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

}  // namespace network
