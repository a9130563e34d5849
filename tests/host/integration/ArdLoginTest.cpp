/*
 * Runs the client side of an RFB login over loopback TCP against a test server and checks both the
 * returned result and what the server decrypted. The caller reads the server's version first and
 * then hands the socket to performUpstreamARDHandshake; a test that wants the server's view asks
 * waitForLogin afterwards. The server's options set the security types, key length, expected pair
 * and the point where it hangs up. The last tests cover the check on who runs a loopback server,
 * and readExact and writeAll on a plain connected pair.
 */
#include "host/ArdLogin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ArdTestServer.h"
#include "LoopbackSocket.h"
#include "NobodyServer.h"
#include "base/Bytes.h"

namespace host::test {
namespace {

using HangUp = ArdTestServer::HangUp;

model::DeviceCredential credential(const std::string& user, const std::string& password) {
    return {QString::fromStdString(user), QString::fromStdString(password)};
}

// Tests that expect acceptance must pass this same pair to credential(), or replace the expected
// texts in the options.
ArdTestServer::Options ardServer(uint16_t keyLength = 128) {
    return {.types = {30},
            .keyLength = keyLength,
            .expectedUser = "alice",
            .expectedPassword = "correct horse"};
}

// The server's version is taken as read when it does not come: the login then fails at once.
ArdLoginResult logIn(const ArdTestServer& server, const model::DeviceCredential& cred) {
    // The socket closes on return, so afterwards a caller can examine only the result and the
    // server's record.
    LoopbackSocket socket(server.port());
    (void)readExact(socket.fd(), kServerVersionSize);
    return performUpstreamARDHandshake(socket.fd(), cred);
}

constexpr auto kAccepted = ArdLoginResult::accepted;

TEST(ArdLoginTest, LogsInAndLeavesTheStreamAtTheClientInitialisation) {
    ArdTestServer server(ardServer());
    LoopbackSocket socket(server.port());
    // The handshake starts at the security types, so these 12 bytes have to be consumed before it
    // gets the socket.
    EXPECT_EQ(readExact(socket.fd(), kServerVersionSize), QByteArray("RFB 003.008\n"));
    ASSERT_EQ(performUpstreamARDHandshake(socket.fd(), credential("alice", "correct horse")),
              kAccepted);

    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->securityType, 30);
    EXPECT_EQ(login->user, "alice");
    EXPECT_EQ(login->password, "correct horse");
    // The bytes after each text are random, not zero padding.
    const auto userRest = login->block.begin() + 6;
    // Each text has a 64-byte half of the block. "alice" and its zero take bytes 0 to 5, which
    // leaves the 58 bytes from 6 to 63.
    EXPECT_FALSE(std::all_of(userRest, userRest + 58, [](uint8_t b) { return b == 0; }));

    // Nothing of the login is left unread: the server's initialisation answers ours.
    const uint8_t shared = 1;
    ASSERT_TRUE(writeAll(socket.fd(), std::span(&shared, 1)));
    // The reply is 24 fixed bytes, the last four of them the name's length, and then the name
    // "test". A leftover login byte would shift the name away from the end.
    const auto serverInit = readExact(socket.fd(), 28);
    ASSERT_TRUE(serverInit);
    EXPECT_EQ(serverInit->right(4), "test");
}

TEST(ArdLoginTest, ChoosesNoneWhenTheServerOffersIt) {
    ArdTestServer::Options options = ardServer();
    // 30 stands first, so ending up with 1 shows that the client does not simply take the first
    // type it supports.
    options.types = {30, 1};
    ArdTestServer server(options);
    EXPECT_EQ(logIn(server, credential("alice", "correct horse")), kAccepted);
    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->securityType, 1);
}

class ArdKeyLengthTest : public ::testing::TestWithParam<uint16_t> {};

