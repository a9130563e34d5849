/*
 * Checks the discovery pass, the /info request beneath it and the merge of the answers into the
 * device list. A pass asks the LAN peers first and then, while the mesh node is active, the mesh
 * peers through SOCKS forwarders; mergeDiscoveredDevices later folds such records into the known
 * devices. The pass cases replace the network calls with FakePeers, which answers from tables and
 * logs the calls in order. The request itself is tried against a small canned HTTP server, and
 * BridgeInfo runs whole passes against the real bridge on loopback.
 */
#include "network/PeerDiscovery.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QUrlQuery>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FakeHostStreamEngine.h"
#include "HelperProcess.h"
#include "LoopbackSockets.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "base/MainQueue.h"
#include "network/DeviceMerge.h"
#include "transport/BridgeTicket.h"
#include "transport/WebVncBridge.h"

// Failures show the records as text.
namespace network {
// An absent mesh address prints as "(none)", so it can be told from an empty one.
static void PrintTo(const DiscoveredInfoResult& r, std::ostream* os) {
    *os << '{' << r.slug.toStdString() << " name=" << r.name.toStdString()
        << " ssh=" << r.sshUser.toStdString() << " lan=" << r.lanIp.toStdString()
        << " mesh=" << r.meshIp.value_or("(none)").toStdString()
        << " os=" << r.osVersion.toStdString() << " vnc=" << r.screenSharingEnabled
        << " sshOn=" << r.sshEnabled << " web=" << r.webBridgeEnabled
        << " src=" << r.source.toStdString() << '}';
}
}  // namespace network
namespace model {
static void PrintTo(const DeviceInfo& d, std::ostream* os) {
    *os << QJsonDocument(d.toJson()).toJson(QJsonDocument::Compact).toStdString();
}
}  // namespace model

using model::DeviceInfo;
using model::TunnelStatus;
using network::DiscoveredInfoResult;
using network::DiscoveredLanPeer;
using network::PeerDiscovery;
using network::UniqueFd;
using namespace std::chrono_literals;

namespace {

const QString kPassphrase = QStringLiteral("correct horse");
const QString kHostSlug = QStringLiteral("this-mac");

// Text that does not parse, or is not an object, gives an empty object and no error.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// The record of a peer that reported nothing about itself: no SSH user, no mesh address, "macOS",
// screen sharing and SSH off, web bridge on.
DiscoveredInfoResult defaults(const QString& slug, const QString& name, const QString& lanIp,
                              const QString& source) {
    return {slug, name, {}, lanIp, std::nullopt, "macOS", false, false, true, source};
}

// Takes the order out of the comparison and fails if a slug was listed twice.
std::map<QString, DiscoveredInfoResult> bySlug(const QList<DiscoveredInfoResult>& results) {
    std::map<QString, DiscoveredInfoResult> map;
    for (const DiscoveredInfoResult& r : results)
        EXPECT_TRUE(map.emplace(r.slug, r).second) << "twice: " << r.slug.toStdString();
    return map;
}

// Plays every peer of a pass: answers /info from a table keyed by the address asked (for mesh
// peers, the proxy address behind the forwarder that was asked), and records every call.
class FakePeers {
public:
    // An address without an entry plays a peer that gives no answer to /info.
    std::map<QString, QJsonObject> info;  // by LAN address or proxy address
    std::set<std::pair<QString, int>> openPorts;
    // What the mesh lists as its peers, reachable or not.
    QList<network::BuiltInEasyTierManager::DiscoveredPeer> meshPeers;
    std::set<QString> socksReachable;  // proxy addresses
    // When set, makeForwarder returns null although the SOCKS connection may work.
    bool forwardersFail = false;

