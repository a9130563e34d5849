// The keep-alive, the adaptive bit rate, the writer of every client packet and the media
// pipeline's events.

#include <QWindow>

#include "base/L10n.h"
#include "viewer/QueuedWebSocket.h"
#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerControllerMedia.h"
#include "viewer/StreamWebSocketPump.h"

namespace viewer {

using base::L10n;

// Keeps a viewer session alive and routes what it sends. The senders here hand their bytes to
// sendBinary, which tries the datagram path before a WebSocket. Each sendPing tick either starts a
// reconnect after too long a silence or sends a ping, and the round trip taken from its pong feeds
// evaluateAutoBitrate. The first rendered frame makes the session live; a video failure ends it
// without a retry.
void StreamViewerController::sendBinary(std::span<const uint8_t> packet) {
    if (closed_)
        return;
    const ClientPacketCarrier carrier = clientPacketCarrier(packet);
    // When the receiver returns false, or the packet's class has no datagramCopies, the packet
    // goes on to a WebSocket below.
    if (udpActive_ && udpReceiver_ && carrier.datagramCopies &&
        udpReceiver_->sendControlPayload(packet, *carrier.datagramCopies, carrier.orderedDiscrete))
        return;

    const QByteArray message(reinterpret_cast<const char*>(packet.data()),
                             static_cast<qsizetype>(packet.size()));
    const bool controlReady = controlWsReady_ && controlWsTask_;
    switch (chooseWebSocket(carrier.packetClass, udpActive_, controlReady, wsTask_ != nullptr)) {
        case WebSocketChoice::control:
            controlWsTask_->sendBinary(message);
            break;
        case WebSocketChoice::stream:
            wsTask_->send(message);
            break;
        case WebSocketChoice::none:
            break;
    }
}

void StreamViewerController::sendPing() {
    const double t = now();
    // With the last host activity at 100.0 s, a tick at 106.0 s or later reconnects. A locked host
    // is exempt from both limits.
    if (isConnected_ && !remoteScreenLocked_ && lastHostActivityWall_ > 0 &&
        t - lastHostActivityWall_ >= 6) {
        scheduleAutoReconnect(L10n::pick(
            QStringLiteral("Connection to %1 timed out (host may be restarting or updating).")
                .arg(device_.name),
            QStringLiteral("与 %1 的连接超时（对方可能正在重启或升级）。").arg(device_.name)));
        return;
    }
    // A first connect that never went live is left to the user.
    if (!isConnected_ && !remoteScreenLocked_ &&
        (hasEverConnectedInSession_ || isAutoReconnecting_) && connectStartedWall_ > 0 &&
        t - connectStartedWall_ >= 8) {
        scheduleAutoReconnect(
            L10n::pick(QStringLiteral("Waiting for %1 to come back online…").arg(device_.name),
                       QStringLiteral("正在等待 %1 重新上线…").arg(device_.name)));
        return;
    }

    ++pingTickCount_;
    // Keeps the control WebSocket's path open while everything else goes by datagram.
    if (controlWsReady_ && controlWsTask_ && pingTickCount_ % 15 == 0)
        controlWsTask_->ping();

    // Going through int64_t makes the stamp wrap, where a double too large for uint32_t has no
    // defined conversion: 5000000000 ms become 705032704.
    const auto stamp = static_cast<uint32_t>(static_cast<int64_t>(t * 1000));
    // Stored before the send, since handlePong matches the stamp and times it from
    // pendingPingWall_. Each ping overwrites both, so a pong to an older one gives no round trip.
    pendingPingSentMs_ = stamp;
    pendingPingWall_ = t;
    sendBinary(stream::buildPing(stamp));
    // The key frame asked for at connect, or the frame itself, can be lost, and a still screen
    // sends nothing more: until a picture shows, every tick asks again.
    if (!isConnected_ && !remoteScreenLocked_)
        sendBinary(stream::buildKeyFrameRequest());
}

void StreamViewerController::evaluateAutoBitrate(int rttMs, int dropped) {
    const int loss = udpActive_ ? perfStats_.udpLossPermille() : 0;
    if (abr_.evaluate(rttMs, dropped, loss, udpActive_, now()))
        sendQualitySettings();
}

void StreamViewerController::sendQualitySettings() {
    const int kbps = kAbrLadderKbps[std::clamp(abr_.step(), 0, kAbrStepCount - 1)];
    publish(effectiveAutoKbps_, kbps);
    publish(effectiveAutoScale_, 100);
    // Renderer and host get the same rate: a target of 144 becomes 120 for both.
    const int fps = std::clamp(targetFps_, 15, 120);
    if (env_.renderer)
        env_.renderer->setTargetStreamFps(fps);
    // The rate travels in 16 bits, so it is capped first: 70000 would otherwise wrap to 4464.
    sendBinary(stream::buildQualitySettings(
        {static_cast<uint16_t>(std::min(kbps, 65535)), static_cast<uint8_t>(fps), 100}));
}

// The bits depend on routeLabel_, so the label must already name the current route.
void StreamViewerController::sendCapabilities() {
    sendBinary(stream::buildClientCapabilities(clientCapabilityBits(routeLabel_)));
}

void StreamViewerController::sendAudioToggle() {
    sendBinary(stream::buildAudioToggle(!audioMuted_));
}

void StreamViewerController::handleMediaFormat(int width, int height, const QString& codecLabel) {
    publish(videoSize_, QSize(width, height));
    emit videoSizeChanged(width, height);
    publish(streamResolutionLabel_, QStringLiteral("%1×%2").arg(width).arg(height));
    perfStats_.setActiveCodecLabel(codecLabel);
}

void StreamViewerController::handleFirstFrameRendered() {
    // Set before isConnected_ goes up, so that sendPing's 6 s limit counts from this frame and not
    // from an older reading.
    lastHostActivityWall_ = now();
    hasEverConnectedInSession_ = true;
    publish(isAutoReconnecting_, false);
    // With the count back at 0, the next break starts its series at attempt 1.
    autoReconnectAttempt_ = 0;
    autoReconnectTask_.stop();
    if (isConnected_)
        return;
    publish(isConnected_, true);
    setErrorMessage(std::nullopt);
    setConnectionState(L10n::pick(QStringLiteral("Live"), QStringLiteral("已连接")));
}

// Reconnecting would not help: the same decoder or renderer fails again.
void StreamViewerController::failVideo(const QString& reason) {
    if (closed_ || !session_)
        return;
    if (env_.log)
        env_.log(QStringLiteral("Cannot show the video (%1).").arg(reason));
    // Ends a running series first, so that no pending retry reopens the session behind the error.
    cancelAutoReconnect();
    disconnectSocket();
    publish(isConnected_, false);
    setConnectionState(L10n::pick(QStringLiteral("Disconnected"), QStringLiteral("连接已断开")));
    setErrorMessage(L10n::pick(QStringLiteral("Cannot show the video (%1).").arg(reason),
                               QStringLiteral("无法显示画面（%1）。").arg(reason)));
}

}  // namespace viewer
