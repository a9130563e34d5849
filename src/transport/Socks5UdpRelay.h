#pragma once

// Datagrams through a local SOCKS5 proxy (RFC 1928, no authentication, UDP ASSOCIATE), for
// viewers whose traffic must leave through one. Every datagram to the relay carries a request
// header naming its target; every datagram from it one naming where it came from. The datagram
// socket belongs to the caller; the relay holds only the control connection and the address.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "transport/StunHelper.h"

namespace transport {

struct Socks5UdpHeader {
    size_t length = 0;  // the payload starts here
    QString sourceIp;   // dotted decimal; empty when the proxy named a domain or an IPv6 address
    uint16_t sourcePort = 0;
};

class Socks5UdpRelay {
public:
    static constexpr size_t kIPv4HeaderLength = 10;
    using IPv4Header = std::array<uint8_t, kIPv4HeaderLength>;

    // Asks the proxy on 127.0.0.1:proxyPort for an association; none when it is not listening,
    // refuses, or takes longer than timeoutMs in all.
    static std::shared_ptr<Socks5UdpRelay> establish(int proxyPort, int timeoutMs);

    // None for port 0 or anything but an IPv4 literal: the relay is told addresses, not names.
    static std::optional<IPv4Header> makeIPv4Header(const QString& ip, uint16_t port);
    static std::vector<uint8_t> wrap(std::span<const uint8_t> header,
                                     std::span<const uint8_t> payload);
    // None for a datagram too short for its header, a fragment, or an unknown address type.
    static std::optional<Socks5UdpHeader> unwrapHeader(std::span<const uint8_t> datagram);

    // STUN through the relay from the caller's bound datagram socket: asks the first three
    // servers outside China that are given as IPv4 literals, and returns up to two answers in
    // order of arrival. An answer counts only when it comes from the relay and the relay names
    // the asked server as its source.
    static std::vector<StunEndpoint> queryGlobalStun(int udpFd, const Socks5UdpRelay& relay,
                                                     const std::vector<StunServer>& servers,
                                                     int timeoutMs);

    ~Socks5UdpRelay();
    Socks5UdpRelay(const Socks5UdpRelay&) = delete;
    Socks5UdpRelay& operator=(const Socks5UdpRelay&) = delete;

    // Ends the association now rather than when the last holder lets go; later calls do nothing.
    void close();

    const sockaddr_in& relayAddr() const { return relayAddr_; }
    int proxyPort() const { return proxyPort_; }

private:
    Socks5UdpRelay(int tcpCtrlFd, const sockaddr_in& relayAddr, int proxyPort)
        : tcpCtrlFd_(tcpCtrlFd), relayAddr_(relayAddr), proxyPort_(proxyPort) {}

    std::mutex mutex_;
    // The proxy ends the association when this connection closes; -1 once closed. Guarded by
    // mutex_, since the puncher and the receiver may hold the relay on different threads.
    int tcpCtrlFd_;
    const sockaddr_in relayAddr_;
    const int proxyPort_;
};

}  // namespace transport
