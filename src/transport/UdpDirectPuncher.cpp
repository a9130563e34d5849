/*
 * Finds a datagram path from viewer to host: learns how a local socket looks from the internet,
 * then sends hellos until an ack carrying this session's id returns. prewarmStun() can fill one
 * process-wide slot with a socket and its STUN result; prepare() empties that slot or queries
 * afresh, trying the SOCKS5 relay first when a proxy port is given. punch() then takes the stored
 * socket out of the object and follows the relay or the direct route. Blocking work runs without
 * lock_, so cancel() can set its flag at once and the loops notice it between waits.
 */
#include "transport/UdpDirectPuncher.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <QStringList>

#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "transport/UdpClientSessionId.h"
#include "transport/UdpFecProto.h"

namespace transport {

namespace P = UdpFecProto;

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kStunTimeoutMs = 1400;
constexpr int kRelayEstablishMs = 900;
constexpr int kRelayStunMs = 950;
// The two ages overlap: at 11 s a prewarmStun() call already replaces the socket, yet prepare()
// still accepts it, so a renewal that comes slightly late costs nothing.
constexpr auto kPrewarmFreshFor = std::chrono::seconds(10);
constexpr auto kPrewarmUsableFor = std::chrono::seconds(12);

constexpr size_t kReceiveBufferLength = 512;
constexpr int kRelayPunchCapMs = 2600;
constexpr auto kRelayResend = milliseconds(120);
constexpr auto kRelayMaxWait = milliseconds(60);
// Anything shorter cannot hold the relay's IPv4 header and an ack, so it is dropped before
// parsing.
constexpr size_t kMinRelayedDatagram = Socks5UdpRelay::kIPv4HeaderLength + P::kAckLength;

constexpr int kExtraSocketsSamePort = 12;
constexpr int kExtraSocketsChangingPorts = 220;
constexpr auto kRoundInterval = milliseconds(280);
constexpr int kDatagramsPerBurst = 16;
constexpr auto kBurstPause = microseconds(140);
constexpr auto kDirectMaxWait = milliseconds(80);
constexpr auto kMinWait = milliseconds(10);
constexpr int kHellosPerPunchAck = 3;

// The endpoint describes the port mapping of this very socket and means nothing for another one,
// so the two travel together.
struct Prepared {
    std::shared_ptr<UdpSocket> socket;
    UdpDirectPuncher::LocalEndpoint endpoint;
};

// The process-wide pre-warmed socket. Never destroyed: its queue may still be at work when the
// program exits.
struct PrewarmState {
    // Guards every field below except the queue. `at` has a meaning only while socket and endpoint
    // are both set.
    std::mutex mutex;
    bool inFlight = false;
    std::shared_ptr<UdpSocket> socket;
    std::optional<UdpDirectPuncher::LocalEndpoint> endpoint;
    base::Clock::TimePoint at;
    base::DispatchQueue queue{QStringLiteral("com.quorix.udp.stun.prewarm")};
};

PrewarmState& prewarmState() {
    static auto* state = new PrewarmState;
    return *state;
}

// port2 tells punchDirect() how the translator behaves. Answers with ports 4000 and 4000 give
// equal ports; 4000 and 4007 give port2 = 4007. A lone direct answer leaves port2 at 0, which
// counts as changing ports, while on the relay path port1 is copied instead.
UdpDirectPuncher::LocalEndpoint endpointFrom(std::vector<StunEndpoint> answers, bool viaRelay,
                                             QString lanIP, uint16_t lanPort) {
    UdpDirectPuncher::LocalEndpoint endpoint;
    if (!answers.empty()) {
        endpoint.pubIP = answers[0].ip;
        endpoint.port1 = answers[0].port;
        const bool secondForSameAddress = answers.size() > 1 && answers[1].ip == answers[0].ip;
        if (secondForSameAddress)
            endpoint.port2 = answers[1].port;
        else if (viaRelay)
            endpoint.port2 = endpoint.port1;
    }
    // Moved only now, since the ports and the address above are read from the same vector.
    endpoint.endpoints = std::move(answers);
    endpoint.lanIP = std::move(lanIP);
    endpoint.lanPort = lanPort;
    return endpoint;
}

QString lanAddressOf(const UdpDirectPuncher::Options& options) {
    return options.lanAddress ? options.lanAddress() : QString();
}

// None means that no socket could be bound. A query without answers still yields a socket, with an
// empty pubIP and both ports 0.
std::optional<Prepared> bindAndQueryStun(const UdpDirectPuncher::Options& options) {
    auto socket = UdpSocket::bindAny(0);
    if (!socket)
        return std::nullopt;
    const uint16_t port = socket->localPort();
    QString lan = lanAddressOf(options);
    auto answers =
        StunHelper::queryEndpoints(socket->fd(), StunHelper::stunServers(), kStunTimeoutMs);
    return Prepared{std::move(socket),
                    endpointFrom(std::move(answers), false, std::move(lan), port)};
}

// The pre-warmed socket when it is young enough. The stored one is taken either way, and a stale
// one closes here, after the lock.
std::optional<Prepared> takePrewarmed(const base::Clock& clock) {
    PrewarmState& state = prewarmState();
    std::shared_ptr<UdpSocket> socket;
    std::optional<UdpDirectPuncher::LocalEndpoint> endpoint;
    base::Clock::TimePoint at;
    {
        std::lock_guard guard(state.mutex);
        // Moving the pointer out empties the slot, so two attempts can never share one pre-warmed
        // socket.
        socket = std::move(state.socket);
        endpoint = std::move(state.endpoint);
        // A moved-from optional still counts as set, so it has to be reset explicitly.
        state.endpoint.reset();
        at = state.at;
    }
    if (!socket || !endpoint || clock.now() - at >= kPrewarmUsableFor)
        return std::nullopt;
    return Prepared{std::move(socket), std::move(*endpoint)};
}

// The first three dot-separated parts: hosts on one /24 network reach each other directly.
QString lanPrefix(const QString& ip) {
    // An empty address gives an empty prefix. Callers test for that first, or two unknown
    // addresses would pass as one network.
    return ip.split(u'.', Qt::SkipEmptyParts).mid(0, 3).join(u'.');
}

// Both sides are in network byte order, so the raw fields compare without conversion.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

QString dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

// The lower bound also keeps a passed deadline from giving poll() a negative timeout, which would
// block forever. With 500 ms left and an 80 ms limit the wait is 80 ms; with 3 ms left it is 10
// ms, so a loop can overrun its deadline slightly.
milliseconds waitSlice(SteadyClock::time_point deadline, milliseconds longest) {
    return std::clamp(std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()), kMinWait,
                      longest);
}

