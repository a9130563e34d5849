// The host side of the end-to-end stream tests: the real engine capturing the X server of
// $DISPLAY, with the bridge and the datagram server, until SIGTERM or SIGINT. The team
// passphrase and the host slug come from QUORIX_TEST_SECRET and QUORIX_TEST_SLUG, never from the
// command line; the ports from QUORIX_TEST_BRIDGE_PORT and QUORIX_TEST_DATAGRAM_PORT (0: any free
// one). Once both listen it prints {"ready": true, "bridgePort": N, "datagramPort": M}.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "DatagramServerRelay.h"
#include "base/MainQueue.h"
#include "host/CursorChannel.h"
#include "host/HostCapturePipeline.h"
#include "host/HostClipboard.h"
#include "host/HostStreamEngine.h"
#include "host/HostViewerServices.h"
#include "host/InputInjector.h"
#include "host/ViewerMicSink.h"
#include "platform/AudioSystem.h"
#include "platform/SessionLockState.h"
#include "platform/UserActivity.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/SoftwareVideoEncoderSystem.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XFixesCursorSource.h"
#include "platform/linux/XTestInputSink.h"
#include "transport/UdpVideoHostServer.h"
#include "transport/WebVncBridge.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include "platform/linux/X11Connection.h"

using namespace std::chrono_literals;

namespace {

constexpr int kUsageError = 2;
constexpr auto kListenTimeout = 5s;
constexpr auto kReleaseTimeout = 2s;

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

// Callbacks in flight may hold a transport for a moment; the engine must outlive them.
template <typename T>
void release(std::shared_ptr<T>& transport) {
    const std::weak_ptr<T> released = transport;
    transport.reset();
    if (!waitFor(kReleaseTimeout, [&] { return released.expired(); }))
        say(QStringLiteral("a transport was still in use when the engine went"));
}

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

class TestHost {
public:
    struct Ports {
        uint16_t bridge = 0;
        uint16_t datagram = 0;
    };

