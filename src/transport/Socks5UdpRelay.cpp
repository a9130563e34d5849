/*
 * Opens a UDP association with a SOCKS5 proxy on the loopback address and runs STUN queries
 * through it. The association is negotiated over one TCP connection, step by step against a single
 * deadline, and the object built at the end owns that connection and remembers where the relay
 * listens. Wrapping and unwrapping datagram headers needs no object, so those functions are static
 * and keep no state. The STUN query ties the two together: it wraps requests for several servers,
 * sends them to the relay from the caller's socket, and unwraps and matches what returns. The
 * relay object has to stay open while its datagrams are in flight.
 */
#include "transport/Socks5UdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/Bytes.h"

namespace transport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kCommandUdpAssociate = 0x03;
constexpr uint8_t kReplySucceeded = 0x00;
constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressDomain = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;
constexpr size_t kIPv6HeaderLength = 22;
constexpr size_t kDomainHeaderOverhead = 7;  // RSV, FRAG, ATYP, the length byte, DST.PORT

// A slow proxy is given up on after this even when the caller's time-out is further away.
constexpr auto kMaxReadWait = milliseconds(200);

constexpr size_t kMaxRelayTargets = 3;
constexpr size_t kReceiveBufferLength = 1024;
// The requests are repeated once, and just when nothing at all has been answered by then.
constexpr auto kResend = milliseconds(300);
// The floor keeps poll from getting a zero or negative wait near the deadline; the ceiling brings
// the loop round often enough to notice that a resend is due.
constexpr auto kMinWait = milliseconds(10);
constexpr auto kMaxWait = milliseconds(80);

// Closes the descriptor on every path that does not hand it on.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor no longer closes what now belongs to the caller.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One send without a retry: a partial write counts as failure, which suits the handshake's
// messages of 3 and 10 bytes. MSG_NOSIGNAL turns a connection the proxy has closed into an error
// instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::span<const uint8_t> data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Collects exactly count bytes over as many reads as it takes. End of stream, an error, a passed
// deadline or one silent wait of kMaxReadWait gives nothing, and the bytes read so far are lost,
// so the connection cannot be resumed after a failure. A count of 0 succeeds with an empty vector
// and does not touch the socket.
std::optional<std::vector<uint8_t>> readExact(int fd, size_t count, Clock::time_point deadline) {
    std::vector<uint8_t> buffer(count);
    size_t have = 0;
    while (have < count) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd readable{fd, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::min(left, kMaxReadWait).count()));
        // A signal is no time-out: go round again with the remaining time computed afresh.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        const ssize_t received = ::recv(fd, buffer.data() + have, count - have, 0);
        if (received <= 0)
            return std::nullopt;
        have += static_cast<size_t>(received);
    }
    return buffer;
}