    // The callables keep a pointer to this object, so it has to outlive the PeerDiscovery built
    // from them. The cases declare it first for that reason.
    PeerDiscovery::Operations operations() {
        PeerDiscovery::Operations ops;
        ops.fetchInfoJSON = [this](const QString& passphrase, const QString& host, int port,
                                   const QString& slug) -> std::optional<QJsonObject> {
            std::lock_guard guard(mutex_);
            // Once a fetch has run on the main thread this stays false, whatever later calls do.
            offMainThread_ = offMainThread_ && !base::isMainThread();
            EXPECT_EQ(passphrase, kPassphrase);
            QString target = host;
            // The LAN peers given to this fake never have the loopback address, so asking it means
            // going through a forwarder. The port then tells which peer is behind it.
            if (host == QStringLiteral("127.0.0.1")) {
                EXPECT_TRUE(forwarderTargets_.count(port)) << "no forwarder on " << port;
                target = forwarderTargets_[port];
                // The forwarder must still listen while it is asked through.
                EXPECT_TRUE(support::acceptsConnections(static_cast<uint16_t>(port)));
            }
            log_.push_back("info " + slug + " " + target);
            const auto found = info.find(target);
            if (found == info.end())
                return std::nullopt;
            return found->second;
        };
        ops.isHostPortOpen = [this](const QString& host, int port, int timeoutMs) {
            std::lock_guard guard(mutex_);
            log_.push_back(QStringLiteral("tcp %1:%2 %3").arg(host).arg(port).arg(timeoutMs));
            return openPorts.count({host, port}) != 0;
        };
        ops.discoverPeers = [this](const QString& cliPath) {
            std::lock_guard guard(mutex_);
            log_.push_back("peers " + cliPath);
            return meshPeers;
        };
        ops.connectViaSocks5 = [this](int socksPort, const QString& target, int targetPort,
                                      int timeoutMs) {
            std::lock_guard guard(mutex_);
            log_.push_back(QStringLiteral("socks %1 %2:%3 %4")
                               .arg(socksPort)
                               .arg(target)
                               .arg(targetPort)
                               .arg(timeoutMs));
            // The socket is not connected to anything. A valid descriptor alone stands for a
            // successful connection, an empty one for a failure.
            return socksReachable.count(target) ? UniqueFd(::socket(AF_INET, SOCK_STREAM, 0))
                                                : UniqueFd();
        };
        ops.makeForwarder = [this](int socksPort, const QString& target, int targetPort,
                                   int preferredLocalPort) {
            std::lock_guard guard(mutex_);
            log_.push_back(QStringLiteral("forwarder %1 %2:%3 %4")
                               .arg(socksPort)
                               .arg(target)
                               .arg(targetPort)
                               .arg(preferredLocalPort));
            if (forwardersFail)
                return std::unique_ptr<network::Socks5LocalForwarder>();
            // A real forwarder is made, so that its port listens while it exists and refuses
            // connections once the pass has released it.
            auto forwarder = network::Socks5LocalForwarder::create(socksPort, target, targetPort,
                                                                   preferredLocalPort);
            // The entry stays after the forwarder is gone, which lets a case check afterwards that
            // the port has closed.
            forwarderTargets_[forwarder->localPort()] = target;
            return forwarder;
        };
        return ops;
    }

    QStringList log() {
        std::lock_guard guard(mutex_);
        return log_;
    }
    std::vector<int> forwarderPorts() {
        std::lock_guard guard(mutex_);
        std::vector<int> ports;
        for (const auto& [port, target] : forwarderTargets_)
            ports.push_back(port);
        return ports;
    }
    bool offMainThread() {
        std::lock_guard guard(mutex_);
        return offMainThread_;
    }

private:
    std::mutex mutex_;
    QStringList log_;
    std::map<int, QString> forwarderTargets_;
    bool offMainThread_ = true;
};

PeerDiscovery::Inputs inputs(QList<DiscoveredLanPeer> lanPeers, bool meshActive = false) {
    return {kPassphrase, kHostSlug, std::move(lanPeers), meshActive, "/opt/quorix/easytier-cli"};
}

// Shows the three outcomes for a LAN peer: an answer fills the record, silence with an open bridge
// port gives the default record, and silence with a closed port leaves the peer out.
TEST(PeerDiscoveryPass, AsksLanPeersAndCountsSilentOnesWhoseBridgePortAccepts) {
    FakePeers peers;
    // The reported address .31 replaces .30, the one that was asked. The reported slug is not
    // used: the record keeps "studio", under which the peer was found.
    peers.info["192.168.1.30"] = json(R"({"name":"Studio","sshUser":"ann","lanIp":"192.168.1.31",
        "meshIp":"100.64.0.7","osVersion":"Debian 12","screenSharingEnabled":true,
        "sshEnabled":true,"webBridgeEnabled":false,"slug":"ignored"})");
    // Refuses /info (another passphrase, 401) but its bridge port accepts.
    peers.openPorts.insert({"192.168.1.40", 6088});
    PeerDiscovery discovery(peers.operations());

    const auto results = bySlug(discovery.run(inputs({
        {kHostSlug, "Me", "192.168.1.20", 6088},
        {"studio", "Studio (Bonjour)", "192.168.1.30", 6088},
        {"attic", "Attic (Bonjour)", "192.168.1.40", 6088},
        {"gone", "Gone", "192.168.1.50", 6090},
    })));

    const std::map<QString, DiscoveredInfoResult> expected{
        {"studio",
         {"studio", "Studio", "ann", "192.168.1.31", "100.64.0.7", "Debian 12", true, true, false,
          "lan"}},
        {"attic", defaults("attic", "Attic (Bonjour)", "192.168.1.40", "lan")},
    };
    EXPECT_EQ(results, expected);
    // Its own slug is never asked; a silent peer gets one short port test on its own port.
    EXPECT_EQ(peers.log(), QStringList({"info studio 192.168.1.30", "info attic 192.168.1.40",
                                        "tcp 192.168.1.40:6088 350", "info gone 192.168.1.50",
                                        "tcp 192.168.1.50:6090 350"}));
}

