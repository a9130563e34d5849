#include "network/LanDiscoveryManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include "base/MainQueue.h"
#include "model/DefaultSlug.h"
#include "network/BuiltInEasyTierManager.h"

namespace network {

namespace {

using namespace std::chrono_literals;
using platform::ServiceDiscovery;

constexpr auto kResolveTimeout = 5s;
constexpr int kMaxNameCharacters = 48;

// A report may come on any thread; the handler runs on the main thread, and only while the
// manager that `alive` belongs to still exists.
template <typename Argument, typename Handler>
std::function<void(const Argument&)> onMain(std::weak_ptr<char> alive, Handler handler) {
    return [alive = std::move(alive), handler = std::move(handler)](const Argument& argument) {
        base::mainQueue().async([alive, handler, argument] {
            if (alive.lock())
                handler(argument);
        });
    };
}

// The first characters as a reader counts them, so a letter with its accents or an emoji is
// never cut in two.
QString firstCharacters(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int i = 0; i < count; ++i)
        if (finder.toNextBoundary() < 0)
            return text;
    return text.left(finder.position());
}

std::optional<QString> utf8(const ServiceDiscovery::TxtRecord& txt, const QString& key) {
    const auto entry = txt.find(key);
    if (entry == txt.end())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(entry->second);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The first IPv4 address that another machine can reach: neither loopback nor link-local.
std::optional<QString> reachableIPv4(const std::vector<QByteArray>& addresses) {
    for (const QByteArray& address : addresses) {
        if (address.size() < qsizetype(sizeof(sockaddr_in)))
            continue;
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, address.constData(), sizeof ipv4);
        char text[INET_ADDRSTRLEN] = {};
        if (ipv4.sin_family != AF_INET || !inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text))
            continue;
        const QString dotted = QString::fromLatin1(text);
        if (!dotted.startsWith("127.") && !dotted.startsWith("169.254."))
            return dotted;
    }
    return std::nullopt;
}

}  // namespace

LanDiscoveryManager::LanDiscoveryManager(std::shared_ptr<platform::ServiceDiscovery> discovery)
    : discovery_(std::move(discovery)) {}

LanDiscoveryManager::~LanDiscoveryManager() = default;

void LanDiscoveryManager::configure(const QString& teamSecret, bool hostEnabled,
                                    const QString& hostSlug, const QString& hostName) {
    const QString netHash =
        teamSecret.isEmpty() ? QString() : BuiltInEasyTierManager::networkHash(teamSecret);
    const QString previousNetHash = std::exchange(expectedNetHash_, netHash);
    localSlug_ = hostSlug;

    const bool advertise = hostEnabled && !hostSlug.isEmpty() && !netHash.isEmpty();
    if (advertise != desiredAdvertising_ || hostSlug != desiredAdvertiseSlug_ ||
        hostName != desiredAdvertiseName_ || netHash != desiredAdvertiseNetHash_) {
        desiredAdvertising_ = advertise;
        desiredAdvertiseSlug_ = hostSlug;
        desiredAdvertiseName_ = hostName;
        desiredAdvertiseNetHash_ = netHash;
        // The old record is withdrawn before the new one goes out.
        ++publicationNumber_;
        publishedService_.reset();
        advertisement_.reset();
        if (advertise)
            publish(hostSlug, hostName, netHash);
    }

    if (netHash.isEmpty()) {
        stopBrowsing();
        return;
    }
    if (netHash == previousNetHash && browser_)
        return;
    stopBrowsing();
    startBrowsing();
}

void LanDiscoveryManager::publish(const QString& hostSlug, const QString& hostName,
                                  const QString& netHash) {
    ServiceDiscovery::Service service;
    service.domain = kDomain;
    service.type = kServiceType;
    service.name = kInstancePrefix + hostSlug;
    service.port = kBridgePort;
    service.txt = {{"slug", hostSlug.toUtf8()},
                   {"name", firstCharacters(hostName, kMaxNameCharacters).toUtf8()},
                   {"net", netHash.toUtf8()}};
    const uint64_t number = ++publicationNumber_;
    publishedService_ = discovery_->publish(
        service, onMain<Advertisement>(alive_, [this, number](const Advertisement& outcome) {
            publicationDidChange(number, outcome);
        }));
}