// Expects a non-blocking socket; on a blocking one connect itself would wait without regard to the
// deadline.
bool connectWithin(int fd, const sockaddr_in& to, Clock::time_point deadline) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    for (;;) {
        // Rounded up, so a remainder below a millisecond still waits, and held at 0 below, since
        // poll takes a negative time-out as waiting for ever. A deadline already passed thus still
        // gets one immediate look.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        pollfd writable{fd, POLLOUT, 0};
        const int ready =
            ::poll(&writable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // A refused connection makes the socket writable as well; SO_ERROR tells the two outcomes
        // apart.
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

// The relay's address from the rest of the proxy's reply, after its first four bytes. A proxy
// that names no usable address of its own is reached where it listens.
std::optional<sockaddr_in> readBoundAddress(int fd, uint8_t addressType,
                                            Clock::time_point deadline) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    // The fallback address, which stays in place for a domain, an IPv6 address or 0.0.0.0.
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    switch (addressType) {
        case kAddressIPv4: {
            const auto address = readExact(fd, 4, deadline);
            if (!address)
                return std::nullopt;
            const uint32_t ip = base::readU32BE(*address);
            if (ip != 0)
                relay.sin_addr.s_addr = htonl(ip);
            break;
        }
        case kAddressDomain: {
            const auto length = readExact(fd, 1, deadline);
            // The name is read just to move the stream on to the port behind it. An empty name is
            // an empty vector, not a failure, so it passes.
            if (!length || !readExact(fd, (*length)[0], deadline))
                return std::nullopt;
            break;
        }
        case kAddressIPv6:
            if (!readExact(fd, 16, deadline))
                return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    const auto port = readExact(fd, 2, deadline);
    // The port has no fallback as the address has: without one there is nowhere to send.
    if (!port || base::readU16BE(*port) == 0)
        return std::nullopt;
    relay.sin_port = htons(base::readU16BE(*port));
    return relay;
}

// Both sides are in network byte order, so they compare without conversion.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The payload is a view into the receive buffer and must be used before the next datagram
// overwrites it.
struct RelayedAnswer {
    sockaddr_in source;
    std::span<const uint8_t> payload;
};

// A datagram from the relay that is long enough for a STUN message behind its header. Only an
// IPv4 source can be one of the servers asked.
std::optional<RelayedAnswer> unwrapRelayedAnswer(std::span<const uint8_t> datagram,
                                                 const sockaddr_in& from,
                                                 const sockaddr_in& relay) {
    if (datagram.size() <= StunHelper::kHeaderLength || from.sin_family != AF_INET ||
        !sameEndpoint(from, relay))
        return std::nullopt;
    const auto header = Socks5UdpRelay::unwrapHeader(datagram);
    if (!header || datagram.size() - header->length < StunHelper::kHeaderLength)
        return std::nullopt;
    const auto source = StunHelper::resolveIPv4(header->sourceIp, header->sourcePort);
    if (!source)
        return std::nullopt;
    return RelayedAnswer{*source, datagram.subspan(header->length)};
}

}  // namespace

std::shared_ptr<Socks5UdpRelay> Socks5UdpRelay::establish(int proxyPort, int timeoutMs) {
    if (proxyPort < 1 || proxyPort > 0xFFFF)
        return nullptr;
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return nullptr;
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking just for the connect, so that the deadline can bound it. The saved flags are
    // put back afterwards because sendAll would take a momentarily full send buffer for a failure.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return nullptr;

    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(proxyPort));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Taken once and shared by the connect and every read, so slow steps use up each other's time
    // instead of each getting timeoutMs.
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    if (!connectWithin(fd.get(), proxy, deadline) || ::fcntl(fd.get(), F_SETFL, flags) != 0)
        return nullptr;

    const uint8_t greeting[] = {kVersion, 1, kMethodNoAuth};
    if (!sendAll(fd.get(), greeting))
        return nullptr;
    const auto method = readExact(fd.get(), 2, deadline);
    if (!method || (*method)[0] != kVersion || (*method)[1] != kMethodNoAuth)
        return nullptr;

    // 0.0.0.0:0: the datagrams will come from an address the proxy learns from the first one.
    const uint8_t associate[] = {kVersion, kCommandUdpAssociate, 0, kAddressIPv4, 0, 0, 0, 0, 0, 0};
    if (!sendAll(fd.get(), associate))
        return nullptr;
    // These four bytes are version, reply code, a reserved byte and the address type; the type
    // decides how many more follow, so the rest cannot be read in the same call.
    const auto reply = readExact(fd.get(), 4, deadline);
    if (!reply || (*reply)[0] != kVersion || (*reply)[1] != kReplySucceeded)
        return nullptr;
    const auto relayAddr = readBoundAddress(fd.get(), (*reply)[3], deadline);
    if (!relayAddr)
        return nullptr;
    // The constructor is private, out of reach of make_shared. From here the relay, not the guard,
    // closes the descriptor.
    return std::shared_ptr<Socks5UdpRelay>(new Socks5UdpRelay(fd.release(), *relayAddr, proxyPort));
}

Socks5UdpRelay::~Socks5UdpRelay() {
    close();
}

// The descriptor is swapped for -1 under the lock, so of two threads closing at once just one gets
// it and it is never closed twice. The system calls then run without the lock.
void Socks5UdpRelay::close() {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        fd = std::exchange(tcpCtrlFd_, -1);
    }
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

std::optional<Socks5UdpRelay::IPv4Header> Socks5UdpRelay::makeIPv4Header(const QString& ip,
                                                                         uint16_t port) {
    in_addr address{};
    if (ip.isEmpty() || port == 0 || ::inet_pton(AF_INET, ip.toUtf8().constData(), &address) != 1)
        return std::nullopt;
    IPv4Header header{0, 0, 0, kAddressIPv4};
    base::writeU32BE(header, 4, ntohl(address.s_addr));
    base::writeU16BE(header, 8, port);
    return header;
}

std::vector<uint8_t> Socks5UdpRelay::wrap(std::span<const uint8_t> header,
                                          std::span<const uint8_t> payload) {
    std::vector<uint8_t> datagram;
    datagram.reserve(header.size() + payload.size());
    base::appendBytes(datagram, header);
    base::appendBytes(datagram, payload);
    return datagram;
}

