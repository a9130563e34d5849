// libvncclient's own type-30 login against the tests' RFB server: a third-party client that
// gets in with the right pair and is refused with a wrong one shows that the server's side of
// the exchange is the real one, before the server is used to judge our client.

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ArdTestServer.h"

namespace host::test {
namespace {

struct Credentials {
    std::string user;
    std::string password;
};

int credentialsTag;

// libvncclient frees the credential and both texts with free().
rfbCredential* provideCredential(rfbClient* client, int type) {
    if (type != rfbCredentialTypeUser)
        return nullptr;
    const auto* credentials =
        static_cast<const Credentials*>(rfbClientGetClientData(client, &credentialsTag));
    auto* credential = static_cast<rfbCredential*>(std::calloc(1, sizeof(rfbCredential)));
    credential->userCredential.username = strdup(credentials->user.c_str());
    credential->userCredential.password = strdup(credentials->password.c_str());
    return credential;
}

// Version, security and initialisation as libvncclient runs them; true when the desktop's
// name arrived.
bool vncClientConnects(uint16_t port, Credentials credentials) {
    rfbEnableClientLogging = FALSE;
    rfbClient* client = rfbGetClient(8, 3, 4);
    std::free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    client->GetCredential = provideCredential;
    rfbClientSetClientData(client, &credentialsTag, &credentials);
    // On failure rfbInitClient frees the client itself.
    if (!rfbInitClient(client, nullptr, nullptr))
        return false;
    const bool named = client->desktopName != nullptr && std::string(client->desktopName) == "test";
    // The framebuffer is the application's to free.
    std::free(client->frameBuffer);
    rfbClientCleanup(client);
    return named;
}

class VncClientLoginTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(VncClientLoginTest, GetsInWithTheExpectedPairAndTheServerDecryptsIt) {
    ArdTestServer server({.types = {30},
                          .keyLength = GetParam(),
                          .expectedUser = "alice",
                          .expectedPassword = "correct horse"});
    EXPECT_TRUE(vncClientConnects(server.port(), {"alice", "correct horse"}));
    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->securityType, 30);
    EXPECT_EQ(login->user, "alice");
    EXPECT_EQ(login->password, "correct horse");
    EXPECT_TRUE(login->accepted);
}

TEST_P(VncClientLoginTest, IsRefusedWithAWrongPassword) {
    ArdTestServer server({.types = {30},
                          .keyLength = GetParam(),
                          .expectedUser = "alice",
                          .expectedPassword = "correct horse"});
    EXPECT_FALSE(vncClientConnects(server.port(), {"alice", "battery staple"}));
    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->password, "battery staple");
    EXPECT_FALSE(login->accepted);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, VncClientLoginTest, ::testing::Values(128, 512),
                         [](const auto& info) {
                             return "Key" + std::to_string(info.param) + "Bytes";
                         });

}  // namespace
}  // namespace host::test
