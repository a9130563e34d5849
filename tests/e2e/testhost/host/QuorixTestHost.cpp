// The host side of the end-to-end stream tests: the real engine capturing the X server of
// $DISPLAY, with the bridge and the datagram server, until SIGTERM or SIGINT. The team
// passphrase and the host slug come from QUORIX_TEST_SECRET and QUORIX_TEST_SLUG, never from the
// command line; the ports from QUORIX_TEST_BRIDGE_PORT and QUORIX_TEST_DATAGRAM_PORT (0: any free
// one), the local screen-sharing server's for the unlock and the relay from
// QUORIX_TEST_VNC_PORT (5900 when unset). Once both listen it prints {"ready": true,
// "bridgePort": N, "datagramPort": M}. With QUORIX_TEST_FRAME_STAGES set to a file, every
// video frame's stages on the host (capture, encoding, hand-off to the transports) go into it,
// one line each: "<stage> <frame> <CLOCK_MONOTONIC microseconds>" (the latency benchmark's).

#include <QGuiApplication>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "app/HostComposition.h"
#include "base/FrameStages.h"
#include "base/TerminationSignals.h"
#include "transport/UdpVideoHostServer.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include "platform/linux/X11Connection.h"

using namespace std::chrono_literals;

namespace {

constexpr int kUsageError = 2;
constexpr auto kListenTimeout = 5s;

void say(const QString& text) {
    std::fprintf(stderr, "quorix-test-host: %s\n", text.toLocal8Bit().constData());
}

// Unset or empty: the fallback. None for anything but a port number.
std::optional<uint16_t> portFromEnvironment(const char* name, uint16_t fallback) {
    if (qEnvironmentVariableIsEmpty(name))
        return fallback;
    bool ok = false;
    const uint value = qEnvironmentVariable(name).toUInt(&ok);
    if (!ok || value > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

template <typename Ready>
bool waitFor(std::chrono::milliseconds limit, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Ports {
    uint16_t bridge = 0;
    uint16_t datagram = 0;
    uint16_t localVnc = 5900;
};

// The application's host without a saved host login or a virtual display, with its logs in a
// temporary folder; started, or none (told on standard error) when a transport cannot start.
std::unique_ptr<app::HostComposition> startHost(const QTemporaryDir& logFolder,
                                                const QString& secret, const QString& slug,
                                                Ports wanted) {
    auto host = std::make_unique<app::HostComposition>(app::HostComposition::Options{
        .bridgePort = wanted.bridge,
        .datagramPort = wanted.datagram,
        .localVncPort = wanted.localVnc,
        .diagLogPath = logFolder.filePath(QStringLiteral("stream-diag.log")),
        .punchLogPath = logFolder.filePath(QStringLiteral("udp-punch.log")),
        .hasHostCredential = [] { return false; },
        .loadHostCredential = [] { return std::optional<model::DeviceCredential>(); },
        .virtualDisplays = nullptr,
        .warn = say,
        .reportListenFailure = say});
    host->setBridgeMetadata({{QStringLiteral("slug"), slug},
                             {QStringLiteral("name"), QStringLiteral("Quorix Test Host")}});
    // Also starts the datagram server, with the same passphrase and slug.
    host->startBridge(secret, slug);
    if (!waitFor(kListenTimeout, [&] { return host->bridgeIsRunning(); })) {
        say(QStringLiteral("cannot listen on TCP port %1").arg(wanted.bridge));
        return nullptr;
    }
    if (!host->datagramServerIsRunning()) {
        say(QStringLiteral("cannot open UDP port %1").arg(wanted.datagram));
        return nullptr;
    }
    return host;
}

// Line-buffered, so that the benchmark reads every stage noted so far while the host runs.
FILE* frameStageFile = nullptr;

void writeFrameStage(const char* stage, uint64_t frame, int64_t micros) {
    std::fprintf(frameStageFile, "%s %llu %lld\n", stage, static_cast<unsigned long long>(frame),
                 static_cast<long long>(micros));
}

bool openFrameStageFile() {
    if (qEnvironmentVariableIsEmpty("QUORIX_TEST_FRAME_STAGES"))
        return true;
    const QByteArray path = qgetenv("QUORIX_TEST_FRAME_STAGES");
    frameStageFile = std::fopen(path.constData(), "we");
    if (!frameStageFile)
        return false;
    std::setvbuf(frameStageFile, nullptr, _IOLBF, 0);
    base::setFrameStageSink(writeFrameStage);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        say(QStringLiteral("DISPLAY is not set: the host captures an X server's screen"));
        return kUsageError;
    }
    if (qEnvironmentVariableIsEmpty("QUORIX_TEST_SECRET") ||
        qEnvironmentVariableIsEmpty("QUORIX_TEST_SLUG")) {
        say(
            QStringLiteral("QUORIX_TEST_SECRET (the team passphrase) and QUORIX_TEST_SLUG (the "
                           "host slug) must both be set"));
        return kUsageError;
    }
    const auto bridgePort = portFromEnvironment("QUORIX_TEST_BRIDGE_PORT", 6088);
    const auto datagramPort = portFromEnvironment("QUORIX_TEST_DATAGRAM_PORT",
                                                  transport::UdpVideoHostServer::kDefaultPort);
    const auto localVncPort = portFromEnvironment("QUORIX_TEST_VNC_PORT", 5900);
    if (!bridgePort || !datagramPort || !localVncPort) {
        say(
            QStringLiteral("QUORIX_TEST_BRIDGE_PORT and QUORIX_TEST_DATAGRAM_PORT take a port "
                           "number, 0 for any free port; QUORIX_TEST_VNC_PORT a port number"));
        return kUsageError;
    }
    // Qt ends the process when it cannot reach the display; this says why first.
    if (!platform::X11Connection::open({})) {
        say(QStringLiteral("no X server answers at DISPLAY=%1")
                .arg(qEnvironmentVariable("DISPLAY")));
        return kUsageError;
    }
    const QString secret = qEnvironmentVariable("QUORIX_TEST_SECRET");
    const QString slug = qEnvironmentVariable("QUORIX_TEST_SLUG");
    // No program this one starts needs the passphrase.
    qunsetenv("QUORIX_TEST_SECRET");

    if (!base::installTerminationSignalPipe()) {
        say(QStringLiteral("cannot make the signal pipe"));
        return 1;
    }
    if (!openFrameStageFile()) {
        say(QStringLiteral("cannot write the frame stages to %1")
                .arg(qEnvironmentVariable("QUORIX_TEST_FRAME_STAGES")));
        return 1;
    }

    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QSocketNotifier signalled(base::terminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    QTemporaryDir logFolder;
    if (!logFolder.isValid()) {
        say(QStringLiteral("cannot make a temporary folder for the logs"));
        return 1;
    }
    auto host = startHost(logFolder, secret, slug, {*bridgePort, *datagramPort, *localVncPort});
    if (!host)
        return 1;
    std::printf("{\"ready\": true, \"bridgePort\": %u, \"datagramPort\": %u}\n",
                unsigned{host->bridgePort()}, unsigned{host->datagramPort()});
    std::fflush(stdout);
    app.exec();
    return 0;
}
