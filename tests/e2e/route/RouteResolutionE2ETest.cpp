// Stream route resolution end to end. A viewer shares a network with one host and reaches a
// second host only through the built-in mesh: both run the mesh node (the stand-in of
// tests/fixtures), whose nodes meet over a link on which the remote host's firewall lets
// nothing else in. Everything runs in network namespaces the test makes and removes itself.
//
//   viewer eth0 10.88.0.1/24 ── lan host eth0 10.88.0.2/24 (bridge 6088, datagrams 6089)
//   viewer eth1 10.99.0.1/24 ── remote host eth0 10.99.0.2/24 (bridge, datagrams, mesh node)

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "../NetworkNamespaces.h"
#include "../PeerProcess.h"
#include "QtPrinters.h"
#include "model/DeviceInfo.h"
#include "network/BuiltInEasyTierManager.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "route e2e passphrase";
constexpr const char* kViewerLan = "10.88.0.1";
constexpr const char* kLanHost = "10.88.0.2";
constexpr const char* kViewerLink = "10.99.0.1";
constexpr const char* kRemoteHost = "10.99.0.2";

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QJsonObject device(const QString& slug, const QString& lanIp,
                   std::optional<QString> meshIp = std::nullopt) {
    model::DeviceInfo info;
    info.slug = slug;
    info.name = slug;
    info.lanIp = lanIp;
    info.meshIp = meshIp;
    return info.toJson();
}

