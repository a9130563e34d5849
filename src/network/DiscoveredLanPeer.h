#pragma once

#include <QString>

namespace network {

// A machine of the same team found on the local network, as its advertisement tells it.
struct DiscoveredLanPeer {
    QString slug;
    QString name;
    QString lanIp;  // IPv4, dotted
    int port = 0;   // of its host bridge

    bool operator==(const DiscoveredLanPeer&) const = default;
};

}  // namespace network