// The kind of an ack or punch-ack for this session, else none.
std::optional<uint8_t> ackKind(std::span<const uint8_t> d, uint32_t sessionId) {
    // The length is tested first because the later checks read bytes 0 to 5. Longer datagrams pass
    // too, as only a minimum is required.
    if (d.size() < P::kAckLength || d[0] != P::kMagic || base::readU32BE(d, 2) != sessionId)
        return std::nullopt;
    if (d[1] != P::kAck && d[1] != P::kPunchAck)
        return std::nullopt;
    return d[1];
}

}  // namespace

UdpDirectPuncher::UdpDirectPuncher(QString secret, QString slug, std::optional<int> socks5ProxyPort,
                                   Options options)
    : sessionId_(randomSessionId()),
      secret_(std::move(secret)),
      slug_(std::move(slug)),
      socks5ProxyPort_(socks5ProxyPort),
      options_(std::move(options)) {}

// Closes a relay that prepare() stored but punch() never took.
UdpDirectPuncher::~UdpDirectPuncher() {
    cancel();
}

void UdpDirectPuncher::prewarmStun(Options options, std::function<void()> settled) {
    PrewarmState& state = prewarmState();
    bool start = false;
    {
        std::lock_guard guard(state.mutex);
        const bool fresh =
            state.socket && state.endpoint && options.clock->now() - state.at < kPrewarmFreshFor;
        // Test and mark happen under one lock, so callers arriving together start a single query.
        if (!state.inFlight && !fresh) {
            state.inFlight = true;
            start = true;
        }
    }
    if (start) {
        // The state may be captured by reference because it is never destroyed; the options are
        // copied since the caller's are gone by then.
        state.queue.async([options, &state] {
            // Runs unlocked: the query may take its full 1.4 s timeout, and a prepare() meanwhile
            // finds the slot as it was instead of waiting.
            auto prepared = bindAndQueryStun(options);
            std::shared_ptr<UdpSocket> replaced;  // closes after the lock
            {
                std::lock_guard guard(state.mutex);
                state.inFlight = false;
                // The old socket goes even when the new query failed. The slot is then empty, so
                // the next call starts another query.
                replaced = std::move(state.socket);
                if (prepared) {
                    state.socket = std::move(prepared->socket);
                    state.endpoint = std::move(prepared->endpoint);
                    // Age counts from the end of the query, not from the bind.
                    state.at = options.clock->now();
                } else {
                    state.endpoint.reset();
                }
            }
        });
    }
    // Behind any query in flight, since the queue is serial.
    if (settled)
        state.queue.async(std::move(settled));
}