// The first check guarantees ten bytes, which covers the whole IPv4 form and the type and length
// bytes of the others; the longer forms check their own size before reading the port. The header
// may fill the datagram, leaving an empty payload.
std::optional<Socks5UdpHeader> Socks5UdpRelay::unwrapHeader(std::span<const uint8_t> datagram) {
    if (datagram.size() < kIPv4HeaderLength || datagram[0] != 0 || datagram[1] != 0 ||
        datagram[2] != 0)
        return std::nullopt;
    switch (datagram[3]) {
        case kAddressIPv4: {
            in_addr address{};
            address.s_addr = htonl(base::readU32BE(datagram, 4));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address, text, sizeof text);
            return Socks5UdpHeader{kIPv4HeaderLength, QString::fromLatin1(text),
                                   base::readU16BE(datagram, 8)};
        }
        case kAddressIPv6:
            if (datagram.size() < kIPv6HeaderLength)
                return std::nullopt;
            return Socks5UdpHeader{kIPv6HeaderLength, {}, base::readU16BE(datagram, 20)};
        case kAddressDomain: {
            // For an 11-byte name the header is 18 bytes: the name fills 5 to 15, the port 16 and
            // 17, and the payload starts at 18.
            const size_t length = datagram[4] + kDomainHeaderOverhead;
            if (datagram.size() < length)
                return std::nullopt;
            return Socks5UdpHeader{length, {}, base::readU16BE(datagram, length - 2)};
        }
        default:
            return std::nullopt;
    }
}

std::vector<StunEndpoint> Socks5UdpRelay::queryGlobalStun(int udpFd, const Socks5UdpRelay& relay,
                                                          const std::vector<StunServer>& servers,
                                                          int timeoutMs) {
    StunTransactions transactions;
    std::vector<std::vector<uint8_t>> datagrams;
    for (const StunServer& server : servers) {
        // Counts datagrams built, not servers looked at, so skipped servers do not use up the
        // limit.
        if (datagrams.size() == kMaxRelayTargets)
            break;
        if (StunHelper::isChina(server.host))
            continue;
        const auto header = makeIPv4Header(server.host, server.port);
        if (!header)
            continue;
        // A literal, so this asks no resolver.
        const auto addr = StunHelper::resolveIPv4(server.host, server.port);
        datagrams.push_back(wrap(*header, transactions.request(*addr)));
    }
    if (datagrams.empty())
        return {};
    const auto sendAllTargets = [&] {
        for (const auto& datagram : datagrams)
            ::sendto(udpFd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&relay.relayAddr()),
                     sizeof relay.relayAddr());
    };
    sendAllTargets();

    std::vector<StunEndpoint> results;
    std::vector<sockaddr_in> answered;
    const auto start = Clock::now();
    const auto deadline = start + milliseconds(timeoutMs);
    bool resent = false;
    while (results.size() < 2) {
        const auto now = Clock::now();
        // The same datagrams go out again, so an answer to either copy fits the same request. A
        // single answer already shows that the relay works and cancels the resend.
        if (!resent && results.empty() && now - start >= kResend) {
            sendAllTargets();
            resent = true;
        }
        // With 500 ms left this waits 80, with 35.2 ms left 36, and past the deadline 10. The loop
        // can therefore overrun timeoutMs slightly, and even a time-out of 0 gets one short wait.
        const auto wait =
            std::clamp(std::chrono::ceil<milliseconds>(deadline - now), kMinWait, kMaxWait);
        pollfd readable{udpFd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            uint8_t buffer[kReceiveBufferLength];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT because poll can report a datagram that is gone by the time it is read;
            // a blocking call could then hang past the deadline.
            const ssize_t received = ::recvfrom(udpFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
            const auto relayed =
                received > 0 ? unwrapRelayedAnswer(std::span(buffer, static_cast<size_t>(received)),
                                                   from, relay.relayAddr())
                             : std::nullopt;
            // Each server counts once: after a resend it may answer both copies, and the second
            // must not take the place of another server's answer.
            if (relayed &&
                std::none_of(answered.begin(), answered.end(), [&](const sockaddr_in& a) {
                    return sameEndpoint(a, relayed->source);
                })) {
                if (auto endpoint = transactions.accept(relayed->payload, relayed->source)) {
                    // Noted just after the answer is accepted, so a datagram that fails to match
                    // does not shut out a good one from the same server.
                    answered.push_back(relayed->source);
                    results.push_back(std::move(*endpoint));
                }
            }
        }
        // Checked after the datagram is handled, so one that arrives during the last wait still
        // counts.
        if (Clock::now() >= deadline)
            break;
    }
    return results;
}

}  // namespace transport
