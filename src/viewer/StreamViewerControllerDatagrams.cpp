// Moving a stream from its WebSocket onto direct media datagrams by hole punching, and the
// callbacks of every datagram receiver of the session.

#include <atomic>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/ConcurrentQueue.h"
#include "base/MainQueue.h"
#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerControllerMedia.h"
#include "viewer/StreamWebSocketPump.h"

namespace viewer {

namespace {

// prepare() and punch() block for seconds; they never run on the main thread.
base::ConcurrentQueue& punchQueue() {
    // Allocated on the first call and not deleted, so a punch still blocking a worker at exit does
    // not meet a destroyed queue.
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("com.quorix.client.punch"));
    return *queue;
}

// Bounds how long the punching state stays shown after a request. It runs from the moment the main
// thread handles the prepared request, not from the start of preparation.
constexpr std::chrono::milliseconds kPunchReplyWait{3000};
constexpr int kPunchTimeoutMs = 4500;
// The come-back limit: the wait for a first picture over datagrams.
constexpr std::chrono::seconds kDatagramPictureWait{8};

// Releases what a punch opened when no receiver will take it over. Socket and relay are checked
// separately, since a result may come without one of them.
void discard(const std::optional<transport::UdpDirectPuncher::PunchResult>& result) {
    if (!result)
        return;
    if (result->socket)
        result->socket->shutdown();
    if (result->socks5Relay)
        result->socks5Relay->close();
}

}  // namespace

// Keeps the secret and proxy port in fields because later steps need them: handleUdpPunchAck drops
// every reply while there is no secret, and startDirectUdpPunchUpgrade reads the port. routeLabel_
// has to be set before this call, as it decides whether the proxy is used.
void StreamViewerController::startPunchForRoute(const network::ResolvedStreamRoute& route,
                                                int attempt) {
    routeUdpSecret_ = route.udpSecret;
    const std::optional<int> port =
        routeLabel_.startsWith(QStringLiteral("LAN")) ? std::nullopt : route.socks5UdpProxyPort;
    routeSocks5UdpProxyPort_ = port;
    const QString secret = route.udpSecret.value_or(QString());
    startDirectUdpPunchUpgrade(secret, attempt, port.has_value());

    // One retry per connect, without the proxy.
    after(std::chrono::milliseconds(port ? 3600 : 5500), [this, secret, attempt] {
        // The retry does not ask whether the first try has failed, just whether datagrams are
        // active yet. It replaces a puncher that is still waiting, so the host's reply to the
        // first request no longer matches.
        if (!closed_ && attempt == connectAttemptId_ && !udpActive_)
            startDirectUdpPunchUpgrade(secret, attempt, false);
    });
}

// Prepares on the punch queue, then sends the request from the main thread over the stream's
// current carrier. The host's answer arrives later as a packet and goes on in handleUdpPunchAck,
// so success is not known here.
void StreamViewerController::startDirectUdpPunchUpgrade(const QString& secret, int attempt,
                                                        bool allowSocks5Proxy) {
    if (udpPuncher_)
        udpPuncher_->cancel();
    publish(udpPunching_, true);
    auto puncher = std::make_shared<transport::UdpDirectPuncher>(
        secret, device_.slug, allowSocks5Proxy ? routeSocks5UdpProxyPort_ : std::nullopt,
        env_.puncherOptions);
    udpPuncher_ = puncher;
    const uint32_t sessionId = puncher->sessionId();

    const WeakAlive weak = alive_;
    // The shared pointer keeps the puncher alive while prepare() blocks, even if a retry replaces
    // udpPuncher_ meanwhile. The worker merely passes `this` along; it is used on the main thread
    // after the liveness check.
    punchQueue().async([this, weak, puncher, sessionId, attempt] {
        const std::optional<transport::UdpDirectPuncher::LocalEndpoint> local = puncher->prepare();
        std::optional<std::vector<uint8_t>> request;
        if (local) {
            stream::PunchRequest body;
            body.sessionId = sessionId;
            body.ip = local->pubIP;
            body.port1 = local->port1;
            body.port2 = local->port2;
            for (const transport::StunEndpoint& endpoint : local->endpoints)
                body.endpoints.push_back({endpoint.ip, endpoint.port});
            body.lanIp = local->lanIP;
            body.lanPort = local->lanPort;
            request = stream::buildPunchRequest(body);
        }
        base::mainQueue().async([this, weak, puncher, attempt, request = std::move(request)] {
            // A stale attempt leaves udpPunching_ alone, because the flag now belongs to the newer
            // connect.
            if (!weak.lock() || attempt != connectAttemptId_)
                return;
            if (!request) {
                publish(udpPunching_, false);
                return;
            }
            if (!closed_ && !udpActive_)
                sendBinary(*request);
            // The puncher stays, so that a late reply still completes the upgrade.
            after(kPunchReplyWait, [this, puncher, attempt] {
                // The puncher is compared because a retry may own the flag by now. With a proxy,
                // if preparation took 1000 ms, this timer fires at 4000 ms, after the retry at
                // 3600 ms has installed another puncher and set the flag again.
                if (attempt == connectAttemptId_ && udpPuncher_ == puncher && !udpActive_)
                    publish(udpPunching_, false);
            });
        });
    });
}