TEST(PeerDiscoveryPass, AsksMeshPeersThroughAShortLivedForwarder) {
    using Peer = network::BuiltInEasyTierManager::DiscoveredPeer;
    FakePeers peers;
    peers.info["192.168.1.30"] = json(R"({"name":"Studio"})");
    // Keyed by the second address of the mesh peer, since that is where the forwarder leads. The
    // blanks around meshIp have to be trimmed.
    peers.info["10.145.0.2"] =
        json(R"({"name":"Far","lanIp":"10.1.2.3","meshIp":" 100.64.0.9\n"})");
    peers.meshPeers = {
        Peer{kHostSlug, "10.144.0.1", "10.145.0.1", {}},  // this machine
        Peer{"studio", "10.144.0.5", "10.145.0.5", {}},   // answered on the LAN already
        Peer{"far", "10.144.0.2", "10.145.0.2", {}},      // /info answers
        Peer{"mute", "10.144.0.3", "10.145.0.3", {}},     // bridge port answers, /info not
        Peer{"dark", "10.144.0.4", "10.145.0.4", {}},     // nothing answers
    };
    // This machine and "studio" are reachable too, so it is their slugs that keep them from being
    // asked again.
    peers.socksReachable = {"10.145.0.1", "10.145.0.5", "10.145.0.2", "10.145.0.3"};
    PeerDiscovery discovery(peers.operations());

    const auto results =
        bySlug(discovery.run(inputs({{"studio", "Studio", "192.168.1.30", 6088}}, true)));

    DiscoveredInfoResult far = defaults("far", "Far", "10.1.2.3", "p2p");
    far.meshIp = "100.64.0.9";
    const std::map<QString, DiscoveredInfoResult> expected{
        {"studio", defaults("studio", "Studio", "192.168.1.30", "lan")},
        {"far", far},
        {"mute", defaults("mute", "mute", "", "p2p")},
    };
    EXPECT_EQ(results, expected);
    // For each remaining peer a trial connection with an 800 ms limit comes first, then the
    // forwarder, then the fetch. "mute" stays without an answer but is listed for its open port,
    // whereas the trial for "dark" fails and ends its turn there.
    EXPECT_EQ(peers.log(), QStringList({
                               "info studio 192.168.1.30",
                               "peers /opt/quorix/easytier-cli",
                               "socks 16089 10.145.0.2:6088 800",
                               "forwarder 16089 10.145.0.2:6088 0",
                               "info far 10.145.0.2",
                               "socks 16089 10.145.0.3:6088 800",
                               "forwarder 16089 10.145.0.3:6088 0",
                               "info mute 10.145.0.3",
                               "socks 16089 10.145.0.4:6088 800",
                           }));
    // Each forwarder lived only for its peer's fetch.
    for (const int port : peers.forwarderPorts())
        EXPECT_FALSE(support::acceptsConnections(static_cast<uint16_t>(port))) << port;
}

// Both odd peers would answer /info and one is reachable through SOCKS, so only the check of the
// slug can keep them out.
TEST(PeerDiscoveryPass, PeersWithASlugNoMachineWouldHaveAreNeitherAskedNorListed) {
    FakePeers peers;
    peers.info["192.168.1.30"] = json(R"({"name":"Studio"})");
    peers.info["192.168.1.31"] = json(R"({"name":"Odd"})");
    peers.info["10.145.0.2"] = json(R"({"name":"Far"})");
    peers.info["10.145.0.3"] = json(R"({"name":"Odd"})");
    peers.meshPeers = {{"far", "10.144.0.2", "10.145.0.2", {}},
                       {"-oProxyCommand=x", "10.144.0.3", "10.145.0.3", {}}};
    peers.socksReachable = {"10.145.0.2", "10.145.0.3"};
    PeerDiscovery discovery(peers.operations());

    const auto results = bySlug(discovery.run(inputs(
        {{"studio", "Studio", "192.168.1.30", 6088}, {"odd box", "Odd", "192.168.1.31", 6088}},
        true)));

    EXPECT_EQ(results, (std::map<QString, DiscoveredInfoResult>{
                           {"studio", defaults("studio", "Studio", "192.168.1.30", "lan")},
                           {"far", defaults("far", "Far", "", "p2p")}}));
    // Looks for any kind of call, as even a port test would be one too many.
    for (const QString& call : peers.log()) {
        EXPECT_FALSE(call.contains("192.168.1.31") || call.contains("10.145.0.3"))
            << call.toStdString();
    }
}

// The trial connection has already shown that the bridge port accepts, so the peer is listed with
// default values, its slug as its name.
TEST(PeerDiscoveryPass, MeshPeerWithoutAForwarderStillCounts) {
    FakePeers peers;
    peers.meshPeers = {{"far", "10.144.0.2", "10.145.0.2", {}}};
    peers.socksReachable = {"10.145.0.2"};
    peers.forwardersFail = true;
    PeerDiscovery discovery(peers.operations());

    EXPECT_EQ(discovery.run(inputs({}, true)),
              QList<DiscoveredInfoResult>{defaults("far", "far", "", "p2p")});
}

TEST(PeerDiscoveryPass, LeavesTheMeshAloneWhileTheNodeIsNotActive) {
    FakePeers peers;
    peers.meshPeers = {{"far", "10.144.0.2", "10.145.0.2", {}}};
    peers.socksReachable = {"10.145.0.2"};
    PeerDiscovery discovery(peers.operations());

    EXPECT_TRUE(discovery.run(inputs({}, false)).isEmpty());
    // An empty log means that even the list of mesh peers was not asked for.
    EXPECT_TRUE(peers.log().isEmpty());
}

