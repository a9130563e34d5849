// The host's punch spray towards a viewer whose translator shows every destination another
// port: random probes at the viewer's address besides its port neighbourhoods. Random ports on
// loopback would reach other tests' sockets, so host and viewer sit in a namespace of their own.

#include <QTemporaryDir>

#include <future>

#include <gtest/gtest.h>

#include "../transport/PortCatcher.h"
#include "FakeHostStreamEngine.h"
#include "NetworkNamespaces.h"
#include "QtPrinters.h"
#include "base/PrivateFile.h"
#include "transport/UdpVideoHostServer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using transport::UdpVideoHostServer;
using transport::test::PortCatcher;
using transport::test::portRange;

TEST(HostSprayE2ETest, ChangingPortsBringRandomProbesInTenOfFourteenRounds) {
    if (!namespacesAvailable())
        QUORIX_E2E_SKIP("needs root and network namespaces");
    transport::StunHelper::setStunServers(std::vector<transport::StunServer>{});
    QTemporaryDir dir;
    FakeHostStreamEngine engine;
    NetworkNamespaces namespaces;
    std::shared_ptr<UdpVideoHostServer> server;
    std::unique_ptr<PortCatcher> neighbourhood, elsewhere;
    bool started = false;
    NetworkNamespaces::inside(namespaces.add("spray"), [&] {
        server = UdpVideoHostServer::create(
            engine, {0, dir.path() + "/udp-punch.log", &base::Clock::system(), [] { return ""; }});
        started = server->start("team pass", "studio");
        neighbourhood = std::make_unique<PortCatcher>("127.0.0.79", portRange(39996, 40032));
        elsewhere = std::make_unique<PortCatcher>("127.0.0.79", portRange(10000, 14999));
    });
    ASSERT_TRUE(started);

    // port2 0 differs from port1: the viewer's translator changes ports.
    std::promise<void> replied;
    server->handlePunchRequest({44, "127.0.0.79", 40000, 0, {}, "", 0},
                               [&](const auto&) { replied.set_value(); });
    ASSERT_EQ(replied.get_future().wait_for(5s), std::future_status::ready);
    const auto ended = [&] {
        return QString::fromUtf8(base::readWholeFile(dir.path() + "/udp-punch.log").value_or(""))
            .contains("] END sid=44 connected=false rounds=14 isSym=true\n");
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ended());
    std::this_thread::sleep_for(100ms);

    // Once in the neighbourhood and once a round; random probes may land there too.
    EXPECT_GE(neighbourhood->count(40000), 1 + 14);
    for (uint16_t port : portRange(39996, 40032))
        EXPECT_GE(neighbourhood->count(port), 1) << "port " << port;
    // 10 rounds of 240 probes over 64,512 ports put about 186 into these 5,000 (sd 14); 14
    // rounds would put about 260.
    EXPECT_GT(elsewhere->total(), 140);
    EXPECT_LT(elsewhere->total(), 235);
}

}  // namespace
}  // namespace e2e