// Second half of the punch: the session id ties the reply to the current puncher, so answers to a
// replaced one are ignored. The blocking punch runs on the punch queue with copies of the reply's
// values, and its result is judged back on the main thread.
void StreamViewerController::handleUdpPunchAck(const stream::PunchReply& reply) {
    if (udpActive_ || !udpPuncher_ || !routeUdpSecret_ || routeUdpSecret_->isEmpty() ||
        reply.sessionId != udpPuncher_->sessionId())
        return;
    publish(udpPunching_, true);

    const QString ip = reply.ip;
    const uint16_t hostPort = reply.port;
    const QString lanIp = reply.lanIp;
    const uint16_t lanPort = reply.lanPort;
    const int attempt = connectAttemptId_;
    const QString secret = *routeUdpSecret_;
    const std::shared_ptr<transport::UdpDirectPuncher> puncher = udpPuncher_;

    const WeakAlive weak = alive_;
    punchQueue().async([this, weak, puncher, ip, hostPort, lanIp, lanPort, attempt, secret] {
        std::optional<transport::UdpDirectPuncher::PunchResult> result =
            puncher->punch(ip, hostPort, lanIp, lanPort, kPunchTimeoutMs);
        base::mainQueue().async([this, weak, attempt, secret, result = std::move(result)] {
            // The result may own an open socket and relay, so it is released even when the
            // controller is gone. Nothing of `this` may be touched on this path.
            if (!weak.lock()) {
                discard(result);
                return;
            }
            // Cleared before the result is looked at, so a failed punch ends the punching state
            // too.
            if (attempt == connectAttemptId_)
                publish(udpPunching_, false);
            if (!result)
                return;
            // The state is checked again because punch() may have blocked for seconds: the window
            // may have closed, or another punch may have completed the upgrade first.
            if (closed_ || attempt != connectAttemptId_ || udpActive_) {
                discard(result);
                return;
            }
            completeDirectUdpUpgrade(*result, secret);
        });
    });
}

// Switches the live stream to the punched path. The order matters: create the receiver, take a new
// media generation, publish the new state, drop the stream WebSocket, start the receiver, then
// tell the host the settings again.
void StreamViewerController::completeDirectUdpUpgrade(
    transport::UdpDirectPuncher::PunchResult result, const QString& secret) {
    transport::UdpVideoClientReceiver::Options options;
    options.host = result.peerIP;
    options.port = result.peerPort;
    options.secret = secret;
    options.slug = device_.slug;
    // The punched socket itself has to be reused: the opening in a NAT belongs to its local port,
    // and a new socket would have another.
    options.existingSocket = result.socket;
    options.existingSessionId = result.sessionId;
    options.socks5Relay = result.socks5Relay;
    options.clock = env_.clock;
    options.receiveBufferBytes = env_.datagramReceiveBufferBytes;
    // The receiver is made before the pipeline leaves the WebSocket: one that cannot be made
    // (it closes the socket and relay itself) leaves the stream where it was.
    auto generation = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<transport::UdpVideoClientReceiver> receiver =
        makeReceiver(std::move(options), generation);
    if (!receiver)
        return;
    const uint64_t g = media_->pipeline.beginUdpUpgrade();
    // Stored before start(), since the callbacks read it on each call and would otherwise tag
    // packets with generation 0.
    generation->store(g);
    activeMediaGeneration_ = g;

    udpReceiver_ = receiver;
    publish(udpActive_, true);
    udpPuncher_.reset();  // its socket belongs to the receiver now

    const UpgradedRoute upgraded = upgradedRoute(result.peerIP, result.socks5Relay != nullptr);
    publish(routeLabel_, upgraded.routeLabel);
    abr_.raiseTo(upgraded.lowestStep);
    setWanPacing(upgraded.wanPacing);
    if (upgraded.routeLabel == QStringLiteral("LAN·UDP"))
        raiseTargetFpsOnFastScreen();

    wsTask_.reset();
    udpReceiver_->start();
    watchForDatagramPicture(connectAttemptId_, g);
    abr_.resetBaseline();
    sendCapabilities();
    sendQualitySettings();
    // Frames that depend on pictures sent before the switch may not decode, so the new path begins
    // with a key frame.
    sendBinary(stream::buildKeyFrameRequest());
    sendPing();
}

void StreamViewerController::watchForDatagramPicture(int attempt, uint64_t generation) {
    after(kDatagramPictureWait, [this, attempt, generation] {
        // A changed generation means the media path was replaced after this watch began, so the
        // timer no longer speaks for the current receiver.
        if (closed_ || attempt != connectAttemptId_ || generation != activeMediaGeneration_ ||
            !udpActive_ || isConnected_)
            return;
        // A session that was live, or is reconnecting, has the keep-alive's come-back rule.
        if (hasEverConnectedInSession_ || isAutoReconnecting_)
            return;
        reopenOnStreamWebSocket();
    });
}

