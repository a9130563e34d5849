#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "app/ClientConnections.h"
#include "app/ControlCentre.h"
#include "app/FileTransferWindow.h"
#include "app/HostAgentPaths.h"
#include "app/HostServices.h"
#include "app/MainThreadTimers.h"
#include "app/StreamViewer.h"
#include "app/UpdateRelaunchSnapshot.h"
#include "base/ConcurrentQueue.h"
#include "files/FileTransferSession.h"
#include "model/AppError.h"
#include "model/AppSettings.h"
#include "model/ConfigPaths.h"
#include "model/DeviceCacheFile.h"
#include "model/DeviceInfo.h"
#include "model/KeychainStore.h"
#include "model/PairingLink.h"
#include "model/SettingsFile.h"
#include "model/StreamTransportMode.h"
#include "model/TunnelStatus.h"
#include "model/VirtualDisplayPreset.h"
#include "network/PeerDiscovery.h"
#include "network/PortTest.h"
#include "network/ReachabilityProbe.h"
#include "network/ResolvedStreamRoute.h"
#include "network/RouteResolver.h"
#include "platform/HostPermissions.h"
#include "platform/KeepAwake.h"
#include "platform/ServiceDiscovery.h"

namespace network {
class BuiltInEasyTierManager;
class LanDiscoveryManager;
}  // namespace network

namespace app {

class ControlCentreClient;
class HostTunnelAgent;
class ServiceManager;

// What this machine is asked during start-up and the status checks. Every member has the
// system's answer as its default; tests replace what they pin down. The blocking ones
// (port tests, the proxy probe, the process check, the permission check) never run on the main
// thread.
struct SystemProbes {
    std::function<QString()> primaryLanIPv4;
    std::function<QString(const QString& customOverride)> meshIPv4;
    network::HostPortTest isHostPortOpen;
    std::function<std::optional<int>()> localProxyPort;
    // Some tunnel connector process runs.
    std::function<bool()> tunnelConnectorRunning;
    std::function<platform::HostPermissions()> permissions;
    // The computer's name; empty when the system has none.
    std::function<QString()> computerName;
    std::function<QString()> loginName;
    // The wall clock, in seconds since 1970.
    std::function<double()> nowSeconds;
    // What the host tells its peers about its system.
    std::function<QString()> osVersion;

