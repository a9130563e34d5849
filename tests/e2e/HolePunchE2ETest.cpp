// Hole punching end to end. A host and a viewer, each on a private network behind an address
// translator of its own, meet across a "public" network where coturn answers STUN on two
// addresses; the test carries their punch request and reply as the stream's control channel
// would. Everything runs in network namespaces the test makes and removes itself.
//
//   public   203.0.113.1, .2 (coturn)  ── bridge ──  host router 203.0.113.10, viewer router .20
//   host     10.1.0.2 behind the host router (10.1.0.1)
//   viewer   10.2.0.2 behind the viewer router (10.2.0.1)
//
// The routers masquerade like a home router: a stateful firewall drops whatever arrives on
// their public side unasked. The host's router always keeps a socket's port for every
// destination; the viewer's does too, or picks a random port for each (fully-random).

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "../transport/integration/StunRelayPeers.h"
#include "NetworkNamespaces.h"
#include "PeerProcess.h"
#include "QtPrinters.h"
#include "transport/StunHelper.h"
#include "transport/UdpSocket.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStunA = "203.0.113.1";
constexpr const char* kStunB = "203.0.113.2";
constexpr const char* kHostRouter = "203.0.113.10";
constexpr const char* kViewerRouter = "203.0.113.20";
constexpr const char* kHostLan = "10.1.0.2";
constexpr const char* kViewerLan = "10.2.0.2";
constexpr int kFrames = 20;

enum class ViewerTranslator { keepsPorts, randomPorts };

struct Topology {
    ViewerTranslator viewerTranslator = ViewerTranslator::keepsPorts;
    int lossPercent = 0;  // between the two routers, each way
    bool danteInViewerNetwork = false;
};

// The key frames the host sends once the viewer is greeted.
struct Frames {
    int count = kFrames;
    int size = 6000;
    int intervalMs = 20;
    bool lanPacing = false;  // the host paces as for a viewer on its LAN
};

struct Outcome {
    QJsonObject request;    // the viewer's punch request
    QJsonObject reply;      // the host's punch reply
    QJsonValue punched;     // what the viewer's punch gave, null for nothing
    int frames = -1;        // video frames the viewer's receiver delivered
    std::set<int> numbers;  // which of them, by their number
    int helloPorts = -1;    // source ports the viewer's network sent hellos from
};

QString translatorRules(bool randomPorts) {
    return QStringLiteral(
               "table ip nat {\n"
               "  chain post { type nat hook postrouting priority srcnat;\n"
               "    oifname \"eth0\" masquerade %1; }\n"
               "}\n"
               "table inet firewall {\n"
               "  chain in { type filter hook input priority filter; policy accept;\n"
               "    iifname \"eth0\" ct state new drop; }\n"
               "}\n")
        .arg(randomPorts ? "fully-random" : "");
}

