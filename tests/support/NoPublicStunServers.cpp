// Part of every test program that carries the transports: the STUN table starts out empty, so
// that no test asks a public server for this machine's address, whether or not the environment
// names servers. A test that needs STUN servers names its own with setStunServers.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "transport/StunHelper.h"

namespace {

class NoPublicStunServers : public ::testing::Environment {
public:
    void SetUp() override {
        transport::StunHelper::setStunServers(std::vector<transport::StunServer>{});
    }
};

// GoogleTest takes ownership and sets it up before the first test runs.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new NoPublicStunServers);

// Without QUORIX_STUN_SERVERS the built-in table of public servers would be the answer.
TEST(TestProgram, StartsWithAnEmptyStunTableWithoutTheEnvironment) {
    const bool wasSet = qEnvironmentVariableIsSet("QUORIX_STUN_SERVERS");
    const QByteArray value = qgetenv("QUORIX_STUN_SERVERS");
    qunsetenv("QUORIX_STUN_SERVERS");
    EXPECT_TRUE(transport::StunHelper::stunServers().empty());
    if (wasSet)
        qputenv("QUORIX_STUN_SERVERS", value);
}

}  // namespace
