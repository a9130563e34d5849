// Server-side WebSocket send throughput: 64 KB binary messages from a stream session to a
// loopback reader, against plain TCP sends of the same bytes to the same reader in the same run,
// in pairs of one round of each. The counter "ratio" is WebSocket throughput over TCP
// throughput in the median pair; "ratio_of_totals" the same over all rounds together.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

// The one reader of both connections: told which to read and how much, it reads and discards
// that much from it. With a reader thread each, where the scheduler happened to put the two
// readers decided the figure: plain TCP against plain TCP came out anywhere from 0.90 to 1.22.
class Drain {
public:
    Drain(int first, int second) : fds_{first, second}, thread_([this] { run(); }) {}
    ~Drain() {
        read_.store(kStop);
        read_.notify_all();
        thread_.join();
        for (const int fd : fds_)
            ::close(fd);
    }

    // Has connection `which` (0 or 1) read until `bytes` more have come.
    void start(int which, uint64_t bytes) {
        target_ = bytes;
        read_.store(which);
        read_.notify_all();
    }
    void waitUntilDone() {
        while (read_.load() != kIdle)
            std::this_thread::yield();
    }

private:
    static constexpr int kIdle = -1;
    static constexpr int kStop = -2;

    void run() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            read_.wait(kIdle);
            const int which = read_.load();
            if (which == kStop)
                return;
            for (uint64_t received = 0; received < target_;) {
                const ssize_t n = ::recv(fds_[which], buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;  // the round ends short, which its figure shows
                received += static_cast<uint64_t>(n);
            }
            int reading = which;
            read_.compare_exchange_strong(reading, kIdle);
        }
    }

    const int fds_[2];
    uint64_t target_ = 0;  // written before read_ is set, read after
    std::atomic<int> read_{kIdle};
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
    Drain drain(wsReader, tcpReader);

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
    const auto webSocketRound = [&] {
        const auto start = Clock::now();
        drain.start(0, uint64_t{kFrameBytes} * kMessagesPerRound);
        for (int i = 0; i < kMessagesPerRound; ++i)
            engine.sendTo(id, message);
        drain.waitUntilDone();
        return Clock::now() - start;
    };
    const auto tcpRound = [&]() -> std::optional<Clock::duration> {
        const auto start = Clock::now();
        drain.start(1, uint64_t{kFrameBytes} * kMessagesPerRound);
        for (int i = 0; i < kMessagesPerRound; ++i) {
            for (size_t sent = 0; sent < tcpFrame.size();) {
                const ssize_t n =
                    ::send(tcpSender, tcpFrame.data() + sent, tcpFrame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return std::nullopt;
                sent += static_cast<size_t>(n);
            }
        }
        drain.waitUntilDone();
        return Clock::now() - start;
    };
    Clock::duration wsTime{}, tcpTime{};
    std::vector<double> pairRatios;
    bool webSocketFirst = true;
    for (auto _ : state) {
        // Taking turns at going first, so that neither gains from its place in the pair.
        Clock::duration ws{};
        if (webSocketFirst)
            ws = webSocketRound();
        const auto tcp = tcpRound();
        if (!tcp) {
            state.SkipWithError("plain TCP send failed");
            break;
        }
        if (!webSocketFirst)
            ws = webSocketRound();
        webSocketFirst = !webSocketFirst;
        wsTime += ws;
        tcpTime += *tcp;
        pairRatios.push_back(std::chrono::duration<double>(*tcp) / ws);
    }
    session->shutdown();
    ::close(tcpSender);

    const double bytes = double(kFrameBytes) * kMessagesPerRound * state.iterations();
    const double wsSeconds = std::chrono::duration<double>(wsTime).count();
    const double tcpSeconds = std::chrono::duration<double>(tcpTime).count();
    state.counters["ws_MBps"] = bytes / wsSeconds / 1e6;
    state.counters["tcp_MBps"] = bytes / tcpSeconds / 1e6;
    // The median pair: a burst of other work on the machine slows the one or two pairs it
    // lands in, where in the totals it would count for the whole run.
    if (!pairRatios.empty()) {
        std::sort(pairRatios.begin(), pairRatios.end());
        state.counters["ratio"] = pairRatios[pairRatios.size() / 2];
    }
    state.counters["ratio_of_totals"] = tcpSeconds / wsSeconds;
}
BENCHMARK(BM_WebSocketSendVsTcp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
