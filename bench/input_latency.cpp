// Input latency of a stream: from an X event on the viewer's window to the event the host
// injects with XTest, as a client of the host's X server receives it. The viewer is the real
// stream window (PlainStreamWindow, with its video item and input translator) on one Xvfb, the
// test host runs on another, and the two talk over loopback. The benchmark sends each event with
// XTest on the viewer's X server, noting the time, and a client of its own on the host's X
// server (a focused window over the whole screen) notes when the injected event reaches it;
// both ends run on this machine, so they share the clock. One event at a time: pointer moves to
// a new place inside the picture, then key presses, each released before the next.
//
// Reference: the same XTest events sent on the host's X server directly, read by the same
// client, so that what remains beside it is the viewer, the stream and the host's injection.
//
// Routes: the stream WebSocket alone, and media datagrams (input then goes on the datagrams).
// A plain main rather than Google Benchmark's loop, as in e2e_latency: `--benchmark_filter=REGEX`
// picks runs by name (InputLatency/Reference, InputLatency/WebSocket, InputLatency/Datagrams);
// other arguments are ignored.

#include <sys/stat.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Percentiles.h"

#include "../tests/support/HelperProcess.h"
#include "../tests/support/MainLoop.h"
#include "../tests/support/TestStreamWindow.h"
#include "../tests/support/XvfbDisplay.h"
#include "app/PlainStreamWindow.h"
#ifdef QUORIX_TEST_HOST
#include "../tests/e2e/testhost/TestHostProcess.h"
#include "../tests/e2e/testhost/TestHostRoute.h"
#endif

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include "../tests/support/XEventRecorder.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// The stream window's views.
Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 200;
// Between one event's arrival and the next event: more than the viewer's shortest interval
// between two pointer moves, so that no move waits to be coalesced with the next.
constexpr auto kGap = 10ms;
// An event that has not arrived by then counts as lost.
constexpr auto kLimit = 1000ms;

struct Samples {
    std::vector<double> ms;
    int lost = 0;
};

struct RunResult {
    std::string name;
    std::string error;
    Samples moves;
    Samples keys;
};

// The first event of `type` that the recorder read at or after `from`, among those from `index`
// on; waits up to kLimit for it.
std::optional<support::XInputRecord> arrival(support::XEventRecorder& recorder, size_t index,
                                             int type, int64_t from) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::vector<support::XInputRecord> events = recorder.waitFor(index + 1, left);
        for (; index < events.size(); ++index) {
            if (events[index].type == type && events[index].readMicros >= from)
                return events[index];
        }
    }
    return std::nullopt;
}

// Sends the events with XTest on `display`, the pointer inside `area` (root coordinates), and
// times each against its arrival at the recorder. Runs on a thread of its own.
void drive(const std::string& display, QRect area, support::XEventRecorder& recorder,
           RunResult& result) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) {
        result.error = "cannot reach " + display;
        return;
    }
    // Eight places on an ellipse inside the area, one after the other: every move goes
    // somewhere new.
    const auto place = [&](int i) {
        const double angle = (i % 8) * M_PI / 4;
        return QPoint(area.center().x() + int(std::lround(std::cos(angle) * area.width() / 3)),
                      area.center().y() + int(std::lround(std::sin(angle) * area.height() / 3)));
    };
    const auto measure = [&](Samples& samples, int type, auto send) {
        const size_t index = recorder.waitFor(0).size();
        const int64_t sent = support::monotonicMicros();
        send();
        XFlush(x);
        if (const auto seen = arrival(recorder, index, type, sent))
            samples.ms.push_back(double(seen->readMicros - sent) / 1000);
        else
            ++samples.lost;
        std::this_thread::sleep_for(kGap);
    };
    // Warm-up: the first events load keyboard maps and cursors on both sides. It ends on the
    // place before the first measured one, and everything it sent arrives before that.
    for (int i = 0; i < 16; ++i) {
        const QPoint at = place(i);
        XTestFakeMotionEvent(x, DefaultScreen(x), at.x(), at.y(), CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(kGap);
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kSamples; ++i) {
        const QPoint at = place(i);
        measure(result.moves, MotionNotify,
                [&] { XTestFakeMotionEvent(x, DefaultScreen(x), at.x(), at.y(), CurrentTime); });
    }
    const KeyCode key = XKeysymToKeycode(x, XK_a);
    for (int i = 0; i < kSamples; ++i) {
        measure(result.keys, KeyPress, [&] { XTestFakeKeyEvent(x, key, True, CurrentTime); });
        // Not timed: the release keeps the next press from being an auto-repeat.
        const size_t index = recorder.waitFor(0).size();
        const int64_t sent = support::monotonicMicros();
        XTestFakeKeyEvent(x, key, False, CurrentTime);
        XFlush(x);
        arrival(recorder, index, KeyRelease, sent);
        std::this_thread::sleep_for(kGap);
    }
    XCloseDisplay(x);
}

