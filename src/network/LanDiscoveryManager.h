#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include "network/DiscoveredLanPeer.h"
#include "platform/ServiceDiscovery.h"

namespace network {

// Makes the machines of one team find each other on the local network over DNS-SD: advertises
// this machine's host bridge while host sharing is on, and browses for the others while a team
// passphrase is set. Machines of other teams, this machine itself and records whose slug is not
// one that model::isValidSlug() accepts are left out.
//
// Main thread only: reports of the discovery facility are handed to the main thread, and those
// for a manager that has gone, or for a browse or resolve it has stopped, are dropped.
class LanDiscoveryManager {
public:
    static constexpr const char* kDomain = "local.";
    static constexpr const char* kServiceType = "_quorix._tcp.";
    static constexpr const char* kInstancePrefix = "quorix-";
    static constexpr uint16_t kBridgePort = 6088;

    explicit LanDiscoveryManager(std::shared_ptr<platform::ServiceDiscovery> discovery);
    ~LanDiscoveryManager();
    LanDiscoveryManager(const LanDiscoveryManager&) = delete;
    LanDiscoveryManager& operator=(const LanDiscoveryManager&) = delete;

    using Advertisement = platform::ServiceDiscovery::PublicationOutcome;

    // Told whenever the set of accepted peers changes, with all of them, in no defined order.
    std::function<void(const QList<DiscoveredLanPeer>&)> onPeersUpdated;
    // Told what became of this machine's record each time the daemon says, on the main thread.
    std::function<void(const Advertisement&)> onAdvertisementChanged;

    // Advertises while `hostEnabled`, a slug and a passphrase are all there; browses while a
    // passphrase is. Only what changed is redone: the same passphrase leaves browsing running.
    void configure(const QString& teamSecret, bool hostEnabled, const QString& hostSlug,
                   const QString& hostName);
    // Ends browsing and forgets every peer; the advertisement stays.
    void stopBrowsing();
    // Withdraws this machine's record until a configure() asks for it again.
    void stopAdvertising();

    const std::map<QString, DiscoveredLanPeer>& resolvedPeersBySlug() const {
        return resolvedPeersBySlug_;
    }
    // What the daemon last said of the record in force; none before it said anything, and none
    // while nothing is advertised.
    const std::optional<Advertisement>& advertisement() const { return advertisement_; }

private:
    using Instance = platform::ServiceDiscovery::Instance;
    using Resolution = platform::ServiceDiscovery::Resolution;

    struct Resolving {
        uint64_t id = 0;
        std::unique_ptr<platform::ServiceDiscovery::Handle> handle;
    };

    void netServiceBrowserDidFind(const Instance& instance);
    void netServiceBrowserDidRemove(const Instance& instance);
    // `resolveId` tells the resolve of `instance` that reported from an earlier one.
    void netServiceDidResolveAddress(const Instance& instance, uint64_t resolveId,
                                     const Resolution& resolution);
    void netServiceDidNotResolve(const Instance& instance, uint64_t resolveId);

    void publish(const QString& hostSlug, const QString& hostName, const QString& netHash);
    void publicationDidChange(uint64_t publication, const Advertisement& outcome);
    void startBrowsing();
    void announcePeers();

    std::shared_ptr<platform::ServiceDiscovery> discovery_;
    std::unique_ptr<platform::ServiceDiscovery::Handle> publishedService_;
    std::unique_ptr<platform::ServiceDiscovery::Handle> browser_;
    std::map<Instance, Resolving> resolvingServices_;
    std::map<QString, DiscoveredLanPeer> resolvedPeersBySlug_;
    QString expectedNetHash_;
    QString localSlug_;
    bool desiredAdvertising_ = false;
    QString desiredAdvertiseSlug_;
    QString desiredAdvertiseName_;
    QString desiredAdvertiseNetHash_;
    std::optional<Advertisement> advertisement_;
    // Outcomes of an earlier publication carry an older number and are dropped.
    uint64_t publicationNumber_ = 0;

    // Reports of an earlier browse carry an older generation and are dropped.
    uint64_t browseGeneration_ = 0;
    uint64_t nextResolveId_ = 0;
    // Held weakly by every report on its way to the main thread.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace network
