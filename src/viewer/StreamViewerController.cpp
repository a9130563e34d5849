/*
 * Carries one viewing session from connect to teardown. connect clears the previous connection,
 * takes a new attempt number and media generation, and asks for a route; applyRoute then opens a
 * control WebSocket plus either a datagram receiver or a stream WebSocket, and disconnectSocket
 * undoes all of it. Media packets go straight to the pipeline, while other messages and state
 * changes are handled on the main thread. Answers that arrive late are told apart by the attempt
 * number, the generation and a serial number for each socket, so new asynchronous work has to
 * carry and check the one that fits.
 */
#include "viewer/StreamViewerController.h"

#include <QGuiApplication>
#include <QNetworkRequest>
#include <QQuickWindow>
#include <QScreen>

#include "base/L10n.h"
#include "base/MainQueue.h"
#include "model/CloudflareBootstrap.h"
#include "network/BuiltInEasyTierManager.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/QueuedWebSocket.h"
#include "viewer/StreamMediaPipeline.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerControllerMedia.h"
#include "viewer/StreamWebSocketPump.h"

namespace viewer {

using base::L10n;

namespace {

constexpr int kWebSocketTimeoutMs = 15000;
// The stream socket accepts messages of up to 8 MiB (8,388,608 bytes), since whole media packets
// may come over it; the control socket accepts 1 MiB.
constexpr qint64 kStreamMessageLimit = 8 * 1024 * 1024;
constexpr qint64 kControlMessageLimit = 1024 * 1024;

QNetworkRequest webSocketRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(kWebSocketTimeoutMs);
    request.setRawHeader("Sec-WebSocket-Protocol", "binary");
    return request;
}

// Without a QGuiApplication there are no screens to ask, so the answer is empty. Otherwise the
// screen of the view's window comes first, then the primary one, as when the view has no window
// yet. The rate is passed on unrounded and unclamped.
std::optional<double> defaultScreenMaxFps(const QPointer<StreamVideoItem>& view) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::nullopt;
    QScreen* screen = view && view->window() ? view->window()->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return screen->refreshRate();
}

StreamViewerController::Environment withSilentAudioByDefault(
    StreamViewerController::Environment environment) {
    if (!environment.audio)
        environment.audio = platform::makeSilentAudio();
    return environment;
}

}  // namespace

