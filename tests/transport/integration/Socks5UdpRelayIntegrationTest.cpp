#include "transport/Socks5UdpRelay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "StunRelayPeers.h"
#include "transport/UdpSocket.h"

namespace transport {
namespace {

class Socks5UdpRelayIntegration : public ::testing::Test {
protected:
    std::vector<StunEndpoint> query(const Socks5UdpRelay& relay, int timeoutMs) {
        return Socks5UdpRelay::queryGlobalStun(socket_->fd(), relay, {coturn_.server()}, timeoutMs);
    }

    test::CoturnServer coturn_;
    test::DanteServer dante_;
    std::shared_ptr<UdpSocket> socket_ = UdpSocket::bindAny(0);
};

TEST_F(Socks5UdpRelayIntegration, RelaysAStunQueryThroughDante) {
    const auto relay = Socks5UdpRelay::establish(dante_.port(), 2000);
    ASSERT_TRUE(relay);
    const auto endpoints = query(*relay, 1500);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].ip, "127.0.0.1");
    // coturn saw the proxy's own socket, not ours: the query really went through the relay.
    EXPECT_NE(endpoints[0].port, socket_->localPort());
    EXPECT_NE(endpoints[0].port, 0);
}

TEST_F(Socks5UdpRelayIntegration, ClosingTheRelayEndsTheAssociation) {
    const auto relay = Socks5UdpRelay::establish(dante_.port(), 2000);
    ASSERT_TRUE(relay);
    ASSERT_EQ(query(*relay, 1500).size(), 1u);
    relay->close();
    // The proxy tears the association down on its own time; it has a few seconds to.
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt)
        ended = query(*relay, 400).empty();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace transport
