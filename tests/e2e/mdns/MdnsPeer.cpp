// One machine of LAN discovery for the end-to-end tests, run inside a network namespace next to
// that namespace's own mDNS daemon (reached at DBUS_SYSTEM_BUS_ADDRESS). The test drives it over
// standard input and output, one JSON object a line; every line it writes has an "event".
//
//   in:  {"configure": {"teamSecret": S, "hostEnabled": B, "hostSlug": X, "hostName": N}}
//   out: {"event": "configured", "net": hash}        the net hash it advertises and accepts
//   in:  {"list": true}
//   out: {"event": "list", "peers": [...]}           the peers it holds now
//   out: {"event": "peers", "peers": [...]}          each time the peers change
//   out: {"event": "resolved", "name": instance}     after the manager has handled a resolution
//   out: {"event": "advertisement", "published": B, "name": N, "problem": P}
//                                                    what became of this machine's record
//
// It ends when its standard input closes.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/LanDiscoveryManager.h"
#include "platform/linux/AvahiServiceDiscovery.h"

namespace {

using network::DiscoveredLanPeer;
using platform::ServiceDiscovery;

std::mutex outputMutex;

void print(const QJsonObject& object) {
    std::lock_guard lock(outputMutex);
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

template <typename Peers>
QJsonArray peersJson(const Peers& peers) {
    QJsonArray array;
    for (const DiscoveredLanPeer& peer : peers)
        array.append(QJsonObject{
            {"slug", peer.slug}, {"name", peer.name}, {"lanIp", peer.lanIp}, {"port", peer.port}});
    return array;
}

// Tells the test of every resolution the manager was handed, once the manager has handled it:
// the report is queued on the main thread after the manager's own.
class TellingResolutions final : public ServiceDiscovery {
public:
    explicit TellingResolutions(std::shared_ptr<ServiceDiscovery> inner)
        : inner_(std::move(inner)) {}

    std::unique_ptr<Handle> publish(const Service& service, PublicationCallback outcome) override {
        return inner_->publish(service, std::move(outcome));
    }
    std::unique_ptr<Handle> browse(const QString& type, const QString& domain,
                                   InstanceCallback found, InstanceCallback removed) override {
        return inner_->browse(type, domain, std::move(found), std::move(removed));
    }
    std::unique_ptr<Handle> resolve(const Instance& instance, std::chrono::milliseconds timeout,
                                    ResolveCallback done) override {
        return inner_->resolve(instance, timeout,
                               [done = std::move(done)](const std::optional<Resolution>& result) {
                                   done(result);
                                   if (!result)
                                       return;
                                   base::mainQueue().async([name = result->name] {
                                       print({{"event", "resolved"}, {"name", name}});
                                   });
                               });
    }

private:
    std::shared_ptr<ServiceDiscovery> inner_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    network::LanDiscoveryManager manager(
        std::make_shared<TellingResolutions>(platform::makeAvahiServiceDiscovery()));
    manager.onPeersUpdated = [](const QList<DiscoveredLanPeer>& peers) {
        print({{"event", "peers"}, {"peers", peersJson(peers)}});
    };
    manager.onAdvertisementChanged = [](const network::LanDiscoveryManager::Advertisement& told) {
        print({{"event", "advertisement"},
               {"published", told.published},
               {"name", told.name},
               {"problem", told.problem}});
    };

    const auto handle = [&manager](const QJsonObject& command) {
        if (command.contains("configure")) {
            const QJsonObject c = command["configure"].toObject();
            const QString secret = c["teamSecret"].toString();
            manager.configure(secret, c["hostEnabled"].toBool(), c["hostSlug"].toString(),
                              c["hostName"].toString());
            print({{"event", "configured"},
                   {"net", network::BuiltInEasyTierManager::networkHash(secret)}});
        } else if (command.contains("list")) {
            QList<DiscoveredLanPeer> peers;
            for (const auto& [slug, peer] : manager.resolvedPeersBySlug())
                peers.append(peer);
            print({{"event", "list"}, {"peers", peersJson(peers)}});
        }
    };
    std::thread reader([handle] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QJsonObject command =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            base::mainQueue().async([handle, command] { handle(command); });
        }
        base::mainQueue().async([] { QCoreApplication::quit(); });
    });
    reader.detach();
    return app.exec();
}