TEST(PeerDiscoveryPass, DeliversOnTheMainThreadAndWorksOffIt) {
    FakePeers peers;
    peers.info["192.168.1.30"] = json(R"({"name":"Studio"})");
    PeerDiscovery discovery(peers.operations());

    std::optional<QList<DiscoveredInfoResult>> delivered;
    bool onMainThread = false;
    // Returns before the pass is done and hands the result over through the main queue, so the
    // callback cannot run until the wait below pumps it. The locals it refers to must live until
    // then.
    discovery.discover(inputs({{"studio", "", "192.168.1.30", 6088}}),
                       [&](QList<DiscoveredInfoResult> results) {
                           onMainThread = base::isMainThread();
                           delivered = std::move(results);
                       });
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return delivered.has_value(); }));
    EXPECT_TRUE(onMainThread);
    EXPECT_TRUE(peers.offMainThread());
    EXPECT_EQ(*delivered,
              QList<DiscoveredInfoResult>{defaults("studio", "Studio", "192.168.1.30", "lan")});
}

// Values a peer reports in a form no machine of the team sends count as absent, so the usual
// fall-back applies and the peer is still kept.
TEST(HostMetadata, MapsReportedValuesAndFallsBackForAbsentOrMalformedOnes) {
    // A LAN peer brings a name and an address to fall back on. A mesh peer has only its slug,
    // which becomes its name, and its LAN address stays empty.
    const DiscoveredLanPeer peer{"studio", "Studio (Bonjour)", "192.168.1.30", 6088};
    struct Case {
        const char* metadata;
        DiscoveredInfoResult lan;   // as a LAN peer
        DiscoveredInfoResult mesh;  // as a mesh peer
    };
    // Works on a copy, so a row can state just what differs from the default record.
    auto with = [](DiscoveredInfoResult r, auto change) {
        change(r);
        return r;
    };
    const DiscoveredInfoResult lan = defaults("studio", "Studio (Bonjour)", "192.168.1.30", "lan");
    const DiscoveredInfoResult mesh = defaults("studio", "studio", "", "p2p");
    const Case cases[] = {
        {"{}", lan, mesh},
        {R"({"name":"","lanIp":"","sshUser":"","meshIp":""})", lan, mesh},
        {R"({"name":7,"lanIp":false,"sshUser":[],"osVersion":1,"meshIp":{},
             "screenSharingEnabled":"yes","sshEnabled":1,"webBridgeEnabled":0})",
         lan, mesh},
        {R"({"lanIp":"192.168.1.300"})", lan, mesh},
        {R"({"lanIp":"studio.local"})", lan, mesh},
        {R"({"lanIp":"192.168.01.2"})", lan, mesh},
        {R"({"lanIp":"10.0.0.9"})", with(lan, [](auto& r) { r.lanIp = "10.0.0.9"; }),
         with(mesh, [](auto& r) { r.lanIp = "10.0.0.9"; })},
        {R"({"meshIp":"  100.64.3.4\r\n"})", with(lan, [](auto& r) { r.meshIp = "100.64.3.4"; }),
         with(mesh, [](auto& r) { r.meshIp = "100.64.3.4"; })},
        {R"({"meshIp":"   "})", lan, mesh},
        {R"({"meshIp":"fd7a::1"})", lan, mesh},
        {R"({"sshUser":"ann.lee_2"})", with(lan, [](auto& r) { r.sshUser = "ann.lee_2"; }),
         with(mesh, [](auto& r) { r.sshUser = "ann.lee_2"; })},
        {R"({"sshUser":"-oProxyCommand=x"})", lan, mesh},
        {R"({"sshUser":"ann lee"})", lan, mesh},
        {R"({"sshUser":"a23456789012345678901234567890123"})", lan, mesh},
        {R"({"osVersion":""})", with(lan, [](auto& r) { r.osVersion = ""; }),
         with(mesh, [](auto& r) { r.osVersion = ""; })},
        {R"({"name":"Studio","screenSharingEnabled":true,"webBridgeEnabled":false})",
         with(lan,
              [](auto& r) {
                  r.name = "Studio";
                  r.screenSharingEnabled = true;
                  r.webBridgeEnabled = false;
              }),
         with(mesh,
              [](auto& r) {
                  r.name = "Studio";
                  r.screenSharingEnabled = true;
                  r.webBridgeEnabled = false;
              })},
    };
    for (const Case& c : cases) {
        const QJsonObject metadata = json(c.metadata);
        // A row with a slip in its JSON would parse to an empty object and look like "{}", so this
        // stops it from passing unnoticed.
        ASSERT_FALSE(metadata.isEmpty() && QByteArray(c.metadata) != "{}") << c.metadata;
        EXPECT_EQ(network::lanInfoResult(peer, metadata), c.lan) << c.metadata;
        EXPECT_EQ(network::meshInfoResult("studio", metadata), c.mesh) << c.metadata;
    }
}

TEST(NormalizedEasyTierPeers, TrimsAndDropsEmptyEntriesInOrder) {
    EXPECT_EQ(network::normalizedEasyTierPeers(
                  {"  tcp://peer.example:11010 \n", "", "\t", "udp://10.0.0.1:11010"}),
              QStringList({"tcp://peer.example:11010", "udp://10.0.0.1:11010"}));
}

// One canned reply per connection on a loopback port (or none: it holds the connection open).
class CannedHttpServer {
public:
    explicit CannedHttpServer(QByteArray reply, bool silent = false)
        : listener_(network::test::listenOn(0)), reply_(std::move(reply)), silent_(silent) {
        // The port is read before the thread starts, and the thread starts in the body, when all
        // members it uses have been built.
        port_ = network::test::portOf(listener_.get());
        thread_ = std::thread([this] { serve(); });
    }
    // An idle server sees the flag within one poll of 20 ms. The join has to come before the
    // members go, as the thread still uses them.
    ~CannedHttpServer() {
        stopping_ = true;
        thread_.join();
    }