class RouteResolutionE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable())
            QUORIX_E2E_SKIP("needs root and network namespaces");
        namespaces_.emplace();
        build();
    }
    void TearDown() override {
        // Programs first: a namespace with a process left in it would outlive its name.
        viewerPeer_.reset();
        peers_.clear();
        nodes_.clear();
        namespaces_.reset();
    }

    void build() {
        NetworkNamespaces& n = *namespaces_;
        viewer_ = n.add("v");
        lan_ = n.add("l");
        remote_ = n.add("r");
        const auto ipIn = [&](const std::string& ns, QStringList args) {
            mustRun(QStringList{"ip", "-n", q(ns)} + args);
        };
        mustRun({"ip", "link", "add", "eth0", "netns", q(viewer_), "type", "veth", "peer", "name",
                 "eth0", "netns", q(lan_)});
        mustRun({"ip", "link", "add", "eth1", "netns", q(viewer_), "type", "veth", "peer", "name",
                 "eth0", "netns", q(remote_)});
        const auto address = [&](const std::string& ns, const char* dev, const char* ip) {
            ipIn(ns, {"addr", "add", QStringLiteral("%1/24").arg(ip), "dev", dev});
            ipIn(ns, {"link", "set", dev, "up"});
        };
        address(viewer_, "eth0", kViewerLan);
        address(viewer_, "eth1", kViewerLink);
        address(lan_, "eth0", kLanHost);
        address(remote_, "eth0", kRemoteHost);
        // The viewer's own LAN address is that of its default route.
        ipIn(viewer_, {"route", "add", "default", "dev", "eth0"});
        // The remote host lets in only its mesh node's peers.
        setRemoteFirewall(true);

        startHost(lan_, "lanhost");
        startHost(remote_, "remotehost");
        startNode(remote_, "remotehost", kViewerLink, 0);
        startNode(viewer_, "viewer", kRemoteHost, kViewerNodeConnectDelayMs);
        waitForTheMesh();

        viewerPeer_ = std::make_unique<PeerProcess>(
            viewer_, QUORIX_ROUTE_PEER, std::vector<std::string>{"viewer", "--secret", kSecret},
            folder_.file("viewer.err"));
    }

    void setRemoteFirewall(bool meshOnly) {
        command({"ip", "netns", "exec", q(remote_), "nft", "delete", "table", "inet", "meshonly"});
        if (!meshOnly)
            return;
        mustRun({"ip", "netns", "exec", q(remote_), "nft", "-f", "-"},
                "table inet meshonly {\n"
                "  chain in { type filter hook input priority filter; policy accept;\n"
                "    iifname \"eth0\" tcp dport 6088 drop;\n"
                "    iifname \"eth0\" udp dport 6089 drop; }\n"
                "}\n");
    }

    void dropDatagrams(const std::string& ns) {
        mustRun({"ip", "netns", "exec", q(ns), "nft", "-f", "-"},
                "table inet nodatagrams {\n"
                "  chain in { type filter hook input priority filter; policy accept;\n"
                "    udp dport 6089 drop; }\n"
                "}\n");
    }

    void startHost(const std::string& ns, const std::string& slug) {
        auto& peer = peers_.emplace_back(std::make_unique<PeerProcess>(
            ns, QUORIX_ROUTE_PEER,
            std::vector<std::string>{"host", "--secret", kSecret, "--slug", slug, "--name",
                                     "Host " + slug, "--log", folder_.file(slug + ".punch.log")},
            folder_.file(slug + ".err")));
        ASSERT_TRUE(peer->receive("event", 10s)) << peer->transcript();
    }

    // The node with the command line the application gives it, its one peer the other node;
    // returns once it serves SOCKS5 and lists that peer.
    void startNode(const std::string& ns, const QString& slug, const QString& peerAddress,
                   int connectDelayMs) {
        network::BuiltInEasyTierManager::NodeCommand node;
        node.nodeIP = network::BuiltInEasyTierManager::nodeIP(slug);
        node.proxyIP = network::BuiltInEasyTierManager::mappedProxyIP(slug);
        node.slug = slug;
        node.credentials = network::BuiltInEasyTierManager::networkCredentials(kSecret);
        node.customPeers = {QStringLiteral("tcp://%1:11110").arg(peerAddress)};
        node.usePublicPeers = false;
        std::vector<std::string> arguments = {"netns", "exec", ns, FIXTURES_DIR "/easytier-core"};
        for (const QString& argument : network::BuiltInEasyTierManager::nodeArguments(node))
            arguments.push_back(argument.toStdString());
        nodes_.emplace_back(std::make_unique<support::HelperProcess>(
            "/usr/sbin/ip", arguments, folder_.file(slug.toStdString() + ".node.log"),
            support::HelperOptions{
                .environment = {{"QUORIX_STANDIN_CONNECT_DELAY_MS", std::to_string(connectDelayMs)},
                                {"ET_NETWORK_SECRET", node.credentials.secret.toStdString()}},
                .talk = false}));
    }

    // Both nodes list each other.
    void waitForTheMesh() {
        const auto lists = [&](const std::string& ns, const char* peer) {
            const CommandResult routes =
                command({"ip", "netns", "exec", q(ns), FIXTURES_DIR "/easytier-cli", "-p",
                         "127.0.0.1:15889", "-o", "json", "route"});
            return routes.ok && routes.output.find(peer) != std::string::npos;
        };
        ASSERT_TRUE(support::waitUntil(20s, [&] {
            return lists(viewer_, "\"remotehost\"") && lists(remote_, "\"viewer\"");
        })) << "the nodes did not meet";
    }

    QJsonObject resolve(const QJsonObject& which, const QString& mode, bool builtInMeshRunning) {
        viewerPeer_->send(
            {{"resolve", which}, {"mode", mode}, {"builtInMeshRunning", builtInMeshRunning}});
        const auto answer = viewerPeer_->receive("route", 15s);
        EXPECT_TRUE(answer) << viewerPeer_->transcript();
        return answer ? (*answer)["route"].toObject() : QJsonObject{};
    }

    // The slug that "/info" names when fetched along the last route with its ticket.
    QString infoSlug() {
        viewerPeer_->send({{"info", true}});
        const auto answer = viewerPeer_->receive("info", 10s);
        return answer ? (*answer)["info"].toObject()["slug"].toString() : QString();
    }

    // Ports on the viewer's loopback address that listen, other than its mesh node's.
    std::vector<int> viewerLoopbackListeners() {
        const CommandResult listing =
            command({"ip", "netns", "exec", q(viewer_), "ss", "-Hltn", "src", "127.0.0.1"});
        std::vector<int> ports;
        for (const QString& line : q(listing.output).split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.simplified().split(' ');
            if (fields.size() < 4)
                continue;
            const int port = fields[3].section(':', -1).toInt();
            if (port != 16089 && port != 15889)
                ports.push_back(port);
        }
        return ports;
    }

    static constexpr int kViewerNodeConnectDelayMs = 900;

    support::ScratchFolder folder_;
    std::optional<NetworkNamespaces> namespaces_;
    std::string viewer_, lan_, remote_;
    std::vector<std::unique_ptr<PeerProcess>> peers_;
    std::vector<std::unique_ptr<support::HelperProcess>> nodes_;
    std::unique_ptr<PeerProcess> viewerPeer_;
};

