#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QWindow>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/MainThreadTimers.h"
#include "files/FileTransferSession.h"
#include "files/StreamFileDropState.h"
#include "model/DeviceCredential.h"
#include "model/DeviceInfo.h"
#include "model/NetworkSession.h"
#include "model/StreamTransportMode.h"
#include "model/VirtualDisplayPreset.h"
#include "network/ResolvedStreamRoute.h"
#include "network/Socks5LocalForwarder.h"
#include "platform/AudioSystem.h"
#include "platform/Clipboard.h"
#include "stream/OpusAudioPlayer.h"
#include "stream/OpusMicCapture.h"
#include "stream/StreamPacketsFromHost.h"
#include "transport/UdpDirectPuncher.h"
#include "transport/UdpVideoClientReceiver.h"
#include "viewer/RestoredStreamSession.h"
#include "viewer/StreamMediaPipeline.h"
#include "viewer/StreamSessionRules.h"
#include "viewer/StreamViewerWindow/StreamPerfStats.h"
#include "viewer/StreamViewerWindow/ToolbarTipState.h"

namespace viewer {

class OpenGLVideoRenderer;
class StreamVideoItem;
class QueuedWebSocket;
class StreamWebSocketPump;

// The client side of one remote screen: one per open stream window. It resolves a route to
// the host for the chosen transport, opens the carriers of the stream (the stream WebSocket,
// the control WebSocket, and the media datagrams once a route or a hole punch offers them),
// keeps the connection alive and its bit rate fitted to the path, reads the host's packets,
// turns the window's commands into packets and reconnects when a live connection breaks.
//
// Main thread only. Work that finishes elsewhere reaches it through hops to the main thread
// that check it still lives and that the attempt or generation they belong to is current.
class StreamViewerController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY stateChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY stateChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY stateChanged)
    Q_PROPERTY(bool udpActive READ udpActive NOTIFY stateChanged)
    Q_PROPERTY(bool udpPunching READ udpPunching NOTIFY stateChanged)
    Q_PROPERTY(int effectiveAutoKbps READ effectiveAutoKbps NOTIFY stateChanged)
    Q_PROPERTY(int effectiveAutoScale READ effectiveAutoScale NOTIFY stateChanged)
    Q_PROPERTY(int targetFps READ targetFps NOTIFY stateChanged)
    Q_PROPERTY(bool audioMuted READ audioMuted NOTIFY stateChanged)
    Q_PROPERTY(bool micEnabled READ micEnabled NOTIFY stateChanged)
    Q_PROPERTY(
        bool remoteVirtualDisplaySupported READ remoteVirtualDisplaySupported NOTIFY stateChanged)
    Q_PROPERTY(
        bool remoteVirtualDisplayEnabled READ remoteVirtualDisplayEnabled NOTIFY stateChanged)
    Q_PROPERTY(
        bool hasReceivedRemoteDisplayState READ hasReceivedRemoteDisplayState NOTIFY stateChanged)
    Q_PROPERTY(QString streamResolutionLabel READ streamResolutionLabel NOTIFY stateChanged)
    Q_PROPERTY(quint32 selectedRemoteDisplayID READ selectedRemoteDisplayID NOTIFY stateChanged)
    Q_PROPERTY(bool remoteScreenLocked READ remoteScreenLocked NOTIFY stateChanged)
    Q_PROPERTY(bool remoteHasSavedHostCred READ remoteHasSavedHostCred NOTIFY stateChanged)
    // The lock panel offers the one-click unlock: this viewer keeps a login for the device or
    // the host keeps its own.
    Q_PROPERTY(bool canUnlockWithSavedPassword READ canUnlockWithSavedPassword NOTIFY stateChanged)
    Q_PROPERTY(bool unlockInProgress READ unlockInProgress NOTIFY stateChanged)
    Q_PROPERTY(QString unlockErrorMessage READ unlockErrorMessageText NOTIFY stateChanged)
    Q_PROPERTY(bool isAutoReconnecting READ isAutoReconnecting NOTIFY stateChanged)
    Q_PROPERTY(viewer::StreamPerfStats* perfStats READ perfStats CONSTANT)
    Q_PROPERTY(viewer::ToolbarTipState* tipState READ tipState CONSTANT)
    Q_PROPERTY(files::StreamFileDropState* fileDropState READ fileDropState CONSTANT)
    // The device's file session as the views read it; none without one.
    Q_PROPERTY(QObject* fileSession READ fileSessionObject CONSTANT)
    Q_PROPERTY(QString deviceName READ deviceName CONSTANT)
    Q_PROPERTY(QString deviceSlug READ deviceSlug CONSTANT)
    // The raw value of the transport mode: "auto", "easyTier", "cloudflare" or "lan". A write
    // of another text changes nothing.
    Q_PROPERTY(QString selectedTransport READ selectedTransportRawValue WRITE
                   setSelectedTransportRawValue NOTIFY stateChanged)
    // The raw value of the virtual display's size, such as "2560x1440".
    Q_PROPERTY(QString remoteVirtualDisplayPreset READ remoteVirtualDisplayPresetRawValue NOTIFY
                   stateChanged)
    // The host's displays, each a map of id, name, width, height and isMain.
    Q_PROPERTY(QVariantList remoteDisplays READ remoteDisplayList NOTIFY stateChanged)
    Q_PROPERTY(bool captureSystemShortcuts READ captureSystemShortcuts WRITE
                   setCaptureSystemShortcuts NOTIFY stateChanged)
    Q_PROPERTY(bool relativeMouseLocked READ relativeMouseLocked NOTIFY stateChanged)
    Q_PROPERTY(
        bool cursorHiddenForRelativeLock READ cursorHiddenForRelativeLock NOTIFY stateChanged)
    Q_PROPERTY(bool isWindowKey READ isWindowKey WRITE setWindowKey NOTIFY stateChanged)
    Q_PROPERTY(bool isFullScreen READ isFullScreen NOTIFY stateChanged)
    Q_PROPERTY(double titlebarLeadingInset READ titlebarLeadingInset NOTIFY stateChanged)

