// The host sender's throughput: shard datagrams per second from the datagram server to a
// viewer's socket on loopback, and the CPU time the sending process spends per Gbit sent.
//
// The viewer's end runs in a child process, as a viewer runs on a machine of its own, so that
// its reading of the datagrams is not counted as the sender's; its CPU time is reported beside
// (viewer_cpu_s_per_Gbit). What loopback does on the way (the receiving half of the kernel's
// path up to the viewer's socket) still runs in the sender's system calls and counts there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <optional>

#include "../tests/fakes/FakeHostStreamEngine.h"
#include "../tests/transport/integration/DatagramTestClient.h"
#include "transport/UdpVideoHostServer.h"

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A viewer's socket on 127.0.0.1 read by a child process. For each frame it writes the count and
// bytes of the frame's shards into a pipe once as many have come as the first one names (the
// bench sends one frame at a time), or zeros when they stopped coming.
class ViewerProcess {
public:
    ViewerProcess() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        // Made before the child starts: it allocates nothing.
        buffers_.resize(kBatch * kDatagramRoom);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ends[0]);
            readFrames(ends[1]);
            ::_exit(0);
        }
        ::close(ends[1]);
        frames_ = ends[0];
    }

    ~ViewerProcess() {
        stop();
        if (frames_ >= 0)
            ::close(frames_);
        ::close(fd_);
    }

    bool running() const { return pid_ > 0; }

    // Sends from the viewer's socket, whose datagrams the child reads.
    void send(std::span<const uint8_t> datagram, uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

    struct Frame {
        uint64_t datagrams = 0;
        uint64_t bytes = 0;
    };
    // The next frame as it arrived; none when it did not come whole.
    std::optional<Frame> awaitFrame() const {
        pollfd readable{frames_, POLLIN, 0};
        Frame frame;
        if (::poll(&readable, 1, 5000) <= 0 ||
            ::read(frames_, &frame, sizeof frame) != sizeof frame || frame.datagrams == 0)
            return std::nullopt;
        return frame;
    }

    // Ends the child; its CPU time up to then.
    double stop() {
        if (pid_ <= 0)
            return 0;
        ::kill(pid_, SIGKILL);
        rusage usage{};
        int status = 0;
        ::wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }

private:
    static constexpr size_t kBatch = 64;
    static constexpr size_t kDatagramRoom = 2048;

    void readFrames(int out) {
        std::array<iovec, kBatch> pieces{};
        std::array<mmsghdr, kBatch> messages{};
        for (size_t i = 0; i < kBatch; ++i) {
            pieces[i] = {buffers_.data() + i * kDatagramRoom, kDatagramRoom};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t expected = 0;
        Frame frame;
        for (;;) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 2000) == 0) {
                if (expected > 0) {
                    const Frame lost;
                    (void)!::write(out, &lost, sizeof lost);
                    expected = 0;
                }
                continue;
            }
            const int n = ::recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                const uint8_t* d = buffers_.data() + static_cast<size_t>(i) * kDatagramRoom;
                const unsigned length = messages[i].msg_len;
                if (length < 16 || d[0] != 0x51 || d[1] != 16)
                    continue;  // the acks of the hello
                if (expected == 0) {
                    expected = d[7] + d[8];
                    frame = {};
                }
                frame.bytes += length;
                if (++frame.datagrams == expected) {
                    (void)!::write(out, &frame, sizeof frame);
                    expected = 0;
                }
            }
        }
    }

    int fd_ = -1;
    int frames_ = -1;
    pid_t pid_ = -1;
    std::vector<uint8_t> buffers_;
};

// Frames of `frameBytes` (video, not key) pushed through the engine's subscriber callback;
// each iteration waits until every shard of the frame has reached the viewer's socket.
void BM_HostSender(benchmark::State& state) {
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    const bool lan = state.range(1) != 0;
    // Forked before the server's threads start.
    ViewerProcess viewer;
    if (!viewer.running()) {
        state.SkipWithError("the viewer's process did not start");
        return;
    }
    FakeHostStreamEngine engine;
    transport::UdpVideoHostServer::Options options;
    options.port = 0;
    auto server = transport::UdpVideoHostServer::create(engine, options);
    server->start("bench pass", "bench");
    server->setPacing(40000, 120, lan);
    viewer.send(DatagramTestClient::hello(1, "bench pass", "bench"), server->boundPort());
    if (!engine.waitFor([&] { return !engine.subscriberIds().empty(); })) {
        state.SkipWithError("the hello was not taken");
        return;
    }
    const QUuid id = engine.subscriberIds().front();

    std::vector<uint8_t> frame(frameBytes, 0x5A);
    frame[0] = 2;
    frame[1] = 0;
    uint64_t datagrams = 0, bytes = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        engine.sendTo(id, frame);
        const std::optional<ViewerProcess::Frame> arrived = viewer.awaitFrame();
        if (!arrived) {
            state.SkipWithError("a frame's shards did not all arrive");
            break;
        }
        datagrams += arrived->datagrams;
        bytes += arrived->bytes;
    }
    const double cpu = cpuSeconds() - cpuStart;
    server->stop();
    const double viewerCpu = viewer.stop();
    const double gbits = static_cast<double>(bytes) * 8 / 1e9;
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_Gbit"] = bytes ? cpu / gbits : 0;
    state.counters["viewer_cpu_s_per_Gbit"] = bytes ? viewerCpu / gbits : 0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A 1080p60 stream's frames: about 40 KB, on a wide-area and a local session. Each runs long
// enough for the frames to come round the retransmission ring, whose buffers the next frames
// reuse, as a stream's do after its first four seconds.
BENCHMARK(BM_HostSender)
    ->Args({40'000, 0})
    ->Args({40'000, 1})
    ->Args({300'000, 1})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