    TestHost() = default;
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Composes the host and starts the transports; the ports they listen on, or none (told on
    // standard error) when one of them cannot start.
    std::optional<Ports> start(const QString& secret, const QString& slug, Ports wanted);

private:
    void composeEngine();

    QTemporaryDir logFolder_;
    std::shared_ptr<platform::AudioSystem> audio_;  // none without a sound server
    std::shared_ptr<platform::SessionLockState> lockState_;
    std::unique_ptr<host::HostCapturePipeline> pipeline_;
    std::unique_ptr<host::ViewerMicSink> mic_;
    std::unique_ptr<host::InputInjector> input_;
    std::unique_ptr<host::CursorChannel> cursor_;
    platform::QtClipboard clipboard_;
    // Held weakly by the hops to the main thread, which may come after it.
    std::shared_ptr<host::HostClipboard> hostClipboard_;
    std::unique_ptr<host::HostViewerServices> viewers_;
    DatagramServerRelay datagramRelay_;
    std::unique_ptr<host::HostStreamEngine> engine_;
    std::shared_ptr<transport::UdpVideoHostServer> datagramServer_;
    std::shared_ptr<transport::WebVncBridge> bridge_;
};

TestHost::~TestHost() {
    if (bridge_)
        bridge_->stop();
    if (datagramServer_)
        datagramServer_->stop();
    release(bridge_);
    release(datagramServer_);
    if (!engine_)
        return;
    pipeline_->detach();
    engine_->waitUntilIdle();
    // Its callbacks reach the engine from the cursor queue.
    cursor_->stopCursorPolling();
    cursor_->waitUntilIdle();
    engine_.reset();
}

void TestHost::composeEngine() {
    auto screens = platform::makeX11ScreenCapture();
    if (!screens->isAvailable())
        say(QStringLiteral("the X server offers no shared memory or damage reports: no picture"));
    auto sound = platform::makeSystemAudio();
    if (sound->outputDevices().empty())
        say(QStringLiteral("no PulseAudio server with an output answers: running without sound"));
    else
        audio_ = std::move(sound);
    if (QDBusConnection::sessionBus().isConnected())
        lockState_ = platform::makeSystemSessionLockState();

    pipeline_ = std::make_unique<host::HostCapturePipeline>(host::HostCapturePipeline::Dependencies{
        .screens = std::move(screens),
        .encoders = platform::makeSoftwareVideoEncoders(),
        .audio = audio_,
        .virtualDisplayIds = nullptr,
        .declareUserActivity = platform::declareUserActivity,
        .clock = nullptr});
    if (audio_)
        mic_ = std::make_unique<host::ViewerMicSink>(audio_);
    if (auto sink = platform::makeXTestInputSink())
        input_ = std::make_unique<host::InputInjector>(std::move(sink),
                                                       [this] { return engine_->displayBounds(); });
    else
        say(QStringLiteral("the X server offers no XTest: the viewers' input is ignored"));

    hostClipboard_ = std::make_shared<host::HostClipboard>(
        clipboard_,
        host::HostClipboard::Host{
            .hasSubscribers =
                [this] {
                    const host::SubscriberCounts counts = engine_->subscriberCounts();
                    return counts.stream + counts.control > 0;
                },
            .broadcast = [this](std::span<const uint8_t> packet) { engine_->broadcast(packet); }});
    const std::weak_ptr<host::HostClipboard> clipboard = hostClipboard_;
    cursor_ = std::make_unique<host::CursorChannel>(
        host::CursorChannel::Host{
            .broadcast = [this](std::span<const uint8_t> packet) { engine_->broadcast(packet); },
            .setLatestCursorPacket =
                [this](std::optional<std::vector<uint8_t>> packet) {
                    engine_->setLatestCursorPacket(std::move(packet));
                },
            .clientSupport = [this] { return engine_->clientSupport(); },
            .exchangeReportedLocked =
                [this](bool locked) { return engine_->exchangeReportedLocked(locked); },
            .isScreenLocked = [this] { return lockState_ && lockState_->isScreenLocked(); },
            .hasHostCredential = [] { return false; },
            .hasStreamSubscribers = [this] { return engine_->subscriberCounts().stream > 0; },
            .restartCapture = [this] { engine_->restartCaptureIfRunning(); },
            // The clipboard is touched on the main thread only.
            .clipboardStart =
                [clipboard] {
                    base::mainQueue().async([clipboard] {
                        if (const auto live = clipboard.lock())
                            live->noteChangeCountOnMain();
                    });
                },
            .clipboardTick =
                [clipboard] {
                    base::mainQueue().async([clipboard] {
                        if (const auto live = clipboard.lock())
                            live->pollHostClipboardOnMain();
                    });
                }},
        platform::makeXFixesCursorSource());
    viewers_ = std::make_unique<host::HostViewerServices>(cursor_.get(), input_.get(), mic_.get());

    engine_ = std::make_unique<host::HostStreamEngine>(host::HostStreamEngine::Dependencies{
        .capture = *pipeline_,
        .viewers = *viewers_,
        .lockState = lockState_,
        .hasHostCredential = [] { return false; },
        .datagramServer = &datagramRelay_,
        .updateVirtualDisplayRefreshRate = {},
        .diagLogPath = logFolder_.filePath(QStringLiteral("stream-diag.log")),
        .clock = nullptr});
    engine_->setCommandServices({.input = input_.get(),
                                 .cursor = cursor_.get(),
                                 .clipboard = hostClipboard_.get(),
                                 .mic = mic_.get(),
                                 .onRemoteVirtualDisplayChange = {},
                                 .onRemoteAdaptiveVirtualDisplay = {}});
}

std::optional<TestHost::Ports> TestHost::start(const QString& secret, const QString& slug,
                                               Ports wanted) {
    if (!logFolder_.isValid()) {
        say(QStringLiteral("cannot make a temporary folder for the logs"));
        return std::nullopt;
    }
    composeEngine();

    datagramServer_ = transport::UdpVideoHostServer::create(
        *engine_, {.port = wanted.datagram,
                   .punchLogPath = logFolder_.filePath(QStringLiteral("udp-punch.log"))});
    datagramRelay_.setServer(datagramServer_);
    pipeline_->attach(*engine_, datagramServer_.get());

    bridge_ = transport::WebVncBridge::create(
        wanted.bridge, *engine_, datagramServer_,
        {.loadHostCredential = [] { return std::optional<model::DeviceCredential>(); }});
    bridge_->setHostMetadata({{QStringLiteral("slug"), slug},
                              {QStringLiteral("name"), QStringLiteral("Quorix Test Host")}});
    // Also starts the datagram server, with the same passphrase and slug.
    bridge_->start(secret, slug);
    if (!waitFor(kListenTimeout, [&] { return bridge_->isRunning(); })) {
        say(QStringLiteral("cannot listen on TCP port %1").arg(wanted.bridge));
        return std::nullopt;
    }
    if (!datagramServer_->isRunning()) {
        say(QStringLiteral("cannot open UDP port %1").arg(wanted.datagram));
        return std::nullopt;
    }
    return Ports{bridge_->listeningPort(), datagramServer_->boundPort()};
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
    if (!bridgePort || !datagramPort) {
        say(
            QStringLiteral("QUORIX_TEST_BRIDGE_PORT and QUORIX_TEST_DATAGRAM_PORT take a port "
                           "number, 0 for any free port"));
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

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(QStringLiteral("cannot make the signal pipe"));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    int status = 0;
    {
        TestHost testHost;
        const auto ports = testHost.start(secret, slug, {*bridgePort, *datagramPort});
        if (ports) {
            std::printf("{\"ready\": true, \"bridgePort\": %u, \"datagramPort\": %u}\n",
                        unsigned{ports->bridge}, unsigned{ports->datagram});
            std::fflush(stdout);
            app.exec();
        } else {
            status = 1;
        }
    }
    return status;
}