TEST_F(RouteResolutionE2ETest, TheLanHostIsReachedDirectlyWithDatagramsWhenTheyAnswer) {
    QJsonObject route = resolve(device("lanhost", kLanHost), "auto", true);
    EXPECT_EQ(route["label"].toString(), QStringLiteral("LAN·UDP"));
    EXPECT_EQ(route["udpHost"].toString(), kLanHost);
    EXPECT_TRUE(route["url"].toString().startsWith("ws://10.88.0.2:6088/stream?ticket="));
    EXPECT_EQ(infoSlug(), "lanhost");

    dropDatagrams(lan_);
    route = resolve(device("lanhost", kLanHost), "lan", true);
    EXPECT_EQ(route["label"].toString(), "LAN");
    EXPECT_FALSE(route.contains("udpHost"));
    EXPECT_EQ(infoSlug(), "lanhost");
}

TEST_F(RouteResolutionE2ETest, TheRemoteHostIsReachedThroughTheBuiltInMeshForwarder) {
    const QJsonObject route = resolve(device("remotehost", QString()), "auto", true);
    ASSERT_EQ(route["label"].toString(), QStringLiteral("P2P·KCP"))
        << route["error"].toString().toStdString();
    const int port = route["forwarderPort"].toInt();
    EXPECT_EQ(route["url"].toString(),
              QStringLiteral("ws://127.0.0.1:%1/stream?ticket=").arg(port) +
                  route["url"].toString().section("ticket=", 1));
    EXPECT_EQ(infoSlug(), "remotehost");
    EXPECT_EQ(viewerLoopbackListeners(), std::vector<int>{port});

    viewerPeer_->send({{"release", true}});
    ASSERT_TRUE(viewerPeer_->receive("released", 5s));
    EXPECT_TRUE(viewerLoopbackListeners().empty());
}

TEST_F(RouteResolutionE2ETest, AHostThatNothingReachesGetsTheErrorRoute) {
    const QJsonObject route = resolve(device("ghost", "10.88.0.77"), "auto", true);
    EXPECT_EQ(route["label"].toString(), "P2P");
    EXPECT_FALSE(route.contains("url"));
    EXPECT_EQ(route["error"].toString(),
              "Unable to reach ghost via LAN, Mesh, or Built-in EasyTier P2P. Confirm Quorix Host "
              "Sharing is on and both Macs use the same passphrase.");
    EXPECT_TRUE(viewerLoopbackListeners().empty());
}

TEST_F(RouteResolutionE2ETest, DatagramsOnTheMeshAddressWinTheRaceAndTheLateForwarderStops) {
    // The remote host's own address now answers as an external mesh address would, while the
    // viewer's node answers every connection only after a delay.
    setRemoteFirewall(false);
    const QJsonObject route =
        resolve(device("remotehost", QString(), QString(kRemoteHost)), "auto", true);
    EXPECT_EQ(route["label"].toString(), QStringLiteral("P2P·UDP"));
    EXPECT_EQ(route["udpHost"].toString(), kRemoteHost);
    EXPECT_LT(route["ms"].toInt(), kViewerNodeConnectDelayMs);
    EXPECT_EQ(infoSlug(), "remotehost");
    // The built-in probe still succeeds later; its forwarder is not handed out and goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(kViewerNodeConnectDelayMs + 1500));
    EXPECT_TRUE(viewerLoopbackListeners().empty());
}

}  // namespace
}  // namespace e2e