    SystemProbes();
};

// Everything the application state is made of besides its own files. Pointers are borrowed and
// outlive the state object.
struct QuorManagerEnvironment {
    model::ConfigPaths paths{QString()};
    model::KeychainStore* keychain = nullptr;
    MainThreadTimers* timers = nullptr;
    HostServices* host = nullptr;
    std::shared_ptr<platform::ServiceDiscovery> serviceDiscovery;
    network::BuiltInEasyTierManager* mesh = nullptr;
    std::shared_ptr<platform::KeepAwake> keepAwake;
    // Where the tunnel program, the service manager and pgrep are looked for.
    QStringList programFolders;
    // The program that starts this application, for the launch-at-login entry.
    QString applicationPath;
    SystemProbes probes;
    network::PeerDiscovery::Operations discovery;
    network::RouteResolver::Probes routes;
    StreamViewerFactory makeStreamViewer;
    // None: this build has no file channel, and no device gets a file-transfer session.
    std::function<std::unique_ptr<files::FileTransferSession>(
        const model::DeviceInfo&, model::StreamTransportMode,
        viewer::StreamViewerController::ResolveRoute)>
        makeFileTransferSession;
    // None: this build has no file-transfer window.
    FileTransferWindowFactory makeFileTransferWindow;
    // None: no control centre client; a sync is then a discovery pass, and no heartbeat goes.
    ControlCentre* controlCentre = nullptr;
    // Makes the state's own control-centre client during its construction, when there is no
    // `controlCentre`.
    std::function<std::unique_ptr<ControlCentre>(QuorManager&)> makeControlCentre;
    // None: no access tunnels or launchers.
    ClientConnections* connections = nullptr;
};

// The one application state of a run: the settings, the team passphrase, the devices with their
// tunnel states, logs and reachability, this machine's host state and the sync state, which the
// windows show; the bridge, LAN discovery, the stream windows and file sessions, four repeating
// timers and the keep-awake request, which it owns or drives. Each operation is a thin call into
// the class of its own subsystem.
//
// Main thread only. Work that runs elsewhere hands its result back to the main thread, and
// checks there that the object still lives, before it touches the state.
class QuorManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap settings READ settingsMap NOTIFY settingsChanged)
    Q_PROPERTY(QString teamSecret READ teamSecret NOTIFY teamSecretChanged)
    Q_PROPERTY(QVariantList devices READ deviceList NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList remoteDevices READ remoteDeviceList NOTIFY remoteDevicesChanged)
    Q_PROPERTY(QVariantMap statuses READ statusMap NOTIFY statusesChanged)
    Q_PROPERTY(QVariantMap logs READ logMap NOTIFY logsChanged)
    Q_PROPERTY(QStringList lanReachable READ lanReachableList NOTIFY reachabilityChanged)
    Q_PROPERTY(QVariantMap meshReachable READ meshReachableMap NOTIFY reachabilityChanged)
    Q_PROPERTY(
        QStringList builtInP2PReachable READ builtInP2PReachableList NOTIFY reachabilityChanged)
    Q_PROPERTY(QStringList savedCredSlugs READ savedCredSlugList NOTIFY savedCredentialsChanged)
    Q_PROPERTY(bool hasHostCredential READ hasHostCredential NOTIFY savedCredentialsChanged)
    Q_PROPERTY(
        QVariant detectedProxyPort READ detectedProxyPortValue NOTIFY detectedProxyPortChanged)
    Q_PROPERTY(QString cloudflaredVersion READ cloudflaredVersion NOTIFY cloudflaredVersionChanged)
    Q_PROPERTY(QString localLanIp READ localLanIp NOTIFY localHostStatusChanged)
    Q_PROPERTY(bool localScreenSharingOn READ localScreenSharingOn NOTIFY localHostStatusChanged)
    Q_PROPERTY(bool localSshOn READ localSshOn NOTIFY localHostStatusChanged)
    Q_PROPERTY(
        bool localHostTunnelRunning READ localHostTunnelRunning NOTIFY localHostStatusChanged)
    Q_PROPERTY(bool localWebBridgeRunning READ localWebBridgeRunning NOTIFY localHostStatusChanged)
    Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                   localHostStatusChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY
                   localHostStatusChanged)
    Q_PROPERTY(
        bool virtualDisplayActive READ virtualDisplayActive NOTIFY virtualDisplayActiveChanged)
    Q_PROPERTY(
        bool sleepAssertionActive READ sleepAssertionActive NOTIFY sleepAssertionActiveChanged)
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY syncStateChanged)
    Q_PROPERTY(QString lastSyncError READ lastSyncErrorText NOTIFY syncStateChanged)
    Q_PROPERTY(bool cloudConnected READ cloudConnected NOTIFY syncStateChanged)
    Q_PROPERTY(bool hasCloudControlPlane READ hasCloudControlPlane NOTIFY settingsChanged)
    Q_PROPERTY(bool showingOnboarding READ showingOnboarding WRITE setShowingOnboarding NOTIFY
                   showingOnboardingChanged)