// Lengths that are no multiple of the arithmetic's word size as well as the largest allowed.
TEST_P(ArdKeyLengthTest, LogsInWithKeysOfThisLength) {
    ArdTestServer server(ardServer(GetParam()));
    EXPECT_EQ(logIn(server, credential("alice", "correct horse")), kAccepted);
    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->accepted);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, ArdKeyLengthTest, ::testing::Values(3, 130, 512),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ: 130 gives Key130Bytes.
                             return "Key" + std::to_string(info.param) + "Bytes";
                         });

TEST(ArdLoginTest, TellsWhereALoginThatCannotBeServedStopped) {
    struct Case {
        const char* name;
        ArdTestServer::Options options;
        ArdLoginResult result;
    };
    const auto withTypes = [](std::vector<uint8_t> types) {
        ArdTestServer::Options options = ardServer();
        options.types = std::move(types);
        return options;
    };
    const auto withHangUp = [](HangUp hangUp) {
        ArdTestServer::Options options = ardServer();
        options.hangUp = hangUp;
        return options;
    };
    constexpr auto before = ArdLoginResult::refusedBeforeCredentials;
    constexpr auto after = ArdLoginResult::rejectedAfterCredentials;
    // Only the last case gets as far as sending the user name and password, so it alone expects
    // the result for a rejection after them. 513 is one above the longest key that the test above
    // logs in with.
    const Case cases[] = {
        {"only VNC password", withTypes({2}), ArdLoginResult::noUsableType},
        {"no security types", withTypes({}), before},
        {"key length 513", ardServer(513), before},
        {"key length 0", ardServer(0), before},
        {"hang-up after the version", withHangUp(HangUp::afterVersion), before},
        {"hang-up during the key exchange", withHangUp(HangUp::duringKeyExchange), before},
        {"hang-up before the result", withHangUp(HangUp::beforeResult), after},
    };
    for (const Case& c : cases) {
        ArdTestServer server(c.options);
        EXPECT_EQ(logIn(server, credential("alice", "correct horse")), c.result) << c.name;
    }
}

TEST(ArdLoginTest, WrongPasswordReachesTheServerAndIsRefused) {
    ArdTestServer server(ardServer());
    EXPECT_EQ(logIn(server, credential("alice", "battery staple")),
              ArdLoginResult::rejectedAfterCredentials);
    // The record exists for a refused login too. It tells a wrong password that arrived intact
    // from one garbled on the way, since the server would refuse both.
    const auto login = server.waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->password, "battery staple");
    EXPECT_FALSE(login->accepted);
}

TEST(ArdLoginTest, CutsUserNameAndPasswordTo63Bytes) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string seenUser;
        std::string seenPassword;
    };
    const std::string e = "\xc3\xa9";  // é, two bytes in UTF-8
    std::string accented;
    for (int i = 0; i < 40; ++i)
        accented += e;
    // The accented name is 40 characters in 80 bytes; its first 63 bytes are 31 whole characters
    // and the first byte of the next.
    const Case cases[] = {
        {"user of 70 bytes", std::string(70, 'u'), "pw", std::string(63, 'u'), "pw"},
        {"user of exactly 63 bytes", std::string(63, 'u'), "pw", std::string(63, 'u'), "pw"},
        {"password of 100 bytes", "alice", std::string(100, 'p'), "alice", std::string(63, 'p')},
        {"password of exactly 63 bytes", "alice", std::string(63, 'p'), "alice",
         std::string(63, 'p')},
        // A byte cut, as the server reads bytes up to the zero: the last character is split.
        {"user of 80 bytes in two-byte characters", accented, "pw", accented.substr(0, 63), "pw"},
    };
    for (const Case& c : cases) {
        ArdTestServer::Options options = ardServer();
        // The server expects the cut texts, so a client that sent more or fewer bytes would be
        // refused.
        options.expectedUser = c.seenUser;
        options.expectedPassword = c.seenPassword;
        ArdTestServer server(options);
        EXPECT_EQ(logIn(server, credential(c.user, c.password)), kAccepted) << c.name;
        const auto login = server.waitForLogin();
        ASSERT_TRUE(login) << c.name;
        // The server's texts end at the first zero of each half; 63 bytes seen means byte 63
        // of that half is the zero.
        EXPECT_EQ(login->user, c.seenUser) << c.name;
        EXPECT_EQ(login->password, c.seenPassword) << c.name;
    }
}