    uint16_t port() const { return port_; }
    QByteArray firstRequest() {
        std::lock_guard guard(mutex_);
        return firstRequest_;
    }

private:
    void serve() {
        // Holds the clients of a silent server until the thread ends. Letting one go would close
        // its connection, and the peer would see an end instead of silence.
        std::vector<UniqueFd> held;
        while (!stopping_) {
            pollfd waiting{listener_.get(), POLLIN, 0};
            // The short limit brings the loop back to stopping_ when nobody connects.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            QByteArray head;
            char buffer[4096];
            // Reads up to the blank line that ends the headers, which is the whole of a GET
            // request. A client that sends nothing for 2 s is not waited for any longer.
            while (!head.contains("\r\n\r\n")) {
                pollfd readable{client.get(), POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, n);
            }
            {
                std::lock_guard guard(mutex_);
                // Only the first request is kept, so later ones cannot overwrite it.
                if (firstRequest_.isEmpty())
                    firstRequest_ = head;
            }
            if (silent_) {
                held.push_back(std::move(client));
                continue;
            }
            // The client may give up halfway through a large reply.
            for (qsizetype sent = 0; sent < reply_.size();) {
                // send may take only part of the reply, so the loop goes on from where it stopped.
                // MSG_NOSIGNAL turns a connection closed by the peer into an error; without it,
                // SIGPIPE would end the whole test program.
                const ssize_t n = ::send(client.get(), reply_.constData() + sent,
                                         reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
    }

    UniqueFd listener_;
    QByteArray reply_;
    bool silent_;
    uint16_t port_ = 0;
    // Set by the thread that destroys the server and read by the serving one.
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    QByteArray firstRequest_;
    std::thread thread_;
};

// Without a length, the body ends where the connection closes, which happens when serve lets go of
// the client.
QByteArray httpReply(const QByteArray& status, const QByteArray& body, bool withLength = true) {
    QByteArray reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n";
    if (withLength)
        reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return reply + "Connection: close\r\n\r\n" + body;
}

// The opening takes 9 bytes and the closing 2, so a size of 20 gets 9 fill characters. The size
// must be at least 11.
QByteArray objectOfSize(qsizetype size) {
    QByteArray body = R"({"name":")";
    body += QByteArray(size - body.size() - 2, 'x');
    return body + R"("})";
}

// Runs the fetch on a thread of its own, as a pass does.
std::optional<QJsonObject> fetchOffMainThread(const QString& host, int port,
                                              const QString& passphrase = kPassphrase) {
    std::optional<QJsonObject> fetched;
    // The lambda may write to the local by reference because the thread is joined before the
    // function returns.
    std::thread([&] {
        fetched = network::fetchInfoJSON(passphrase, host, port, QStringLiteral("studio"));
    }).join();
    return fetched;
}