// Stays within the same connect attempt but takes a new media generation, so callbacks still
// queued by the stopped receiver are dropped. Without a stream URL or a session it changes
// nothing, and the receiver keeps running.
void StreamViewerController::reopenOnStreamWebSocket() {
    if (!routeStreamURL_ || !session_)
        return;
    if (udpReceiver_) {
        udpReceiver_->stop();
        udpReceiver_.reset();
    }
    publish(udpActive_, false);
    const uint64_t generation = media_->pipeline.resetForReconnect();
    activeMediaGeneration_ = generation;
    openStreamWebSocket(*routeStreamURL_, generation);
    sendCapabilities();
    sendQualitySettings();
    sendAudioToggle();
    sendBinary(stream::buildKeyFrameRequest());
}

// The callbacks split their work: the pipeline is reached directly through a weak pointer, while
// controller state is touched after a hop to the main thread. Each hop carries the generation read
// when the callback ran, so work queued before a switch is discarded after it. Returns null when
// no receiver can be made.
std::shared_ptr<transport::UdpVideoClientReceiver> StreamViewerController::makeReceiver(
    transport::UdpVideoClientReceiver::Options options,
    std::shared_ptr<std::atomic<uint64_t>> generation) {
    const WeakAlive weak = alive_;
    const std::weak_ptr<Media> weakMedia = media_;
    transport::UdpVideoClientReceiver::Callbacks callbacks;
    callbacks.onPayload = [this, weak, weakMedia, generation](std::span<const uint8_t> packet) {
        const std::shared_ptr<Media> media = weakMedia.lock();
        const uint64_t g = generation->load();
        // Packets the pipeline takes end here, without waiting for the main thread. The rest are
        // copied, because the span does not own its bytes and the hop outlives this call.
        if (!media || media->pipeline.tryHandleMediaPacket(packet, true, g))
            return;
        std::vector<uint8_t> copy(packet.begin(), packet.end());
        base::mainQueue().async([this, weak, g, copy = std::move(copy)] {
            if (weak.lock() && g == activeMediaGeneration_ && !closed_)
                handleIncomingPacket(copy);
        });
    };
    callbacks.onUnrecoverableVideoDrop = [this, weak, weakMedia, generation] {
        const std::shared_ptr<Media> media = weakMedia.lock();
        const uint64_t g = generation->load();
        if (!media || !media->pipeline.isCurrentGeneration(g))
            return;
        // Marked at once rather than after the hop, so the pipeline knows of the gap even when the
        // main thread is busy.
        media->pipeline.markWaitingForKeyFrame(g);
        base::mainQueue().async([this, weak, g] {
            if (!weak.lock() || g != activeMediaGeneration_ || closed_)
                return;
            // Closer requests than this add nothing: the host is already sending a key frame.
            const double t = now();
            // The time is stored just when a request goes out, so steady losses still get repeated
            // requests. Drops at 10.00, 10.10 and 10.20 s send at 10.00 and 10.20.
            if (t - lastUdpKeyReqWall_ < 0.18)
                return;
            lastUdpKeyReqWall_ = t;
            sendBinary(stream::buildKeyFrameRequest());
        });
    };
    callbacks.onStats = [this, weak,
                         generation](const transport::UdpVideoClientReceiver::Stats& s) {
        const uint64_t g = generation->load();
        base::mainQueue().async([this, weak, g, s] {
            if (!weak.lock() || g != activeMediaGeneration_ || closed_)
                return;
            // Statistics also arrive when no frames do, so a rate of zero must not count as a sign
            // of life from the host.
            if (s.rxFps > 0)
                lastHostActivityWall_ = now();
            perfStats_.setUdpRxFps(s.rxFps);
            perfStats_.setUdpRxKbps(s.rxKbps);
            perfStats_.setUdpFecRecovered(s.fecRecoveredTotal);
            perfStats_.setUdpUnrecoverable(s.unrecoverableTotal);
            perfStats_.setUdpLossPermille(s.shardLossPermille);
            perfStats_.setUdpFecPct(s.fecOverheadPct);
            perfStats_.setUdpReassembleMs(s.avgReassembleMs);
            // Needs a measured round trip of at least 1 ms. Heavy shard loss counts even if every
            // frame was recovered: at 120 per mille (12%) with no unrecoverable frame, the bit
            // rate is evaluated with a drop count of 0.
            if (perfStats_.rttMs() >= 1 &&
                (s.unrecoverableWindow > 0 || s.shardLossPermille >= 100))
                evaluateAutoBitrate(perfStats_.rttMs(), s.unrecoverableWindow);
        });
    };
    return transport::UdpVideoClientReceiver::create(std::move(options), std::move(callbacks));
}

}  // namespace viewer
