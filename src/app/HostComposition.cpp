/*
 * Assembles the sharing host from its platform services and tears it down again in a fixed order.
 * The stream engine sits in the middle: capture, cursor, clipboard, input and unlock are built
 * around it, and the bridge and the datagram server bring the viewers to it. Many parts need each
 * other, so callbacks look the engine up through this object when they run, and a relay stands in
 * for the datagram server until that exists. The remaining methods pass calls on to the bridge,
 * the engine or the optional virtual display manager.
 */
#include "app/HostComposition.h"

#include <QDBusConnection>

#include <chrono>
#include <thread>

#include "base/UserAccount.h"
#include "files/FileTransferBridgeSession.h"
#include "host/CursorChannel.h"
#include "host/HostCapturePipeline.h"
#include "host/HostClipboard.h"
#include "host/HostStreamEngine.h"
#include "host/HostViewerServices.h"
#include "host/InputInjector.h"
#include "host/LocalVncUnlocker.h"
#include "host/RemoteUnlock.h"
#include "host/ViewerMicSink.h"
#include "host/VirtualDisplayIDStore.h"
#include "platform/AudioSystem.h"
#include "platform/KeepAwake.h"
#include "platform/KeyboardHolder.h"
#include "platform/PasswordCheck.h"
#include "platform/SessionLockState.h"
#include "platform/UserActivity.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/SoftwareVideoEncoderSystem.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XFixesCursorSource.h"
#include "platform/linux/XTestInputSink.h"
#include "transport/UdpVideoHostServer.h"
#include "transport/WebVncBridge.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Counted afresh in each release() call, so waiting for the bridge takes nothing from the datagram
// server's time.
constexpr auto kReleaseTimeout = 2s;