// Runs `drive` on a thread while the main loop serves the viewer's window. A plain event loop,
// which wakes as each X event comes (a loop that polls would add its sleep to every sample).
void driveFromThread(const std::string& display, QRect area, support::XEventRecorder& recorder,
                     RunResult& result) {
    QEventLoop loop;
    std::thread driver([&] {
        drive(display, area, recorder, result);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    driver.join();
}

#ifdef QUORIX_TEST_HOST

const QString kSlug = QStringLiteral("input-latency-host");

struct Route {
    std::string name;
    QString label;
    support::TestHostDatagrams datagrams;
};

RunResult viewerRun(const Route& plan, const std::string& viewerDisplay, int bridgePort,
                    uint16_t datagramPort, const QString& secret,
                    const support::ScratchFolder& folder, support::XEventRecorder& recorder) {
    RunResult result;
    result.name = plan.name;
    const network::ResolvedStreamRoute route =
        support::testHostRoute(bridgePort, secret, kSlug, plan.label, plan.datagrams);
    auto window = support::makeStreamWindow(
        route, kSlug, QStringLiteral("Input Latency Host"),
        model::ConfigPaths(QString::fromStdString(folder.file("home-" + plan.name))), datagramPort);
    window->show();
    const bool ready = support::runMainQueueUntil(
        30s, [&] { return window->controller().isConnected() && window->window()->isActive(); });
    if (!ready) {
        result.error =
            "not connected and active: " + window->controller().connectionState().toStdString();
    } else if ((plan.datagrams != support::TestHostDatagrams::none) !=
               window->controller().udpActive()) {
        result.error = "connected on the wrong route";
    } else {
        // Moves stay well inside the picture, which the window shows fitted, centred, on the
        // stage below its title band.
        const QRect frame = window->videoRect().toRect().translated(window->window()->position());
        const int height = std::min(frame.height(), frame.width() * 9 / 16);
        const QRect picture(frame.x(), frame.y() + (frame.height() - height) / 2, frame.width(),
                            height);
        driveFromThread(viewerDisplay, picture, recorder, result);
    }
    window->window()->close();
    support::runMainQueueFor(300ms);
    window.reset();
    support::runMainQueueFor(300ms);
    return result;
}

#endif

std::string formatted(const std::optional<Percentiles>& value) {
    if (!value)
        return "          -";
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f /%6.2f /%6.2f", value->p50, value->p95, value->p99);
    return text;
}

void reportLine(const char* what, const Samples& samples, const Samples* reference) {
    const auto figures = percentiles(samples.ms);
    std::printf("  %-13s %s   samples %zu, lost %d", what, formatted(figures).c_str(),
                samples.ms.size(), samples.lost);
    if (reference && figures) {
        if (const auto base = percentiles(reference->ms))
            std::printf("; reference %5.2f / %5.2f (p50 / p99)", base->p50, base->p99);
    }
    std::printf("\n");
}

void report(const std::vector<RunResult>& results) {
    std::printf(
        "\nLatency in ms, p50 / p95 / p99, from an XTest event sent on the viewer's X server to\n"
        "the event the host injects reaching a client of the host's X server:\n"
        "  pointer move: a move to a new place inside the picture (MotionNotify on the host);\n"
        "  key press:    the A key (KeyPress on the host), released before the next.\n"
        "One event at a time, %d of each, %lld ms apart. Reference: the same events sent on\n"
        "the host's X server directly.\n\n",
        kSamples, (long long)std::chrono::milliseconds(kGap).count());
    const RunResult* reference = nullptr;
    for (const RunResult& r : results) {
        if (r.name == "Reference" && r.error.empty())
            reference = &r;
    }
    for (const RunResult& r : results) {
        std::printf("InputLatency/%s\n", r.name.c_str());
        if (!r.error.empty()) {
            std::printf("  FAILED: %s\n", r.error.c_str());
            continue;
        }
        const bool besides = reference && &r != reference;
        reportLine("pointer move:", r.moves, besides ? &reference->moves : nullptr);
        reportLine("key press:", r.keys, besides ? &reference->keys : nullptr);
    }
    std::fflush(stdout);
}

std::regex runFilter(int argc, char** argv) {
    const std::string option = "--benchmark_filter=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(option, 0) == 0)
            return std::regex(argument.substr(option.size()));
    }
    return std::regex(".");
}

bool chosen(const std::regex& filter, const std::string& name) {
    return std::regex_search("InputLatency/" + name, filter);
}

}  // namespace