TEST(FetchInfoJSON, TakesOnlyAnHttp200WithAJsonObjectOfBoundedSize) {
    struct Case {
        const char* what;
        QByteArray reply;
        bool taken;
    };
    // The limit is 1 MiB, or 1048576 bytes: the large object has 1024000 and is taken, one byte
    // over the limit is refused. With no length given, the excess shows only while the body is
    // being read. The redirect counts as a failure.
    const Case cases[] = {
        {"object", httpReply("200 OK", R"({"name":"Studio"})"), true},
        {"object without a length", httpReply("200 OK", R"({"name":"Studio"})", false), true},
        {"large object", httpReply("200 OK", objectOfSize(1000 * 1024)), true},
        {"401", httpReply("401 Unauthorized", R"({"name":"Studio"})"), false},
        {"503", httpReply("503 Service Unavailable", R"({"name":"Studio"})"), false},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n", false},
        {"array", httpReply("200 OK", R"([{"name":"Studio"}])"), false},
        {"not JSON", httpReply("200 OK", "name=Studio"), false},
        {"empty body", httpReply("200 OK", ""), false},
        {"oversized", httpReply("200 OK", objectOfSize((1 << 20) + 1)), false},
        {"oversized without a length", httpReply("200 OK", objectOfSize(3 << 20), false), false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
    };
    for (const Case& c : cases) {
        CannedHttpServer server(c.reply);
        const auto fetched = fetchOffMainThread("127.0.0.1", server.port());
        EXPECT_EQ(fetched.has_value(), c.taken) << c.what;
        if (fetched) {
            // Only a body that arrived complete can be parsed, so this also covers the large
            // object.
            EXPECT_TRUE(fetched->value("name").isString()) << c.what;
        }
    }
}

TEST(FetchInfoJSON, SendsAFreshTicketForThePeerAndNoProxyOrCookies) {
    CannedHttpServer server(httpReply("200 OK", "{}"));
    // An empty object is a valid answer, different from no answer.
    ASSERT_TRUE(fetchOffMainThread("127.0.0.1", server.port()));

    const QByteArray request = server.firstRequest();
    const QList<QByteArray> lines = request.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    // Splitting at the line feed leaves a carriage return on the line, which trimmed takes off.
    // Method, target and version remain.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    ASSERT_EQ(requestLine.size(), 3) << request.toStdString();
    EXPECT_EQ(requestLine[0], "GET");
    // The request line holds just path and query. A made-up host in front makes it a complete URL
    // that QUrl can take apart.
    const QUrl target(QString::fromLatin1("http://h" + requestLine[1]));
    EXPECT_EQ(target.path(), QStringLiteral("/info"));
    const QString ticket = QUrlQuery(target).queryItemValue("ticket", QUrl::FullyDecoded);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The ticket lasts about 600 s. Checking at 590 and 610 leaves 10 s on either side for the
    // time between signing and this line. It is also bound to the slug, so it does not pass for
    // "other".
    EXPECT_TRUE(transport::verifyBridgeTicket(ticket, kPassphrase, "studio", now + 590));
    EXPECT_FALSE(transport::verifyBridgeTicket(ticket, kPassphrase, "studio", now + 610));
    EXPECT_FALSE(transport::verifyBridgeTicket(ticket, kPassphrase, "other", now));
    EXPECT_FALSE(request.toLower().contains("cookie:"));
    EXPECT_FALSE(request.toLower().contains("proxy"));
}

TEST(FetchInfoJSON, GivesUpOnASilentPeer) {
    // Takes the connection and reads the request but never replies, so only the time limit of the
    // fetch can end the wait.
    CannedHttpServer server({}, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchOffMainThread("127.0.0.1", server.port()));
    // The wait is 2.5 s; the bound only guards against hanging on the peer.
    EXPECT_LT(network::test::since(start), 3500ms);
}

TEST(FetchInfoJSON, FormsNoRequestForAnAddressThatIsNoHost) {
    CannedHttpServer server(httpReply("200 OK", "{}"));
    // Pasted into a URL, the first host would turn the port and /info after it into part of a
    // query. Such a host has to be refused before anything is sent.
    for (const QString& host :
         {QStringLiteral("127.0.0.1/x?"), QStringLiteral("bad host"), QStringLiteral("")}) {
        EXPECT_FALSE(fetchOffMainThread(host, server.port())) << host.toStdString();
    }
    EXPECT_TRUE(server.firstRequest().isEmpty());
}

// The real bridge on loopback: its /info under the team passphrase, through a whole pass.
class BridgeInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose, so the cases ask listeningPort for the real one.
        bridge = transport::WebVncBridge::create(
            0, engine, nullptr, {.clock = nullptr, .vncPort = 1, .loadHostCredential = [] {
                                     return std::optional<model::DeviceCredential>();
                                 }});
        bridge->start(kPassphrase, "studio");
        // start does not wait for the bridge to listen; without this wait a pass could find the
        // port still closed.
        ASSERT_TRUE(support::waitUntil(2s, [&] { return bridge->isRunning(); }));
        bridge->setHostMetadata(json(R"json({"name":"Studio","sshUser":"ann",
            "lanIp":"192.168.1.30","meshIp":"100.64.0.7",
            "osVersion":"Debian GNU/Linux 12 (bookworm)",
            "screenSharingEnabled":true,"sshEnabled":false})json"));
    }
    // Dropping this pointer need not destroy the bridge at once, as others may still hold it. The
    // wait makes sure that the last owner has let go before the engine is destroyed.
    void TearDown() override {
        bridge->stop();
        std::weak_ptr<transport::WebVncBridge> released = bridge;
        bridge.reset();
        EXPECT_TRUE(support::waitUntil(2s, [&] { return released.expired(); }));
    }

    // Declared before the bridge that is given it, so it is destroyed after it.
    FakeHostStreamEngine engine;
    std::shared_ptr<transport::WebVncBridge> bridge;
};

TEST_F(BridgeInfo, APassReadsTheBridgesMetadata) {
    // Built without operations of its own, so the pass uses the real fetch and port test.
    PeerDiscovery discovery;
    const QList<DiscoveredInfoResult> results = discovery.run(
        inputs({{"studio", "Studio (Bonjour)", "127.0.0.1", bridge->listeningPort()}}));

    // The metadata given to the bridge says nothing of webBridgeEnabled, yet the record has it on.
    EXPECT_EQ(results, QList<DiscoveredInfoResult>(
                           {{"studio", "Studio", "ann", "192.168.1.30", "100.64.0.7",
                             "Debian GNU/Linux 12 (bookworm)", true, false, true, "lan"}}));
}

TEST_F(BridgeInfo, AnotherPassphraseGetsNoMetadataButThePortStillCounts) {
    EXPECT_FALSE(fetchOffMainThread("127.0.0.1", bridge->listeningPort(), "wrong horse"));

    PeerDiscovery discovery;
    PeerDiscovery::Inputs wrong =
        inputs({{"studio", "Studio (Bonjour)", "127.0.0.1", bridge->listeningPort()}});
    // The fetch yields nothing under this passphrase, but the port test then succeeds. The peer is
    // therefore listed with the name and address it was found with and none of the bridge's own
    // data.
    wrong.passphrase = "wrong horse";
    EXPECT_EQ(discovery.run(wrong), QList<DiscoveredInfoResult>{defaults(
                                        "studio", "Studio (Bonjour)", "127.0.0.1", "lan")});
}