void LanDiscoveryManager::publicationDidChange(uint64_t publication, const Advertisement& outcome) {
    if (publication != publicationNumber_ || !publishedService_)
        return;
    if (!outcome.published)
        std::fprintf(stderr, "LAN discovery: this machine is not advertised: %s\n",
                     outcome.problem.toUtf8().constData());
    advertisement_ = outcome;
    if (onAdvertisementChanged)
        onAdvertisementChanged(outcome);
}

void LanDiscoveryManager::startBrowsing() {
    const uint64_t generation = ++browseGeneration_;
    const auto whileCurrent = [this, generation](auto handler) {
        return onMain<Instance>(alive_, [this, generation, handler](const Instance& instance) {
            if (generation == browseGeneration_)
                (this->*handler)(instance);
        });
    };
    browser_ = discovery_->browse(kServiceType, kDomain,
                                  whileCurrent(&LanDiscoveryManager::netServiceBrowserDidFind),
                                  whileCurrent(&LanDiscoveryManager::netServiceBrowserDidRemove));
}

void LanDiscoveryManager::stopBrowsing() {
    ++browseGeneration_;
    browser_.reset();
    resolvingServices_.clear();
    if (resolvedPeersBySlug_.empty())
        return;
    resolvedPeersBySlug_.clear();
    announcePeers();
}

void LanDiscoveryManager::stopAdvertising() {
    ++publicationNumber_;
    publishedService_.reset();
    advertisement_.reset();
    desiredAdvertising_ = false;
}

// This machine's own instance is resolved too: like any other, it is told apart by its TXT
// record only.
void LanDiscoveryManager::netServiceBrowserDidFind(const Instance& instance) {
    const uint64_t id = ++nextResolveId_;
    Resolving& resolving = resolvingServices_[instance];
    // A fresh report of an instance still in the set starts its resolve anew.
    resolving.handle.reset();
    resolving.id = id;
    resolving.handle = discovery_->resolve(
        instance, kResolveTimeout,
        onMain<std::optional<Resolution>>(
            alive_, [this, instance, id](const std::optional<Resolution>& resolution) {
                if (resolution)
                    netServiceDidResolveAddress(instance, id, *resolution);
                else
                    netServiceDidNotResolve(instance, id);
            }));
}

void LanDiscoveryManager::netServiceBrowserDidRemove(const Instance& instance) {
    resolvingServices_.erase(instance);
    QString slug = instance.name;
    if (slug.startsWith(kInstancePrefix))
        slug.remove(0, qsizetype(strlen(kInstancePrefix)));
    if (resolvedPeersBySlug_.erase(slug) > 0)
        announcePeers();
}

void LanDiscoveryManager::netServiceDidNotResolve(const Instance& instance, uint64_t resolveId) {
    const auto entry = resolvingServices_.find(instance);
    if (entry != resolvingServices_.end() && entry->second.id == resolveId)
        resolvingServices_.erase(entry);
}

void LanDiscoveryManager::netServiceDidResolveAddress(const Instance& instance, uint64_t resolveId,
                                                      const Resolution& resolution) {
    const auto entry = resolvingServices_.find(instance);
    if (entry == resolvingServices_.end() || entry->second.id != resolveId)
        return;
    if (expectedNetHash_.isEmpty() || resolution.txt.empty())
        return;
    if (utf8(resolution.txt, "net") != expectedNetHash_)
        return;
    // The slug becomes a tunnel's name and reaches command lines.
    const std::optional<QString> slug = utf8(resolution.txt, "slug");
    if (!slug || !model::isValidSlug(*slug) || *slug == localSlug_)
        return;
    const QString name = utf8(resolution.txt, "name").value_or(resolution.name);
    const std::optional<QString> address = reachableIPv4(resolution.addresses);
    if (!address)
        return;
    const DiscoveredLanPeer peer{*slug, name, *address,
                                 resolution.port >= 1 ? resolution.port : kBridgePort};
    const auto known = resolvedPeersBySlug_.find(*slug);
    if (known != resolvedPeersBySlug_.end() && known->second == peer)
        return;
    resolvedPeersBySlug_[*slug] = peer;
    announcePeers();
}

void LanDiscoveryManager::announcePeers() {
    if (!onPeersUpdated)
        return;
    QList<DiscoveredLanPeer> peers;
    peers.reserve(qsizetype(resolvedPeersBySlug_.size()));
    for (const auto& [slug, peer] : resolvedPeersBySlug_)
        peers.append(peer);
    onPeersUpdated(peers);
}

}  // namespace network
