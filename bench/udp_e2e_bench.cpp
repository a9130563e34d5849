// The media datagrams end to end: the host's sender, a relay on loopback that loses shards, and
// the viewer's receiver, at 1080p60-sized frames (about 40 KB; a 300 KB key frame every two
// seconds and whenever the viewer asks for one). Each iteration sends one frame and waits until
// it is delivered or 50 ms have passed, so frames/s is what the pipeline sustains, cpu_ms_per_frame
// what host and viewer together spend on one, and delivered_pct the share that reached the
// viewer's decoder.

#include <sys/resource.h>

#include <condition_variable>
#include <thread>

#include <benchmark/benchmark.h>

#include "../tests/fakes/FakeHostStreamEngine.h"
#include "../tests/transport/integration/LossyUdpRelay.h"
#include "base/Bytes.h"
#include "transport/UdpVideoClientReceiver.h"
#include "transport/UdpVideoHostServer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFrameBytes = 40'000;
constexpr size_t kKeyFrameBytes = 300'000;
constexpr uint32_t kKeyFrameInterval = 120;
constexpr uint8_t kKeyFrameRequest = 21;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the viewer's decoder got, and whether it asked for a key frame.
struct Viewer {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t lastNumber = 0;
    int delivered = 0;
    bool keyFrameWanted = false;

    void deliver(std::span<const uint8_t> p) {
        if (p.size() < 6 || p[0] != 2)
            return;
        std::lock_guard lock(mutex);
        lastNumber = base::readU32BE(p, 2);
        ++delivered;
        changed.notify_all();
    }
    bool waitFor(uint32_t number) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 50ms, [&] { return lastNumber >= number; });
    }
};

void BM_HostToViewer(benchmark::State& state) {
    const double lossRate = state.range(0) / 100.0;
    FakeHostStreamEngine engine;
    auto server =
        transport::UdpVideoHostServer::create(engine, {0, QString(), &base::Clock::system()});
    server->start("bench pass", "bench");
    server->setPacing(40000, 60, false);
    LossyUdpRelay relay(server->boundPort(), {lossRate, 1, 5});

    Viewer viewer;
    std::weak_ptr<transport::UdpVideoClientReceiver> weak;
    transport::UdpVideoClientReceiver::Options options;
    options.host = "127.0.0.1";
    options.port = relay.port();
    options.secret = "bench pass";
    options.slug = "bench";
    auto rx = transport::UdpVideoClientReceiver::create(
        options, {[&](std::span<const uint8_t> p) { viewer.deliver(p); },
                  [&] {
                      if (auto self = weak.lock())
                          self->sendControlPayload(Bytes{kKeyFrameRequest}, 2, false);
                  },
                  {}});
    weak = rx;
    rx->setMeasuredRttMs(2);
    rx->start();
    engine.waitFor([&] { return !engine.subscriberIds().empty(); });
    const QUuid id = engine.subscriberIds().front();

    size_t requestsSeen = 0;
    uint32_t number = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        ++number;
        const size_t requests = engine.commands().size();
        const bool key = number % kKeyFrameInterval == 1 || requests > requestsSeen;
        requestsSeen = requests;
        Bytes frame(key ? kKeyFrameBytes : kFrameBytes, 0x5A);
        frame[0] = 2;
        frame[1] = key ? 0x01 : 0x00;
        base::writeU32BE(frame, 2, number);
        engine.sendTo(id, frame);
        viewer.waitFor(number);
    }
    const double cpu = cpuSeconds() - cpuStart;
    rx->stop();
    rx.reset();
    // The callbacks use `viewer`; they can run until the loop lets go of the receiver.
    while (!weak.expired())
        std::this_thread::sleep_for(1ms);
    server->stop();

    std::lock_guard lock(viewer.mutex);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(viewer.delivered), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = number ? cpu * 1000 / number : 0;
    state.counters["delivered_pct"] = number ? viewer.delivered * 100.0 / number : 0;
}

// Percent of shards lost on the way to the viewer.
BENCHMARK(BM_HostToViewer)->Arg(5)->Arg(0)->Iterations(1200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
