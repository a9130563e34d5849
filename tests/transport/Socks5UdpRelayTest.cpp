/*
 * Runs the SOCKS5 UDP relay client against fakes on loopback. ScriptedProxy plays the TCP control
 * connection and its association reply names the relay address; for the STUN tests that address is
 * FakeUdpRelay, which records and answers the datagrams. Each fake runs a thread that polls in 10
 * ms steps until its destructor sets a stop flag and joins it, and a mutex guards what the test
 * reads meanwhile. The header tests need neither fake. Tests of failed setups also compare the
 * number of open descriptors before and after.
 */
#include "transport/Socks5UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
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
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The listing opens a descriptor of its own and counts it too. That adds the same to each count,
// so differences between two calls stay right.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

std::string text(const sockaddr_in& addr) {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Sockets here bind to port 0, which lets the kernel choose; this reads back the port it chose.
uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// The far end of the control connection, answering from a script: the method reply to the
// greeting, then the reply to the association request. An empty reply closes the connection
// instead; a delay holds the second reply back.
class ScriptedProxy {
public:
    // The default method reply means version 5, no authentication. Any other reply ends the script
    // before the association request is read.
    struct Script {
        Bytes methodReply = {0x05, 0x00};
        Bytes associateReply;
        std::chrono::milliseconds delay{0};
    };

    // The socket listens before the constructor returns, so a client can connect even if the
    // thread has not reached accept yet. The thread starts last because it uses the listener at
    // once.
    explicit ScriptedProxy(Script script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        listen(listener_, 1);
        port_ = localPort(listener_);
        thread_ = std::thread([this] { run(); });
    }
    // The join comes before the close, so the thread never polls a descriptor that has been closed
    // and perhaps reused. A scripted delay is slept out in full, and the join waits for it.
    ~ScriptedProxy() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }

    int port() const { return port_; }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Turns true only after the scripted replies were sent and the client then ended the
    // connection. A handshake that broke off leaves it false and uses up the whole limit.
    bool clientClosedWithin(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return closed_.wait_for(lock, limit, [this] { return clientClosed_; });
    }

private:
    // Waits in 10 ms slices so that stop_ is noticed soon. A connection closed by the peer also
    // counts as readable, and recv then reports the end.
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    // TCP may deliver a message in pieces, so this loops until count bytes are in. It never asks
    // for more than is still due, which leaves the bytes of the next message in the socket.
    bool readInto(int fd, size_t count) {
        for (size_t have = 0; have < count;) {
            uint8_t buffer[64];
            if (!readable(fd))
                return false;
            const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - have), 0);
            if (n <= 0)
                return false;
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + n);
            have += static_cast<size_t>(n);
        }
        return true;
    }

    void run() {
        if (!readable(listener_))
            return;
        const int fd = accept(listener_, nullptr, nullptr);
        // The greeting is 3 bytes: version, one method, no authentication. MSG_NOSIGNAL turns a
        // write to a closed connection into an error instead of a SIGPIPE that would end the test
        // program.
        bool open =
            readInto(fd, 3) && !script_.methodReply.empty() &&
            send(fd, script_.methodReply.data(), script_.methodReply.size(), MSG_NOSIGNAL) > 0;
        if (open && script_.methodReply == Bytes{0x05, 0x00}) {
            // An association request with an IPv4 address is 10 bytes. The delay follows the read,
            // so the client is already waiting for its reply.
            open = readInto(fd, 10);
            std::this_thread::sleep_for(script_.delay);
            open = open && !script_.associateReply.empty() &&
                   send(fd, script_.associateReply.data(), script_.associateReply.size(),
                        MSG_NOSIGNAL) > 0;
        }
        uint8_t ignored[64];
        // Holds the association open, discarding input, until the client closes or the fake is
        // stopped.
        while (open && readable(fd) && recv(fd, ignored, sizeof ignored, 0) > 0) {
        }
        close(fd);
        std::lock_guard lock(mutex_);
        clientClosed_ = open;
        closed_.notify_all();
    }

    const Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable closed_;
    bool clientClosed_ = false;
    Bytes received_;
    std::thread thread_;
};

