// Time to the first picture: from the viewer's connect call to the swap of the first window
// frame that drew a picture of the stream, against the test host on this machine, over the
// stream WebSocket alone and over the media datagrams. Each connect is a new session (a new
// StreamViewerController on the same renderer and window, the previous one closed); the report
// is the median and the maximum of 20 connects per route.
//
// The viewer is the real session with the real renderer and video item in a Qt Quick window
// on an X server of the benchmark's own (Mesa's software OpenGL); the host's screen is another
// one, showing a still desktop.
//
// A plain main, as in e2e_latency: `--benchmark_filter=REGEX` picks routes by name
// (ConnectLatency/WebSocket, ConnectLatency/Datagrams); other arguments are ignored.

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../tests/e2e/testhost/TestHostRoute.h"
#include "../tests/fakes/FakeAudioSystem.h"
#include "../tests/support/MainLoop.h"
#include "TestHostProcess.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef QUORIX_TEST_HOST
constexpr const char* kTestHost = QUORIX_TEST_HOST;
#else
constexpr const char* kTestHost = nullptr;
#endif

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kConnects = 20;
constexpr auto kFirstPictureLimit = 10s;

struct Route {
    std::string name;
    QString label;
    bool datagrams = false;
};

struct RouteResult {
    std::string name;
    std::string error;
    std::vector<double> milliseconds;
    int overDatagrams = 0;  // connects whose session carried video over datagrams by then
};

// The window's frames: the time of the first swap after the renderer took a picture from its
// mailbox beyond `baseline`.
class FirstPictureWatch {
public:
    FirstPictureWatch(QQuickWindow& window, const viewer::OpenGLVideoRenderer& renderer)
        : renderer_(renderer) {
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [this] {
                if (!armed_.load() || renderer_.presentedPictureCount() <= baseline_.load())
                    return;
                swappedAt_.store(Clock::now().time_since_epoch().count());
                armed_.store(false);
            },
            Qt::DirectConnection);
    }

    void arm() {
        swappedAt_.store(0);
        baseline_.store(renderer_.presentedPictureCount());
        armed_.store(true);
    }
    bool seen() const { return swappedAt_.load() != 0; }
    Clock::time_point at() const { return Clock::time_point(Clock::duration(swappedAt_.load())); }
    void disarm() { armed_.store(false); }

private:
    const viewer::OpenGLVideoRenderer& renderer_;
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> baseline_{0};
    std::atomic<Clock::rep> swappedAt_{0};
};

class ConnectBench {
public:
    ConnectBench(std::shared_ptr<viewer::OpenGLVideoRenderer> renderer, FirstPictureWatch& watch,
                 bench::HostPorts ports, QString secret, QString slug)
        : renderer_(std::move(renderer)),
          watch_(watch),
          ports_(ports),
          secret_(std::move(secret)),
          slug_(std::move(slug)) {}

    RouteResult run(const Route& route) {
        RouteResult result;
        result.name = route.name;
        for (int i = 0; i < kConnects && result.error.empty(); ++i) {
            auto controller = makeController(route);
            watch_.arm();
            const auto started = Clock::now();
            controller->connect(false);
            if (!support::runMainQueueUntil(kFirstPictureLimit, [&] { return watch_.seen(); })) {
                watch_.disarm();
                result.error = "no picture " + std::to_string(i + 1) +
                               " within 10 s: " + controller->connectionState().toStdString();
            } else {
                result.milliseconds.push_back(
                    std::chrono::duration<double, std::milli>(watch_.at() - started).count());
                result.overDatagrams += controller->udpActive() ? 1 : 0;
            }
            controller->closeSession();
            controller.reset();
            // The host lets go of the closed session before the next one starts.
            support::runMainQueueFor(300ms);
        }
        return result;
    }

private:
    std::unique_ptr<viewer::StreamViewerController> makeController(const Route& route) {
        const network::ResolvedStreamRoute resolved =
            support::testHostRoute(ports_.bridge, secret_, slug_, route.label,
                                   route.datagrams ? support::TestHostDatagrams::direct
                                                   : support::TestHostDatagrams::none);
        model::DeviceInfo device;
        device.slug = slug_;
        device.name = QStringLiteral("Connect Host");
        viewer::StreamViewerController::Environment environment;
        environment.audio = audio_;
        environment.renderer = renderer_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.datagramPort = ports_.datagram;
        environment.meshIsRunning = [] { return false; };
        return support::viewerOnRoute(device, resolved, environment);
    }

