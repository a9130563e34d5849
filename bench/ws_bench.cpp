// Server-side WebSocket send throughput: 64 KB binary messages from a stream session to a
// loopback reader, against plain TCP sends of the same bytes to the same kind of reader in the
// same run. The counter "ratio" is WebSocket throughput over TCP throughput.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/fakes/FakeHostStreamEngine.h"
#include "base/ConcurrentQueue.h"
#include "transport/StreamBridgeSession.h"

namespace {

constexpr int kMessageBytes = 64 * 1024;
constexpr int kMessagesPerRound = 1000;
// The frame header of a 64 KB payload: two bytes and a 64-bit length.
constexpr int kFrameBytes = kMessageBytes + 10;

// A connected loopback TCP pair: first the sender's end, then the reader's.
std::pair<int, int> loopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(reader, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {sender, reader};
}

// Reads and discards until told how much to expect, then until that much has come.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    void expect(uint64_t bytes) { target_.fetch_add(bytes); }
    void waitUntilDone() {
        while (received_.load() < target_.load())
            std::this_thread::yield();
    }

private:
    void run() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            if (received_.fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n) >=
                target_.load()) {
                received_.notify_all();
            }
        }
    }

    int fd_;
    std::atomic<uint64_t> target_{0};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

base::ConcurrentQueue& connectionQueue() {
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("bench.bridge"));
    return *queue;
}

void BM_WebSocketSendVsTcp(benchmark::State& state) {
    FakeHostStreamEngine engine;
    auto [wsSender, wsReader] = loopbackPair();
    auto [tcpSender, tcpReader] = loopbackPair();
    Drain wsDrain(wsReader);
    Drain tcpDrain(tcpReader);

    auto connection = transport::TcpConnection::adopt(wsSender);
    connection->start([](std::function<void()> task) { connectionQueue().async(std::move(task)); });
    transport::StreamBridgeSession::Params params;
    params.connection = connection;
    auto session =
        transport::StreamBridgeSession::create(engine, base::Clock::system(), std::move(params));
    session->start();
    const QUuid id = session->subscriberId();

    // Key frames: never dropped, so every message is sent.
    std::vector<uint8_t> message(kMessageBytes, 0x5A);
    message[0] = 2;
    message[1] = 1;
    std::vector<char> tcpFrame(kFrameBytes, 0x5A);

    using Clock = std::chrono::steady_clock;
    Clock::duration wsTime{}, tcpTime{};
    for (auto _ : state) {
        auto start = Clock::now();
        wsDrain.expect(uint64_t{kFrameBytes} * kMessagesPerRound);
        for (int i = 0; i < kMessagesPerRound; ++i)
            engine.sendTo(id, message);
        wsDrain.waitUntilDone();
        wsTime += Clock::now() - start;

        start = Clock::now();
        tcpDrain.expect(uint64_t{kFrameBytes} * kMessagesPerRound);
        for (int i = 0; i < kMessagesPerRound; ++i) {
            for (size_t sent = 0; sent < tcpFrame.size();) {
                const ssize_t n =
                    ::send(tcpSender, tcpFrame.data() + sent, tcpFrame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("plain TCP send failed");
                    return;
                }
                sent += static_cast<size_t>(n);
            }
        }
        tcpDrain.waitUntilDone();
        tcpTime += Clock::now() - start;
    }
    session->shutdown();
    ::close(tcpSender);

    const double bytes = double(kFrameBytes) * kMessagesPerRound * state.iterations();
    const double wsSeconds = std::chrono::duration<double>(wsTime).count();
    const double tcpSeconds = std::chrono::duration<double>(tcpTime).count();
    state.counters["ws_MBps"] = bytes / wsSeconds / 1e6;
    state.counters["tcp_MBps"] = bytes / tcpSeconds / 1e6;
    state.counters["ratio"] = tcpSeconds / wsSeconds;
}
BENCHMARK(BM_WebSocketSendVsTcp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
