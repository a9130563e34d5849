#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "base/ConcurrentQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/DiscoveredLanPeer.h"
#include "network/PortTest.h"
#include "network/Socks5LocalForwarder.h"
#include "network/UniqueFd.h"

namespace network {

// One machine of the team that answered a discovery pass.
struct DiscoveredInfoResult {
    QString slug;
    QString name;
    QString sshUser;
    QString lanIp;
    std::optional<QString> meshIp;
    QString osVersion;
    bool screenSharingEnabled = false;
    bool sshEnabled = false;
    bool webBridgeEnabled = true;
    QString source;  // "lan" or "p2p"

    bool operator==(const DiscoveredInfoResult&) const = default;
};

// A peer's host metadata: GET "/info" with a fresh ticket for `slug` signed with `passphrase`.
// Only an HTTP 200 whose body (at most 1 MiB) is a JSON object counts. Blocks its caller for at
// most about 2.5 s; never call it on the main thread.
std::optional<QJsonObject> fetchInfoJSON(const QString& passphrase, const QString& host, int port,
                                         const QString& slug);

// The body of an "/info" answer: none unless it is a JSON object.
std::optional<QJsonObject> parseInfoBody(const QByteArray& body);

// What a peer's metadata says, with the values it does not give (or gives in a form no
// machine of the team would send) taken from what discovery already knows. A LAN peer falls back
// to its advertised name and resolved address; a mesh peer to its slug and no LAN address.
DiscoveredInfoResult lanInfoResult(const DiscoveredLanPeer& peer, const QJsonObject& metadata);
DiscoveredInfoResult meshInfoResult(const QString& slug, const QJsonObject& metadata);

// The mesh peer addresses as they are stored: trimmed, empty ones dropped, order kept.
QStringList normalizedEasyTierPeers(const QStringList& peers);

// The blocking operations of a pass, replaceable in tests.
struct PeerDiscoveryOperations {
    using InfoFetch = std::function<std::optional<QJsonObject>(
        const QString& passphrase, const QString& host, int port, const QString& slug)>;
    using PortTest = HostPortTest;
    using MeshPeerList =
        std::function<QList<BuiltInEasyTierManager::DiscoveredPeer>(const QString& cliPath)>;
    using SocksConnect = Socks5LocalForwarder::Connect;
    using ForwarderFactory = Socks5LocalForwarder::Factory;

    InfoFetch fetchInfoJSON = network::fetchInfoJSON;
    PortTest isHostPortOpen = network::isHostPortOpen;
    MeshPeerList discoverPeers = BuiltInEasyTierManager::discoverPeers;
    SocksConnect connectViaSocks5 = Socks5LocalForwarder::connectViaSocks5;
    ForwarderFactory makeForwarder = Socks5LocalForwarder::create;
};

// The network work of a discovery pass: asks every LAN peer and then every built-in mesh peer,
// one after the other, for its host metadata, and counts the silent ones whose bridge port
// still answers. A LAN answer wins over the mesh: a machine found on both is contacted only on
// the LAN. Peers whose slug model::isValidSlug() refuses are left out. The caller skips the
// pass altogether while no passphrase is set.
//
// Each pass copies its inputs and runs on a thread of its own; its results go to the completion
// on the main thread. Passes are not serialised. Destruction waits for passes still under way.
class PeerDiscovery {
public:
    using Operations = PeerDiscoveryOperations;

    struct Inputs {
        QString passphrase;
        QString hostSlug;
        QList<DiscoveredLanPeer> lanPeers;
        bool meshActive = false;  // the built-in node is enabled and running
        QString cliPath;
    };

    using Completion = std::function<void(QList<DiscoveredInfoResult>)>;

    explicit PeerDiscovery(Operations operations = {});
    ~PeerDiscovery();
    PeerDiscovery(const PeerDiscovery&) = delete;
    PeerDiscovery& operator=(const PeerDiscovery&) = delete;

    // Returns at once; `completion` runs later on the main thread.
    void discover(Inputs inputs, Completion completion);

    // One pass on the calling thread; the order of the results is not defined.
    QList<DiscoveredInfoResult> run(const Inputs& inputs) const;

private:
    Operations operations_;
    // Last, so that it drains while the operations it calls are still alive.
    base::ConcurrentQueue queue_;
};

}  // namespace network