std::optional<UdpDirectPuncher::LocalEndpoint> UdpDirectPuncher::prepare() {
    if (socks5ProxyPort_) {
        if (auto endpoint = prepareThroughRelay())
            return endpoint;
        // A failed relay and a cancelled attempt both come back as none. Only the failed relay may
        // fall through to the direct path.
        if (isCancelled())
            return std::nullopt;
    }

    std::optional<Prepared> prepared = takePrewarmed(*options_.clock);
    if (!prepared)
        prepared = bindAndQueryStun(options_);
    if (!prepared)
        return std::nullopt;

    // cancel() may have run during the query. Testing the flag and storing the socket under one
    // lock leaves no gap: either cancel() finds the socket, or it is never stored.
    std::lock_guard guard(lock_);
    if (cancelled_)
        return std::nullopt;  // the socket closes as `prepared` goes, after the lock
    primary_ = std::move(prepared->socket);
    localEndpoint_ = prepared->endpoint;
    return localEndpoint_;
}

// The relay is closed on each way out that doesn't store it. The two timeouts passed on add up to
// 1.85 s before prepare() turns to the direct path.
std::optional<UdpDirectPuncher::LocalEndpoint> UdpDirectPuncher::prepareThroughRelay() {
    const auto relay = Socks5UdpRelay::establish(*socks5ProxyPort_, kRelayEstablishMs);
    if (!relay)
        return std::nullopt;
    auto socket = UdpSocket::bindAny(0);
    // A failed bind is treated as a query without answers, so both share the cleanup below.
    auto answers = socket ? Socks5UdpRelay::queryGlobalStun(socket->fd(), *relay,
                                                            StunHelper::stunServers(), kRelayStunMs)
                          : std::vector<StunEndpoint>{};
    if (answers.empty()) {
        relay->close();
        return std::nullopt;
    }
    LocalEndpoint endpoint = endpointFrom(std::move(answers), true, lanAddressOf(options_), 0);
    {
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            primary_ = std::move(socket);
            socks5Relay_ = relay;
            localEndpoint_ = endpoint;
            return endpoint;
        }
    }
    // Reached only after a cancellation that came before the relay was stored, so cancel() could
    // not close it.
    relay->close();
    return std::nullopt;
}

std::optional<UdpDirectPuncher::PunchResult> UdpDirectPuncher::punch(const QString& hostPubIP,
                                                                     uint16_t hostPubPort,
                                                                     const QString& hostLanIP,
                                                                     uint16_t hostLanPort,
                                                                     int timeoutMs) {
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<Socks5UdpRelay> relay;
    std::optional<LocalEndpoint> local;
    {
        std::lock_guard guard(lock_);
        if (cancelled_)
            return std::nullopt;
        // From here the running punch owns socket and relay. A second call finds no socket and
        // gives up, and a later cancel() only sets the flag, leaving the closing to the punch.
        socket = std::move(primary_);
        relay = std::move(socks5Relay_);
        local = localEndpoint_;
    }
    if (!socket) {
        if (relay)
            relay->close();
        return std::nullopt;
    }
    if (relay) {
        // Two machines on one network need no relay between them, and one would not help.
        const QString viewerPrefix = lanPrefix(local ? local->lanIP : QString());
        if (!viewerPrefix.isEmpty() && viewerPrefix == lanPrefix(hostLanIP)) {
            relay->close();
            return std::nullopt;
        }
        // The relay route has its own time cap and does not fall back to punchDirect() when it
        // fails.
        return punchThroughRelay(std::move(socket), std::move(relay), hostPubIP, hostPubPort,
                                 timeoutMs);
    }
    return punchDirect(std::move(socket), local, hostPubIP, hostPubPort, hostLanIP, hostLanPort,
                       timeoutMs);
}

