// Automatic reconnection after a live connection breaks, and the re-check that moves a session
// off the tunnel once the built-in mesh reaches the host.

#include "base/ConcurrentQueue.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "viewer/StreamViewerController.h"

namespace viewer {

using base::L10n;

namespace {

// The mesh probe blocks for up to 1.8 s.
base::ConcurrentQueue& recheckQueue() {
    static auto* queue =
        new base::ConcurrentQueue(QStringLiteral("com.quorix.client.mesh-recheck"));
    return *queue;
}

constexpr int kMeshProbeTimeoutMs = 1800;
constexpr int kBridgePort = 6088;

}  // namespace

void StreamViewerController::scheduleAutoReconnect(const QString& reason) {
    if (closed_)
        return;
    disconnectSocket();
    publish(isConnected_, false);
    publish(isAutoReconnecting_, true);
    const int attempt = ++autoReconnectAttempt_;
    setConnectionState(reconnectingText(attempt));
    // The reason shows only once the series has gone on for a while.
    setErrorMessage(attempt < 8 ? std::nullopt : std::optional<QString>(reason));
    autoReconnectTask_.start(static_cast<int>(autoReconnectDelaySeconds(attempt) * 1000));
}

void StreamViewerController::cancelAutoReconnect() {
    autoReconnectTask_.stop();
    publish(isAutoReconnecting_, false);
    autoReconnectAttempt_ = 0;
}

void StreamViewerController::startMeshRecheck(int attempt) {
    after(std::chrono::seconds(kMeshRecheckDelaysSeconds[0]),
          [this, attempt] { runMeshCheck(attempt, 0); });
}

void StreamViewerController::runMeshCheck(int attempt, int checkIndex) {
    const auto stillWanted = [this, attempt] {
        return !closed_ && attempt == connectAttemptId_ && !udpActive_ &&
               routeLabel_.startsWith(QStringLiteral("CF"));
    };
    if (!stillWanted())
        return;
    const auto next = [this, attempt, checkIndex] {
        if (checkIndex + 1 >= static_cast<int>(std::size(kMeshRecheckDelaysSeconds)))
            return;
        after(std::chrono::seconds(kMeshRecheckDelaysSeconds[checkIndex + 1]),
              [this, attempt, checkIndex] { runMeshCheck(attempt, checkIndex + 1); });
    };
    if (!env_.meshIsRunning()) {
        next();
        return;
    }
    const QString proxyIP = env_.mappedProxyIP(device_.slug);
    const int socksPort = env_.meshSocksPort;
    const network::Socks5LocalForwarder::Connect probe = env_.connectViaSocks5;
    const WeakAlive weak = alive_;
    recheckQueue().async([this, weak, probe, socksPort, proxyIP, stillWanted, next] {
        // A socket that opens is closed at once: it only proves the path.
        const bool reached =
            static_cast<bool>(probe(socksPort, proxyIP, kBridgePort, kMeshProbeTimeoutMs));
        base::mainQueue().async([this, weak, reached, stillWanted, next] {
            if (!weak.lock() || !stillWanted())
                return;
            if (reached)
                connect(false);
            else
                next();
        });
    });
}

}  // namespace viewer