// The environment must bring a clock, which is dereferenced while the members are built. A
// renderer may be missing, and the timers and functions left empty are filled in below before
// anything can call them.
StreamViewerController::StreamViewerController(
    model::DeviceInfo device, model::StreamTransportMode initialTransport,
    ResolveRoute resolveRoute, files::FileTransferSession* fileTransferSession,
    std::function<void()> onOpenFileTransfer, std::function<void()> onFallbackVNC,
    std::function<void()> onClosed, Environment environment, QObject* parent)
    : QObject(parent),
      device_(std::move(device)),
      resolveRoute_(std::move(resolveRoute)),
      fileTransferSession_(fileTransferSession),
      onOpenFileTransfer_(std::move(onOpenFileTransfer)),
      onFallbackVNC_(std::move(onFallbackVNC)),
      onClosed_(std::move(onClosed)),
      env_(withSilentAudioByDefault(std::move(environment))),
      selectedTransport_(initialTransport),
      connectionState_(L10n::pick(QStringLiteral("Connecting..."), QStringLiteral("正在连接..."))),
      media_(std::make_shared<Media>(env_.audio, env_.renderer, *env_.clock)),
      micCapture_(env_.audio) {
    if (!env_.timers) {
        // env_.timers is a plain pointer, so ownTimers_ keeps the default timers alive for as long
        // as the controller uses them.
        ownTimers_ = base::makeClockMainThreadTimers(*env_.clock);
        env_.timers = ownTimers_.get();
    }
    if (!env_.screenMaxFps)
        env_.screenMaxFps = [this] { return defaultScreenMaxFps(displayView_); };
    if (!env_.meshIsRunning)
        env_.meshIsRunning = [] { return network::BuiltInEasyTierManager::shared().isRunning(); };
    if (!env_.mappedProxyIP)
        env_.mappedProxyIP = network::BuiltInEasyTierManager::mappedProxyIP;
    if (!env_.connectViaSocks5)
        env_.connectViaSocks5 = network::Socks5LocalForwarder::connectViaSocks5;
    if (!env_.requestMicrophoneAccess)
        env_.requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(true); };

    // Each callback captures its arguments on the pipeline's queue and does its work on the
    // main thread, while the controller lives.
    const WeakAlive weak = alive_;
    const auto onMain = [this, weak](std::function<void()> work) {
        base::mainQueue().async([weak, work = std::move(work)] {
            if (weak.lock())
                work();
        });
    };
    StreamMediaPipeline::Callbacks callbacks;
    callbacks.onFormatChanged = [this, onMain](int width, int height, QString codecLabel) {
        onMain([this, width, height, codecLabel] { handleMediaFormat(width, height, codecLabel); });
    };
    callbacks.onFirstFrameRendered = [this, onMain] {
        onMain([this] { handleFirstFrameRendered(); });
    };
    callbacks.onNeedKeyFrame = [this, onMain] {
        onMain([this] { sendBinary(stream::buildKeyFrameRequest()); });
    };
    callbacks.onSendTcpVideoAck = [this, onMain](uint32_t ptsMs) {
        onMain([this, ptsMs] {
            // The acknowledgement has 16 bits for the round trip and never reports zero: 0 ms is
            // sent as 1, and 70000 ms as 65535.
            const int rtt = std::clamp(perfStats_.rttMs(), 1, 65535);
            sendBinary(stream::buildVideoAck({ptsMs, static_cast<uint16_t>(rtt)}));
        });
    };
    callbacks.onDecodeMetrics = [this, onMain](double decodeMs, QString rendererLabel) {
        onMain([this, decodeMs, rendererLabel] {
            perfStats_.setDecodeRenderMs(decodeMs);
            perfStats_.setRendererLabel(rendererLabel);
        });
    };
    callbacks.onRenderFps = [this, onMain](int fps) {
        onMain([this, fps] { perfStats_.setRenderFps(fps); });
    };
    callbacks.onVideoFailed = [this, onMain](QString reason) {
        onMain([this, reason] { failVideo(reason); });
    };
    // This must come before the callbacks are moved into the pipeline, since the renderer gets a
    // copy of onRenderFps. A failure reported by the renderer ends in failVideo just as one from
    // the pipeline does.
    if (env_.renderer) {
        env_.renderer->setOnRenderFps(callbacks.onRenderFps);
        env_.renderer->setOnFailure([this, onMain](const QString& reason) {
            onMain([this, reason] { failVideo(reason); });
        });
    }
    media_->pipeline.setCallbacks(std::move(callbacks));

    fileDropState_.setSchedule([this](std::chrono::milliseconds delay, std::function<void()> task) {
        after(delay, std::move(task));
    });
    if (fileTransferSession_) {
        fileTransferSession_->setOnTransferActivity([this, weak] {
            // The transfer session keeps this callback until the destructor clears it, and the
            // weak check covers a call made after the controller is gone. Only whether transfers
            // are running is passed on, not how many.
            if (weak.lock())
                fileDropState_.noteTransferActivity(fileTransferSession_->activeTransferCount() >
                                                    0);
        });
    }

    pingTimer_.setInterval(1000);
    // QObject::connect is spelled out because the class's own connect, which starts a connection,
    // hides it. The timer runs only between the end of applyRoute and disconnectSocket.
    QObject::connect(&pingTimer_, &QTimer::timeout, this, [this] { sendPing(); });
    autoReconnectTask_.setSingleShot(true);
    QObject::connect(&autoReconnectTask_, &QTimer::timeout, this, [this] {
        if (!closed_)
            connect(true);
    });
}