    std::shared_ptr<viewer::OpenGLVideoRenderer> renderer_;
    FirstPictureWatch& watch_;
    bench::HostPorts ports_;
    QString secret_;
    QString slug_;
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
};

void report(const std::vector<RouteResult>& results) {
    std::printf(
        "\nFrom the viewer's connect call to the swap of the first window frame that drew a\n"
        "picture, %d connects per route. Target: median <= 400 ms, max <= 800 ms.\n\n",
        kConnects);
    for (const RouteResult& r : results) {
        if (!r.error.empty()) {
            std::printf("ConnectLatency/%s\n  FAILED: %s\n", r.name.c_str(), r.error.c_str());
            continue;
        }
        std::vector<double> sorted = r.milliseconds;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        const bool met = median <= 400 && sorted.back() <= 800;
        std::printf(
            "ConnectLatency/%-10s median %6.1f ms, max %6.1f ms, min %6.1f ms (%zu connects, "
            "%d over datagrams)  %s\n",
            r.name.c_str(), median, sorted.back(), sorted.front(), n, r.overDatagrams,
            met ? "met" : "NOT met");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::regex filter = bench::caseFilter(argc, argv);
    const std::vector<Route> routes = {
        {"WebSocket", QStringLiteral("LAN"), false},
        {"Datagrams", QStringLiteral("LAN·UDP"), true},
    };
    std::vector<Route> chosen;
    for (const Route& route : routes) {
        if (std::regex_search("ConnectLatency/" + route.name, filter))
            chosen.push_back(route);
    }
    if (chosen.empty())
        return 0;
    if (!kTestHost) {
        std::printf("connect_latency: built without the test host (tests/e2e/testhost); skipped\n");
        return 0;
    }

    const std::string folder = bench::makeFolder();
    int status = 0;
    try {
        bench::VirtualScreen hostScreen(folder, "host-xvfb.log", kScreenWidth, kScreenHeight);
        bench::VirtualScreen viewerScreen(folder, "viewer-xvfb.log", kScreenWidth, kScreenHeight);
        setenv("DISPLAY", viewerScreen.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        QGuiApplication app(argc, argv);

        const QString secret = bench::randomSecret();
        const QString slug = QStringLiteral("connect-host");
        bench::TestHost host(kTestHost, hostScreen.name(), secret, slug, folder + "/host.log");

        auto renderer = std::make_shared<viewer::OpenGLVideoRenderer>();
        QQuickWindow window;
        window.setGeometry(0, 0, 640, 360);
        auto* item = new viewer::StreamVideoItem;
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(640, 360));
        renderer->attachItem(item);
        FirstPictureWatch watch(window, *renderer);
        window.show();
        support::runMainQueueFor(500ms);

        std::printf("connect_latency: test host on Xvfb %s, viewer window on Xvfb %s\n",
                    hostScreen.name().c_str(), viewerScreen.name().c_str());
        std::fflush(stdout);
        ConnectBench bench(renderer, watch, host.ports(), secret, slug);
        std::vector<RouteResult> results;
        for (const Route& route : chosen) {
            results.push_back(bench.run(route));
            if (!results.back().error.empty()) {
                status = 1;
                std::fprintf(stderr, "%s failed; the host said:\n%s\n", route.name.c_str(),
                             host.log().c_str());
            }
        }
        report(results);
        renderer->attachItem(nullptr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "connect_latency: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