class HolePunchE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable())
            QUORIX_E2E_SKIP("needs root and network namespaces");
        namespaces_.emplace();
    }
    void TearDown() override {
        // Programs first: a namespace with a process left in it would outlive its name.
        servers_.clear();
        namespaces_.reset();
    }

    std::string peerLog(const std::string& role) const { return folder_.file(role + ".err"); }

    void build(const Topology& setup) {
        NetworkNamespaces& n = *namespaces_;
        pub_ = n.add("pub");
        const std::string hostRouter = n.add("hr");
        host_ = n.add("h");
        const std::string viewerRouter = n.add("vr");
        viewer_ = n.add("v");
        const auto q = [](const std::string& s) { return QString::fromStdString(s); };
        const auto ipIn = [&](const std::string& ns, QStringList args) {
            mustRun(QStringList{"ip", "-n", q(ns)} + args);
        };
        const auto link = [&](const std::string& a, const char* nameA, const std::string& b,
                              const char* nameB) {
            mustRun({"ip", "link", "add", nameA, "netns", q(a), "type", "veth", "peer", "name",
                     nameB, "netns", q(b)});
        };
        link(hostRouter, "eth0", pub_, "hr0");
        link(viewerRouter, "eth0", pub_, "vr0");
        link(host_, "eth0", hostRouter, "eth1");
        link(viewer_, "eth0", viewerRouter, "eth1");

        ipIn(pub_, {"link", "add", "sw0", "type", "bridge"});
        for (const char* port : {"hr0", "vr0"}) {
            ipIn(pub_, {"link", "set", port, "master", "sw0"});
            ipIn(pub_, {"link", "set", port, "up"});
        }
        ipIn(pub_, {"link", "set", "sw0", "up"});
        ipIn(pub_, {"addr", "add", QStringLiteral("%1/24").arg(kStunA), "dev", "sw0"});
        ipIn(pub_, {"addr", "add", QStringLiteral("%1/24").arg(kStunB), "dev", "sw0"});

        const auto router = [&](const std::string& ns, const char* wan, const char* lan,
                                bool randomPorts) {
            ipIn(ns, {"addr", "add", QStringLiteral("%1/24").arg(wan), "dev", "eth0"});
            ipIn(ns, {"addr", "add", QStringLiteral("%1/24").arg(lan), "dev", "eth1"});
            ipIn(ns, {"link", "set", "eth0", "up"});
            ipIn(ns, {"link", "set", "eth1", "up"});
            NetworkNamespaces::inside(
                ns, [] { std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n"; });
            mustRun({"ip", "netns", "exec", q(ns), "nft", "-f", "-"},
                    translatorRules(randomPorts).toUtf8());
        };
        router(hostRouter, kHostRouter, "10.1.0.1", false);
        router(viewerRouter, kViewerRouter, "10.2.0.1",
               setup.viewerTranslator == ViewerTranslator::randomPorts);
        const auto machine = [&](const std::string& ns, const char* address, const char* gateway) {
            ipIn(ns, {"addr", "add", QStringLiteral("%1/24").arg(address), "dev", "eth0"});
            ipIn(ns, {"link", "set", "eth0", "up"});
            ipIn(ns, {"route", "add", "default", "via", gateway});
        };
        machine(host_, kHostLan, "10.1.0.1");
        machine(viewer_, kViewerLan, "10.2.0.1");

        if (setup.lossPercent > 0) {
            // Only between the two sides: STUN with coturn stays clean, so what is tested is
            // the punch and the media under loss.
            mustRun({"ip", "netns", "exec", q(hostRouter), "nft", "-f", "-"},
                    QStringLiteral("table inet loss {\n"
                                   "  chain between { type filter hook forward priority filter;\n"
                                   "    ip saddr %1 numgen random mod 100 < %2 drop;\n"
                                   "    ip daddr %1 numgen random mod 100 < %2 drop; }\n"
                                   "}\n")
                        .arg(kViewerRouter)
                        .arg(setup.lossPercent)
                        .toUtf8());
        }
        // Which of the viewer network's sockets sent hellos towards the host's media port.
        mustRun({"ip", "netns", "exec", q(viewer_), "nft", "-f", "-"},
                "table inet watch {\n"
                "  set helloPorts { type inet_service; flags dynamic; size 4096; }\n"
                "  chain out { type filter hook output priority filter; policy accept;\n"
                "    udp dport 6089 add @helloPorts { udp sport }; }\n"
                "}\n");

        startCoturn();
        if (setup.danteInViewerNetwork)
            startDante();
    }

    void startCoturn() {
        servers_.emplace_back(std::make_unique<support::HelperProcess>(
            transport::test::findProgram("ip"),
            std::vector<std::string>{
                "netns", "exec", pub_, transport::test::findProgram("turnserver"), "-n",
                "--stun-only", std::string("--listening-ip=") + kStunA,
                std::string("--listening-ip=") + kStunB, "--listening-port=3478", "--no-tcp",
                "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--log-file=stdout",
                "--simple-log", "--pidfile=" + folder_.file("turnserver.pid"),
                "--userdb=" + folder_.file("turndb")},
            folder_.file("turnserver.log")));
        waitInside(pub_, "coturn", [] {
            for (const char* address : {kStunA, kStunB}) {
                const auto socket = transport::UdpSocket::bindAny(0);
                if (transport::StunHelper::queryEndpoints(socket->fd(), {{address, 3478}}, 200)
                        .empty())
                    return false;
            }
            return true;
        });
    }

    void startDante() {
        std::ofstream(folder_.file("danted.conf"))
            << "logoutput: stderr\n"
            << "internal: 127.0.0.1 port = 1080\n"
            << "external: eth0\n"
            << "clientmethod: none\n"
            << "socksmethod: none\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate }\n"
            << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
        servers_.emplace_back(std::make_unique<support::HelperProcess>(
            transport::test::findProgram("ip"),
            std::vector<std::string>{
                "netns", "exec", viewer_, transport::test::findProgram("danted"), "-f",
                folder_.file("danted.conf"), "-p", folder_.file("danted.pid"), "-N", "1"},
            folder_.file("danted.log")));
        waitInside(viewer_, "dante", [] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = transport::test::loopback(1080);
            const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
            close(fd);
            return up;
        });
    }

    template <typename Ready>
    void waitInside(const std::string& ns, const std::string& what, Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < deadline) {
            NetworkNamespaces::inside(ns, [&] { up = ready(); });
            if (!up)
                std::this_thread::sleep_for(50ms);
        }
        if (!up)
            throw std::runtime_error(what + " did not come up");
    }

    // The whole exchange: request, reply, punch, the viewer's greeting, then video frames.
    Outcome punchAndStream(bool viaDante, Frames frames = {}) {
        const std::vector<std::string> common = {
            "--secret", "team pass", "--slug",
            "studio",   "--stun",    std::string(kStunA) + ":3478," + kStunB + ":3478"};
        std::vector<std::string> hostArgs = {"host", "--log", folder_.file("udp-punch.log")};
        hostArgs.insert(hostArgs.end(), common.begin(), common.end());
        std::vector<std::string> viewerArgs = {"viewer"};
        viewerArgs.insert(viewerArgs.end(), common.begin(), common.end());
        if (viaDante)
            viewerArgs.insert(viewerArgs.end(), {"--socks5", "1080"});

        PeerProcess host(host_, E2E_PEER, hostArgs, peerLog("host"));
        Outcome outcome;
        const auto fail = [&](const std::string& step, PeerProcess& peer) {
            ADD_FAILURE() << step << "\n" << peer.transcript();
            return outcome;
        };
        if (!host.receive("event", 10s))
            return fail("the host did not start", host);
        PeerProcess viewer(viewer_, E2E_PEER, viewerArgs, peerLog("viewer"));

        const auto request = viewer.receive("punchRequest", 15s);
        if (!request)
            return fail("no punch request", viewer);
        outcome.request = (*request)["punchRequest"].toObject();
        host.send(*request);
        const auto reply = host.receive("punchReply", 10s);
        if (!reply)
            return fail("no punch reply", host);
        outcome.reply = (*reply)["punchReply"].toObject();
        viewer.send(*reply);
        const auto punched = viewer.receive("punched", 15s);
        if (!punched)
            return fail("the punch did not end", viewer);
        outcome.punched = (*punched)["punched"];
        outcome.helloPorts = helloPorts();
        if (outcome.punched.isNull())
            return outcome;

        if (!viewer.receive("event", 10s))
            return fail("the viewer's greeting went unanswered", viewer);
        if (frames.lanPacing)
            host.send({{"pacing", QJsonObject{{"kbps", 8000}, {"fps", 60}, {"lan", true}}}});
        host.send({{"sendFrames", frames.count},
                   {"size", frames.size},
                   {"intervalMs", frames.intervalMs}});
        if (!host.receive("event",
                          10s + frames.count * std::chrono::milliseconds(frames.intervalMs)))
            return fail("the host did not send", host);
        const auto seen = viewer.receive("frames", 30s);
        if (!seen)
            return fail("the viewer saw no frames", viewer);
        outcome.frames = (*seen)["frames"].toInt();
        for (const QJsonValue& number : (*seen)["numbers"].toArray())
            outcome.numbers.insert(number.toInt());
        return outcome;
    }

    int helloPorts() const {
        const CommandResult listed =
            command({"ip", "netns", "exec", QString::fromStdString(viewer_), "nft", "-j", "list",
                     "set", "inet", "watch", "helloPorts"});
        const QJsonArray objects = QJsonDocument::fromJson(QByteArray::fromStdString(listed.output))
                                       .object()["nftables"]
                                       .toArray();
        for (const QJsonValue& object : objects)
            if (object.toObject().contains("set"))
                return static_cast<int>(object["set"]["elem"].toArray().size());
        return -1;
    }

    void expectDirectPunch(const Outcome& outcome) {
        EXPECT_EQ(outcome.request["lanIp"].toString(), kViewerLan);
        EXPECT_EQ(outcome.request["ip"].toString(), kViewerRouter);
        EXPECT_EQ(outcome.reply["ip"].toString(), kHostRouter);
        EXPECT_EQ(outcome.reply["port"].toInt(), 6089);
        EXPECT_EQ(outcome.reply["lanIp"].toString(), kHostLan);
        EXPECT_EQ(outcome.reply["lanPort"].toInt(), 6089);
        ASSERT_TRUE(outcome.punched.isObject()) << "the punch failed";
        EXPECT_EQ(outcome.punched["peerIP"].toString(), kHostRouter);
        EXPECT_EQ(outcome.punched["peerPort"].toInt(), 6089);
        EXPECT_FALSE(outcome.punched["relay"].toBool());
    }

    support::ScratchFolder folder_;
    std::optional<NetworkNamespaces> namespaces_;
    std::vector<std::unique_ptr<support::HelperProcess>> servers_;
    std::string pub_, host_, viewer_;
};

