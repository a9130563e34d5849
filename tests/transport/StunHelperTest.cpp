/*
 * Checks how STUN binding requests are built, how answers are parsed and matched to requests,
 * where the server table comes from, and how a whole query behaves against fake servers on
 * loopback addresses. Answers to parse come from hex samples or from the builders in
 * StunTestMessages.h, which copy the transaction id out of a real request. The query tests start
 * FakeStunServer objects, pass their server() rows to StunQuery::query, and then compare the
 * endpoints, the elapsed time and the requests the servers recorded. The server table and its
 * environment variable are shared by the whole process, so the fixtures reset both around a test.
 */
#include "transport/StunHelper.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "StunTestMessages.h"
#include "transport/UdpSocket.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::bindingResponse;
using test::mappedAddress;
using test::stunAttribute;
using test::xorMappedAddress;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::IsEmpty;

// Blanks may stand between bytes but not inside one: "c " would be read as the byte 0x0c without
// complaint. A pair such as "zz" makes std::stoi throw.
std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// RFC 5769 section 2.2 and 2.3: SOFTWARE (padded), XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and
// FINGERPRINT, transaction id b7e7a701 bc34d686 fa87dfae.
const std::vector<uint8_t> kRfc5769IPv4Response = hexBytes(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    " 8022000b 74657374 20766563 746f7220"
    " 00200008 0001a147 e112a643"
    " 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    " 80280004 c07d4c96");
// The length field 0x0048 is 72: 16 bytes of SOFTWARE with its padding, 24 of XOR-MAPPED-ADDRESS,
// 24 of MESSAGE-INTEGRITY and 8 of FINGERPRINT. The address value has family byte 02 and 20 bytes,
// where an IPv4 one has family 01 and 8 bytes.
const std::vector<uint8_t> kRfc5769IPv6Response = hexBytes(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    " 8022000b 74657374 20766563 746f7220"
    " 00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    " 00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    " 80280004 c8fb0b4c");
const StunTransactionId kRfc5769Id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// `ip` must be dotted-decimal text. `port` is in host order, and 0 lets a later bind choose a free
// one.
sockaddr_in ipv4(const char* ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

std::string text(const sockaddr_in& addr) {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Starts a test with an empty server table and without the environment variable. A test that wants
// another source has to lift the override itself.
class StunTableOverride : public ::testing::Test {
protected:
    // No test may reach a public server, whatever it calls.
    // The test run itself may set the environment's table (to empty): put it back afterwards.
    void SetUp() override {
        // An empty vector is an override with no rows. std::nullopt would lift the override and
        // let the environment or the built-in table through.
        StunHelper::setStunServers(std::vector<StunServer>{});
        hadEnvironment_ = qEnvironmentVariableIsSet("QUORIX_STUN_SERVERS");
        environment_ = qgetenv("QUORIX_STUN_SERVERS");
        // Without this, a test that lifts the override would see the run's own table instead of
        // the built-in one.
        qunsetenv("QUORIX_STUN_SERVERS");
    }
    void TearDown() override {
        // Done again because the test may have set rows of its own or lifted the override.
        StunHelper::setStunServers(std::vector<StunServer>{});
        if (hadEnvironment_)
            qputenv("QUORIX_STUN_SERVERS", environment_);
        else
            qunsetenv("QUORIX_STUN_SERVERS");
    }

private:
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for an empty one, and the two mean different tables: the built-in one and one without
    // rows.
    bool hadEnvironment_ = false;
    QByteArray environment_;
};

// Bytes 0 to 7 hold the type 0x0001, the length 0 and the cookie 0x2112A442, big-endian. Bytes 8
// to 19 are the transaction id, which has to differ between two calls.
TEST(StunBindingRequest, IsTwentyBytesUnderTheCookieWithAFreshIdEachTime) {
    const auto first = StunHelper::buildBindingRequest();
    const auto second = StunHelper::buildBindingRequest();
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.end()),
              std::vector<uint8_t>(second.begin() + 8, second.end()));
}

// SOFTWARE claims 11 bytes but takes up 12, so the parser must round up to find the address
// attribute. There the port is 0xa147 ^ 0x2112 = 0x8055 = 32853, and the address is 0xe112a643 ^
// 0x2112a442 = 0xc0000201, which is 192.0.2.1.
TEST(StunBindingResponse, ReadsTheRfc5769IPv4SampleBehindItsPaddedSoftwareAttribute) {
    const auto response = StunHelper::parseBindingResponse(kRfc5769IPv4Response);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->mapped, (StunEndpoint{"192.0.2.1", 32853}));
    EXPECT_EQ(response->transactionId, kRfc5769Id);
}