// closed_ is set before disconnectSocket, so its call to releaseInputs resets the local input
// state but sends the host nothing. Call closeSession first when the host should be told.
StreamViewerController::~StreamViewerController() {
    if (fileTransferSession_)
        fileTransferSession_->setOnTransferActivity({});
    closed_ = true;
    disconnectSocket();
}

StreamMediaPipeline& StreamViewerController::mediaPipeline() {
    return media_->pipeline;
}

double StreamViewerController::now() const {
    return std::chrono::duration<double>(env_.clock->now().time_since_epoch()).count();
}

// Drops the task if the controller is gone by then, but a disconnect or a new connect does not
// cancel it. A task that belongs to one connection must therefore compare the attempt number
// itself, as scheduleControlWsReconnect does.
void StreamViewerController::after(std::chrono::milliseconds delay, std::function<void()> task) {
    const WeakAlive weak = alive_;
    env_.timers->scheduleOnce(delay, [weak, task = std::move(task)] {
        if (weak.lock())
            task();
    });
}

QString StreamViewerController::reconnectingText(int attempt) const {
    const QString number = QString::number(attempt);
    // Both values go into one arg call, which replaces the markers in a single pass; with chained
    // calls, a device name containing "%2" would be filled in with the attempt number.
    return L10n::pick(QStringLiteral("Reconnecting to %1… (attempt %2)").arg(device_.name, number),
                      QStringLiteral("正在自动重连 %1…（第 %2 次）").arg(device_.name, number));
}

void StreamViewerController::setConnectionState(const QString& text) {
    publish(connectionState_, text);
}

void StreamViewerController::setErrorMessage(std::optional<QString> text) {
    publish(errorMessage_, text);
}

// Changes the published choice only; connect reads it when the next attempt starts.
void StreamViewerController::setSelectedTransport(model::StreamTransportMode mode) {
    publish(selectedTransport_, mode);
}

// An unknown raw value is ignored and the current choice stays.
void StreamViewerController::setSelectedTransportRawValue(const QString& rawValue) {
    if (const std::optional<model::StreamTransportMode> mode =
            model::streamTransportModeFromRawValue(rawValue))
        setSelectedTransport(*mode);
}

void StreamViewerController::setTargetFps(int fps) {
    publish(targetFps_, fps);
}

// For a choice made during a session: the host is told at once, and choosing the current value
// sends nothing. setTargetFps alone is enough before a connection is up, because applyRoute sends
// the quality settings itself.
void StreamViewerController::chooseTargetFps(int fps) {
    if (fps == targetFps_)
        return;
    setTargetFps(fps);
    sendQualitySettings();
}

void StreamViewerController::setCaptureSystemShortcuts(bool on) {
    publish(captureSystemShortcuts_, on);
}

QVariantList StreamViewerController::remoteDisplayList() const {
    QVariantList list;
    for (const stream::RemoteDisplayInfo& display : remoteDisplays_)
        list.append(QVariantMap{{QStringLiteral("id"), display.id},
                                {QStringLiteral("name"), display.name},
                                {QStringLiteral("width"), display.width},
                                {QStringLiteral("height"), display.height},
                                {QStringLiteral("isMain"), display.isMain}});
    return list;
}

void StreamViewerController::openFileTransfer() {
    if (onOpenFileTransfer_)
        onOpenFileTransfer_();
}

void StreamViewerController::fallbackToVNC() {
    if (onFallbackVNC_)
        onFallbackVNC_();
}

void StreamViewerController::reportClosed() {
    if (onClosed_)
        onClosed_();
}