// ---- The merge into the device list ----

DiscoveredInfoResult answer(const QString& slug) {
    // Name, user, addresses and system all differ from those in known, so a value that was
    // replaced can be told from one that was kept.
    return {slug,        "Reported", "bob", "192.168.1.77", "100.64.0.9",
            "Debian 12", false,      false, false,          "lan"};
}

// A stored device with its fields filled in, so that a merge that loses one of them shows up in
// the comparison.
DeviceInfo known(const QString& slug) {
    DeviceInfo device;
    device.slug = slug;
    device.name = "Office";
    device.sshUser = "ann";
    device.lanIp = "192.168.1.30";
    device.meshIp = "100.64.0.1";
    device.osVersion = "Debian 11";
    device.tunnelId = "t-1";
    device.tunnelName = "office-tunnel";
    device.vncHost = "vnc.example";
    device.sshHost = "ssh.example";
    device.webVncHost = "web.example";
    device.localPortHint = 5903;
    device.screenSharingEnabled = true;
    device.sshEnabled = false;
    device.webBridgeEnabled = false;
    device.createdAt = 1000;
    device.lastSeenAt = 2000;
    device.online = false;
    device.isManual = true;
    device.discoverySource = "manual";
    return device;
}

// The time is passed in, not read from a clock, so the stamps can be compared exactly.
constexpr double kNow = 1.7e12;

TEST(DeviceMerge, AppendsANewDeviceWithItsEntriesAndTheNextPortHint) {
    DiscoveredInfoResult result = answer("new");
    result.webBridgeEnabled = true;
    result.source = "p2p";
    const auto merged = network::mergeDiscoveredDevices({}, {}, {}, {result}, kNow);

    ASSERT_TRUE(merged.changed);
    // The whole device is compared, so the fields not set here have to keep their default values.
    // The slug also serves as the tunnel name.
    DeviceInfo expected;
    expected.slug = "new";
    expected.name = "Reported";
    expected.sshUser = "bob";
    expected.lanIp = "192.168.1.77";
    expected.meshIp = "100.64.0.9";
    expected.osVersion = "Debian 12";
    expected.tunnelName = "new";
    expected.localPortHint = 5901;
    expected.webBridgeEnabled = true;
    expected.createdAt = kNow;
    expected.lastSeenAt = kNow;
    expected.online = true;
    expected.isManual = false;
    expected.discoverySource = "p2p";
    EXPECT_EQ(merged.devices, QList<DeviceInfo>{expected});
    EXPECT_EQ(merged.statuses.value("new"), TunnelStatus::stopped());
    // value() gives an empty list for a missing key as well, so the presence of the entry is
    // checked on its own.
    EXPECT_TRUE(merged.logs.contains("new"));
    EXPECT_TRUE(merged.logs.value("new").isEmpty());

    // Entries a slug already has are kept.
    const auto again = network::mergeDiscoveredDevices({}, {{"new", TunnelStatus::ready()}},
                                                       {{"new", {"kept"}}}, {result}, kNow);
    EXPECT_EQ(again.statuses.value("new"), TunnelStatus::ready());
    EXPECT_EQ(again.logs.value("new"), QStringList{"kept"});
}

TEST(DeviceMerge, PortHintIsOneAboveTheLargestButAtLeast5901) {
    struct Case {
        std::vector<int> hints;
        std::vector<int> expected;  // of the new devices, in order
    };
    // The largest hint counts, not the last: 5907 and 5901 lead to 5908. Each new device raises
    // the mark for the next one, hence 5909. A largest hint of 0 would give 1, which is lifted to
    // 5901.
    const Case cases[] = {
        {{}, {5901}},
        {{5901, 5907}, {5908}},
        {{0}, {5901}},
        {{5907, 5901}, {5908, 5909}},
    };
    for (const Case& c : cases) {
        QList<DeviceInfo> devices;
        for (const int hint : c.hints) {
            DeviceInfo d = known("d" + QString::number(devices.size()));
            d.localPortHint = hint;
            devices.append(d);
        }
        QList<DiscoveredInfoResult> results;
        for (size_t i = 0; i < c.expected.size(); ++i)
            results.append(answer("new" + QString::number(i)));
        const auto merged = network::mergeDiscoveredDevices(devices, {}, {}, results, kNow);
        std::vector<int> got;
        // New devices are appended behind the known ones, so they start at the old size.
        for (qsizetype i = devices.size(); i < merged.devices.size(); ++i)
            got.push_back(merged.devices[i].localPortHint);
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.hints);
    }
}

// A reported name replaces the old one if that is empty, equals the slug, or belongs to a device
// whose source is "lan" or "p2p". The comparison with the slug heeds case, so "Office" stays and
// "office" is replaced. An empty report replaces nothing.
TEST(DeviceMerge, KeepsNamesGivenByHandUnlessEmptyOrTheSlug) {
    struct Case {
        QString name;
        std::optional<QString> source;
        QString reported;
        QString expected;
    };
    const Case cases[] = {
        {"Office", "manual", "Reported", "Office"},
        {"Office", std::nullopt, "Reported", "Office"},
        {"office", "manual", "Reported", "Reported"},
        {"", std::nullopt, "Reported", "Reported"},
        {"Old", "lan", "Reported", "Reported"},
        {"Old", "p2p", "Reported", "Reported"},
        {"Old", "lan", "", "Old"},
        {"office", "manual", "", "office"},
    };
    for (const Case& c : cases) {
        DeviceInfo device = known("office");
        device.name = c.name;
        device.discoverySource = c.source;
        DiscoveredInfoResult result = answer("office");
        result.name = c.reported;
        const auto merged = network::mergeDiscoveredDevices({device}, {}, {}, {result}, kNow);
        EXPECT_EQ(merged.devices.at(0).name, c.expected)
            << c.name.toStdString() << " / " << c.source.value_or("none").toStdString();
    }
}