// The answer does carry an address, but of the IPv6 family, and the parser reports IPv4 endpoints
// alone, so the whole message yields nothing.
TEST(StunBindingResponse, Rfc5769IPv6SampleHasNoUsableAddress) {
    EXPECT_FALSE(StunHelper::parseBindingResponse(kRfc5769IPv6Response));
}

TEST(StunBindingResponse, TakesTheFirstUsableIPv4AddressAttribute) {
    const auto request = StunHelper::buildBindingRequest();
    const auto ipv6XorMapped =
        stunAttribute(0x0020, hexBytes("0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"));
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> attributes;
        StunEndpoint expected;
    };
    const Case cases[] = {
        {"mapped before xor-mapped wins",
         {mappedAddress("198.51.100.1", 1000), xorMappedAddress("203.0.113.7", 2000)},
         {"198.51.100.1", 1000}},
        {"an unknown attribute is stepped over",
         {stunAttribute(0x8022, {'a', 'b', 'c'}), mappedAddress("198.51.100.1", 1000)},
         {"198.51.100.1", 1000}},
        {"an IPv6 address is stepped over",
         {ipv6XorMapped, mappedAddress("198.51.100.1", 1000)},
         {"198.51.100.1", 1000}},
    };
    for (const Case& c : cases) {
        const auto response =
            StunHelper::parseBindingResponse(bindingResponse(request, c.attributes));
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->mapped, c.expected) << c.name;
    }
}

