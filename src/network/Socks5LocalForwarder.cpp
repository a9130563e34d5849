#include "network/Socks5LocalForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <thread>

#include "base/ConcurrentQueue.h"

namespace network {

namespace {

constexpr int kBacklog = 16;
constexpr std::size_t kRelayBufferLength = 32768;
constexpr int kNotSentLowWater = 32768;
constexpr int kForwardedConnectTimeoutMs = 6000;
// Out of descriptors or a connection that went away before it was taken: the next accept may
// well succeed, so the loop waits a little rather than spin or give up.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(50);

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kReplySucceeded = 0x00;
constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressDomain = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;

// Every connection holds three tasks at once (its own and two relays) that wait on each other,
// so the pool must never make one of them queue: its cap is far beyond any real use. It is
// shared by all forwarders and never destroyed, so that neither a forwarder's owner nor a task
// ever waits for another connection's tasks to drain.
base::ConcurrentQueue& forwarderQueue() {
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("com.quorix.socks5fwd"), 4096);
    return *queue;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Latency over throughput: no Nagle delay, and little unsent data left waiting in the kernel.
void setInteractive(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWater, sizeof kNotSentLowWater);
}

void setTimeouts(int fd, int timeoutMs) {
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// MSG_NOSIGNAL on every send: a peer that has gone is an error here, never a signal.
bool sendAll(int fd, const uint8_t* data, std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(fd, data + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool isTransientAcceptError(int error) {
    return error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
           error == ENOMEM;
}

}  // namespace

Socks5LocalForwarder::Socks5LocalForwarder(std::shared_ptr<State> state, int localPort)
    : localPort_(localPort), state_(std::move(state)) {}

std::unique_ptr<Socks5LocalForwarder> Socks5LocalForwarder::create(int socksPort,
                                                                   const QString& targetIP,
                                                                   int targetPort,
                                                                   int preferredLocalPort) {
    if (preferredLocalPort > 0xFFFF)
        return nullptr;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return nullptr;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    auto bindTo = [&fd](int port) {
        const sockaddr_in local = loopback(static_cast<uint16_t>(port));
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    };
    const bool bound =
        preferredLocalPort >= 1 ? bindTo(preferredLocalPort) || bindTo(0) : bindTo(0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!bound || ::listen(fd.get(), kBacklog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return nullptr;

    auto state = std::make_shared<State>();
    state->listenFd = fd.release();
    state->socksPort = socksPort;
    state->targetIP = targetIP;
    state->targetPort = targetPort;
    forwarderQueue().async([state] { acceptLoop(state); });
    return std::unique_ptr<Socks5LocalForwarder>(
        new Socks5LocalForwarder(std::move(state), ntohs(local.sin_port)));
}

Socks5LocalForwarder::~Socks5LocalForwarder() {
    stop();
}

void Socks5LocalForwarder::stop() {
    std::lock_guard guard(state_->lock);
    if (state_->stopped)
        return;
    state_->stopped = true;
    // Each connection's task closes its own sockets once both relays have ended; shutting them
    // down here is what ends the relays.
    for (const int fd : std::exchange(state_->activeFds, {}))
        ::shutdown(fd, SHUT_RDWR);
    // Wakes the blocked accept; the loop closes the socket itself once it has ended, so the
    // descriptor is never reused under it.
    if (state_->listenFd >= 0)
        ::shutdown(state_->listenFd, SHUT_RDWR);
}

void Socks5LocalForwarder::acceptLoop(const std::shared_ptr<State>& state) {
    for (;;) {
        {
            std::lock_guard guard(state->lock);
            if (state->stopped)
                break;
        }
        const int client = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            setInteractive(client);
            forwarderQueue().async([state, client] { handleClient(state, client); });
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!isTransientAcceptError(errno))
            break;
        std::this_thread::sleep_for(kAcceptBackOff);
    }
    std::lock_guard guard(state->lock);
    ::close(std::exchange(state->listenFd, -1));
}

void Socks5LocalForwarder::handleClient(const std::shared_ptr<State>& state, int clientFd) {
    UniqueFd client(clientFd);
    {
        std::lock_guard guard(state->lock);
        if (state->stopped)
            return;
    }
    UniqueFd proxy = connectViaSocks5(state->socksPort, state->targetIP, state->targetPort,
                                      kForwardedConnectTimeoutMs);
    if (!proxy)
        return;
    {
        std::lock_guard guard(state->lock);
        if (state->stopped)
            return;
        state->activeFds.insert(client.get());
        state->activeFds.insert(proxy.get());
    }

    // Each direction half-closes its destination when it ends, so end-of-stream reaches the far
    // side while the other direction goes on.
    // Shared with the relays, since the last of them may still be inside count_down when this
    // task wakes and goes on.
    auto bothEnded = std::make_shared<std::latch>(2);
    auto relay = [bothEnded](int from, int to) {
        return [bothEnded, from, to] {
            pipe(from, to);
            ::shutdown(to, SHUT_WR);
            bothEnded->count_down();
        };
    };
    forwarderQueue().async(relay(client.get(), proxy.get()));
    forwarderQueue().async(relay(proxy.get(), client.get()));
    bothEnded->wait();

    std::lock_guard guard(state->lock);
    state->activeFds.erase(client.get());
    state->activeFds.erase(proxy.get());
    client.reset();
    proxy.reset();
}

void Socks5LocalForwarder::pipe(int from, int to) {
    std::vector<uint8_t> buffer(kRelayBufferLength);
    for (;;) {
        const ssize_t received = ::recv(from, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(received)))
            return;
    }
}

std::optional<std::vector<uint8_t>> Socks5LocalForwarder::readExact(int fd, std::size_t count) {
    std::vector<uint8_t> bytes(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t received = ::recv(fd, bytes.data() + have, count - have, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return std::nullopt;
        have += static_cast<std::size_t>(received);
    }
    return bytes;
}

UniqueFd Socks5LocalForwarder::connectViaSocks5(int socksPort, const QString& targetIP,
                                                int targetPort, int timeoutMs) {
    // A zero time-out on the socket would mean none at all, so it is refused like a bad port.
    in_addr target{};
    if (socksPort < 1 || socksPort > 0xFFFF || targetPort < 1 || targetPort > 0xFFFF ||
        timeoutMs <= 0 || ::inet_pton(AF_INET, targetIP.toLatin1().constData(), &target) != 1)
        return {};

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    setInteractive(fd.get());
    setTimeouts(fd.get(), timeoutMs);
    const sockaddr_in proxy = loopback(static_cast<uint16_t>(socksPort));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0)
        return {};

    const uint8_t greeting[] = {kVersion, 1, kMethodNoAuth};
    if (!sendAll(fd.get(), greeting, sizeof greeting))
        return {};
    const auto method = readExact(fd.get(), 2);
    if (!method || (*method)[0] != kVersion || (*method)[1] != kMethodNoAuth)
        return {};

    const uint32_t address = ntohl(target.s_addr);
    const uint8_t request[] = {kVersion,
                               kCommandConnect,
                               0x00,
                               kAddressIPv4,
                               static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address),
                               static_cast<uint8_t>(targetPort >> 8),
                               static_cast<uint8_t>(targetPort)};
    if (!sendAll(fd.get(), request, sizeof request))
        return {};
    const auto reply = readExact(fd.get(), 4);
    if (!reply || (*reply)[0] != kVersion || (*reply)[1] != kReplySucceeded)
        return {};

    // The bound address is of no use here, but every byte of it must go before the relay starts.
    // An address type this client does not know carries nothing it could skip.
    std::size_t boundLength = 0;
    switch ((*reply)[3]) {
        case kAddressIPv4:
            boundLength = 6;
            break;
        case kAddressDomain: {
            const auto nameLength = readExact(fd.get(), 1);
            if (!nameLength)
                return {};
            boundLength = (*nameLength)[0] + 2u;
            break;
        }
        case kAddressIPv6:
            boundLength = 18;
            break;
        default:
            break;
    }
    if (boundLength > 0 && !readExact(fd.get(), boundLength))
        return {};

    setTimeouts(fd.get(), 0);
    return fd;
}

}  // namespace network
