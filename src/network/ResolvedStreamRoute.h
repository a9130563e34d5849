#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QUrl>

#include "network/Socks5LocalForwarder.h"

namespace network {

// How a viewer reaches a host's bridge for one connection attempt, or why it cannot.
struct ResolvedStreamRoute {
    // The bridge's "/stream" URL with a fresh ticket; none when no way answered.
    std::optional<QUrl> wsURL;
    // The local HTTP proxy (127.0.0.1) the WebSocket must go through; Cloudflare routes only.
    std::optional<int> proxyPort;
    QString routeLabel;
    // The local relay that wsURL points at (built-in mesh only). Whoever takes the route owns it
    // and stops it when done.
    std::shared_ptr<Socks5LocalForwarder> forwarder;
    // In the user's language; set exactly when wsURL is none.
    std::optional<QString> errorMessage;
    // Where direct datagrams can go at once: the datagram probe was answered there.
    std::optional<QString> udpHost;
    std::optional<QString> udpSecret;
    // The local proxy whose SOCKS5 datagram relay the datagram path may use.
    std::optional<int> socks5UdpProxyPort;
};

}  // namespace network