int main(int argc, char** argv) {
    // The driver, the recorder and Qt's X11 code each use Xlib from their own thread.
    XInitThreads();
    const std::regex filter = runFilter(argc, argv);
#ifndef QUORIX_TEST_HOST
    std::printf("input_latency: built without the test host (tests/e2e/testhost); skipped\n");
    return 0;
#else
    const std::vector<Route> routes = {
        {"WebSocket", QStringLiteral("LAN"), support::TestHostDatagrams::none},
        {"Datagrams", QStringLiteral("LAN·UDP"), support::TestHostDatagrams::direct},
    };
    std::vector<Route> plans;
    for (const Route& route : routes) {
        if (chosen(filter, route.name))
            plans.push_back(route);
    }
    // The reference goes with every run, so that each figure has its own beside it.
    if (plans.empty() && !chosen(filter, "Reference"))
        return 0;

    int status = 0;
    try {
        support::ScratchFolder folder;
        support::XvfbDisplay hostScreen(folder, "1920x1080x24");
        support::ScratchFolder viewerFolder;
        support::XvfbDisplay viewerScreen(viewerFolder, "1280x800x24");
        setenv("DISPLAY", viewerScreen.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        const std::string runtime = viewerFolder.file("runtime");
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        QGuiApplication app(argc, argv);

        support::XEventRecorder recorder(hostScreen.name(), true);
        std::printf("input_latency: host screen 1920x1080 on Xvfb %s, viewer on Xvfb %s\n",
                    hostScreen.name().c_str(), viewerScreen.name().c_str());
        std::fflush(stdout);

        std::vector<RunResult> results;
        RunResult reference;
        reference.name = "Reference";
        driveFromThread(hostScreen.name(), QRect(0, 0, 1920, 1080), recorder, reference);
        results.push_back(reference);

        if (!plans.empty()) {
            const QString secret =
                QString::fromLatin1(QByteArray::number(std::random_device{}(), 16) +
                                    QByteArray::number(std::random_device{}(), 16));
            const std::string log = folder.file("host.log");
            auto host = support::startTestHost(
                {{QStringLiteral("DISPLAY"), QString::fromStdString(hostScreen.name())},
                 {QStringLiteral("QUORIX_TEST_SECRET"), secret},
                 {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
                 {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
                 {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")},
                 {QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QString()}},
                log);
            const auto ready = support::testHostReadyLine(*host, 30s);
            if (!ready)
                throw std::runtime_error("the test host never got ready:\n" +
                                         support::fileContents(log));
            for (const Route& route : plans) {
                results.push_back(viewerRun(
                    route, viewerScreen.name(), ready->value("bridgePort").toInt(),
                    uint16_t(ready->value("datagramPort").toInt()), secret, folder, recorder));
                if (!results.back().error.empty()) {
                    status = 1;
                    std::fprintf(stderr, "%s failed; the host said:\n%s\n", route.name.c_str(),
                                 support::fileContents(log).c_str());
                }
            }
            host->terminate();
            host->waitForFinished(15000);
        }
        report(results);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "input_latency: %s\n", error.what());
        status = 1;
    }
    return status;
#endif
}