public:
    // Resolves a route for a mode and hands it to `done` on the main thread, exactly once.
    using ResolveRoute = std::function<void(
        model::StreamTransportMode mode, std::function<void(network::ResolvedStreamRoute)> done)>;

    // What the session needs of the machine; every member has a working default.
    struct Environment {
        // The sound system for the host's sound and the microphone; none plays and records
        // nothing.
        std::shared_ptr<platform::AudioSystem> audio;
        // The desktop clipboard; none leaves the clipboard alone.
        platform::Clipboard* clipboard = nullptr;
        base::Clock* clock = &base::Clock::system();
        // The main-thread timers of the session's delays (control-socket reopen, punch retry,
        // mesh re-check); none: timers driven by `clock`.
        base::MainThreadTimers* timers = nullptr;
        // Where decoded pictures go; none decodes and drops them.
        std::shared_ptr<OpenGLVideoRenderer> renderer;
        // The highest refresh rate of the screen the stream is shown on; none without a screen.
        // By default the video view's screen, else the primary screen.
        std::function<std::optional<double>()> screenMaxFps;
        // The viewer's saved login for a device, for the one-click unlock.
        std::function<std::optional<model::DeviceCredential>(const QString& slug)>
            loadDeviceCredential;
        // Whether the viewer keeps a login for a device; none keeps none.
        std::function<bool(const QString& slug)> hasDeviceCredential;
        // The built-in mesh: whether its node runs, the host's address on it, its local SOCKS5
        // port, and the SOCKS5 client of the re-check's probe.
        std::function<bool()> meshIsRunning;
        std::function<QString(const QString& slug)> mappedProxyIP;
        int meshSocksPort = 16089;
        network::Socks5LocalForwarder::Connect connectViaSocks5;
        // The host's media datagram port; tests on one machine use another.
        uint16_t datagramPort = 6089;
        // Asked of the kernel for each datagram socket; tests ask for a stock system's limit.
        int datagramReceiveBufferBytes =
            transport::UdpVideoClientReceiver::Options{}.receiveBufferBytes;
        transport::UdpDirectPuncher::Options puncherOptions;
        // Asks for the microphone; Linux has no such permission, so it is granted by default.
        std::function<void(std::function<void(bool granted)>)> requestMicrophoneAccess;
        // One English line for the device's log; none logs nothing.
        std::function<void(const QString& line)> log;
    };

    // `fileTransferSession` may be null; otherwise it outlives the controller.
    StreamViewerController(model::DeviceInfo device, model::StreamTransportMode initialTransport,
                           ResolveRoute resolveRoute,
                           files::FileTransferSession* fileTransferSession,
                           std::function<void()> onOpenFileTransfer,
                           std::function<void()> onFallbackVNC, std::function<void()> onClosed,
                           Environment environment, QObject* parent = nullptr);
    ~StreamViewerController() override;

    // Relative pointer movement for the lock, as the stream window does it (a pointer grab with
    // warps back to the centre, and a blank cursor).
    class RelativePointer {
    public:
        virtual ~RelativePointer() = default;
        // Detached: the pointer's moves no longer move the cursor over the screen.
        virtual void setPointerDetached(bool detached) = 0;
        virtual void setCursorHidden(bool hidden) = 0;
        // While detached, where the pointer is put back after each move, in the window's
        // logical coordinates; none while it is not held.
        virtual std::optional<QPointF> centre() const = 0;
        // Puts the pointer back at the centre; nothing happens while it is not held.
        virtual void recentre() = 0;
    };

    const model::DeviceInfo& device() const { return device_; }
    QString deviceName() const { return device_.name; }
    QString deviceSlug() const { return device_.slug; }
    StreamPerfStats* perfStats() { return &perfStats_; }
    ToolbarTipState* tipState() { return &tipState_; }
    files::StreamFileDropState* fileDropState() { return &fileDropState_; }
    QObject* fileSessionObject() const { return dynamic_cast<QObject*>(fileTransferSession_); }
    StreamMediaPipeline& mediaPipeline();

    // The callbacks the application core gave the session.
    Q_INVOKABLE void openFileTransfer();
    Q_INVOKABLE void fallbackToVNC();
    void reportClosed();

    // Connection. A connect by hand ends a series of automatic reconnections; an automatic one
    // keeps counting it.
    Q_INVOKABLE void connect(bool isAutoReconnect);
    // Ends the relative lock and the view's input state, and tells the host to release what it
    // holds while the session is connected and not closed: the window lost the focus.
    void releaseInputs();
    // Releases the inputs first (releaseInputs).
    void disconnectSocket();
    // The window closed: nothing more is sent or applied until the next connect.
    void closeSession();

    // Keep-alive and bit rate.
    void sendBinary(std::span<const uint8_t> packet);
    void sendPing();
    void evaluateAutoBitrate(int rttMs, int dropped);
    void sendQualitySettings();
    void sendCapabilities();
    void sendAudioToggle();

    // Direct datagram upgrade.
    void startDirectUdpPunchUpgrade(const QString& secret, int attempt, bool allowSocks5Proxy);
    void handleUdpPunchAck(const stream::PunchReply& reply);

    // Host packets and the window's commands.
    void handleIncomingPacket(std::span<const uint8_t> packet);
    // Returns once the media pipeline and the cursor decoding have done what they were given
    // before the call; what they hand to the main thread is then queued there. For tests.
    void waitUntilIdle();
    static uint32_t readUInt32BE(std::span<const uint8_t> data, size_t offset);
    // The system cursor of a host's standard cursor id; none outside 1 … 18.
    static std::optional<Qt::CursorShape> standardCursor(uint8_t id);
    void sendVirtualDisplayChange(bool enabled, model::VirtualDisplayPreset preset);
    // The same with the preset's raw value; an unknown one sends nothing.
    Q_INVOKABLE void sendVirtualDisplayChange(bool enabled, const QString& presetRawValue);
    Q_INVOKABLE void sendAdaptiveVirtualDisplayToMatchWindow();
    Q_INVOKABLE void sendSelectRemoteDisplay(quint32 id);
    Q_INVOKABLE void cycleNextRemoteDisplay();
    Q_INVOKABLE void sendRemoteUnlock(const QString& password);
    Q_INVOKABLE void toggleAudioMute();
    Q_INVOKABLE void toggleMic();
    Q_INVOKABLE void sendLocalClipboard(bool force);
    Q_INVOKABLE void handleDroppedLocalFiles(const QList<QUrl>& urls);
    // The frame rate the user picks: a new value is kept and sent to the host with the
    // quality settings; the value already set sends nothing.
    Q_INVOKABLE void chooseTargetFps(int fps);

    // Relative mouse lock: on only while connected, not closed and the window is active.
    Q_INVOKABLE void setRelativeMouseLock(bool on);
    // The window's pointer for the lock; the window clears it before it goes.
    void setRelativePointer(RelativePointer* pointer) { relativePointer_ = pointer; }
    RelativePointer* relativePointer() const { return relativePointer_; }
    // Set by the video view while it exists and called at teardown: the view forgets held
    // buttons, pending moves and scrolls (its blur reset).
    void setResetViewInputState(std::function<void()> reset) {
        resetViewInputState_ = std::move(reset);
    }

    // Window state the shell reports.
    bool isWindowKey() const { return isWindowKey_; }
    void setWindowKey(bool key);
    bool isFullScreen() const { return isFullScreen_; }
    double titlebarLeadingInset() const { return titlebarLeadingInset_; }
    // The window manager draws the title bar, so the inset is always 12; full screen follows
    // the window's visibility unless an override is given.
    void updateTitlebarMetrics(std::optional<bool> fullScreenOverride,
                               QWindow::Visibility visibility);

    // Update relaunch. The snapshot takes the window's full-screen state; the restore sets
    // only what needs no window (the caller re-enters full screen itself).
    RestoredStreamSession snapshotForUpdateRelaunch(bool wasFullScreen) const;
    void applyRestoredSettings(const RestoredStreamSession& session);

    // Automatic reconnection.
    void scheduleAutoReconnect(const QString& reason);
    void cancelAutoReconnect();

    // The video view the session shows its cursor on and measures for the matching virtual
    // display; held weakly.
    void setDisplayView(StreamVideoItem* view);

    // Published state.
    model::StreamTransportMode selectedTransport() const { return selectedTransport_; }
    void setSelectedTransport(model::StreamTransportMode mode);
    QString selectedTransportRawValue() const { return model::rawValue(selectedTransport_); }
    void setSelectedTransportRawValue(const QString& rawValue);
    QString routeLabel() const { return routeLabel_; }
    QString connectionState() const { return connectionState_; }
    bool isConnected() const { return isConnected_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    bool udpActive() const { return udpActive_; }
    bool udpPunching() const { return udpPunching_; }
    int effectiveAutoKbps() const { return effectiveAutoKbps_; }
    int effectiveAutoScale() const { return effectiveAutoScale_; }
    int targetFps() const { return targetFps_; }
    void setTargetFps(int fps);
    bool audioMuted() const { return audioMuted_; }
    bool micEnabled() const { return micEnabled_; }
    bool remoteVirtualDisplaySupported() const { return remoteVirtualDisplaySupported_; }
    bool remoteVirtualDisplayEnabled() const { return remoteVirtualDisplayEnabled_; }
    model::VirtualDisplayPreset remoteVirtualDisplayPreset() const {
        return remoteVirtualDisplayPreset_;
    }
    QString remoteVirtualDisplayPresetRawValue() const {
        return model::rawValue(remoteVirtualDisplayPreset_);
    }
    QVariantList remoteDisplayList() const;
    bool captureSystemShortcuts() const { return captureSystemShortcuts_; }
    void setCaptureSystemShortcuts(bool on);
    bool relativeMouseLocked() const { return relativeMouseLocked_; }
    bool cursorHiddenForRelativeLock() const { return cursorHiddenForRelativeLock_; }
    bool hasReceivedRemoteDisplayState() const { return hasReceivedRemoteDisplayState_; }
    QString streamResolutionLabel() const { return streamResolutionLabel_; }
    const std::vector<stream::RemoteDisplayInfo>& remoteDisplays() const { return remoteDisplays_; }
    uint32_t selectedRemoteDisplayID() const { return selectedRemoteDisplayID_; }
    bool remoteScreenLocked() const { return remoteScreenLocked_; }
    bool remoteHasSavedHostCred() const { return remoteHasSavedHostCred_; }
    bool canUnlockWithSavedPassword() const {
        return hasSavedDeviceCredential_ || remoteHasSavedHostCred_;
    }
    // The viewer's saved logins changed: asks the store again, off the main thread, whether one
    // is kept for the device. Also done on every lock-state packet.
    void refreshSavedCredential();
    bool unlockInProgress() const { return unlockInProgress_; }
    std::optional<QString> unlockErrorMessage() const { return unlockErrorMessage_; }
    QString unlockErrorMessageText() const { return unlockErrorMessage_.value_or(QString()); }
    bool isAutoReconnecting() const { return isAutoReconnecting_; }
    int autoReconnectAttempt() const { return autoReconnectAttempt_; }
    bool hasEverConnectedInSession() const { return hasEverConnectedInSession_; }
    bool closed() const { return closed_; }
    int abrIndex() const { return abr_.step(); }
    int connectAttemptId() const { return connectAttemptId_; }
    QSize videoSize() const { return videoSize_; }
    // A cursor of the host: a standard shape, or a picture drawn at its size in points.
    struct RemoteCursor {
        std::optional<Qt::CursorShape> shape;
        QImage image;
        QPointF hotSpot;
        QSizeF pointSize;
    };
    // The cursor last applied to the video view.
    std::optional<RemoteCursor> appliedCursor() const { return appliedCursor_; }
    size_t cursorCacheSize() const { return cursorCache_.size(); }

signals:
    void stateChanged();
    // The host's picture changed its size; the video view fits it to its bounds.
    void videoSizeChanged(int width, int height);

private:
    // Liveness token for work that finishes on other threads: they hold it weakly and check
    // it on the main thread, where the controller is destroyed.
    using Alive = std::shared_ptr<int>;
    using WeakAlive = std::weak_ptr<int>;

    template <typename T>
    void publish(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        emit stateChanged();
    }
    double now() const;
    // Runs `task` on the main thread `delay` from now on the session's timers, while the
    // controller lives.
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    QString reconnectingText(int attempt) const;

    void applyRoute(network::ResolvedStreamRoute route, model::StreamTransportMode mode,
                    int attempt, bool isAutoReconnect, uint64_t generation);
    void openStreamWebSocket(const QUrl& url, uint64_t generation);
    void handleStreamSocketFailure(uint64_t serial, const QString& error);
    void openControlWebSocket(const QUrl& url, model::NetworkSession* session, int attempt);
    void scheduleControlWsReconnect(int attempt);
    void startPunchForRoute(const network::ResolvedStreamRoute& route, int attempt);
    void completeDirectUdpUpgrade(transport::UdpDirectPuncher::PunchResult result,
                                  const QString& secret);
    // The receiver's callbacks read the media generation they belong to from `generation`,
    // which is set before the receiver starts.
    std::shared_ptr<transport::UdpVideoClientReceiver> makeReceiver(
        transport::UdpVideoClientReceiver::Options options,
        std::shared_ptr<std::atomic<uint64_t>> generation);
    // A first connect whose datagrams bring no picture within the come-back limit goes on over
    // the route's stream WebSocket instead, once.
    void watchForDatagramPicture(int attempt, uint64_t generation);
    void reopenOnStreamWebSocket();
    void startMeshRecheck(int attempt);
    void runMeshCheck(int attempt, int checkIndex);
    void raiseTargetFpsOnFastScreen();
    void setWanPacing(bool enabled);
    void handleMediaFormat(int width, int height, const QString& codecLabel);
    void handleFirstFrameRendered();
    // The video cannot be shown: the session ends, with the reason shown and logged.
    void failVideo(const QString& reason);

    void handlePong(std::span<const uint8_t> packet);
    void handleCursorUpdate(std::span<const uint8_t> packet);
    void applyCachedCursor(uint8_t cacheId);
    void applyCursor(const RemoteCursor& cursor);
    bool acceptCursorSequence(uint32_t sequence);
    void decodeAndApplyCursorAsync(std::vector<uint8_t> png, float hotX, float hotY, float ptW,
                                   float ptH, std::optional<uint8_t> cacheId, uint32_t seq);
    void handleLockState(std::span<const uint8_t> packet);
    void handleDisplayList(std::span<const uint8_t> packet);
    void handleHostDiagnostics(std::span<const uint8_t> packet);
    void handleHostClipboard(std::span<const uint8_t> packet);

    void setConnectionState(const QString& text);
    void setErrorMessage(std::optional<QString> text);

    // Arguments.
    const model::DeviceInfo device_;
    const ResolveRoute resolveRoute_;
    files::FileTransferSession* const fileTransferSession_;
    const std::function<void()> onOpenFileTransfer_;
    const std::function<void()> onFallbackVNC_;
    const std::function<void()> onClosed_;
    Environment env_;
    std::unique_ptr<base::MainThreadTimers> ownTimers_;  // when the environment gives none

    // Companions.
    StreamPerfStats perfStats_;
    ToolbarTipState tipState_;
    files::StreamFileDropState fileDropState_;

    // Published.
    model::StreamTransportMode selectedTransport_;
    QString routeLabel_ = QStringLiteral("...");
    QString connectionState_;
    bool isConnected_ = false;
    std::optional<QString> errorMessage_;
    bool udpActive_ = false;
    bool udpPunching_ = false;
    int effectiveAutoKbps_ = 1500;
    int effectiveAutoScale_ = 100;
    int targetFps_ = 60;
    bool audioMuted_ = false;
    bool micEnabled_ = false;
    bool remoteVirtualDisplaySupported_ = true;
    bool remoteVirtualDisplayEnabled_ = false;
    model::VirtualDisplayPreset remoteVirtualDisplayPreset_ = model::VirtualDisplayPreset::fhd1080;
    bool hasReceivedRemoteDisplayState_ = false;
    QString streamResolutionLabel_;
    std::vector<stream::RemoteDisplayInfo> remoteDisplays_;
    uint32_t selectedRemoteDisplayID_ = 0;
    bool remoteScreenLocked_ = false;
    bool remoteHasSavedHostCred_ = false;
    bool hasSavedDeviceCredential_ = false;
    bool unlockInProgress_ = false;
    std::optional<QString> unlockErrorMessage_;
    bool captureSystemShortcuts_ = true;
    bool relativeMouseLocked_ = false;
    bool cursorHiddenForRelativeLock_ = false;
    bool isWindowKey_ = false;
    bool isFullScreen_ = false;
    double titlebarLeadingInset_ = 12;

    // The window's and the view's side of input.
    RelativePointer* relativePointer_ = nullptr;
    std::function<void()> resetViewInputState_;

    // Bit rate.
    AdaptiveBitrate abr_;

    // Connection.
    std::unique_ptr<model::NetworkSession> session_;
    uint64_t socketSerial_ = 0;  // numbers every WebSocket the session opens
    std::unique_ptr<StreamWebSocketPump> wsTask_;
    uint64_t wsTaskSerial_ = 0;
    QueuedWebSocket* controlWsTask_ = nullptr;  // a child of the controller
    uint64_t controlWsSerial_ = 0;
    std::optional<QUrl> controlWsURL_;
    std::optional<QUrl> routeStreamURL_;  // the stream WebSocket's URL of the last route
    bool controlWsReady_ = false;
    int controlWsReconnectAttempt_ = 0;
    int pingTickCount_ = 0;
    std::shared_ptr<transport::UdpVideoClientReceiver> udpReceiver_;
    std::shared_ptr<transport::UdpDirectPuncher> udpPuncher_;
    std::optional<QString> routeUdpSecret_;
    std::optional<int> routeSocks5UdpProxyPort_;
    double lastUdpKeyReqWall_ = 0;
    std::shared_ptr<network::Socks5LocalForwarder> activeForwarder_;
    int connectAttemptId_ = 0;
    uint64_t activeMediaGeneration_ = 0;

    // Media. The datagram receiver's callbacks may still run briefly after it stops, so they
    // hold the player and the pipeline weakly, together with what those two use.
    struct Media;
    std::shared_ptr<Media> media_;
    stream::OpusMicCapture micCapture_;

    // Cursor and clipboard.
    std::map<uint8_t, RemoteCursor> cursorCache_;
    uint32_t lastAppliedCursorSeq_ = 0;
    std::optional<RemoteCursor> appliedCursor_;
    int64_t lastSyncedClipboardChangeCount_ = -1;

    QSize videoSize_{1920, 1080};
    QTimer pingTimer_;
    uint32_t pendingPingSentMs_ = 0;
    double pendingPingWall_ = 0;
    double lastHostActivityWall_ = 0;
    double connectStartedWall_ = 0;
    bool hasEverConnectedInSession_ = false;
    bool isAutoReconnecting_ = false;
    int autoReconnectAttempt_ = 0;
    QTimer autoReconnectTask_;
    bool closed_ = false;
    QPointer<StreamVideoItem> displayView_;

    Alive alive_ = std::make_shared<int>(0);
    // Declared last: destroyed first, so no decode or lookup outlives the fields it reports to.
    base::DispatchQueue cursorDecodeQueue_{"com.quorix.client.cursor.decode"};
    base::DispatchQueue credentialQueue_{"com.quorix.client.credential"};
};

}  // namespace viewer