TEST(DeviceMerge, RefreshesAKnownDeviceWithoutLosingWhatTheAnswerLacks) {
    const DeviceInfo before = known("office");
    // The other device comes first, so the merge has to find its target by slug and leave the
    // neighbour as it was.
    QList<DeviceInfo> devices{known("other"), before};

    // An answer that reports nothing beyond the defaults.
    DiscoveredInfoResult sparse{"office", "", "", "", std::nullopt, "", false, false, false, "p2p"};
    auto merged = network::mergeDiscoveredDevices(devices, {}, {}, {sparse}, kNow);
    DeviceInfo expected = before;
    // The answer says false and the flag still comes on: for a known device, having answered is
    // enough.
    expected.webBridgeEnabled = true;
    expected.lastSeenAt = kNow;
    expected.online = true;
    EXPECT_TRUE(merged.changed);
    EXPECT_EQ(merged.devices, QList<DeviceInfo>({known("other"), expected}));

    // A full answer over the mesh: addresses, user and system replaced; flags only ever
    // switched on.
    DiscoveredInfoResult full = answer("office");
    full.source = "p2p";
    full.sshEnabled = true;
    merged = network::mergeDiscoveredDevices(devices, {}, {}, {full}, kNow);
    // Everything not set here stays as stored, among it the tunnel data, the port hint, the
    // creation time and the source, which remains "manual" after an answer over the mesh.
    expected.sshUser = "bob";
    expected.lanIp = "192.168.1.77";
    expected.meshIp = "100.64.0.9";
    expected.osVersion = "Debian 12";
    expected.sshEnabled = true;
    EXPECT_EQ(merged.devices.at(1), expected);
    // Status and log entries are made for new devices only.
    EXPECT_TRUE(merged.statuses.isEmpty());
    EXPECT_TRUE(merged.logs.isEmpty());
}

TEST(DeviceMerge, ALanAnswerMovesNoLanAddressTheUserOrTheControlCentreGave) {
    struct Case {
        bool manual;
        std::optional<QString> known;  // where the device came from
        QString answer;                // where the answer came from
        QString lanIp;
    };
    // An answer from the LAN moves the address only if the device is not manual and came from
    // discovery itself, by "lan" or "p2p". An answer over the mesh moves it in every row shown.
    const Case cases[] = {
        {true, "manual", "lan", "192.168.1.30"},
        {false, std::nullopt, "lan", "192.168.1.30"},  // from the control centre
        {true, "lan", "lan", "192.168.1.30"},          // found on the LAN, then kept by hand
        {false, "lan", "lan", "192.168.1.77"},
        {false, "p2p", "lan", "192.168.1.77"},
        {true, "manual", "p2p", "192.168.1.77"},
        {false, std::nullopt, "p2p", "192.168.1.77"},
    };
    for (const Case& c : cases) {
        DeviceInfo device = known("office");
        device.isManual = c.manual;
        device.discoverySource = c.known;
        DiscoveredInfoResult result = answer("office");
        result.source = c.answer;
        const auto merged = network::mergeDiscoveredDevices({device}, {}, {}, {result}, kNow);
        EXPECT_EQ(merged.devices.at(0).lanIp, c.lanIp)
            << c.manual << " " << c.known.value_or("control centre").toStdString() << " "
            << c.answer.toStdString();
        // The rule covers the LAN address alone; the system version is refreshed in each row.
        EXPECT_EQ(merged.devices.at(0).osVersion, "Debian 12");
    }
}

TEST(DeviceMerge, EveryAnswerOfAKnownDeviceIsAChange) {
    const auto first = network::mergeDiscoveredDevices({}, {}, {}, {answer("a")}, kNow);
    const auto second =
        network::mergeDiscoveredDevices(first.devices, {}, {}, {answer("a")}, kNow + 25000);
    EXPECT_TRUE(second.changed);
    EXPECT_EQ(second.devices.at(0).lastSeenAt, kNow + 25000);
    EXPECT_EQ(second.devices.at(0).createdAt, kNow);

    // Only an answer that changes nothing at all, to the millisecond, is none.
    const auto same =
        network::mergeDiscoveredDevices(second.devices, {}, {}, {answer("a")}, kNow + 25000);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.devices, second.devices);

    // With no answers the later time has no effect: the devices keep their last stamp, and the
    // status entry that was passed in comes back.
    const auto none = network::mergeDiscoveredDevices(second.devices, {{"a", TunnelStatus{}}},
                                                      {{"a", {}}}, {}, kNow + 50000);
    EXPECT_FALSE(none.changed);
    EXPECT_EQ(none.devices, second.devices);
    EXPECT_EQ(none.statuses.size(), 1);
}

}  // namespace