// Version 5, success, reserved byte, address type 1, then the address and the port in network byte
// order.
Bytes ipv4Reply(std::array<uint8_t, 4> address, uint16_t port) {
    Bytes reply = {0x05, 0x00, 0x00, 0x01, address[0], address[1], address[2], address[3]};
    base::appendU16BE(reply, port);
    return reply;
}

// 0x1F90 is port 8080. The header is 10 bytes and the payload follows directly. Names, IPv6 and
// three-part addresses are refused, as is port 0.
TEST(Socks5Header, IsBuiltOnlyForAnIPv4LiteralAndAPort) {
    const auto header = Socks5UdpRelay::makeIPv4Header("203.0.113.7", 0x1F90);
    ASSERT_TRUE(header);
    EXPECT_THAT(*header, ElementsAre(0, 0, 0, 1, 203, 0, 113, 7, 0x1F, 0x90));
    EXPECT_THAT(Socks5UdpRelay::wrap(*header, Bytes{0xAA, 0xBB}),
                ElementsAre(0, 0, 0, 1, 203, 0, 113, 7, 0x1F, 0x90, 0xAA, 0xBB));
    for (const char* ip : {"", "stun.example.test", "::1", "203.0.113"})
        EXPECT_FALSE(Socks5UdpRelay::makeIPv4Header(ip, 3478)) << ip;
    EXPECT_FALSE(Socks5UdpRelay::makeIPv4Header("203.0.113.7", 0));
}

