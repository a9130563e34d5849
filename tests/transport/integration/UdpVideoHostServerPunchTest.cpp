/*
 * Drives a real UdpVideoHostServer on loopback through the host's half of a punch: learning its
 * public endpoint over STUN, answering a viewer's request and spraying acks at the viewer's ports.
 * A test fills the process-wide STUN table, starts the server, hands a request straight to
 * handlePunchRequest and judges the outcome from the reply, the datagrams caught on the viewer's
 * ports and the punch log. The table has to be filled before the start, because starting already
 * runs a discovery. A spray makes 18 rounds of about 200 ms, so its end is polled for in the log
 * and silence is shown by waiting.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <future>
#include <map>

#include <thread>

#include <gtest/gtest.h>

#include "../FakeStunServer.h"
#include "../PortCatcher.h"
#include "DatagramTestClient.h"
#include "FakeHostStreamEngine.h"
#include "QtPrinters.h"
#include "StunRelayPeers.h"
#include "base/PrivateFile.h"
#include "transport/UdpVideoHostServer.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using test::FakeStunServer;
using test::PortCatcher;
using test::portRange;
using Bytes = std::vector<uint8_t>;
using Reply = UdpVideoHostServer::PunchReply;

// A host server asks its STUN servers as soon as it starts, so every test of this program
// starts with an empty table: none may reach a public server.
class NoPublicStunServers : public ::testing::Environment {
public:
    void SetUp() override { StunHelper::setStunServers(std::vector<StunServer>{}); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object, and nothing reads the pointer.
[[maybe_unused]] const auto* const kNoPublicStunServers =
    ::testing::AddGlobalTestEnvironment(new NoPublicStunServers);

constexpr const char* kSecret = "team pass";
constexpr const char* kSlug = "studio";

// The exact datagram a spray sends: magic byte, type 4, then the session id in big-endian order.
// Session 42 gives 51 04 00 00 00 2A.
Bytes punchAck(uint32_t sessionId) {
    Bytes d{0x51, 4};
    base::appendU32BE(d, sessionId);
    return d;
}

// Checks the predicate before the deadline, so a condition that already holds returns without
// sleeping and one that comes true during the last sleep still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class HostPunchTest : public ::testing::Test {
protected:
    void SetUp() override { StunHelper::setStunServers(std::vector<StunServer>{}); }
    void TearDown() override {
        // The server goes first, while the engine, clock and log folder it was given still exist.
        server.reset();
        StunHelper::setStunServers(std::vector<StunServer>{});
    }

    void startServer(base::Clock& clock = base::Clock::system()) {
        server = UdpVideoHostServer::create(
            engine, {0, logPath(), &clock, [] { return QString("127.0.0.9"); }});
        ASSERT_TRUE(server->start(kSecret, kSlug));
    }

    // Call this before startServer(): the discovery made by start() reads the table at once.
    static void useServers(std::vector<StunServer> servers) {
        StunHelper::setStunServers(std::move(servers));
    }

    // The callback shares ownership of the promise, since it may still run after the five-second
    // wait has given up and this frame is gone. A reply that never comes is returned as nullopt.
    std::optional<Reply> request(UdpVideoHostServer::PunchRequest r) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        server->handlePunchRequest(std::move(r),
                                   [promise](const Reply& reply) { promise->set_value(reply); });
        if (future.wait_for(5s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    QString logPath() const { return dir.path() + "/udp-punch.log"; }
    // Reads the file afresh on each call. A missing file counts as empty text, so a check that a
    // line is absent should stand beside one that another line is present.
    QString log() const { return QString::fromUtf8(base::readWholeFile(logPath()).value_or("")); }
    bool waitForLog(const QString& text) const {
        return eventually([&] { return log().contains(text); }, 8s);
    }

    QTemporaryDir dir;
    base::ManualClock manualClock;  // outlives the server, whose queues wait on it
    FakeHostStreamEngine engine;
    std::shared_ptr<UdpVideoHostServer> server;
};

// Two silent servers surround the one that answers, so the endpoint can only come from the server
// that was held back.
TEST_F(HostPunchTest, DiscoveryAsksTheMainlandServerOnlyWhenTheOthersStaySilent) {
    FakeStunServer first("127.0.0.2", FakeStunServer::Mode::silent);
    FakeStunServer mainland("127.0.0.3", FakeStunServer::Mode::fixed, "198.51.100.1", 40001);
    FakeStunServer third("127.0.0.4", FakeStunServer::Mode::silent);
    useServers({first.server(), mainland.server(), third.server()});
    startServer();

    ASSERT_TRUE(first.waitForRequests(1));
    ASSERT_TRUE(third.waitForRequests(1));
    // This has to be checked before discoverPublicEndpoint(), whose wait is long enough for the
    // held-back server to be asked.
    EXPECT_EQ(mainland.requestCount(), 0u);
    const auto found = server->discoverPublicEndpoint(1200);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (StunEndpoint{"198.51.100.1", 40001}));
    // The query leaves from the media socket itself; a NAT mapping learnt through another socket
    // would say nothing about the media port.
    EXPECT_EQ(ntohs(first.requests()[0].from.sin_port), server->boundPort());
}

// Steps the manual clock to either side of the limit: at 24 s the kept endpoint serves without a
// query, at 26 s exactly one new query goes out.
TEST_F(HostPunchTest, ThePublicEndpointIsKeptFor25Seconds) {
    FakeStunServer stun("127.0.0.2");
    useServers({stun.server()});
    base::ManualClock& clock = manualClock;
    startServer(clock);
    // The discovery that start() runs has asked once; from here on every request is counted.
    ASSERT_TRUE(stun.waitForRequests(1));

    const StunEndpoint mine{"127.0.0.1", server->boundPort()};
    EXPECT_EQ(server->discoverPublicEndpoint(900), mine);
    // An answer still on its way would stamp the cache after the clock has moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Counted only after the pause, so that the queries made so far are not mistaken for one
    // caused by the clock's advance.
    const size_t asked = stun.requestCount();
    clock.advance(24s);
    EXPECT_EQ(server->discoverPublicEndpoint(900), mine);
    EXPECT_EQ(stun.requestCount(), asked);
    clock.advance(2s);
    EXPECT_EQ(server->discoverPublicEndpoint(900), mine);
    EXPECT_EQ(stun.requestCount(), asked + 1);
}

// Each answer carries its own port number, 1, 2 or 3, so a wrongly accepted one could be
// recognised by its value.
TEST_F(HostPunchTest, StunAnswersCountOnlyFromTheAskedServerWithTheRequestsId) {
    FakeStunServer stun("127.0.0.2", FakeStunServer::Mode::silent);
    useServers({stun.server()});
    startServer();
    ASSERT_TRUE(stun.waitForRequests(1));
    const sockaddr_in host = test::loopback(server->boundPort());
    const auto send = [&](int fd, const Bytes& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof host);
    };

    // The right id from a stranger, and the asked server with an id it was never sent.
    const Bytes request = stun.requests()[0].bytes;
    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    send(stranger, test::bindingResponse(request, {test::xorMappedAddress("203.0.113.66", 1)}));
    Bytes otherId = request;
    // Byte 19 is the last of the 20-byte STUN header and so the last of the 12-byte transaction
    // id; the rest of the message stays valid.
    otherId[19] ^= 0xFF;
    send(stun.fd(), test::bindingResponse(otherId, {test::xorMappedAddress("203.0.113.66", 2)}));
    close(stranger);
    EXPECT_FALSE(server->discoverPublicEndpoint(900));

    // The genuine answer is taken even late.
    const Bytes latest = stun.requests().back().bytes;
    // Built from the newest request, because the discovery that has just failed may have asked
    // again under another id.
    send(stun.fd(), test::bindingResponse(latest, {test::xorMappedAddress("198.51.100.5", 3)}));
    EXPECT_EQ(server->discoverPublicEndpoint(900), (StunEndpoint{"198.51.100.5", 3}));
}

// The viewer offers no endpoint at all, which leaves the reply and its log line as the only things
// to judge.
TEST_F(HostPunchTest, ARequestIsAnsweredWithThePublicEndpointCoturnReports) {
    test::CoturnServer coturn;
    useServers({coturn.server()});
    startServer();
    const auto reply = request({77, "", 0, 0, {}, "", 0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ip, "127.0.0.1");
    EXPECT_EQ(reply->port, server->boundPort());
    EXPECT_EQ(reply->lanIp, "127.0.0.9");
    EXPECT_EQ(reply->lanPort, server->boundPort());
    EXPECT_TRUE(log().contains(QStringLiteral("] REQ sid=77 eps=[] lan=:0 -> host=127.0.0.1:%1\n")
                                   .arg(server->boundPort())));
}

// With an empty STUN table the address stays empty but the port is still given. The 18 rounds run
// although there is no target, and END is logged as usual.
TEST_F(HostPunchTest, WithoutAnEndpointTheReplyNamesOnlyTheMediaPortAndTheRoundsStillRun) {
    startServer();
    const auto reply = request({78, "", 0, 0, {}, "", 0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ip, "");
    EXPECT_EQ(reply->port, server->boundPort());
    EXPECT_TRUE(log().contains(
        QStringLiteral("REQ sid=78 eps=[] lan=:0 -> host=:%1\n").arg(server->boundPort())));
    EXPECT_TRUE(waitForLog("] END sid=78 connected=false rounds=18 isSym=false\n"));
}

// Catches the acks on real ports around two endpoints, one near the bottom of the usable range and
// one near the top, so that clipping at 1024 and at 65535 is covered too.
TEST_F(HostPunchTest, TheSprayCoversEachPortNeighbourhoodOnceThenEveryEndpointEachRound) {
    startServer();
    std::vector<uint16_t> ports = portRange(1020, 1060);
    const std::vector<uint16_t> high = portRange(65520, 65535);
    ports.insert(ports.end(), high.begin(), high.end());
    PortCatcher viewer("127.0.0.77", ports);
    PortCatcher lan("127.0.0.78", {0});
    // The counts of 19 rest on these two ports, so the test cannot go on without them; other ports
    // that could not be bound are skipped in the loop below.
    ASSERT_TRUE(viewer.bound(1026) && viewer.bound(65530));

    // The same endpoint as an extra and as port1 and port2 is sprayed once per round.
    const auto reply = request({42,
                                "127.0.0.77",
                                1026,
                                1026,
                                {{"127.0.0.77", 65530}, {"127.0.0.77", 1026}, {"host.example", 9}},
                                "127.0.0.78",
                                lan.localPort(0)});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(waitForLog("] END sid=42 connected=false rounds=18 isSym=false\n"));
    // The END line can be written before the last datagrams have been counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log().contains(
        QStringLiteral("REQ sid=42 eps=[127.0.0.77:65530,127.0.0.77:1026] lan=127.0.0.78:%1 ")
            .arg(lan.localPort(0))));

    for (uint16_t port : ports) {
        if (!viewer.bound(port))
            continue;
        // A neighbourhood reaches from 4 below an endpoint to 32 above it. For 1026 that is 1022
        // to 1058, cut to start at 1024; for 65530 it is 65526 to 65562, cut to end at 65535.
        const bool inNeighbourhood = (port >= 1024 && port <= 1058) || port >= 65526;
        // The endpoints themselves get one ack from the neighbourhood pass and one in each of the
        // 18 rounds, 19 together. Naming 1026 three times in the request adds nothing.
        const int expected = port == 1026 || port == 65530 ? 1 + 18 : inNeighbourhood ? 1 : 0;
        EXPECT_EQ(viewer.count(port), expected) << "port " << port;
    }
    EXPECT_TRUE(viewer.allWere(punchAck(42)));
    // The LAN endpoint gets a single ack and takes no part in the rounds.
    EXPECT_EQ(lan.total(), 1);
}

TEST_F(HostPunchTest, TheViewersHelloEndsTheSprayAndOnlySixteenEndpointsAreTaken) {
    startServer();
    std::vector<uint16_t> ports;
    std::vector<StunEndpoint> extras;
    for (uint16_t i = 0; i < 20; ++i) {
        // Steps of 200 keep the neighbourhoods apart, so an ack on a port proves that its own
        // endpoint was taken. The highest is 61000 + 200 * 19 = 64800, still a valid port.
        ports.push_back(static_cast<uint16_t>(61000 + 200 * i));
        extras.push_back({"127.0.0.80", ports.back()});
    }
    PortCatcher viewer("127.0.0.80", ports);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(request({45, "", 0, 0, extras, "", 0}));
    // Index 15 is the last endpoint taken. Its second ack shows that the neighbourhood pass is
    // over and the rounds have begun, so the hello interrupts a running spray.
    ASSERT_TRUE(eventually([&] { return viewer.count(ports[15]) >= 2; }));

    DatagramTestClient client(server->boundPort());
    client.send(DatagramTestClient::hello(45, kSecret, kSlug));
    ASSERT_TRUE(client.receive());
    // Lets a round already under way finish before the count is taken.
    std::this_thread::sleep_for(250ms);
    const int afterHello = viewer.total();
    std::this_thread::sleep_for(600ms);  // three rounds' time
    EXPECT_EQ(viewer.total(), afterHello);

    for (size_t i = 0; i < ports.size(); ++i)
        EXPECT_EQ(viewer.count(ports[i]) > 0, i < 16) << "endpoint " << i;
    // Eighteen rounds of 200 ms end after about 3.6 s, so an END line would have been written by
    // now if the spray had run its course.
    std::this_thread::sleep_until(started + 4500ms);  // past the end of a full spray
    EXPECT_TRUE(log().contains("REQ sid=45 "));
    EXPECT_FALSE(log().contains("END sid=45"));
}

// A viewer still gets an answer from a stopped server, with the LAN address but no public one. The
// request is logged, but no spray starts, so there is no END line either.
TEST_F(HostPunchTest, AStoppedServerRepliesButSendsNothing) {
    startServer();
    server->stop();
    PortCatcher viewer("127.0.0.77", {46000});
    const auto reply = request({47, "127.0.0.77", 46000, 46000, {}, "", 0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ip, "");
    EXPECT_EQ(reply->lanIp, "127.0.0.9");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(viewer.total(), 0);
    EXPECT_TRUE(log().contains("REQ sid=47 "));
    EXPECT_FALSE(log().contains("END sid=47"));
}

}  // namespace
}  // namespace transport