public:
    // The intervals of the four repeating timers.
    static constexpr std::chrono::seconds kSyncInterval{120};
    static constexpr std::chrono::seconds kDiscoveryInterval{25};
    static constexpr std::chrono::seconds kProxyInterval{5};
    static constexpr std::chrono::seconds kHeartbeatInterval{300};
    // A device keeps this many log lines.
    static constexpr int kMaxLogLines = 60;

    // Builds the whole state, in its fixed order; nothing here fails or reports.
    explicit QuorManager(QuorManagerEnvironment environment, QObject* parent = nullptr);
    ~QuorManager() override;
    QuorManager(const QuorManager&) = delete;
    QuorManager& operator=(const QuorManager&) = delete;

    // Published state.
    const model::AppSettings& settings() const { return settings_; }
    const QString& teamSecret() const { return teamSecret_; }
    const QList<model::DeviceInfo>& devices() const { return devices_; }
    const QMap<QString, model::TunnelStatus>& statuses() const { return statuses_; }
    const QMap<QString, QStringList>& logs() const { return logs_; }
    const QSet<QString>& lanReachable() const { return lanReachable_; }
    const QMap<QString, QString>& meshReachable() const { return meshReachable_; }
    const QSet<QString>& builtInP2PReachable() const { return builtInP2PReachable_; }
    const QSet<QString>& savedCredSlugs() const { return savedCredSlugs_; }
    bool hasHostCredential() const { return hasHostCredential_; }
    std::optional<int> detectedProxyPort() const { return detectedProxyPort_; }
    const QString& cloudflaredVersion() const { return cloudflaredVersion_; }
    const QString& localLanIp() const { return localLanIp_; }
    bool localScreenSharingOn() const { return localScreenSharingOn_; }
    bool localSshOn() const { return localSshOn_; }
    bool localHostTunnelRunning() const { return localHostTunnelRunning_; }
    bool localWebBridgeRunning() const { return localWebBridgeRunning_; }
    bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
    bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
    bool virtualDisplayActive() const { return virtualDisplayActive_; }
    bool sleepAssertionActive() const { return sleepAssertionActive_; }
    bool isSyncing() const { return isSyncing_; }
    const std::optional<QString>& lastSyncError() const { return lastSyncError_; }
    bool cloudConnected() const { return cloudConnected_; }
    bool showingOnboarding() const { return showingOnboarding_; }
    void setShowingOnboarding(bool showing);

    // Run after the device list or the reachability changed.
    std::function<void()> onDevicesChanged;

    const model::ConfigPaths& paths() const { return env_.paths; }

    // The per-device log and the default slug.
    void appendLog(const QString& slug, const QString& line);
    static QString defaultSlug(const QString& name);

    // The timers' ticks, as the timers run them.
    void syncTimerTick();
    void discoveryTimerTick();
    void proxyTimerTick();
    void heartbeatTimerTick();

    // A setting changed from a view: `edit` changes the record in place, which is then saved
    // and published. The caller makes the call that applies the change.
    void changeSettings(const std::function<void(model::AppSettings&)>& edit);
    // The built-in mesh was turned off: no device answers through it any more.
    void clearBuiltInP2PReachable();

    // The device registry.
    // The device list without this machine.
    QList<model::DeviceInfo> remoteDevices() const;
    bool hasCloudControlPlane() const;
    // Asks the credential store off the main thread; the flags change when it has answered.
    void refreshSavedCredentialFlags();
    // A device's login was saved or deleted: the flags, and the device's stream window, ask the
    // store again.
    void deviceCredentialChanged(const QString& slug);
    model::KeychainStore& keychain() const { return *env_.keychain; }
    MainThreadTimers& timers() const { return *env_.timers; }
    // `done` runs on the main thread once the sync (or the discovery pass standing in for it)
    // is over.
    void syncDevices(bool silent, std::function<void()> done = {});
    void sendHeartbeat();
    // Registers this machine with the control centre as a host; `done` runs on the main thread.
    void registerThisMac(const QString& slug, const QString& name, const QString& sshUser,
                         std::function<void(ControlCentre::Registered)> done);

    // Discovery, reachability and routes.
    // One discovery pass; `done` runs on the main thread after the merge.
    void discoverLocalAndP2PDevices(std::function<void()> done = {});
    void probeLanReachability();
    bool canStream(const model::DeviceInfo& device) const;
    bool canSSH(const model::DeviceInfo& device) const;
    void configureNetworkingServices();
    void updateEasyTierPeers(const QStringList& customPeers, bool usePublicPeers);
    // `done` runs once on the main thread; a failure is a route with an error message.
    void resolveStreamRoute(const model::DeviceInfo& device, model::StreamTransportMode mode,
                            std::function<void(network::ResolvedStreamRoute)> done);
    // The local proxy to use: none when automatic detection is off, else a fresh probe, which
    // is also published. The probe runs off the main thread; `done` runs on it.
    void desiredProxyPort(std::function<void(std::optional<int>)> done);

    // The tunnel program and the local proxy.
    QString cloudflaredPath() const;
    void checkCloudflaredVersion();
    // The first of the local proxy ports that accepts a connection; blocks up to 5 × 180 ms.
    static std::optional<int> probeLocalProxyPort();
    void reconcileRunningTunnelProxies();
    // Every access tunnel and forwarder, this machine's LAN advertisement and LAN browsing.
    void stopAllClientTunnels();
    void connectVNC(const model::DeviceInfo& device);
    void connectVNCHighPerformance(const model::DeviceInfo& device);
    void openSSH(const model::DeviceInfo& device);
    // The device's access tunnel, restarted onto its local port.
    void startTunnel(const model::DeviceInfo& device);
    void stopTunnel(const QString& slug);
    // Probes the local proxy afresh (automatic detection on or off) and restarts every running
    // access tunnel with what it found.
    void restartAllTunnels();
    // Publishes the status of the device's access or forwarder route.
    void setTunnelStatus(const QString& slug, const model::TunnelStatus& status);
    // The local port of the device's access tunnel, distinct for every listed device.
    int effectiveLocalPort(const model::DeviceInfo& device) const;

    // The team passphrase and the control centre.
    using ParsedPairingInfo = model::ParsedPairingInfo;
    // Takes a control-centre address (may be empty) and a passphrase into effect, both trimmed.
    // `done` gets, with an address, whether the control centre answered the sync; without
    // one, whether the passphrase is not empty.
    void updateAuth(const QString& controlPlaneURL, const QString& secret,
                    std::function<void(bool)> done = {});
    // Starts a team without a control centre; false, changing nothing, for a passphrase of fewer
    // than 6 characters. No peer list keeps the saved peers. `done` runs after the discovery
    // pass.
    bool updateP2POnlyAuth(const QString& secret, const std::optional<QStringList>& customPeers,
                           std::function<void()> done = {});
    std::optional<QString> exportPairingLink() const;
    static std::optional<ParsedPairingInfo> parsePairingInput(const QString& input);

    // Devices entered and removed by hand.
    // Replaces any device of the slug by a manual one; names, slug and SSH user are filled in
    // when empty.
    void addManualDevice(const QString& slug, const QString& name, const QString& lanIp,
                         const QString& meshIp, const QString& vncHost, const QString& sshHost,
                         const QString& webVncHost, const QString& sshUser, int port);
    // Forgets the device here at once; the control centre is told without waiting.
    void deleteDevice(model::DeviceInfo device, bool deleteCloudflare);

    // Stream windows, file sessions and the update relaunch.
    void openStreamViewer(const model::DeviceInfo& device,
                          std::optional<model::StreamTransportMode> transport = std::nullopt);
    void openFileTransfer(const model::DeviceInfo& device, const QList<QUrl>& initialUploadURLs);
    // The device's one file session, made on first use; null in a build without file channel.
    files::FileTransferSession* fileTransferSession(const model::DeviceInfo& device);
    void bringActiveStreamWindowsToFront();
    void cleanupIdleFileTransferSessions();
    void noteFileTransferWindowClosed();
    bool isFileTransferWindowOpen() const { return isFileTransferWindowOpen_; }
    bool hasStreamViewer(const QString& slug) const { return activeStreamViewers_.count(slug); }
    void saveSessionsForUpdateRelaunch(bool mainWindowVisible);
    struct RestoreOutcome {
        bool restored = false;
        bool mainWindowVisible = true;
    };
    RestoreOutcome restoreSessionsAfterUpdateIfNeeded();
    int applyUpdateRestoreSnapshot(const UpdateRelaunchSnapshot& snapshot);
    const std::optional<UpdateRelaunchSnapshot>& pendingUpdateRestore() const {
        return pendingUpdateRestore_;
    }

    // Host sharing.
    std::optional<model::AppError> enableLocalHostSharing(const QString& slug, const QString& name,
                                                          const QString& sshUser);
    void startHostServices();
    void stopHostServices();
    void refreshWebBridgeMetadata();
    void reconcileSleepAssertion();
    // Lets the keep-awake request go now (quitting); the flag reads false afterwards.
    void releaseSleepAssertion();
    // Installs and starts the tunnel connector of this host; the error names what failed.
    std::optional<model::AppError> installHostTunnelLaunchAgent(const QString& slug,
                                                                const QString& token);
    void setLaunchAtLogin(bool enabled);
    void refreshLocalHostStatus();
    QStringList readHostTunnelLogs() const;
    void setVirtualDisplay(bool enabled, std::optional<model::VirtualDisplayPreset> preset);
    bool virtualDisplaySupported() const { return env_.host->virtualDisplaySupported(); }
    void setAdaptiveVirtualDisplay(int logicalWidth, int logicalHeight, bool isHiDPI,
                                   double refreshRate);
    // The size request of an adaptive virtual display.
    static host::VirtualDisplayManager::DisplaySpec adaptiveDisplaySpec(int logicalWidth,
                                                                        int logicalHeight,
                                                                        bool isHiDPI,
                                                                        double refreshRate);
    // Waits until the service-manager calls given so far are done (tests, shut-down).
    void waitForServiceManager();

    // The published state as QML reads it.
    QVariantMap settingsMap() const;
    QVariantList deviceList() const;
    QVariantList remoteDeviceList() const;
    QVariantMap statusMap() const;
    QVariantMap logMap() const;
    QStringList lanReachableList() const;
    QVariantMap meshReachableMap() const;
    QStringList builtInP2PReachableList() const;
    QStringList savedCredSlugList() const;
    QVariant detectedProxyPortValue() const;
    QString lastSyncErrorText() const { return lastSyncError_.value_or(QString()); }