// A request to lock counts only while connected, not closed and with the window focused; otherwise
// it acts as a request to unlock. With on true but isWindowKey_ false, effective is false, so an
// existing lock is released. The flags are kept even when there is no relativePointer_ to act on.
void StreamViewerController::setRelativeMouseLock(bool on) {
    const bool effective = on && isConnected_ && !closed_ && isWindowKey_;
    if (effective == relativeMouseLocked_ && effective == cursorHiddenForRelativeLock_)
        return;
    publish(relativeMouseLocked_, effective);
    if (effective) {
        if (relativePointer_)
            relativePointer_->setPointerDetached(true);
        // The cursor is hidden and shown only when its own flag changes, so each hide is matched
        // by one show, however often the lock is asked for.
        if (!cursorHiddenForRelativeLock_) {
            if (relativePointer_)
                relativePointer_->setCursorHidden(true);
            publish(cursorHiddenForRelativeLock_, true);
        }
    } else {
        if (relativePointer_)
            relativePointer_->setPointerDetached(false);
        if (cursorHiddenForRelativeLock_) {
            if (relativePointer_)
                relativePointer_->setCursorHidden(false);
            publish(cursorHiddenForRelativeLock_, false);
        }
    }
}

// Gaining focus does not bring the lock back; it has to be requested again.
void StreamViewerController::setWindowKey(bool key) {
    publish(isWindowKey_, key);
    // Neither the lock nor a toolbar tip outlives the window's focus.
    if (!key) {
        setRelativeMouseLock(false);
        tipState_.hide();
    }
}

void StreamViewerController::updateTitlebarMetrics(std::optional<bool> fullScreenOverride,
                                                   QWindow::Visibility visibility) {
    // An override wins over the window's reported visibility, even when it is false and the window
    // still reports full screen.
    publish(isFullScreen_, fullScreenOverride.value_or(visibility == QWindow::FullScreen));
    publish(titlebarLeadingInset_, 12.0);
}

// applyRestoredSettings takes back the frame rate, mute, HUD and shortcut settings. The slug,
// transport and full screen flag are not read there and are left to whoever recreates the session.
RestoredStreamSession StreamViewerController::snapshotForUpdateRelaunch(bool wasFullScreen) const {
    RestoredStreamSession session;
    session.slug = device_.slug;
    session.transport = model::rawValue(selectedTransport_);
    session.targetFps = targetFps_;
    session.audioMuted = audioMuted_;
    session.showPerfHud = perfStats_.showPerfHud();
    session.captureSystemShortcuts = captureSystemShortcuts_;
    session.wasFullScreen = wasFullScreen;
    return session;
}

void StreamViewerController::applyRestoredSettings(const RestoredStreamSession& session) {
    // A failing first attempt after the relaunch reconnects instead of showing an error.
    hasEverConnectedInSession_ = true;
    // Only 30, 60 and 120 are taken over; any other stored value, such as 0 or 144, leaves the
    // current rate in place.
    if (session.targetFps == 30 || session.targetFps == 60 || session.targetFps == 120)
        setTargetFps(session.targetFps);
    publish(audioMuted_, session.audioMuted);
    media_->setAudioMuted(session.audioMuted);
    perfStats_.setShowPerfHud(session.showPerfHud);
    setCaptureSystemShortcuts(session.captureSystemShortcuts);
}

void StreamViewerController::setDisplayView(StreamVideoItem* view) {
    displayView_ = view;
}