TEST(StunBindingResponse, RefusesMalformedOrShortMessages) {
    const auto request = StunHelper::buildBindingRequest();
    const auto good = bindingResponse(request, {xorMappedAddress("203.0.113.7", 4000)});
    // Works on a fresh copy of `good`, so the datagram differs from a valid answer in one byte.
    auto withByte = [&](size_t at, uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    auto overrunning = bindingResponse(
        request, {xorMappedAddress("203.0.113.7", 4000), stunAttribute(0x8022, {1, 2, 3, 4})});
    // The message is 20 + 12 + 8 = 40 bytes long and the second attribute starts at byte 32, so
    // byte 35 is the low byte of its length. The usable address in front of it must not save the
    // message.
    overrunning[overrunning.size() - 5] = 5;  // the second attribute claims one byte too many
    // The value is 7 bytes but is padded to 8, so a parser that looked at the bytes present
    // instead of the claimed length would take it for a full address.
    auto shortValue =
        bindingResponse(request, {stunAttribute(0x0020, {0, 1, 0x21, 0x12, 1, 2, 3})});
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
    };
    // The cut datagrams keep 19 and 31 of the 32 bytes of `good`. Bytes 0 and 1 are the message
    // type: 0x0101 becomes 0x0001, a request, or 0x0111, an error response. Byte 7 is the last one
    // of the cookie.
    const Case cases[] = {
        {"no attributes", bindingResponse(request, {})},
        {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
        {"address attribute cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"an attribute after the address runs past the end", overrunning},
        {"address value under 8 bytes", shortValue},
        {"binding request", withByte(0, 0x00)},
        {"error response", withByte(1, 0x11)},
        {"wrong cookie", withByte(7, 0x43)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(StunHelper::parseBindingResponse(c.datagram)) << c.name;
}

// An answer has to match an open request by transaction id and by the address and port that were
// asked. A refused answer must leave the request open, since the right one is still accepted after
// three refusals; a match closes it, so a second copy finds nothing.
TEST(StunTransactionsTest, AcceptsOnlyTheAskedServersAnswerToItsOwnRequestOnce) {
    const sockaddr_in server = ipv4("127.0.0.2", 3478);
    StunTransactions transactions;
    const auto request = transactions.request(server);
    const auto answer = bindingResponse(request, {xorMappedAddress("203.0.113.7", 4000)});
    auto otherId = answer;
    // Byte 19 is the last of the transaction id, so a comparison that stopped short would let this
    // one pass.
    otherId[19] ^= 0xFF;

    EXPECT_FALSE(transactions.accept(otherId, server));
    EXPECT_FALSE(transactions.accept(answer, ipv4("127.0.0.2", 3479)));
    EXPECT_FALSE(transactions.accept(answer, ipv4("127.0.0.3", 3478)));
    EXPECT_EQ(transactions.accept(answer, server), (StunEndpoint{"203.0.113.7", 4000}));
    EXPECT_FALSE(transactions.accept(answer, server)) << "a replayed copy";
}

TEST(StunTransactionsTest, ForgetsTheOldestRequestBeyondItsBound) {
    const sockaddr_in server = ipv4("127.0.0.2", 3478);
    StunTransactions transactions;
    const auto oldest = transactions.request(server);
    const auto second = transactions.request(server);
    // Together with the two requests above this makes kMaxOpen + 1, one more than fit. Just
    // `oldest` has to go, and `second` is now the oldest one left.
    for (size_t i = 2; i < StunTransactions::kMaxOpen + 1; ++i)
        transactions.request(server);
    const auto mapped = xorMappedAddress("203.0.113.7", 4000);
    EXPECT_FALSE(transactions.accept(bindingResponse(oldest, {mapped}), server));
    EXPECT_TRUE(transactions.accept(bindingResponse(second, {mapped}), server));
}

TEST(StunChinaServers, AreKnownByTheirHostText) {
    EXPECT_TRUE(StunHelper::isChina("111.206.174.2"));
    EXPECT_TRUE(StunHelper::isChina("stun.miwifi.invalid"));
    EXPECT_TRUE(StunHelper::isChina("127.111.206.5"));
    EXPECT_FALSE(StunHelper::isChina("162.159.207.0"));
    EXPECT_FALSE(StunHelper::isChina("stun.example.invalid"));
    EXPECT_FALSE(StunHelper::isChina("111.207.1.1"));
}

// The name case needs a system whose resolver maps localhost to 127.0.0.1.
TEST(StunResolve, TakesLiteralsAndResolvedNamesButNotTheBenchmarkingRange) {
    const auto literal = StunHelper::resolveIPv4("203.0.113.9", 3478);
    ASSERT_TRUE(literal);
    EXPECT_EQ(text(*literal), "203.0.113.9:3478");
    const auto name = StunHelper::resolveIPv4("localhost", 19302);
    ASSERT_TRUE(name);
    EXPECT_EQ(text(*name), "127.0.0.1:19302");
    EXPECT_FALSE(StunHelper::resolveIPv4("", 3478));
    // The short numeric forms are no dotted-decimal literals, so they reach the resolver, which
    // reads them itself without asking DNS: 198.18.0.1, 198.19.0.1, 198.17.0.1, 198.20.0.1.
    EXPECT_FALSE(StunHelper::resolveIPv4("198.18.1", 3478));
    EXPECT_FALSE(StunHelper::resolveIPv4("198.19.1", 3478));
    EXPECT_TRUE(StunHelper::resolveIPv4("198.17.1", 3478));
    EXPECT_TRUE(StunHelper::resolveIPv4("198.20.1", 3478));
}

TEST_F(StunTableOverride, ComesFromTheSetterThenTheEnvironmentThenTheBuiltInTable) {
    // SetUp left an empty override in place, which would hide both the environment and the
    // built-in table.
    StunHelper::setStunServers(std::nullopt);
    const auto builtIn = StunHelper::stunServers();
    ASSERT_EQ(builtIn.size(), 6u);
    for (size_t row = 0; row < builtIn.size(); ++row)
        EXPECT_EQ(StunHelper::isChina(builtIn[row].host), row == 1 || row == 5) << row;

    // Blanks around a row are dropped, and a bad row is skipped without losing the others. The bad
    // ones here lack a port, lack a host, have port 0, or have a port above 65535, which cut to 16
    // bits would pass as 4464.
    qputenv("QUORIX_STUN_SERVERS", " 127.0.0.2:3478, localhost:19302,no-port,:5,zero:0,big:70000");
    EXPECT_EQ(StunHelper::stunServers(),
              (std::vector<StunServer>{{"127.0.0.2", 3478}, {"localhost", 19302}}));
    // A variable that is set but empty gives a table without rows; it does not fall back to the
    // built-in one.
    qputenv("QUORIX_STUN_SERVERS", "");
    EXPECT_THAT(StunHelper::stunServers(), IsEmpty());
    // The variable is still set at this point, so this shows that the setter goes before it.
    StunHelper::setStunServers(std::vector<StunServer>{{"127.0.0.3", 1}});
    EXPECT_EQ(StunHelper::stunServers(), (std::vector<StunServer>{{"127.0.0.3", 1}}));
}

// A STUN server on a loopback address of its own that records what it is sent and answers with
// the sender's address (or a fixed one), or misbehaves as told.
class FakeStunServer {
public:
    // Silent still records what it receives. WrongId and FromOtherPort do send an answer, but one
    // the client has to drop, because of its transaction id or its sender port.
    enum class Mode { Answer, Silent, WrongId, FromOtherPort };
    struct Request {
        Clock::time_point arrival;
        std::vector<uint8_t> bytes;
    };

    FakeStunServer(const char* ip, Mode mode = Mode::Answer, std::chrono::milliseconds delay = 0ms,
                   std::optional<std::string> reportedIp = {})
        : ip_(ip), mode_(mode), delay_(delay), reportedIp_(std::move(reportedIp)) {
        // Both sockets get a free port of their own on the same IP, so an answer sent through
        // `other_` differs from a proper one in nothing but the sender's port.
        fd_ = bound(ip);
        other_ = bound(ip);
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        // The bind asked for port 0, so the port the kernel chose has to be read back before
        // server() can name it.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // Started last, because run() reads the descriptors without a lock. A request that comes
        // before the thread polls waits in the socket.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeStunServer() {
        // The loop sees the flag after its current round, which takes at most one poll of 10 ms or
        // one answer with its delay. The descriptors are closed after the join, so the thread
        // cannot poll a number that has been closed.
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }

    StunServer server() const { return {QString::fromStdString(ip_), port_}; }
    // Returns a copy under the lock, since the server thread may still be adding requests.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static int bound(const char* ip) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = ipv4(ip, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << ip;
        return fd;
    }

    void run() {
        while (!stop_) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 10) <= 0)
                continue;
            uint8_t buffer[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            // Also covers a failed recvfrom, which gives -1. bindingResponse copies bytes 8 to 19
            // of the request, so a shorter one must not reach it.
            if (n < 20)
                continue;
            const std::vector<uint8_t> request(buffer, buffer + n);
            {
                // Recorded ahead of the mode and the delay, so silent servers keep a record too
                // and the arrival time does not include the server's own waiting.
                std::lock_guard lock(mutex_);
                requests_.push_back({Clock::now(), request});
            }
            if (mode_ == Mode::Silent)
                continue;
            // Blocks the whole loop: a request that arrives meanwhile stays in the socket and is
            // answered after a delay of its own.
            std::this_thread::sleep_for(delay_);
            char seen[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, seen, sizeof seen);
            // A fixed address replaces the IP alone; the port is still the sender's, so tests can
            // expect self().port with it.
            auto answer = bindingResponse(
                request, {xorMappedAddress(reportedIp_.value_or(seen), ntohs(from.sin_port))});
            // Byte 8 is the first of the transaction id.
            if (mode_ == Mode::WrongId)
                answer[8] ^= 0xFF;
            sendto(mode_ == Mode::FromOtherPort ? other_ : fd_, answer.data(), answer.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }

    const std::string ip_;
    const Mode mode_;
    const std::chrono::milliseconds delay_;
    const std::optional<std::string> reportedIp_;
    int fd_ = -1;
    int other_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Sends queries from one UDP socket per test and times them. queryEndpoints gets the bare
// descriptor, so `socket_` has to stay alive during the call.
class StunQuery : public StunTableOverride {
protected:
    std::vector<StunEndpoint> query(const std::vector<StunServer>& servers, int timeoutMs) {
        const auto started = Clock::now();
        auto result = StunHelper::queryEndpoints(socket_->fd(), servers, timeoutMs);
        elapsed_ = Clock::now() - started;
        return result;
    }
    // What a fake server on loopback sees as the sender, and so the endpoint a correct query
    // returns.
    StunEndpoint self() const { return {"127.0.0.1", socket_->localPort()}; }

    std::shared_ptr<UdpSocket> socket_ = UdpSocket::bindAny(0);
    Clock::duration elapsed_{};
};

// The result has one entry per answering server, even when the endpoints are equal.
TEST_F(StunQuery, ReturnsAtOnceWhenTwoGlobalServersAnswer) {
    FakeStunServer first("127.0.0.2");
    FakeStunServer second("127.0.0.3");
    EXPECT_THAT(query({first.server(), second.server()}, 5000), ElementsAre(self(), self()));
    EXPECT_LT(elapsed_, 2s);
}

// The China server answers at once and the global one 50 ms later, yet the global endpoint comes
// first, so the groups set the order and not the arrival. The fixed address tells the two answers
// apart.
TEST_F(StunQuery, WithOneAnswerFromEachGroupWaitsTheSettleTimeAndPutsChinaLast) {
    FakeStunServer china("127.111.206.5", FakeStunServer::Mode::Answer, 0ms, "198.51.100.86");
    FakeStunServer global("127.0.0.2", FakeStunServer::Mode::Answer, 50ms);
    EXPECT_THAT(query({china.server(), global.server()}, 5000),
                ElementsAre(self(), StunEndpoint{"198.51.100.86", self().port}));
    // One answer from each group neither ends the query at once nor makes it run to its limit of 5
    // s.
    EXPECT_GE(elapsed_, 450ms);
    EXPECT_LT(elapsed_, 3s);
}

TEST_F(StunQuery, ResendsToSilentGlobalServersTwiceThenGivesUpAtTheDeadline) {
    FakeStunServer global("127.0.0.2", FakeStunServer::Mode::Silent);
    FakeStunServer china("127.111.206.5", FakeStunServer::Mode::Silent);
    EXPECT_THAT(query({global.server(), china.server()}, 800), IsEmpty());
    EXPECT_GE(elapsed_, 800ms);

    const auto requests = global.requests();
    // The first request and two resends. The China server, just as silent, is asked once.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[1].arrival - requests[0].arrival, 190ms);
    EXPECT_GE(requests[2].arrival - requests[0].arrival, 470ms);
    // The first eight bytes of a request are fixed, so what differs is the transaction id: a
    // resend is a new request, not a repeated datagram.
    EXPECT_NE(requests[0].bytes, requests[1].bytes);
    EXPECT_NE(requests[1].bytes, requests[2].bytes);
    EXPECT_EQ(china.requests().size(), 1u);
}

TEST_F(StunQuery, DropsAnswersWithAnotherIdOrFromAnotherPort) {
    FakeStunServer wrongId("127.0.0.2", FakeStunServer::Mode::WrongId);
    FakeStunServer otherPort("127.0.0.3", FakeStunServer::Mode::FromOtherPort);
    FakeStunServer honest("127.0.0.4");
    EXPECT_THAT(query({wrongId.server(), otherPort.server(), honest.server()}, 700),
                ElementsAre(self()));
}

// With a delay of 250 ms the resend goes out before the first answer is back, and the server then
// answers both, at roughly 250 and 500 ms, within the 900 ms allowed.
TEST_F(StunQuery, CountsAServerAnsweringItsRequestAndTheResendOnce) {
    FakeStunServer slow("127.0.0.2", FakeStunServer::Mode::Answer, 250ms);
    EXPECT_THAT(query({slow.server()}, 900), ElementsAre(self()));
    // Shows that the resend did take place; without it the single endpoint above would prove
    // nothing.
    EXPECT_GE(slow.requests().size(), 2u);
}

TEST_F(StunQuery, AsksFiveDistinctAddressesAtMost) {
    std::vector<std::unique_ptr<FakeStunServer>> servers;
    // The first two servers share an IP but have different ports, so they count as one address.
    // None of them answers, so no answer can end the query early.
    for (const char* ip : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                           "127.0.0.6", "127.0.0.7"})
        servers.push_back(std::make_unique<FakeStunServer>(ip, FakeStunServer::Mode::Silent));
    // An unusable row at the front must not use up one of the five places.
    std::vector<StunServer> table = {{"198.18.1", 3478}};  // resolves into the benchmarking range
    for (const auto& server : servers)
        table.push_back(server->server());
    EXPECT_THAT(query(table, 150), IsEmpty());
    std::vector<size_t> asked;
    for (const auto& server : servers)
        asked.push_back(server->requests().size());
    EXPECT_THAT(asked, ElementsAre(Ge(1u), 0u, Ge(1u), Ge(1u), Ge(1u), Ge(1u), 0u));
}

TEST_F(StunQuery, WithoutAnyResolvableServerReturnsAtOnce) {
    EXPECT_THAT(query({}, 5000), IsEmpty());
    EXPECT_THAT(query({{"198.18.1", 3478}, {"", 3478}}, 5000), IsEmpty());
    // `elapsed_` belongs to the second query here, the one whose rows exist but do not resolve.
    EXPECT_LT(elapsed_, 1s);
}

}  // namespace
}  // namespace transport
