#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../transport/integration/StunRelayPeers.h"
#include "../LoopbackSockets.h"
#include "HelperProcess.h"
#include "network/PortTest.h"
#include "network/Socks5LocalForwarder.h"

using network::Socks5LocalForwarder;
using network::UniqueFd;
using network::test::dial;
using transport::test::findProgram;
using transport::test::freeLoopbackPort;
using transport::test::loopback;
using transport::test::waitUntilReady;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayloadLength = 10 * 1024 * 1024;

// A real SOCKS5 proxy on 127.0.0.1 at a free port that carries CONNECT between loopback
// addresses only.
class Proxy {
public:
    virtual ~Proxy() = default;
    virtual int port() const = 0;
};

class Microsocks : public Proxy {
public:
    Microsocks()
        : port_(freeLoopbackPort(SOCK_STREAM)),
          process_(findProgram("microsocks"),
                   {"-i", "127.0.0.1", "-p", std::to_string(port_), "-b", "127.0.0.1"},
                   folder_.file("microsocks.log")) {
        waitUntilReady(process_, "microsocks",
                       [this] { return network::isHostPortOpen("127.0.0.1", port_, 100); });
    }
    int port() const override { return port_; }

private:
    support::ScratchFolder folder_;
    uint16_t port_;
    support::HelperProcess process_;
};

class DanteConnectProxy : public Proxy {
public:
    int port() const override { return dante_.port(); }

private:
    transport::test::DanteServer dante_{{"connect"}};
};

// Takes in `expected` bytes of each connection (or all until its end of stream), and only then
// sends them all back and ends its own stream. One direction at a time: microsocks relays both
// on one thread with blocking writes, and would lock up against a server that echoes at once.
class ReturningServer {
public:
    explicit ReturningServer(size_t expected)
        : expected_(expected), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = loopback(0);
        socklen_t length = sizeof local;
        if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            listen(listener_.get(), 16) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            throw std::runtime_error("the test server cannot listen");
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReturningServer() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                return;
            std::vector<uint8_t> got;
            std::vector<uint8_t> chunk(65536);
            while (got.size() < expected_) {
                const ssize_t n = recv(client.get(), chunk.data(), chunk.size(), 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), chunk.begin(), chunk.begin() + n);
            }
            size_t sent = 0;
            while (sent < got.size()) {
                const ssize_t n =
                    send(client.get(), got.data() + sent, got.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            shutdown(client.get(), SHUT_WR);
        }
    }

    const size_t expected_;
    UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
};

// Writes `payload` on one thread while reading on this one, until as many bytes came back or the
// stream ended. With `halfClose` the writer ends its direction once all is sent,
// which must not cut the bytes still flowing back.
std::vector<uint8_t> roundTrip(int fd, const std::vector<uint8_t>& payload, bool halfClose) {
    std::thread writer([fd, &payload, halfClose] {
        size_t sent = 0;
        while (sent < payload.size()) {
            const ssize_t n = send(fd, payload.data() + sent,
                                   std::min<size_t>(payload.size() - sent, 1 << 16), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        if (halfClose)
            shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> received;
    received.reserve(payload.size());
    std::vector<uint8_t> chunk(65536);
    while (received.size() < payload.size() || (halfClose && payload.empty())) {
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    writer.join();
    return received;
}

std::vector<uint8_t> randomBytes(size_t count) {
    std::mt19937 generator(20261219);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

enum class ProxyKind { microsocks, dante };

// microsocks ends both directions as soon as either side ends its stream; dante passes a
// half-close on.
bool passesHalfClose(ProxyKind kind) {
    return kind == ProxyKind::dante;
}

std::unique_ptr<Proxy> startProxy(ProxyKind kind) {
    if (kind == ProxyKind::microsocks)
        return std::make_unique<Microsocks>();
    return std::make_unique<DanteConnectProxy>();
}

class ThroughRealProxy : public ::testing::TestWithParam<ProxyKind> {};

TEST_P(ThroughRealProxy, RelaysTenMegabytesByteForByte) {
    const auto proxy = startProxy(GetParam());
    ReturningServer target(kPayloadLength);
    const auto forwarder =
        Socks5LocalForwarder::create(proxy->port(), "127.0.0.1", target.port(), 0);
    ASSERT_TRUE(forwarder);

    const std::vector<uint8_t> payload = randomBytes(kPayloadLength);
    const UniqueFd client = dial(forwarder->localPort());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> back = roundTrip(client.get(), payload, passesHalfClose(GetParam()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload);
    // After all of it, the end of stream comes through too.
    shutdown(client.get(), SHUT_WR);
    uint8_t byte = 0;
    EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0);
    std::printf("10 MiB there and back in %.3f s (%.0f MiB/s)\n", seconds, 10 / seconds);
}

TEST_P(ThroughRealProxy, ReportsATargetThatRefusesAndAnAnsweringOne) {
    const auto proxy = startProxy(GetParam());
    ReturningServer target(kPayloadLength);
    EXPECT_TRUE(
        Socks5LocalForwarder::connectViaSocks5(proxy->port(), "127.0.0.1", target.port(), 1400));
    const int closedPort = freeLoopbackPort(SOCK_STREAM);
    EXPECT_FALSE(
        Socks5LocalForwarder::connectViaSocks5(proxy->port(), "127.0.0.1", closedPort, 1400));

    // Through the forwarder, the refused target shows as a connection that ends without data.
    const auto forwarder = Socks5LocalForwarder::create(proxy->port(), "127.0.0.1", closedPort, 0);
    ASSERT_TRUE(forwarder);
    const UniqueFd client = dial(forwarder->localPort());
    ASSERT_TRUE(client);
    uint8_t byte = 0;
    EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughRealProxy,
                         ::testing::Values(ProxyKind::microsocks, ProxyKind::dante),
                         [](const auto& info) {
                             return info.param == ProxyKind::microsocks ? "microsocks" : "dante";
                         });

// Whether a thread of process `pid` sleeps, as the forwarder's accept loop does between tries.
bool sleeps(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        if (syscall >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep))
            return true;
    }
    return false;
}

TEST(Socks5LocalForwarderOutOfDescriptors, GoesOnAcceptingOnceDescriptorsAreFreeAgain) {
    Microsocks proxy;
    ReturningServer target(4);
    support::ScratchFolder folder;
    support::HelperProcess forwarder(FORWARDER_AT_DESCRIPTOR_LIMIT,
                                     {std::to_string(proxy.port()), std::to_string(target.port())},
                                     folder.file("forwarder.log"), {.talk = true});
    const auto port = forwarder.readLine(10s);
    ASSERT_TRUE(port);
    // Its listening socket took the last descriptor: every accept fails with EMFILE, and the
    // loop waits before it tries again instead of ending.
    ASSERT_TRUE(support::waitUntil(10s, [&] { return sleeps(forwarder.pid()); }));
    const UniqueFd client = dial(static_cast<uint16_t>(std::stoi(*port)));
    ASSERT_TRUE(client);

    rlimit raised{};
    ASSERT_EQ(prlimit(forwarder.pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(prlimit(forwarder.pid(), RLIMIT_NOFILE, &raised, nullptr), 0);
    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(roundTrip(client.get(), ping, false), ping);
}

}  // namespace
