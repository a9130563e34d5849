#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>

#include "base/Clock.h"
#include "base/LanAddress.h"
#include "transport/Socks5UdpRelay.h"
#include "transport/StunHelper.h"
#include "transport/UdpSocket.h"

namespace transport {

struct UdpDirectPuncherOptions {
    base::Clock* clock = &base::Clock::system();  // ages of the pre-warmed socket
    std::function<QString()> lanAddress = base::getPrimaryLanIPv4;
};

// The viewer's side of moving a stream from WebSockets onto direct media datagrams, also when
// both sides sit behind address translators. prepare() learns where a fresh socket is seen from
// the internet, which the viewer sends the host in its punch request; punch() then sends hellos
// towards the host's endpoints, from that socket and, when the translator in front of it shows
// each destination another port, from hundreds more, until the host's ack arrives on one.
//
// One puncher per attempt, never reused. prepare() and punch() block (seconds), run once each in
// this order and never on the main thread; cancel() may come from any thread at any time.
class UdpDirectPuncher {
public:
    struct LocalEndpoint {
        QString pubIP;       // the address the first STUN answer saw; empty without an answer
        uint16_t port1 = 0;  // the port it saw
        // The port a second answer saw for the same address (the relay path: port1 unless one
        // differs). Equal to port1 when the translator keeps one port for every destination.
        uint16_t port2 = 0;
        std::vector<StunEndpoint> endpoints;  // every answer, in order
        QString lanIP;
        uint16_t lanPort = 0;  // the socket's own port; 0 on the relay path

        bool operator==(const LocalEndpoint&) const = default;
    };

    // The socket that won and the host's media endpoint it reached. With a relay, every datagram
    // on the socket travels wrapped for the SOCKS5 relay.
    struct PunchResult {
        std::shared_ptr<UdpSocket> socket;
        QString peerIP;
        uint16_t peerPort = 0;
        uint32_t sessionId = 0;
        std::shared_ptr<Socks5UdpRelay> socks5Relay;
    };

    using Options = UdpDirectPuncherOptions;

    // With a proxy port, prepare() first tries the path through that local SOCKS5 proxy.
    UdpDirectPuncher(QString secret, QString slug, std::optional<int> socks5ProxyPort,
                     Options options = {});
    ~UdpDirectPuncher();
    UdpDirectPuncher(const UdpDirectPuncher&) = delete;
    UdpDirectPuncher& operator=(const UdpDirectPuncher&) = delete;

    // Starts at most one background STUN query, so that a socket with a known public endpoint
    // is ready when the next prepare() needs it. `settled` runs on the pre-warm queue once no
    // query started up to now is still running.
    static void prewarmStun(Options options = {}, std::function<void()> settled = {});

    // Random, never 0: the id of every datagram of this attempt and of the host session.
    uint32_t sessionId() const { return sessionId_; }

    // None when cancelled or when no socket can be made; no STUN answer still gives an endpoint.
    std::optional<LocalEndpoint> prepare();
    // Blocks until the host's ack, cancellation or the deadline (2.6 s at most via the relay).
    std::optional<PunchResult> punch(const QString& hostPubIP, uint16_t hostPubPort,
                                     const QString& hostLanIP, uint16_t hostLanPort, int timeoutMs);
    // Closes what the puncher holds; a running prepare() or punch() gives up at its next check.
    void cancel();

private:
    std::optional<LocalEndpoint> prepareThroughRelay();
    std::optional<PunchResult> punchThroughRelay(std::shared_ptr<UdpSocket> socket,
                                                 std::shared_ptr<Socks5UdpRelay> relay,
                                                 const QString& hostPubIP, uint16_t hostPubPort,
                                                 int timeoutMs);
    std::optional<PunchResult> punchDirect(std::shared_ptr<UdpSocket> socket,
                                           const std::optional<LocalEndpoint>& local,
                                           const QString& hostPubIP, uint16_t hostPubPort,
                                           const QString& hostLanIP, uint16_t hostLanPort,
                                           int timeoutMs);
    bool isCancelled() const;

    const uint32_t sessionId_;
    const QString secret_;
    const QString slug_;
    const std::optional<int> socks5ProxyPort_;
    const Options options_;

    mutable std::mutex lock_;
    std::shared_ptr<UdpSocket> primary_;
    std::shared_ptr<Socks5UdpRelay> socks5Relay_;
    bool cancelled_ = false;
    std::optional<LocalEndpoint> localEndpoint_;
};

}  // namespace transport