// Callbacks in flight may hold a transport for a moment; the engine must outlive them.
template <typename T>
bool release(std::shared_ptr<T>& transport) {
    // The weak pointer watches the object without keeping it alive. It expires once the last other
    // owner lets go, and at once when the pointer was null, so release() then returns true without
    // sleeping.
    const std::weak_ptr<T> released = transport;
    transport.reset();
    const auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
    while (!released.expired()) {
        // On false the caller's pointer is already null, but another owner still keeps the
        // transport alive.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

HostComposition::HostComposition(Options options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so a silent one takes its place. This must come
    // before composeEngine(), which calls warn and also hands a copy of it to the sleep guard.
    if (!options_.warn)
        options_.warn = [](const QString&) {};
    // The engine must exist first: both transports below take a reference to it.
    composeEngine();
    datagramServer_ = transport::UdpVideoHostServer::create(
        *engine_, {.port = options_.datagramPort,
                   .punchLogPath = options_.punchLogPath,
                   .onBindFailed = options_.reportListenFailure});
    // The engine was given the relay's address while there was no server yet, and the server in
    // turn needed the engine. This call closes the circle.
    datagramRelay_.setServer(datagramServer_);
    // The pipeline was likewise built before the engine that it serves, and gets it here together
    // with the server.
    pipeline_->attach(*engine_, datagramServer_.get());
    // Holds its own copy of the name callback and asks it anew for each file session, so a changed
    // computer name shows in the next session. Without a callback the name is empty.
    auto makeFileSession = [computerName =
                                options_.computerName](transport::FileSessionParams params)
        -> std::shared_ptr<transport::BridgeUpgradedSession> {
        return files::FileTransferBridgeSession::create({
            .connection = std::move(params.connection),
            .initialData = std::move(params.initialData),
            .onClose = std::move(params.onClose),
            .hostName = computerName ? computerName() : QString(),
        });
    };
    // Built last, since it takes both the engine and the datagram server.
    bridge_ = transport::WebVncBridge::create(options_.bridgePort, *engine_, datagramServer_,
                                              {.vncPort = options_.localVncPort,
                                               .loadHostCredential = options_.loadHostCredential,
                                               .onListenFailed = options_.reportListenFailure,
                                               .makeFileSession = std::move(makeFileSession)});
}

HostComposition::~HostComposition() {
    // The transports go first: their sessions reach the engine until they have stopped.
    bridge_->stop();
    // Both transports are told to stop before either is waited for, so they can wind down side by
    // side.
    datagramServer_->stop();
    if (!release(bridge_) || !release(datagramServer_))
        options_.warn(QStringLiteral("a transport was still in use when the engine went"));
    // The pipeline was attached to the engine in the constructor and must let go of it before the
    // engine is destroyed.
    pipeline_->detach();
    engine_->waitUntilIdle();
    // Its callbacks reach the engine and the clipboard from the cursor queue.
    cursor_->stopCursorPolling();
    // The order matters: polling has to stop first, or a new tick could follow the wait and call
    // into the engine after it has gone.
    cursor_->waitUntilIdle();
    // An unlock under way reaches the engine until it has been answered.
    unlock_.reset();
    // The engine holds references to the pipeline, the viewers' services and the relay, so it is
    // destroyed here while these members still exist.
    engine_.reset();
}

// Builds the parts from the bottom up. Several callbacks made here read engine_ before it has been
// assigned, so none of them may run until the engine is made further down.
void HostComposition::composeEngine() {
    // Checked before it is moved into the pipeline. A missing capability only brings a warning,
    // and the composition goes on.
    auto screens = platform::makeX11ScreenCapture();
    if (!screens->isAvailable())
        options_.warn(
            QStringLiteral("the X server offers no shared memory or damage reports: no picture"));
    // audio_ is set only when there is an output device. Otherwise it stays null, the pipeline
    // gets no audio and no microphone sink is made.
    auto sound = platform::makeSystemAudio();
    if (sound->outputDevices().empty())
        options_.warn(
            QStringLiteral("no PulseAudio server with an output answers: sharing without sound"));
    else
        audio_ = std::move(sound);
    // Without a session bus lockState_ stays null, and the checks below then count the screen as
    // unlocked.
    if (QDBusConnection::sessionBus().isConnected())
        lockState_ = platform::makeSystemSessionLockState();

    // audio_ is copied rather than moved because the microphone sink below uses it too. The
    // display ID store is passed only when there is a virtual display manager.
    pipeline_ = std::make_unique<host::HostCapturePipeline>(host::HostCapturePipeline::Dependencies{
        .screens = std::move(screens),
        .encoders = platform::makeSoftwareVideoEncoders(),
        .audio = audio_,
        .virtualDisplayIds =
            options_.virtualDisplays ? &host::VirtualDisplayIDStore::shared() : nullptr,
        .declareUserActivity = platform::declareUserActivity,
        .clock = nullptr});
    if (audio_)
        mic_ = std::make_unique<host::ViewerMicSink>(audio_);
    // Without XTest input_ stays null, and that null is what the viewers' services and the
    // engine's command services receive. The display bounds are asked for on each use, so a
    // changed layout is taken into account.
    if (auto sink = platform::makeXTestInputSink())
        input_ = std::make_unique<host::InputInjector>(std::move(sink),
                                                       [this] { return engine_->displayBounds(); });
    else
        options_.warn(
            QStringLiteral("the X server offers no XTest: the viewers' input is ignored"));

    clipboard_ = std::make_unique<platform::QtClipboard>();
    // Keeps a reference to *clipboard_, so the clipboard must be made before it and outlive it.
    hostClipboard_ = std::make_unique<host::HostClipboard>(
        *clipboard_,
        host::HostClipboard::Host{
            .hasSubscribers =
                [this] {
                    const stream::SubscriberCounts counts = engine_->subscriberCounts();
                    // A viewer subscribed to control alone counts as well: 0 stream and 1 control
                    // give 1, so there is a subscriber.
                    return counts.stream + counts.control > 0;
                },
            .broadcast = [this](std::span<const uint8_t> packet) { engine_->broadcast(packet); }});
    // The fallback answers that there is no credential. The cursor channel, the engine and the
    // unlock share this one function, so none of them has to test for an empty one.
    const auto hasHostCredential = options_.hasHostCredential
                                       ? options_.hasHostCredential
                                       : std::function<bool()>([] { return false; });
    // Besides the cursor, this channel drives the clipboard: its start callback notes the current
    // change count and its tick callback polls for changes. It also reports the lock state through
    // the engine, which holds the value last reported.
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
            .hasHostCredential = hasHostCredential,
            .hasStreamSubscribers = [this] { return engine_->subscriberCounts().stream > 0; },
            .restartCapture = [this] { engine_->restartCaptureIfRunning(); },
            .clipboardStart = [this] { hostClipboard_->noteChangeCount(); },
            .clipboardTick = [this] { hostClipboard_->pollHostClipboard(); }},
        platform::makeXFixesCursorSource());
    // Takes plain pointers to parts owned here. Those for input and microphone may be null.
    viewers_ = std::make_unique<host::HostViewerServices>(cursor_.get(), input_.get(), mic_.get());

    std::function<bool(int)> updateRefreshRate;
    // The function stays empty when there is no virtual display manager. The lambda captures the
    // manager itself, which has to outlive the engine.
    if (host::VirtualDisplayManager* displays = options_.virtualDisplays)
        updateRefreshRate = [displays](int fps) { return displays->updateRefreshRate(fps); };
    // Made before the engine, whose watched callback captures the plain pointer to it.
    sleepWhileWatched_ =
        std::make_unique<SleepWhileWatched>(platform::makeSystemSleepInhibitor(), options_.warn);
    // Comes after the pipeline, the viewers' services and the sleep guard, because it takes
    // references or pointers to them.
    engine_ = std::make_unique<host::HostStreamEngine>(host::HostStreamEngine::Dependencies{
        .capture = *pipeline_,
        .viewers = *viewers_,
        .lockState = lockState_,
        .hasHostCredential = hasHostCredential,
        .datagramServer = &datagramRelay_,
        .updateVirtualDisplayRefreshRate = std::move(updateRefreshRate),
        .diagLogPath = options_.diagLogPath,
        .clock = nullptr,
        .onWatchedChanged = [sleep = sleepWhileWatched_.get()](bool watched) {
            sleep->setWatched(watched);
        }});
    // The unlock is made before setCommandServices(), which hands its pointer to the engine.
    composeUnlock(hasHostCredential);
    engine_->setCommandServices({.input = input_.get(),
                                 .cursor = cursor_.get(),
                                 .clipboard = hostClipboard_.get(),
                                 .unlock = unlock_.get(),
                                 .mic = mic_.get(),
                                 .onRemoteVirtualDisplayChange =
                                     [this](bool enabled, model::VirtualDisplayPreset preset) {
                                         // Tested at the time of the call, because the callbacks
                                         // arrive later through setVirtualDisplayCallbacks().
                                         // Until then a viewer's request is dropped.
                                         if (onVirtualDisplayChange_)
                                             onVirtualDisplayChange_(enabled, preset);
                                     },
                                 .onRemoteAdaptiveVirtualDisplay =
                                     [this](int width, int height, bool hiDPI, double refreshRate) {
                                         if (onAdaptiveVirtualDisplay_)
                                             onAdaptiveVirtualDisplay_(width, height, hiDPI,
                                                                       refreshRate);
                                     }});
}