// Starts a new attempt, replacing any connection that exists. A manual call also cancels a pending
// automatic retry and clears the error, while an automatic one leaves the last error message
// standing.
void StreamViewerController::connect(bool isAutoReconnect) {
    if (!isAutoReconnect)
        cancelAutoReconnect();
    // The old connection goes down before closed_ and isConnected_ change, because releaseInputs
    // sends its message only while connected and not closed. Clearing isConnected_ first would
    // leave keys and buttons held on the host.
    disconnectSocket();
    closed_ = false;
    if (!isAutoReconnect)
        setErrorMessage(std::nullopt);
    publish(isConnected_, false);
    lastHostActivityWall_ = 0;
    connectStartedWall_ = now();
    publish(remoteScreenLocked_, false);
    publish(unlockInProgress_, false);
    publish(unlockErrorMessage_, std::optional<QString>());

    // The generation is handed to the stream socket or the datagram receiver opened for this
    // attempt. A stream socket from an earlier connection still holds the old number, by which the
    // pipeline can turn its packets away.
    const uint64_t generation = media_->pipeline.resetForReconnect();
    activeMediaGeneration_ = generation;
    cursorCache_.clear();
    lastAppliedCursorSeq_ = 0;
    perfStats_.setHostEncodeMs(0);
    perfStats_.setHostP99IntervalMs(0);
    perfStats_.setHostVtDropped(0);
    perfStats_.setRenderFps(0);
    perfStats_.setUdpUnrecoverable(0);
    perfStats_.setHostCodecDetail(QString());
    abr_.reset(3);

    // If attempt 3 is still resolving its route when attempt 4 starts, applyRoute later sees 3
    // against 4 and discards that route.
    const int attempt = ++connectAttemptId_;
    const model::StreamTransportMode mode = selectedTransport_;
    const QString modeName = model::shortName(mode);
    publish(routeLabel_, modeName);
    if (isAutoReconnect)
        setConnectionState(reconnectingText(autoReconnectAttempt_));
    else
        setConnectionState(
            L10n::pick(QStringLiteral("Connecting to %1 (%2)...").arg(device_.name, modeName),
                       QStringLiteral("正在通过 %1 连接 %2...").arg(modeName, device_.name)));

    // Started before the route is known, so that it runs alongside the resolving. The Cloudflare
    // mode never goes on to punch and has no use for it.
    if (mode != model::StreamTransportMode::cloudflare)
        transport::UdpDirectPuncher::prewarmStun(env_.puncherOptions);

    const WeakAlive weak = alive_;
    base::mainQueue().async([this, weak, mode, attempt, isAutoReconnect, generation] {
        if (!weak.lock())
            return;
        // applyRoute runs directly inside this callback and changes main-thread state, so the
        // resolver has to answer on the main thread.
        resolveRoute_(mode, [this, weak, mode, attempt, isAutoReconnect,
                             generation](network::ResolvedStreamRoute route) {
            if (!weak.lock()) {
                // With the controller gone, nobody else will stop the forwarder that came with the
                // route.
                if (route.forwarder)
                    route.forwarder->stop();
                return;
            }
            applyRoute(std::move(route), mode, attempt, isAutoReconnect, generation);
        });
    });
}

