#include "transport/UdpDirectPuncher.h"

#include <QTemporaryDir>

#include <future>

#include <gtest/gtest.h>

#include "../ShardFrames.h"
#include "DatagramTestClient.h"
#include "FakeHostStreamEngine.h"
#include "QtPrinters.h"
#include "StunRelayPeers.h"
#include "transport/UdpVideoHostServer.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSecret = "team pass";
constexpr const char* kSlug = "studio";

// A viewer and a host on loopback, each with its real peer: coturn tells both their endpoints,
// and the viewer's punch request reaches the host as the stream's control channel would bring it.
class PunchOnLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        StunHelper::setStunServers(std::vector<StunServer>{coturn.server()});
        server = UdpVideoHostServer::create(
            engine, {0, dir.path() + "/udp-punch.log", &base::Clock::system(),
                     [] { return QString("127.0.0.9"); }});
        ASSERT_TRUE(server->start(kSecret, kSlug));
    }
    void TearDown() override {
        server.reset();
        StunHelper::setStunServers(std::vector<StunServer>{});
    }

    // Dante starts its relay processes on demand. One association up front, with time to spare,
    // keeps that start-up out of the puncher's fixed time-outs on a busy machine.
    void warmUp(const test::DanteServer& dante) {
        // On a loaded machine (a sanitizer build running beside it) the first association can
        // take seconds; a few generous tries keep that out of the result.
        std::shared_ptr<Socks5UdpRelay> relay;
        for (int attempt = 0; attempt < 3 && !relay; ++attempt)
            relay = Socks5UdpRelay::establish(dante.port(), 5000);
        ASSERT_TRUE(relay);
        const auto socket = UdpSocket::bindAny(0);
        ASSERT_EQ(
            Socks5UdpRelay::queryGlobalStun(socket->fd(), *relay, {coturn.server()}, 1500).size(),
            1u);
    }

    static UdpDirectPuncher::Options viewerOptions(const char* lan) {
        return {&base::Clock::system(), [lan = QString(lan)] { return lan; }};
    }

    // The host's answer to the viewer's request, built from its endpoint as the engine does.
    UdpVideoHostServer::PunchReply exchange(const UdpDirectPuncher& puncher,
                                            const UdpDirectPuncher::LocalEndpoint& local) {
        std::promise<UdpVideoHostServer::PunchReply> reply;
        server->handlePunchRequest({puncher.sessionId(), local.pubIP, local.port1, local.port2,
                                    local.endpoints, local.lanIP, local.lanPort},
                                   [&](const auto& r) { reply.set_value(r); });
        return reply.get_future().get();
    }

    // A video frame from the engine reaches the punched socket and opens with the session key.
    // Every socket of the punch said hello, so first the winner greets the host once more, as
    // the receiver does when it takes the socket over, and the host sends to it from then on.
    void expectMediaFlows(const UdpDirectPuncher::PunchResult& result) {
        ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
        const Bytes hello = DatagramTestClient::hello(result.sessionId, kSecret, kSlug);
        sockaddr_in host = test::loopback(result.peerPort);
        if (result.socks5Relay) {
            host = result.socks5Relay->relayAddr();
            const auto header = Socks5UdpRelay::makeIPv4Header(result.peerIP, result.peerPort);
            result.socket->sendTo(host, Socks5UdpRelay::wrap(*header, hello));
        } else {
            result.socket->sendTo(host, hello);
        }
        test::receiveDatagrams(result.socket->fd(), 100ms, 1s);  // its two acks
        Bytes frame(6000, 0x5A);
        frame[0] = 2;
        frame[1] = 0x01;  // a key frame
        ASSERT_TRUE(engine.sendTo(engine.subscriberIds()[0], frame));
        const auto frames = test::rebuildFrames(
            test::receiveDatagrams(result.socket->fd(), 300ms, 5s, result.socks5Relay != nullptr));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(base::openBox(DatagramTestClient::key(kSecret), frames.begin()->second.payload),
                  frame);
    }

    test::CoturnServer coturn;
    QTemporaryDir dir;
    FakeHostStreamEngine engine;
    std::shared_ptr<UdpVideoHostServer> server;
};

TEST_F(PunchOnLoopbackTest, TheDirectPathOpensAHostSessionThatCarriesMedia) {
    UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, viewerOptions("127.0.5.7"));
    const auto local = puncher.prepare();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->pubIP, "127.0.0.1");
    EXPECT_EQ(local->port1, local->lanPort);

    const auto reply = exchange(puncher, *local);
    EXPECT_EQ(reply.ip, "127.0.0.1");
    const auto result = puncher.punch(reply.ip, reply.port, reply.lanIp, reply.lanPort, 4500);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->peerIP, "127.0.0.1");
    EXPECT_EQ(result->peerPort, server->boundPort());
    EXPECT_EQ(result->sessionId, puncher.sessionId());
    EXPECT_FALSE(result->socks5Relay);
    EXPECT_EQ(server->sessionCount(), 1);
    expectMediaFlows(*result);
}

TEST_F(PunchOnLoopbackTest, ThroughDanteTheRelayPathIsTaken) {
    test::DanteServer dante;
    warmUp(dante);
    UdpDirectPuncher puncher(kSecret, kSlug, dante.port(), viewerOptions("127.0.5.7"));
    const auto local = puncher.prepare();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->lanPort, 0);  // the relay's socket, not one of the viewer's
    EXPECT_EQ(local->pubIP, "127.0.0.1");
    EXPECT_EQ(local->port2, local->port1);

    const auto reply = exchange(puncher, *local);
    const auto result = puncher.punch(reply.ip, reply.port, reply.lanIp, reply.lanPort, 4500);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->socks5Relay);
    EXPECT_EQ(result->peerIP, "127.0.0.1");
    EXPECT_EQ(result->peerPort, server->boundPort());
    EXPECT_EQ(server->sessionCount(), 1);
    expectMediaFlows(*result);
}

TEST_F(PunchOnLoopbackTest, TheRelayPathGivesUpAtOnceOnTheHostsOwnNetwork) {
    test::DanteServer dante;
    warmUp(dante);
    UdpDirectPuncher puncher(kSecret, kSlug, dante.port(), viewerOptions("127.0.0.7"));
    const auto local = puncher.prepare();
    ASSERT_TRUE(local);
    ASSERT_EQ(local->lanPort, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        puncher.punch("127.0.0.1", server->boundPort(), "127.0.0.9", server->boundPort(), 4500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(server->sessionCount(), 0);
}

}  // namespace
}  // namespace transport