TEST_F(HolePunchE2ETest, TranslatorsThatKeepPortsPunchWithTwelveMoreSocketsAndCarryMedia) {
    build({ViewerTranslator::keepsPorts, 10, false});
    const Outcome outcome = punchAndStream(false);
    EXPECT_NE(outcome.request["port1"].toInt(), 0);
    EXPECT_EQ(outcome.request["port2"], outcome.request["port1"]);
    EXPECT_EQ(outcome.request["endpoints"].toArray().size(), 2);
    expectDirectPunch(outcome);
    EXPECT_EQ(outcome.helloPorts, 1 + 12);
    // 10 % loss each way: the erasure code and the punch's repeats carry nearly everything.
    EXPECT_GE(outcome.frames, kFrames - 5);
}

TEST_F(HolePunchE2ETest, AViewerTranslatorWithRandomPortsIsMetBy220MoreSockets) {
    build({ViewerTranslator::randomPorts, 0, false});
    const Outcome outcome = punchAndStream(false);
    EXPECT_NE(outcome.request["port1"], outcome.request["port2"]);
    expectDirectPunch(outcome);
    EXPECT_EQ(outcome.helloPorts, 1 + 220);
    EXPECT_EQ(outcome.frames, kFrames);
}

TEST_F(HolePunchE2ETest, DanteInTheViewersNetworkCarriesTheRelayPath) {
    build({ViewerTranslator::keepsPorts, 0, true});
    const Outcome outcome = punchAndStream(true);
    EXPECT_EQ(outcome.request["lanPort"].toInt(), 0);
    EXPECT_EQ(outcome.request["ip"].toString(), kViewerRouter);
    EXPECT_EQ(outcome.request["port2"], outcome.request["port1"]);
    ASSERT_TRUE(outcome.punched.isObject()) << "the punch failed";
    EXPECT_TRUE(outcome.punched["relay"].toBool());
    EXPECT_EQ(outcome.punched["peerIP"].toString(), kHostRouter);
    // Only the proxy's own socket spoke to the host; none of the viewer's.
    EXPECT_EQ(outcome.helloPorts, 1);
    EXPECT_EQ(outcome.frames, kFrames);
}

TEST_F(HolePunchE2ETest, ThroughDanteOnALanRouteFullSizeKeyFramesArriveOnceTheViewerReportsLoss) {
    build({ViewerTranslator::keepsPorts, 0, true});
    // 1080p key frames of 300 KB, five a second, paced as for a viewer on the host's LAN: in
    // bursts faster than the viewer's own proxy copies them, until its reports show the runs
    // of lost shards.
    constexpr int kKeyFrames = 30;
    const Outcome outcome = punchAndStream(true, {kKeyFrames, 300'000, 200, true});
    ASSERT_TRUE(outcome.punched.isObject()) << "the punch failed";
    ASSERT_TRUE(outcome.punched["relay"].toBool());
    // The first second is before the first report. Paced, the frames after it come whole (the
    // old bursts lost about a third of them); a machine busy elsewhere can still make the proxy
    // fall behind once.
    std::vector<int> missing;
    for (int i = 5; i < kKeyFrames; ++i)
        if (!outcome.numbers.count(i))
            missing.push_back(i);
    EXPECT_LE(missing.size(), 1u) << "key frames lost: " << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace e2e