void StreamViewerController::applyRoute(network::ResolvedStreamRoute route,
                                        model::StreamTransportMode mode, int attempt,
                                        bool isAutoReconnect, uint64_t generation) {
    // The session was closed or a newer attempt began while the route was being resolved. The
    // forwarder has not been stored in activeForwarder_ yet, so disconnectSocket would not stop
    // it.
    if (closed_ || attempt != connectAttemptId_) {
        if (route.forwarder)
            route.forwarder->stop();
        return;
    }
    publish(routeLabel_, route.routeLabel);

    if (!route.wsURL) {
        if (route.forwarder)
            route.forwarder->stop();
        const QString text = route.errorMessage.value_or(L10n::pick(
            QStringLiteral("Unable to reach %1 via %2. Try switching connection mode above.")
                .arg(device_.name, model::title(mode)),
            QStringLiteral("无法通过「%1」连接 %2，可点击上方切换其他连接方式。")
                .arg(model::title(mode), device_.name)));
        // The first manual attempt of a session shows its error and stops. Once the session has
        // connected before, or when this is already a retry, the failure leads to another retry.
        if (hasEverConnectedInSession_ || isAutoReconnect) {
            scheduleAutoReconnect(text);
        } else {
            setConnectionState(
                L10n::pick(QStringLiteral("Route unavailable"), QStringLiteral("连接通道不可用")));
            setErrorMessage(text);
        }
        return;
    }

    activeForwarder_ = route.forwarder;
    routeStreamURL_ = route.wsURL;

    // The label's wording steers behaviour here and below: "LAN" at its start also selects pacing
    // and the ABR start, and "CF" the mesh recheck. Changing label texts in the route resolver
    // therefore changes how connections are set up. A route with a proxy port never bypasses,
    // whatever its label.
    const bool bypass = !route.proxyPort && (routeLabel_.startsWith(QStringLiteral("LAN")) ||
                                             routeLabel_.contains(QStringLiteral("P2P")) ||
                                             routeLabel_.contains(QStringLiteral("EasyTier")));
    model::NetworkSessionConfiguration configuration =
        model::CloudflareBootstrap::makeSession(route.proxyPort, bypass)->configuration();
    configuration.waitsForConnectivity = false;
    configuration.responsiveData = true;
    session_ = std::make_unique<model::NetworkSession>(configuration);

    // Datagrams need both a host and a secret. A route with only a secret starts on the stream
    // WebSocket and tries punching beside it. udpActive_ is set before the control socket opens,
    // since that socket is reopened after a failure only while it is true.
    const bool hasUdp = route.udpHost && route.udpSecret;
    publish(udpActive_, hasUdp);
    perfStats_.setUdpFecRecovered(0);
    perfStats_.setUdpUnrecoverable(0);
    perfStats_.setUdpRxFps(0);
    perfStats_.setUdpRxKbps(0);
    perfStats_.setUdpLossPermille(0);
    perfStats_.setUdpFecPct(0);
    perfStats_.setUdpReassembleMs(0);

    // LAN restarts the ABR with 7 and turns WAN pacing off. Other routes are paced and restart it
    // with 4 if they have datagrams; without them, the 3 set by connect stays.
    if (routeLabel_.startsWith(QStringLiteral("LAN"))) {
        abr_.reset(7);
        setWanPacing(false);
        raiseTargetFpsOnFastScreen();
    } else {
        if (hasUdp)
            abr_.reset(4);
        setWanPacing(true);
    }

    QUrl controlURL = *route.wsURL;
    // Only the path is replaced, so the host, port and query of the stream URL carry over: a path
    // and query of /stream?a=1 become /control?a=1.
    controlURL.setPath(QStringLiteral("/control"));
    if (controlURL.isValid()) {
        controlWsURL_ = controlURL;
        controlWsReconnectAttempt_ = 0;
        openControlWebSocket(controlURL, session_.get(), attempt);
    }

    if (hasUdp) {
        transport::UdpVideoClientReceiver::Options options;
        options.host = *route.udpHost;
        options.port = env_.datagramPort;
        options.secret = *route.udpSecret;
        options.slug = device_.slug;
        options.clock = env_.clock;
        options.receiveBufferBytes = env_.datagramReceiveBufferBytes;
        udpReceiver_ =
            makeReceiver(std::move(options), std::make_shared<std::atomic<uint64_t>>(generation));
        if (udpReceiver_) {
            udpReceiver_->start();
            watchForDatagramPicture(attempt, generation);
        } else {
            // Without its receiver the route's datagrams cannot carry the stream: the stream
            // WebSocket of the same route does instead.
            publish(udpActive_, false);
            openStreamWebSocket(*route.wsURL, generation);
        }
    } else {
        openStreamWebSocket(*route.wsURL, generation);
        if (mode != model::StreamTransportMode::cloudflare) {
            // The stream already runs over the WebSocket at this point; punching and the mesh
            // recheck look for a better path meanwhile.
            if (route.udpSecret && !route.udpSecret->isEmpty())
                startPunchForRoute(route, attempt);
            if ((mode == model::StreamTransportMode::auto_ ||
                 mode == model::StreamTransportMode::easyTier) &&
                routeLabel_.startsWith(QStringLiteral("CF")))
                startMeshRecheck(attempt);
        }
    }

    // Mute is applied before the player starts, so a muted session does not begin with sound. The
    // messages below come after the carriers are opened and after a LAN route may have raised the
    // target rate.
    media_->setAudioMuted(audioMuted_);
    media_->audioPlayer.start();
    sendCapabilities();
    sendQualitySettings();
    sendAudioToggle();
    sendBinary(stream::buildKeyFrameRequest());
    pingTimer_.start();
}