TEST(ArdLoginTest, TrustsOnlyALoopbackServerOfThisUserOrRoot) {
    ArdTestServer own(ardServer());
    LoopbackSocket toOwn(own.port());
    // Once the version has arrived, the server is known to have taken the connection, and the
    // check looks at an established one.
    ASSERT_TRUE(readExact(toOwn.fd(), kServerVersionSize));
    EXPECT_TRUE(isTrustedLoopbackServer(toOwn.fd()));

    int pair[2];
    // Both ends belong to this very process, yet the answer must be false, because this is no
    // loopback TCP connection.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(isTrustedLoopbackServer(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);

    // The skip leaves the test here; the checks above have already run and their failures still
    // count.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a server as another user";
    support::NobodyServer other("RFB 003.008\n");
    ASSERT_NE(other.port(), 0);
    LoopbackSocket toOther(other.port());
    ASSERT_TRUE(readExact(toOther.fd(), kServerVersionSize));
    EXPECT_FALSE(isTrustedLoopbackServer(toOther.fd()));
}

// Two ends of one loopback TCP connection.
struct ConnectedPair {
    int client = -1;
    int server = -1;

    // Port 0 lets the system pick a free port, which getsockname writes back into the address for
    // the client. One thread is enough: the listen queue completes the connection before accept4
    // is called.
    ConnectedPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~ConnectedPair() {
        ::close(client);
        if (server >= 0)
            ::close(server);
    }
    // The -1 keeps the destructor from closing the same number again, which could by then belong
    // to another descriptor.
    void closeServer() {
        ::close(server);
        server = -1;
    }
};

TEST(SocketHelpersTest, WriteAllToAClosedPeerFailsWithoutABrokenPipeSignal) {
    // The default action of SIGPIPE ends the process: the test survives only without it.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    ConnectedPair pair;
    pair.closeServer();
    const std::vector<uint8_t> chunk(1 << 20, 0x5a);
    bool failed = false;
    // The first sends may still land in the buffers before the peer's reset comes back.
    for (int attempt = 0; attempt < 100 && !failed; ++attempt)
        failed = !writeAll(pair.client, chunk);
    // The signal's action is shared by the whole process, so it is put back for the tests that
    // follow.
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(failed);
}

TEST(SocketHelpersTest, WriteAllSendsEverythingAndReadExactTakesExactlyTheCount) {
    ConnectedPair pair;
    std::vector<uint8_t> data(3 << 20);
    // As 7 is odd, the pattern runs through all 256 values before it repeats, so a lost byte
    // shifts what follows and shows. Byte 37 is 259, stored as 3.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // More than the socket buffers hold: the writer needs the reader to make progress.
    bool written = false;
    std::thread writer([&] { written = writeAll(pair.client, data); });
    // The small first read shows that readExact leaves the bytes after its count for the next
    // call.
    const auto head = readExact(pair.server, 5);
    const auto rest = readExact(pair.server, data.size() - 5);
    // The flag is a plain bool written by the other thread, so it may be read only after the join.
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_TRUE(head && rest);
    EXPECT_EQ(*head + *rest, base::toByteArray(data));
    // A count of zero succeeds both ways: the read gives an empty array, which differs from the
    // missing value that means failure.
    EXPECT_TRUE(writeAll(pair.client, {}));
    EXPECT_EQ(readExact(pair.server, 0), QByteArray());
}

TEST(SocketHelpersTest, ReadExactGivesNothingWhenThePeerClosesEarly) {
    ConnectedPair pair;
    ASSERT_TRUE(writeAll(pair.server, std::vector<uint8_t>{1, 2, 3}));
    // The three bytes still arrive, then the stream ends, so the read fails at the fourth. Without
    // the close it would block, as the pair sets no receive timeout.
    pair.closeServer();
    EXPECT_FALSE(readExact(pair.client, 4));
}

}  // namespace
}  // namespace host::test