std::optional<UdpDirectPuncher::PunchResult> UdpDirectPuncher::punchThroughRelay(
    std::shared_ptr<UdpSocket> socket, std::shared_ptr<Socks5UdpRelay> relay,
    const QString& hostPubIP, uint16_t hostPubPort, int timeoutMs) {
    const auto header = Socks5UdpRelay::makeIPv4Header(hostPubIP, hostPubPort);
    if (!header) {
        relay->close();
        return std::nullopt;
    }
    // Built once and resent unchanged, since neither the session nor the host's endpoint varies
    // within an attempt.
    const std::vector<uint8_t> hello =
        Socks5UdpRelay::wrap(*header, P::buildHello(sessionId_, secret_, slug_));
    const sockaddr_in& relayAddr = relay->relayAddr();
    // A timeout of 5000 ms is cut to 2600 ms; one of 1000 ms stays as it is.
    const auto deadline = SteadyClock::now() + milliseconds(std::min(timeoutMs, kRelayPunchCapMs));
    std::optional<SteadyClock::time_point> lastSend;
    while (SteadyClock::now() < deadline) {
        if (isCancelled())
            break;
        const auto now = SteadyClock::now();
        // An unset lastSend makes the first pass send at once. Waits last at most 60 ms, so the
        // 120 ms resend is checked in time even when nothing arrives.
        if (!lastSend || now - *lastSend >= kRelayResend) {
            socket->sendTo(relayAddr, hello);
            lastSend = now;
        }
        pollfd readable{socket->fd(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(waitSlice(deadline, kRelayMaxWait).count())) <= 0)
            continue;
        uint8_t buffer[kReceiveBufferLength];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // poll() can report a socket readable and the datagram still be discarded, so a blocking
        // read could outlast the deadline.
        const ssize_t received = ::recvfrom(socket->fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Only the relay speaks to this socket; whatever else arrives is a stranger's.
        if (received < static_cast<ssize_t>(kMinRelayedDatagram) || !sameEndpoint(from, relayAddr))
            continue;
        const std::span<const uint8_t> datagram(buffer, static_cast<size_t>(received));
        const auto unwrapped = Socks5UdpRelay::unwrapHeader(datagram);
        // The header's real length is known only after unwrapping, so the room for an ack is
        // checked again.
        if (!unwrapped || datagram.size() - unwrapped->length < P::kAckLength)
            continue;
        const auto kind = ackKind(datagram.subspan(unwrapped->length), sessionId_);
        // A punch-ack does not finish the attempt. It is answered at once with extra hellos,
        // without waiting for the next resend, and the loop goes on until an ack comes.
        if (kind == P::kPunchAck) {
            for (int i = 0; i < kHellosPerPunchAck; ++i)
                socket->sendTo(relayAddr, hello);
        } else if (kind == P::kAck) {
            // The peer is the host's endpoint as given, because `from` is the relay. The relay
            // moves into the result and stays open for its new owner.
            return PunchResult{std::move(socket), hostPubIP, hostPubPort, sessionId_,
                               std::move(relay)};
        }
    }
    relay->close();
    return std::nullopt;
}

std::optional<UdpDirectPuncher::PunchResult> UdpDirectPuncher::punchDirect(
    std::shared_ptr<UdpSocket> socket, const std::optional<LocalEndpoint>& local,
    const QString& hostPubIP, uint16_t hostPubPort, const QString& hostLanIP, uint16_t hostLanPort,
    int timeoutMs) {
    std::vector<sockaddr_in> targets;
    const QString viewerPrefix = lanPrefix(local ? local->lanIP : QString());
    // The LAN address becomes a target only when both sides share a known prefix. It is added
    // before the public one, so each round tries it first.
    if (!hostLanIP.isEmpty() && hostLanIP != hostPubIP && !viewerPrefix.isEmpty() &&
        viewerPrefix == lanPrefix(hostLanIP)) {
        if (const auto lan = ipv4Endpoint(hostLanIP, hostLanPort))
            targets.push_back(*lan);
    }
    if (const auto pub = ipv4Endpoint(hostPubIP, hostPubPort))
        targets.push_back(*pub);
    if (targets.empty())
        return std::nullopt;

    // A translator that shows every destination the same port lets the host's punch-acks
    // through to the prepared socket; one that picks a new port per destination has to be met
    // by many sockets at once, one of which the host's random probes may hit.
    const bool samePort = local && local->port1 != 0 && local->port1 == local->port2;
    // Makes up to 13 or 221 sockets with the prepared one. Without a STUN answer port1 is 0, which
    // counts as changing ports.
    const int extra = samePort ? kExtraSocketsSamePort : kExtraSocketsChangingPorts;
    std::vector<std::shared_ptr<UdpSocket>> sockets{std::move(socket)};
    // A failed bind is skipped, so punching goes on with fewer sockets.
    for (int i = 0; i < extra; ++i)
        if (auto more = UdpSocket::bindAny(0))
            sockets.push_back(std::move(more));
    // Entry i here must stay the socket at index i in `sockets`; the receive loop relies on it to
    // answer and to pick the winner.
    std::vector<pollfd> readable;
    for (const auto& s : sockets)
        readable.push_back({s->fd(), POLLIN, 0});

    const std::vector<uint8_t> hello = P::buildHello(sessionId_, secret_, slug_);
    const auto deadline = SteadyClock::now() + milliseconds(timeoutMs);
    std::optional<SteadyClock::time_point> lastRound;
    while (!isCancelled() && SteadyClock::now() < deadline) {
        const auto now = SteadyClock::now();
        if (!lastRound || now - *lastRound >= kRoundInterval) {
            // Taken before sending, so the burst pauses count towards the 280 ms.
            lastRound = now;
            int sent = 0;
            for (const sockaddr_in& target : targets) {
                for (const auto& s : sockets) {
                    s->sendTo(target, hello);
                    // The count runs on across targets: 221 sockets and two targets make 442
                    // datagrams and 27 pauses, about 3.8 ms at least.
                    if (++sent % kDatagramsPerBurst == 0)
                        std::this_thread::sleep_for(kBurstPause);
                }
            }
        }
        for (pollfd& p : readable)
            p.revents = 0;
        if (::poll(readable.data(), readable.size(),
                   static_cast<int>(waitSlice(deadline, kDirectMaxWait).count())) <= 0)
            continue;
        // Reads one datagram per ready socket in each pass. Any further ones keep the socket
        // readable, so the next poll() returns at once.
        for (size_t i = 0; i < readable.size(); ++i) {
            if (!(readable[i].revents & POLLIN))
                continue;
            uint8_t buffer[kReceiveBufferLength];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t received = ::recvfrom(readable[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received <= 0 || from.sin_family != AF_INET)
                continue;
            const auto kind = ackKind(std::span(buffer, static_cast<size_t>(received)), sessionId_);
            if (kind == P::kPunchAck) {
                // The host's spray got through here: answer exactly where it came from.
                for (int n = 0; n < kHellosPerPunchAck; ++n)
                    sockets[i]->sendTo(from, hello);
            } else if (kind == P::kAck) {
                // The peer is where the ack came from, which may differ from every target. The
                // other sockets close with the vector; the shared pointer keeps this one open.
                return PunchResult{sockets[i], dotted(from.sin_addr), ntohs(from.sin_port),
                                   sessionId_, nullptr};
            }
        }
    }
    return std::nullopt;
}

// Safe to repeat, since a second call finds both pointers empty. They are moved to locals so that
// closing happens after lock_ is released.
void UdpDirectPuncher::cancel() {
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<Socks5UdpRelay> relay;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        socket = std::move(primary_);
        relay = std::move(socks5Relay_);
    }
    if (relay)
        relay->close();
}

bool UdpDirectPuncher::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

}  // namespace transport
