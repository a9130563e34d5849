/*
 * Sends hellos to the host from a socket of its own and waits for an ack that carries the same
 * random session id. One loop sends, polls and reads until that ack arrives or the deadline
 * passes; both outcomes then run through the byes and the close. Bad input and a failed socket
 * return false before any datagram leaves, so those paths owe no bye.
 */
#include "transport/UdpReachabilityProbe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "base/Bytes.h"
#include "transport/UdpClientSessionId.h"
#include "transport/UdpFecProto.h"

namespace transport::UdpReachabilityProbe {

namespace P = UdpFecProto;
using namespace std::chrono_literals;

namespace {
constexpr auto kHelloInterval = 140ms;
constexpr int kMinWaitMs = 10;
constexpr int kMaxWaitMs = 120;
constexpr int kByeCopies = 3;
}  // namespace

bool probe(const QString& host, uint16_t port, const QString& secret, const QString& slug,
           int timeoutMs) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &target.sin_addr) != 1)
        return false;
    if (secret.isEmpty() || slug.isEmpty())
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    const uint32_t sessionId = randomSessionId();
    const auto hello = P::buildHello(sessionId, secret, slug);
    const auto bye = P::buildHello(sessionId, secret, slug, P::kBye);
    auto sendTo = [&](const std::vector<uint8_t>& d) {
        ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target);
    };

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<Clock::time_point> lastHello;
    std::array<uint8_t, 64> buffer;
    bool acked = false;
    for (auto now = Clock::now(); now < deadline && !acked; now = Clock::now()) {
        if (!lastHello || now - *lastHello >= kHelloInterval) {
            sendTo(hello);
            lastHello = now;
        }
        // Woken for the next hello too, so that hellos keep their pace on a silent link.
        const auto wait = std::min(deadline, *lastHello + kHelloInterval) - now;
        // Rounded up so that poll does not wake a fraction of a millisecond early. Right after a
        // hello the wait is 140 ms, cut to 120; the next round waits the remaining 20 or so. The
        // floor of 10 can overrun the deadline slightly.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1,
                   static_cast<int>(std::clamp<int64_t>(waitMs, kMinWaitMs, kMaxWaitMs))) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // The length test comes first: it turns a failed recv (-1) into "not acked" and guards the
        // indexing. Any other datagram leaves the loop running.
        acked = n >= static_cast<ssize_t>(P::kAckLength) && buffer[0] == P::kMagic &&
                buffer[1] == P::kAck && base::readU32BE(buffer, 2) == sessionId;
    }
    for (int i = 0; i < kByeCopies; ++i)
        sendTo(bye);
    ::close(fd);
    return acked;
}

}  // namespace transport::UdpReachabilityProbe