signals:
    void settingsChanged();
    void teamSecretChanged();
    void devicesChanged();
    // The list without this machine also changes with this machine's slug or LAN address.
    void remoteDevicesChanged();
    void statusesChanged();
    void logsChanged();
    void reachabilityChanged();
    void savedCredentialsChanged();
    void detectedProxyPortChanged();
    void cloudflaredVersionChanged();
    void localHostStatusChanged();
    void virtualDisplayActiveChanged();
    void sleepAssertionActiveChanged();
    void syncStateChanged();
    void showingOnboardingChanged();

private:
    // The registry client's members work on the state itself.
    friend class ControlCentreClient;

    // Whether the saved settings said whether host sharing is on.
    bool loadSettings();
    void startBackgroundTimers();
    // Start-up and the 120 s tick sync before their discovery pass.
    bool syncsWithControlCentre() const;
    void saveSettings();
    void adoptTeamSecret(const QString& secret);
    void clearSyncState();
    void saveDeviceCache();
    void setDetectedProxyPort(std::optional<int> port);
    void setVirtualDisplayActive(bool active);
    void setSleepAssertionActive(bool active);
    void afterVirtualDisplayChange();
    void mergeDiscoveredDevices(const QList<network::DiscoveredInfoResult>& results);
    network::RouteResolver::Inputs routeInputs(const model::DeviceInfo& device,
                                               std::optional<int> proxyPort) const;
    viewer::StreamViewerController::ResolveRoute routeResolver(const QString& kind,
                                                               const model::DeviceInfo& device,
                                                               bool preferListedRecord);
    std::optional<model::DeviceInfo> deviceWithSlug(const QString& slug) const;

    QuorManagerEnvironment env_;
    HostAgentPaths agentPaths_;
    model::SettingsFile settingsFile_;
    model::DeviceCacheFile deviceCache_;

    // Published.
    model::AppSettings settings_;
    QString teamSecret_;
    QList<model::DeviceInfo> devices_;
    QMap<QString, model::TunnelStatus> statuses_;
    QMap<QString, QStringList> logs_;
    QSet<QString> lanReachable_;
    QMap<QString, QString> meshReachable_;
    QSet<QString> builtInP2PReachable_;
    QSet<QString> savedCredSlugs_;
    bool hasHostCredential_ = false;
    std::optional<int> detectedProxyPort_;
    QString cloudflaredVersion_;
    QString localLanIp_;
    bool localScreenSharingOn_ = false;
    bool localSshOn_ = false;
    bool localHostTunnelRunning_ = false;
    bool localWebBridgeRunning_ = false;
    bool hasScreenRecordingPermission_ = false;
    bool hasAccessibilityPermission_ = false;
    bool virtualDisplayActive_ = false;
    bool sleepAssertionActive_ = false;
    bool isSyncing_ = false;
    std::optional<QString> lastSyncError_;
    bool cloudConnected_ = false;
    bool showingOnboarding_ = false;

    // Windows and sessions; the windows use the sessions, so they are declared after them and
    // go first.
    std::map<QString, std::unique_ptr<files::FileTransferSession>> fileTransferSessions_;
    std::map<QString, std::unique_ptr<StreamViewer>> activeStreamViewers_;
    std::unique_ptr<FileTransferWindow> fileTransferWindow_;
    bool isFileTransferWindowOpen_ = false;
    std::optional<UpdateRelaunchSnapshot> pendingUpdateRestore_;

    // The keep-awake request: its id while held (0: none), and whether one is being asked for.
    uint32_t sleepAssertionID_ = 0;
    bool sleepAssertionPending_ = false;
    // Counts the times the hold was let go; an answer to a request from before is given back.
    uint64_t sleepAssertionRequest_ = 0;
    // Numbers the saved-credential refreshes; only the newest one publishes.
    uint64_t credentialRefreshSerial_ = 0;

    std::unique_ptr<network::LanDiscoveryManager> lanDiscovery_;
    std::unique_ptr<ServiceManager> serviceManager_;
    std::unique_ptr<HostTunnelAgent> hostTunnelAgent_;
    network::RouteResolver routeResolver_;
    std::unique_ptr<network::PeerDiscovery> peerDiscovery_;
    std::unique_ptr<network::ReachabilityProbe> reachabilityProbe_;
    std::unique_ptr<ControlCentre> ownControlCentre_;
    // Last, so that it drains while what its work reports to is still there.
    base::ConcurrentQueue background_;
};

}  // namespace app