// Only the rate of 60 is raised, so a choice of 30 is respected. A 120 Hz screen turns 60 into
// 120, while a 75 Hz screen or an unknown rate changes nothing.
void StreamViewerController::raiseTargetFpsOnFastScreen() {
    const std::optional<double> hz = env_.screenMaxFps();
    if (hz && *hz > 89 && targetFps_ == 60)
        setTargetFps(120);
}

void StreamViewerController::setWanPacing(bool enabled) {
    if (env_.renderer)
        env_.renderer->setWanPacingEnabled(enabled);
}

void StreamViewerController::openStreamWebSocket(const QUrl& url, uint64_t generation) {
    const WeakAlive weak = alive_;
    const std::weak_ptr<Media> weakMedia = media_;
    // Late reports of a replaced socket change nothing: each socket has a serial number.
    const uint64_t serial = ++socketSerial_;
    QueuedWebSocket::Handlers handlers;
    // Media packets are handled where they arrive, through the handler's own weak pointer to the
    // media, without touching the controller. Whatever the pipeline does not take is passed to the
    // main thread.
    handlers.onBinary = [this, weak, weakMedia, generation,
                         serial](std::span<const uint8_t> message) {
        const std::shared_ptr<Media> media = weakMedia.lock();
        if (!media || !media->pipeline.acceptsStreamSocket(generation))
            return;
        if (media->pipeline.tryHandleMediaPacket(message, false, generation))
            return;
        // The span does not own its bytes, and the queued work runs after this handler has
        // returned, so the message is copied.
        std::vector<uint8_t> packet(message.begin(), message.end());
        base::mainQueue().async([this, weak, serial, packet = std::move(packet)] {
            if (weak.lock() && wsTask_ && wsTaskSerial_ == serial && !closed_)
                handleIncomingPacket(packet);
        });
    };
    handlers.onFailure = [this, weak, serial](const QString& error) {
        base::mainQueue().async([this, weak, serial, error] {
            if (weak.lock())
                handleStreamSocketFailure(serial, error);
        });
    };
    wsTask_ = std::make_unique<StreamWebSocketPump>(
        webSocketRequest(url), session_->configuration(), kStreamMessageLimit, std::move(handlers));
    // Stored after the pump is created, yet in time: its reports are queued to the main thread and
    // run only once this function has returned.
    wsTaskSerial_ = serial;
}

void StreamViewerController::handleStreamSocketFailure(uint64_t serial, const QString& error) {
    if (!wsTask_ || wsTaskSerial_ != serial || closed_)
        return;
    const QString text = L10n::pick(
        QStringLiteral("Stream error: %1. Ensure Quorix is running on %2 with Screen Recording "
                       "permission enabled.")
            .arg(error, device_.name),
        QStringLiteral(
            "视频流连接失败：%1。请确认目标 Mac 的 Quorix 正在运行且已开启「屏幕录制」权限。")
            .arg(error));
    if (hasEverConnectedInSession_ || isAutoReconnecting_) {
        scheduleAutoReconnect(text);
        return;
    }
    publish(isConnected_, false);
    setConnectionState(L10n::pick(QStringLiteral("Disconnected"), QStringLiteral("连接已断开")));
    setErrorMessage(text);
}

void StreamViewerController::openControlWebSocket(const QUrl& url, model::NetworkSession* session,
                                                  int attempt) {
    const WeakAlive weak = alive_;
    const uint64_t serial = ++socketSerial_;
    QueuedWebSocket::Handlers handlers;
    handlers.onBinary = [this, serial](std::span<const uint8_t> message) {
        if (!controlWsTask_ || controlWsSerial_ != serial || closed_)
            return;
        // The retry count is cleared by a received message and not by opening the socket, so a
        // host that accepts connections and drops them at once still meets growing delays.
        controlWsReconnectAttempt_ = 0;
        handleIncomingPacket(message);
    };
    handlers.onFailure = [this, weak, serial, attempt](const QString&) {
        // Handled after the socket's own signal has returned, since the socket goes here.
        base::mainQueue().async([this, weak, serial, attempt] {
            if (!weak.lock() || !controlWsTask_ || controlWsSerial_ != serial || closed_)
                return;
            controlWsReady_ = false;
            controlWsTask_->deleteLater();
            controlWsTask_ = nullptr;
            if (udpActive_)
                scheduleControlWsReconnect(attempt);
        });
    };
    // An earlier socket is replaced without being closed; it goes with the controller.
    controlWsTask_ =
        new QueuedWebSocket(session->openWebSocket(webSocketRequest(url), kControlMessageLimit),
                            std::move(handlers), this);
    controlWsSerial_ = serial;
    // Set as soon as the socket object exists; nothing here waits for the handshake to finish.
    controlWsReady_ = true;
}

