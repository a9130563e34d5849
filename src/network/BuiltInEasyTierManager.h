#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <QList>
#include <QString>

namespace network {

// The built-in mesh node. For now its address plan and the values derived from the team
// passphrase: pure functions that any installation computes alike, so that every machine knows
// every other machine's mesh addresses from its slug alone.
class BuiltInEasyTierManager {
public:
    // One peer of the node's route list.
    struct DiscoveredPeer {
        QString slug;       // the peer node's host name: that machine's slug
        QString virtualIP;  // its node address
        QString proxyIP;    // its proxy address
        std::optional<int64_t> latencyMs;

        bool operator==(const DiscoveredPeer&) const = default;
    };

    struct NetworkCredentials {
        QString name;    // "quorix-" and 12 lower-case hex digits
        QString secret;  // 24 lower-case hex digits
    };

    // The two last octets of a slug's mesh addresses, each 1 … 250. The slug is trimmed and
    // lower-cased first.
    static std::pair<int, int> octets(const QString& slug);
    // 10.145.a.b: the address at which a machine's node reaches that machine's own loopback.
    static QString mappedProxyIP(const QString& slug);
    // 10.144.a.b: the address a machine's node takes on the mesh.
    static QString nodeIP(const QString& slug);
    // The digest of the team passphrase (used as it is, not trimmed) that LAN discovery
    // advertises.
    static QString networkHash(const QString& passphrase);
    static NetworkCredentials networkCredentials(const QString& passphrase);

    // The node's peers as `easytier-cli` at `cliPath` lists them; empty on any failure. Blocks
    // its caller up to about 2.5 s; never call it on the main thread.
    static QList<DiscoveredPeer> discoverPeers(const QString& cliPath);
};

}  // namespace network
