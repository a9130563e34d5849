#include "transport/StunHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../StunTestMessages.h"
#include "QtPrinters.h"
#include "StunRelayPeers.h"
#include "transport/UdpSocket.h"

namespace transport {
namespace {

using ::testing::ElementsAre;

TEST(StunHelperIntegration, CoturnReportsTheSocketsOwnAddressAndPort) {
    test::CoturnServer coturn;
    // The table comes from the environment here, as a test run would set it for the program.
    StunHelper::setStunServers(std::nullopt);
    qputenv("QUORIX_STUN_SERVERS", QByteArray("127.0.0.1:") + QByteArray::number(coturn.port()));
    const auto socket = UdpSocket::bindAny(0);
    ASSERT_TRUE(socket);

    const auto endpoints =
        StunHelper::queryEndpoints(socket->fd(), StunHelper::stunServers(), 1500);
    qunsetenv("QUORIX_STUN_SERVERS");
    StunHelper::setStunServers(std::vector<StunServer>{});
    EXPECT_THAT(endpoints, ElementsAre(StunEndpoint{"127.0.0.1", socket->localPort()}));
}

}  // namespace
}  // namespace transport
