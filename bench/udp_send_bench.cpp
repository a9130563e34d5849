// The host sender's throughput: shard datagrams per second from the datagram server to a
// viewer's socket on loopback, and the CPU time the process spends per Gbit/s sent.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "../tests/fakes/FakeHostStreamEngine.h"
#include "../tests/transport/integration/DatagramTestClient.h"
#include "transport/UdpVideoHostServer.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Frames of `frameBytes` (video, not key) pushed through the engine's subscriber callback;
// each iteration waits until every shard of the frame has reached the viewer's socket.
void BM_HostSender(benchmark::State& state) {
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    const bool lan = state.range(1) != 0;
    FakeHostStreamEngine engine;
    transport::UdpVideoHostServer::Options options;
    options.port = 0;
    auto server = transport::UdpVideoHostServer::create(engine, options);
    server->start("bench pass", "bench");
    server->setPacing(40000, 120, lan);
    DatagramTestClient client(server->boundPort());
    client.send(DatagramTestClient::hello(1, "bench pass", "bench"));
    client.receive();
    client.receive();
    engine.waitFor([&] { return !engine.subscriberIds().empty(); });
    const QUuid id = engine.subscriberIds().front();

    std::vector<uint8_t> frame(frameBytes, 0x5A);
    frame[0] = 2;
    frame[1] = 0;
    uint64_t datagrams = 0, bytes = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        engine.sendTo(id, frame);
        // The first shard says how many the frame has.
        auto first = client.receive();
        if (!first) {
            state.SkipWithError("no shard arrived");
            break;
        }
        const int total = (*first)[7] + (*first)[8];
        bytes += first->size();
        for (int i = 1; i < total; ++i) {
            auto d = client.receive();
            if (!d) break;
            bytes += d->size();
        }
        datagrams += static_cast<uint64_t>(total);
    }
    const double cpu = cpuSeconds() - cpuStart;
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_Gbit"] = bytes ? cpu / (bytes * 8 / 1e9) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    server->stop();
}

// A 1080p60 stream's frames: about 40 KB, on a wide-area and a local session.
BENCHMARK(BM_HostSender)->Args({40'000, 0})->Args({40'000, 1})->Args({300'000, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