void StreamViewerController::scheduleControlWsReconnect(int attempt) {
    if (closed_ || attempt != connectAttemptId_ || !udpActive_ || !controlWsURL_ || !session_)
        return;
    const int n = ++controlWsReconnectAttempt_;
    const QUrl url = *controlWsURL_;
    model::NetworkSession* session = session_.get();
    // The delay grows by two seconds per failure up to 15: the first retry waits 2 s, the seventh
    // 14 s, and from the eighth on 15 s.
    after(std::chrono::seconds(std::min(2 * n, 15)), [this, url, session, attempt] {
        // Everything is checked again, since the connection may have been replaced during the
        // wait. The captured session pointer is only compared here, and used once it proves to be
        // the current one.
        if (closed_ || attempt != connectAttemptId_ || !udpActive_ || controlWsReady_ ||
            session_.get() != session)
            return;
        openControlWebSocket(url, session, attempt);
    });
}

// Does not call onClosed_; reportClosed does that separately.
void StreamViewerController::closeSession() {
    // The host lets go of held keys and buttons before the carriers close.
    releaseInputs();
    closed_ = true;
    cancelAutoReconnect();
    disconnectSocket();
}

// The view's held state is reset even without a connection, so nothing stays pressed locally. The
// host gets one message that releases everything, and only while it can still be reached.
void StreamViewerController::releaseInputs() {
    setRelativeMouseLock(false);
    if (resetViewInputState_)
        resetViewInputState_();
    if (isConnected_ && !closed_)
        sendBinary(stream::buildReleaseAllInputs());
}

// Used by connect, closeSession and the destructor, so it may run when little or nothing is open;
// each optional part is checked first and cleared afterwards. It leaves closed_ and isConnected_
// to the caller.
void StreamViewerController::disconnectSocket() {
    releaseInputs();

    // Comes before the carriers are stopped, so that packets still arriving during the teardown
    // are not admitted.
    media_->pipeline.stopAdmitting();
    pingTimer_.stop();

    media_->audioPlayer.stop();
    micCapture_.stop();
    publish(micEnabled_, false);

    if (udpPuncher_) {
        udpPuncher_->cancel();
        udpPuncher_.reset();
    }
    publish(udpPunching_, false);
    routeUdpSecret_.reset();
    routeSocks5UdpProxyPort_.reset();

    if (udpReceiver_) {
        udpReceiver_->stop();
        udpReceiver_.reset();
    }
    // Together with the cleared control URL, this keeps a control reconnect that is still waiting
    // in after from opening a socket.
    publish(udpActive_, false);

    controlWsReady_ = false;
    controlWsURL_.reset();
    controlWsReconnectAttempt_ = 0;
    pingTickCount_ = 0;

    if (controlWsTask_) {
        // The release of held inputs may still sit in its write buffer.
        controlWsTask_->closeWhenWritten();
        controlWsTask_->deleteLater();
        controlWsTask_ = nullptr;
    }
    wsTask_.reset();
    if (session_)
        session_->invalidateAndCancel();
    session_.reset();

    // The forwarder belongs to the route and is stopped last, once the sockets and the receiver
    // opened for that route have been let go.
    if (activeForwarder_) {
        activeForwarder_->stop();
        activeForwarder_.reset();
    }
}

}  // namespace viewer