// Connects two parts: RemoteUnlock deals with the viewers and the stored credential, and calls
// LocalVncUnlocker to do the unlocking on this machine.
void HostComposition::composeUnlock(const std::function<bool()>& hasHostCredential) {
    // Captures the lock state itself rather than this object. A null one reads as unlocked.
    const auto isScreenLocked = [lockState = lockState_] {
        return lockState && lockState->isScreenLocked();
    };
    // A sink of its own: the viewers' input posts from the injector's queue meanwhile.
    auto unlocker = std::make_shared<host::LocalVncUnlocker>(host::LocalVncUnlocker::Dependencies{
        .checkPassword = platform::checkOwnPassword,
        .isScreenLocked = isScreenLocked,
        .keyboardHeldByAnotherClient = platform::keyboardHeldByAnotherClient,
        .input = platform::makeXTestInputSink(),
        .declareUserActivity = platform::declareUserActivity,
        .mainDisplayBounds = [this] { return engine_->displayBounds(); },
        .vncPort = options_.localVncPort});
    // The last argument holds the shared unlocker, which therefore lives as long as that function
    // is kept. Reporting the lock state uses the same exchange as the cursor channel, but drops
    // the value it returns.
    unlock_ = std::make_unique<host::RemoteUnlock>(
        host::RemoteUnlock::Host{
            .broadcast = [this](std::span<const uint8_t> packet) { engine_->broadcast(packet); },
            .setReportedLocked = [this](bool locked) { engine_->exchangeReportedLocked(locked); },
            .isScreenLocked = isScreenLocked,
            .hasHostCredential = hasHostCredential,
            .loadHostCredential = options_.loadHostCredential,
            .hasStreamSubscribers = [this] { return engine_->subscriberCounts().stream > 0; },
            .restartCapture = [this] { engine_->restartCaptureIfRunning(); },
            .currentUserName = base::currentLoginName},
        [unlocker](const QString& username, const QString& password) {
            return unlocker->unlock(username, password);
        });
}