TEST(Socks5Header, IsReadForEachAddressTypeAndRefusedWhenShortFragmentedOrUnknown) {
    // Lengths depend on the address type: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4
    // + 1 + name + 2 for a domain, so 11 for "host" and 7 for an empty name. The 0xEE bytes are
    // payload and must not count. Only IPv4 yields a source address; the others give an empty
    // string, but still a port.
    const Bytes ipv4 = {0, 0, 0, 1, 198, 51, 100, 9, 0x0D, 0x96, 0xEE};
    Bytes ipv6 = {0, 0, 0, 4};
    ipv6.resize(20, 0x20);
    base::appendU16BE(ipv6, 4000);
    const Bytes domain = {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0x0F, 0xA1};
    const Bytes emptyDomain = {0, 0, 0, 3, 0, 0x0F, 0xA2, 0xEE, 0xEE, 0xEE};
    struct Good {
        const char* name;
        Bytes datagram;
        Socks5UdpHeader expected;
    };
    for (const Good& c :
         {Good{"IPv4", ipv4, {10, "198.51.100.9", 3478}}, Good{"IPv6", ipv6, {22, "", 4000}},
          Good{"domain", domain, {11, "", 4001}},
          Good{"empty domain", emptyDomain, {7, "", 4002}}}) {
        const auto header = Socks5UdpRelay::unwrapHeader(c.datagram);
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(header->length, c.expected.length) << c.name;
        EXPECT_EQ(header->sourceIp, c.expected.sourceIp) << c.name;
        EXPECT_EQ(header->sourcePort, c.expected.sourcePort) << c.name;
    }

    // Takes the bytes by value, so each bad case differs from an intact datagram in one byte and
    // the original stays as it was.
    auto with = [](Bytes bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    struct Bad {
        const char* name;
        Bytes datagram;
    };
    for (const Bad& c :
         {Bad{"nine bytes", Bytes(ipv4.begin(), ipv4.begin() + 9)},
          Bad{"fragment 1", with(ipv4, 2, 1)}, Bad{"reserved bytes set", with(ipv4, 0, 1)},
          Bad{"address type 2", with(ipv4, 3, 2)},
          Bad{"IPv6 one byte short", Bytes(ipv6.begin(), ipv6.end() - 1)},
          Bad{"domain one byte short", Bytes(domain.begin(), domain.end() - 1)}})
        EXPECT_FALSE(Socks5UdpRelay::unwrapHeader(c.datagram)) << c.name;
}

TEST(Socks5Establish, RefusesAPortOutsideTheRangeWithoutOpeningASocket) {
    const size_t before = openDescriptors();
    // Cut to 16 bits, -1 would become 65535 and 70000 would become 4464, so the range has to be
    // judged on the int.
    for (int port : {0, -1, 70000})
        EXPECT_FALSE(Socks5UdpRelay::establish(port, 500)) << port;
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Socks5Establish, AsksForAnAssociationAndTakesTheRelayAddressFromTheReply) {
    struct Case {
        const char* name;
        Bytes reply;
        std::string relay;
    };
    Bytes domain = {0x05, 0x00, 0x00, 0x03, 9, 'p', 'r', 'o', 'x', 'y', '.', 'l', 'a', 'n'};
    base::appendU16BE(domain, 4002);
    Bytes ipv6 = {0x05, 0x00, 0x00, 0x04};
    ipv6.resize(20, 0);
    base::appendU16BE(ipv6, 4003);
    const Case cases[] = {
        {"own address", ipv4Reply({127, 0, 0, 5}, 4000), "127.0.0.5:4000"},
        {"any address", ipv4Reply({0, 0, 0, 0}, 4001), "127.0.0.1:4001"},
        {"domain", domain, "127.0.0.1:4002"},
        {"IPv6", ipv6, "127.0.0.1:4003"},
    };
    for (const Case& c : cases) {
        ScriptedProxy proxy({.associateReply = c.reply});
        const auto relay = Socks5UdpRelay::establish(proxy.port(), 2000);
        ASSERT_TRUE(relay) << c.name;
        EXPECT_EQ(text(relay->relayAddr()), c.relay) << c.name;
        EXPECT_EQ(relay->proxyPort(), proxy.port());
        // The 3-byte greeting, then the 10-byte request: command 3 asks for a UDP association,
        // with address and port left at zero.
        EXPECT_THAT(proxy.received(), ElementsAre(5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0)) << c.name;
    }
}

TEST(Socks5Establish, FailsAndClosesItsSocketWhenTheProxyRefusesOrStalls) {
    struct Case {
        const char* name;
        ScriptedProxy::Script script;
    };
    // The cases follow the order of the exchange: a bad or missing method reply, then a refused,
    // malformed, short or missing association reply. In the last one the reply itself is good but
    // comes after 400 ms; it fails although 3000 is passed, so a single silence is judged by a
    // shorter wait.
    const Case cases[] = {
        {"no acceptable method", {.methodReply = {0x05, 0xFF}, .associateReply = {}}},
        {"another version", {.methodReply = {0x04, 0x00}, .associateReply = {}}},
        {"closed after the greeting", {.methodReply = {}, .associateReply = {}}},
        {"association refused", {.associateReply = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}},
        {"unknown address type", {.associateReply = {0x05, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}}},
        {"relay port 0", {.associateReply = ipv4Reply({127, 0, 0, 1}, 0)}},
        {"reply cut short", {.associateReply = {0x05, 0x00, 0x00, 0x01, 127, 0}}},
        {"closed after the request", {.associateReply = {}}},
        {"silent longer than one read wait",
         {.associateReply = ipv4Reply({127, 0, 0, 1}, 4000), .delay = 400ms}},
    };
    for (const Case& c : cases) {
        // Counted before the proxy exists and again after it is destroyed, so the fake's own
        // sockets cancel out and only one left open by establish would show.
        const size_t before = openDescriptors();
        {
            ScriptedProxy proxy(c.script);
            EXPECT_FALSE(Socks5UdpRelay::establish(proxy.port(), 3000)) << c.name;
        }
        EXPECT_EQ(openDescriptors(), before) << c.name;
    }

    const size_t before = openDescriptors();
    int closedPort = 0;
    {
        // Takes a free port and gives it up again, which leaves a port number where the connection
        // is refused.
        ScriptedProxy gone({});
        closedPort = gone.port();
    }
    EXPECT_FALSE(Socks5UdpRelay::establish(closedPort, 1000)) << "nothing listening";
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Socks5Relay, EndsTheAssociationOnCloseOrWhenTheLastHolderLetsGo) {
    ScriptedProxy closed({.associateReply = ipv4Reply({127, 0, 0, 1}, 4000)});
    auto relay = Socks5UdpRelay::establish(closed.port(), 2000);
    ASSERT_TRUE(relay);
    // The second holder keeps the object alive, so it is close() and not destruction that ends the
    // association. The repeated close() below must do no harm.
    auto otherHolder = relay;
    relay->close();
    EXPECT_TRUE(closed.clientClosedWithin(2s));
    relay->close();

    ScriptedProxy released({.associateReply = ipv4Reply({127, 0, 0, 1}, 4000)});
    relay = Socks5UdpRelay::establish(released.port(), 2000);
    ASSERT_TRUE(relay);
    otherHolder = relay;
    relay.reset();
    // Proving that nothing happens takes the whole wait, so it is kept to 100 ms.
    EXPECT_FALSE(released.clientClosedWithin(100ms)) << "another holder still has it";
    otherHolder.reset();
    EXPECT_TRUE(released.clientClosedWithin(2s));
}

// The relay's datagram side: receives what the client sends through the relay and answers as
// `respond` says, from the relay's socket or from a stranger's.
class FakeUdpRelay {
public:
    struct Sent {
        Clock::time_point arrival;
        Bytes datagram;
    };
    using Respond =
        std::function<void(const Bytes& datagram, const sockaddr_in& client, FakeUdpRelay& relay)>;

    // Both sockets exist before the thread starts, since the callback may send from either of
    // them.
    explicit FakeUdpRelay(Respond respond) : respond_(std::move(respond)) {
        relay_ = bound();
        stranger_ = bound();
        thread_ = std::thread([this] { run(); });
    }
    ~FakeUdpRelay() {
        stop_ = true;
        thread_.join();
        close(relay_);
        close(stranger_);
    }

    uint16_t port() const { return localPort(relay_); }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Called from the respond callback, on the fake's own thread. With fromStranger the same bytes
    // leave from another port, which the client can tell only by the sender's address.
    void reply(const sockaddr_in& to, const Bytes& datagram, bool fromStranger = false) {
        sendto(fromStranger ? stranger_ : relay_, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    static int bound() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        return fd;
    }

    void run() {
        while (!stop_) {
            pollfd p{relay_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[1024];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(relay_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            const Bytes datagram(buffer, buffer + n);
            {
                // The lock covers only the recording and is released before the callback, which
                // could otherwise block itself by calling sent().
                std::lock_guard lock(mutex_);
                sent_.push_back({Clock::now(), datagram});
            }
            respond_(datagram, from, *this);
        }
    }

    const Respond respond_;
    int relay_ = -1;
    int stranger_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::thread thread_;
};

// The table a viewer might be given: only the first three global IPv4 literals go to the relay.
const std::vector<StunServer> kServers = {
    {"203.0.113.10", 3478}, {"111.206.174.2", 3478}, {"stun.example.test", 3478},
    {"203.0.113.11", 3478}, {"203.0.113.12", 3478},  {"203.0.113.13", 3478},
};

// Requests go to IPv4 servers, so the relay header is the first 10 bytes and the STUN message
// starts right after it.
Bytes targetHeader(const Bytes& datagram) {
    return Bytes(datagram.begin(), datagram.begin() + 10);
}

// Answers the STUN request found behind the 10-byte header. The source header is passed
// separately, so a test can give a matching answer that claims to come from another server.
Bytes answerThroughRelay(const Bytes& sourceHeader, const Bytes& request, const char* mappedIp) {
    return Socks5UdpRelay::wrap(sourceHeader,
                                test::bindingResponse(std::span(request).subspan(10),
                                                      {test::xorMappedAddress(mappedIp, 5555)}));
}

class Socks5RelayStun : public ::testing::Test {
protected:
    // The proxy is kept in the fixture because its control connection must stay open while a test
    // uses the relay. The relay is a local of the test body and goes first.
    std::shared_ptr<Socks5UdpRelay> establish(uint16_t relayPort) {
        proxy_ = std::make_unique<ScriptedProxy>(
            ScriptedProxy::Script{.associateReply = ipv4Reply({127, 0, 0, 1}, relayPort)});
        return Socks5UdpRelay::establish(proxy_->port(), 2000);
    }

    std::shared_ptr<UdpSocket> socket_ = UdpSocket::bindAny(0);
    std::unique_ptr<ScriptedProxy> proxy_;
};

TEST_F(Socks5RelayStun, AcceptsOnlyAnswersFromTheRelayThatNameAnAskedServer) {
    const auto asked = [](const char* ip) { return *Socks5UdpRelay::makeIPv4Header(ip, 3478); };
    // The callback runs on the fake's thread and refers to the lambda above, which is declared
    // first and so outlives it. Each server gets its own mapped address, so a wrongly accepted
    // answer would show which check let it through.
    FakeUdpRelay udp([&](const Bytes& datagram, const sockaddr_in& client, FakeUdpRelay& relay) {
        const Bytes target = targetHeader(datagram);
        const auto h10 = asked("203.0.113.10");
        const auto h11 = asked("203.0.113.11");
        if (std::equal(h10.begin(), h10.end(), target.begin())) {
            relay.reply(client, answerThroughRelay(target, datagram, "198.51.100.10"));
        } else if (std::equal(h11.begin(), h11.end(), target.begin())) {
            // The second server's request is answered twice, both times from the relay's socket:
            // once under the name of a server that was not asked, and once under a domain name,
            // which gives no source address to compare.
            const auto unasked = asked("203.0.113.99");
            relay.reply(client, answerThroughRelay(Bytes(unasked.begin(), unasked.end()), datagram,
                                                   "198.51.100.11"));
            relay.reply(client, answerThroughRelay({0, 0, 0, 3, 1, 'x', 0x0D, 0x96}, datagram,
                                                   "198.51.100.11"));
        } else {
            // The third answer is right in its header and content, but comes from the stranger's
            // socket.
            relay.reply(client, answerThroughRelay(target, datagram, "198.51.100.12"), true);
        }
    });
    const auto relay = establish(udp.port());
    ASSERT_TRUE(relay);

    EXPECT_THAT(Socks5UdpRelay::queryGlobalStun(socket_->fd(), *relay, kServers, 600),
                ElementsAre(StunEndpoint{"198.51.100.10", 5555}));
}

TEST_F(Socks5RelayStun, SendsTheSameDatagramsOnceMoreWhileNothingAnswers) {
    FakeUdpRelay udp([](const Bytes&, const sockaddr_in&, FakeUdpRelay&) {});
    const auto relay = establish(udp.port());
    ASSERT_TRUE(relay);

    const auto started = Clock::now();
    EXPECT_THAT(Socks5UdpRelay::queryGlobalStun(socket_->fd(), *relay, kServers, 700), IsEmpty());
    // With no answer the query must use its whole limit, 700 ms, and not give up after the second
    // sending.
    EXPECT_GE(Clock::now() - started, 700ms);

    const auto sent = udp.sent();
    // Three servers, each asked twice.
    ASSERT_EQ(sent.size(), 6u);
    std::vector<Bytes> targets;
    for (size_t i = 0; i < 3; ++i) {
        targets.push_back(targetHeader(sent[i].datagram));
        // The repeat is the same byte for byte, transaction id included, so an answer to either
        // sending matches the request.
        EXPECT_EQ(sent[i + 3].datagram, sent[i].datagram) << i;
        // The second round starts about 300 ms after the first; 290 leaves room for timing jitter.
        EXPECT_GE(sent[i + 3].arrival - sent[0].arrival, 290ms);
    }
    const auto header = [](const char* ip) {
        const auto h = *Socks5UdpRelay::makeIPv4Header(ip, 3478);
        return Bytes(h.begin(), h.end());
    };
    EXPECT_THAT(targets, ElementsAre(header("203.0.113.10"), header("203.0.113.11"),
                                     header("203.0.113.12")));
}

}  // namespace
}  // namespace transport
