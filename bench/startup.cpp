// Start-up of Quorix as a person starts it on a machine whose user has switched sharing on (a
// home folder with the team passphrase and settings-v2.json): from the start of its process to
// its main window mapped on the X server (the MapNotify of the top-level window titled
// "Quorix"), and to its bridge answering "/health" on loopback. Beside them, the same start of
// a minimal Qt Quick window program of this benchmark's own (reference/MinimalQuickWindow.cpp):
// what starting any Qt Quick program costs on this machine at this moment.
//
// Every run has a network namespace (Quorix binds its fixed ports) and an X server of its own,
// made before its clock starts; the home folder is each benchmark's, and an untimed first start
// warms the caches kept there as a person's earlier starts would have. No session bus, system
// bus or sound server answers. Root only, for the namespaces. Reported per run as manual time,
// with the median of the runs as the counter p50_ms.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/NetworkNamespaces.h"
#include "../tests/support/HelperProcess.h"
#include "../tests/support/XvfbDisplay.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include "../tests/support/MappedWindowWatch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr auto kLimit = 90s;

// The home folder of a user who has set the team passphrase and switched sharing on.
void writeSharingHome(const std::string& home) {
    const std::filesystem::path config = home + "/.config/quor-remote";
    std::filesystem::create_directories(config);
    chmod(config.c_str(), 0700);
    std::ofstream(config / "auth.secret") << "startup benchmark passphrase\n";
    chmod((config / "auth.secret").c_str(), 0600);
    std::ofstream(config / "settings-v2.json")
        << R"({"hostEnabled":true,"hostSlug":"test-host","hostName":"Test Host"})";
}

// Whether the bridge on loopback answers "/health" with "ok" right now.
bool healthAnswers() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6088);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char chunk[512];
            pollfd readable{fd, POLLIN, 0};
            while (poll(&readable, 1, 2000) == 1) {
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                reply.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\nok");
}

enum class Until { mainWindow, health };

// One benchmark's runs of one program: each in a namespace and on an X server of its own.
class StartupRuns {
public:
    StartupRuns(std::string program, std::string title)
        : program_(std::move(program)), title_(std::move(title)) {
        writeSharingHome(folder_.file("home"));
        std::filesystem::create_directories(folder_.file("runtime"));
        chmod(folder_.file("runtime").c_str(), 0700);
    }

    // Seconds from the start of the process until `until`, or none when it did not come.
    std::optional<double> run(Until until) {
        e2e::NetworkNamespaces namespaces;
        const std::string ns = namespaces.add("startup");
        support::XvfbDisplay xvfb(folder_);
        support::MappedWindowWatch windows(xvfb.name());
        const std::string nowhere = folder_.file("nothing-listens-here");
        const support::HelperOptions options{
            .environment = {{"HOME", folder_.file("home")},
                            {"XDG_RUNTIME_DIR", folder_.file("runtime")},
                            {"DISPLAY", xvfb.name()},
                            {"QUORIX_STUN_SERVERS", ""},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere},
                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere},
                            {"PULSE_SERVER", "unix:" + nowhere},
                            {"LIBGL_ALWAYS_SOFTWARE", "1"}},
            .talk = false};

        const Clock::time_point start = Clock::now();
        // `ip netns exec` becomes the program: a few milliseconds, the same for every program.
        support::HelperProcess process("/usr/sbin/ip", {"netns", "exec", ns, program_},
                                       folder_.file("program.log"), options);
        std::optional<Clock::time_point> reached;
        if (until == Until::mainWindow) {
            if (const auto mapped = windows.next(title_, kLimit))
                reached = mapped->at;
        } else {
            // Every 2 ms: finer than the helpers' polling, which would round the time up.
            e2e::NetworkNamespaces::inside(ns, [&] {
                for (const auto deadline = start + kLimit; !reached && Clock::now() < deadline;) {
                    if (healthAnswers())
                        reached = Clock::now();
                    else
                        std::this_thread::sleep_for(2ms);
                }
            });
        }
        process.signal(SIGTERM);
        process.waitForExit(30s);
        if (!reached)
            return std::nullopt;
        return std::chrono::duration<double>(*reached - start).count();
    }

    std::string log() const {
        std::ifstream in(folder_.file("program.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    support::ScratchFolder folder_;
    std::string program_;
    std::string title_;
};

void measure(benchmark::State& state, StartupRuns& runs, Until until) {
    if (!e2e::namespacesAvailable()) {
        state.SkipWithError("needs root and iproute2 for its network namespaces");
        return;
    }
    if (!runs.run(until)) {
        state.SkipWithError(("did not get there: " + runs.log()).c_str());
        return;
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        const std::optional<double> taken = runs.run(until);
        if (!taken) {
            state.SkipWithError(("did not get there: " + runs.log()).c_str());
            return;
        }
        state.SetIterationTime(*taken);
        seconds.push_back(*taken);
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000;
}

void BM_QuorixToMainWindow(benchmark::State& state) {
    StartupRuns runs(QUORIX_APP, "Quorix");
    measure(state, runs, Until::mainWindow);
}

void BM_QuorixToBridgeHealth(benchmark::State& state) {
    StartupRuns runs(QUORIX_APP, "Quorix");
    measure(state, runs, Until::health);
}

void BM_MinimalQtQuickToWindow(benchmark::State& state) {
    StartupRuns runs(MINIMAL_QUICK_WINDOW, "Minimal Qt Quick");
    measure(state, runs, Until::mainWindow);
}

}  // namespace

BENCHMARK(BM_MinimalQtQuickToWindow)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorixToMainWindow)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorixToBridgeHealth)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