// Starts the bridge alone. The datagram server was created in the constructor and is not touched
// here.
void HostComposition::startBridge(const QString& teamSecret, const QString& slug) {
    bridge_->start(teamSecret, slug);
}

// The engine and the datagram server stay in place; only the destructor takes them down.
void HostComposition::stopBridge() {
    bridge_->stop();
}

bool HostComposition::bridgeIsRunning() const {
    return bridge_->isRunning();
}

void HostComposition::setBridgeMetadata(QJsonObject metadata) {
    bridge_->setHostMetadata(std::move(metadata));
}

// Replaces both callbacks together; passing an empty one makes the engine's requests of that kind
// go unanswered.
void HostComposition::setVirtualDisplayCallbacks(VirtualDisplayChange onChange,
                                                 AdaptiveVirtualDisplay onAdaptive) {
    onVirtualDisplayChange_ = std::move(onChange);
    onAdaptiveVirtualDisplay_ = std::move(onAdaptive);
}

void HostComposition::broadcastVirtualDisplayState(bool supported, bool enabled,
                                                   model::VirtualDisplayPreset preset) {
    engine_->broadcastVirtualDisplayState(supported, enabled, preset);
}

void HostComposition::restartCaptureIfRunning() {
    engine_->restartCaptureIfRunning();
}

// Read from the engine's current quality on each call, so the answer follows a change of quality.
int HostComposition::targetFps() const {
    return engine_->quality().fps;
}

// Without a manager this and the two enable methods return false, so a caller need not test for
// one first.
bool HostComposition::virtualDisplaySupported() const {
    return options_.virtualDisplays && options_.virtualDisplays->isSupported();
}

bool HostComposition::enableVirtualDisplay(model::VirtualDisplayPreset preset,
                                           double preferredRefreshRate) {
    return options_.virtualDisplays &&
           options_.virtualDisplays->enable(preset, preferredRefreshRate);
}

bool HostComposition::enableVirtualDisplayWithSpec(
    const host::VirtualDisplayManager::DisplaySpec& spec,
    std::optional<model::VirtualDisplayPreset> associatedPreset) {
    return options_.virtualDisplays &&
           options_.virtualDisplays->enableWithSpec(spec, associatedPreset);
}

std::optional<model::VirtualDisplayPreset> HostComposition::activeVirtualDisplayPreset() const {
    // An empty result also stands for having no manager at all.
    return options_.virtualDisplays ? options_.virtualDisplays->activePreset() : std::nullopt;
}

void HostComposition::disableVirtualDisplay() {
    // Does nothing when there is no manager, so it may be called unconditionally.
    if (options_.virtualDisplays)
        options_.virtualDisplays->disable();
}

uint16_t HostComposition::bridgePort() const {
    // The port the bridge reports, not the one asked for in the options.
    return bridge_->listeningPort();
}

uint16_t HostComposition::datagramPort() const {
    // Taken from the server's own record of its binding, like the bridge's port above.
    return datagramServer_->boundPort();
}

bool HostComposition::datagramServerIsRunning() const {
    return datagramServer_->isRunning();
}

}  // namespace app
