/*
 * Builds the application's central state at start-up and keeps it current: settings, the device
 * list with its statuses and logs, saved credential flags and the detected proxy port. The
 * constructor loads what is on disk first, then starts the services that depend on it, and starts
 * the repeating timers last. Slow probes run on the background queue with copies of what they
 * need; their answers return through the main queue and are dropped if the manager is gone by
 * then. Device syncs go through the control centre when there is one and fall back to plain
 * discovery otherwise. The list and map functions at the end turn the state into Qt variants.
 */
#include "app/QuorManager.h"

#include <QJsonDocument>
#include <QPointer>

#include "app/HostTunnelAgent.h"
#include "app/ServiceManager.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "base/PrivateFile.h"
#include "model/DefaultSlug.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/LanDiscoveryManager.h"

namespace app {

using base::L10n;

namespace {

// Adapts the SOCKS connect function to the yes/no test the reachability probe takes: only whether
// the attempt gave something is kept, and the result itself is dropped on return.
network::ReachabilityProbe::SocksTest socksTest(network::Socks5LocalForwarder::Connect connect) {
    return [connect = std::move(connect)](uint16_t socksPort, const QString& targetIP,
                                          uint16_t targetPort, int timeoutMs) {
        return static_cast<bool>(connect(socksPort, targetIP, targetPort, timeoutMs));
    };
}

}  // namespace

// The initialisers read env_, not the parameter, which has been moved from by then. The tunnel
// agent is given a reference to the service manager, so that one has to exist first.
QuorManager::QuorManager(QuorManagerEnvironment environment, QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      agentPaths_(env_.paths.homeDir(), env_.paths.configDir()),
      settingsFile_(env_.paths.settingsFile()),
      deviceCache_(env_.paths.deviceCacheFile()),
      cloudflaredVersion_(L10n::pick(QStringLiteral("Checking..."), QStringLiteral("检查中..."))),
      lanDiscovery_(std::make_unique<network::LanDiscoveryManager>(env_.serviceDiscovery)),
      serviceManager_(std::make_unique<ServiceManager>(agentPaths_, env_.programFolders)),
      hostTunnelAgent_(std::make_unique<HostTunnelAgent>(agentPaths_, *serviceManager_)),
      routeResolver_(env_.routes),
      peerDiscovery_(std::make_unique<network::PeerDiscovery>(env_.discovery)),
      reachabilityProbe_(std::make_unique<network::ReachabilityProbe>(
          env_.probes.isHostPortOpen, socksTest(env_.routes.connectViaSocks5))),
      background_(QStringLiteral("com.quorix.app.background")) {
    if (env_.connections)
        env_.connections->attach(*this);
    // A client supplied by the environment wins; the factory runs only without one.
    // ownControlCentre_ then holds the ownership while env_.controlCentre points at the same
    // object, so the rest of the class checks a single pointer.
    if (!env_.controlCentre && env_.makeControlCentre) {
        ownControlCentre_ = env_.makeControlCentre(*this);
        env_.controlCentre = ownControlCentre_.get();
    }
    // remoteDevices() is computed from the device list, the host slug in the settings and this
    // machine's LAN address, so a change to one of them has to announce the derived list too.
    for (const auto changed : {&QuorManager::devicesChanged, &QuorManager::settingsChanged,
                               &QuorManager::localHostStatusChanged})
        connect(this, changed, this, &QuorManager::remoteDevicesChanged);
    // The folder's permissions are the credential store's to keep; a failure here shows later,
    // in the writes that need the folder.
    base::ensurePrivateDirectory(env_.paths.configDir());

    // Has to come before the steps below that read settings_. The answer is kept because it
    // decides further down whether an enabled tunnel unit may switch sharing on.
    const bool hostEnabledWasSaved = loadSettings();

    teamSecret_ = env_.keychain->loadTeamSecret();
    hasHostCredential_ = env_.keychain->hasHostCredential();

    devices_ = deviceCache_.load();
    // Gives each cached device an entry in both maps, so views find a stopped status and an empty
    // log before anything has run. The checks leave an existing entry alone.
    for (const model::DeviceInfo& device : std::as_const(devices_)) {
        if (!statuses_.contains(device.slug))
            statuses_.insert(device.slug, model::TunnelStatus::stopped());
        if (!logs_.contains(device.slug))
            logs_.insert(device.slug, {});
    }

    // Collects its slugs from devices_, so it has to follow the cache load.
    refreshSavedCredentialFlags();
    refreshLocalHostStatus();
    checkCloudflaredVersion();
    // Off the main thread, like the 5 s timer's probe; the result is only stored.
    background_.async([self = QPointer(this), probe = env_.probes.localProxyPort] {
        const std::optional<int> port = probe();
        base::mainQueue().async([self, port] {
            if (self)
                self->setDetectedProxyPort(port);
        });
    });

    // Sharing the user never turned off comes back with its tunnel unit; once the settings say
    // what the user chose, they alone decide.
    if (!hostEnabledWasSaved && hostTunnelAgent_->isEnabled())
        settings_.hostEnabled = true;

    // The setting stays on even if the display could not be enabled; virtualDisplayActive_ holds
    // the actual outcome, and the two can differ.
    if (settings_.virtualDisplayEnabled)
        virtualDisplayActive_ = env_.host->enableVirtualDisplay(settings_.virtualDisplayPreset, 60);
    env_.host->setVirtualDisplayCallbacks(
        [self = QPointer(this)](bool enabled, model::VirtualDisplayPreset preset) {
            if (self)
                self->setVirtualDisplay(enabled, preset);
        },
        [self = QPointer(this)](int width, int height, bool hiDPI, double refreshRate) {
            if (self)
                self->setAdaptiveVirtualDisplay(width, height, hiDPI, refreshRate);
        });
    // Sent after the attempt above, so the state announced is the one just reached.
    env_.host->broadcastVirtualDisplayState(env_.host->virtualDisplaySupported(),
                                            virtualDisplayActive_, settings_.virtualDisplayPreset);

    lanDiscovery_->onPeersUpdated = [self =
                                         QPointer(this)](const QList<network::DiscoveredLanPeer>&) {
        // The peer list is ignored: an update is only a cue for a full discovery pass, which runs
        // from the main queue and not inside the callback.
        base::mainQueue().async([self] {
            if (self)
                self->discoverLocalAndP2PDevices();
        });
    };
    configureNetworkingServices();

    // Comes after the tunnel unit check above, so sharing restored that way starts its services
    // here as well.
    if (settings_.hostEnabled && !settings_.hostSlug.isEmpty())
        startHostServices();
    reconcileSleepAssertion();

    if (!teamSecret_.isEmpty()) {
        // Queued so that the first sync starts after the constructor has returned. Discovery
        // follows as the sync's completion, or runs alone when there is no control centre to sync
        // with.
        base::mainQueue().async([self = QPointer(this)] {
            if (!self)
                return;
            if (!self->syncsWithControlCentre()) {
                self->discoverLocalAndP2PDevices();
                return;
            }
            self->syncDevices(false, [self] {
                if (self)
                    self->discoverLocalAndP2PDevices();
            });
        });
    } else {
        // Set directly, without showingOnboardingChanged; later changes go through
        // setShowingOnboarding(), which emits it.
        showingOnboarding_ = true;
    }

    startBackgroundTimers();
}

QuorManager::~QuorManager() {
    // Members are destroyed only after this body, so the callback is removed while the discovery
    // object is still alive and can no longer be invoked during the teardown.
    lanDiscovery_->onPeersUpdated = nullptr;
}

// Returns true only if the file loaded and holds a non-null "hostEnabled". With a stored false the
// answer is true and sharing stays off even if the tunnel unit is enabled; with the key absent the
// answer is false and the unit decides.
bool QuorManager::loadSettings() {
    QJsonObject stored;
    const std::optional<model::AppSettings> loaded = settingsFile_.load(&stored);
    if (loaded) {
        settings_ = *loaded;
    } else {
        settings_ = model::AppSettings();
        settings_.hostName = env_.probes.computerName();
        settings_.hostSlug = defaultSlug(settings_.hostName);
        settings_.hostSshUser = env_.probes.loginName();
    }
    // Whichever way the settings came; none of this is written back.
    if (settings_.hostName.isEmpty()) {
        settings_.hostName = env_.probes.computerName();
        if (settings_.hostName.isEmpty())
            settings_.hostName = QStringLiteral("My Mac");
    }
    // Follows the host name's fallback because the slug is derived from that name.
    if (settings_.hostSlug.isEmpty())
        settings_.hostSlug = defaultSlug(settings_.hostName);
    if (settings_.hostSshUser.isEmpty())
        settings_.hostSshUser = env_.probes.loginName();
    const QJsonValue hostEnabled = stored.value(QStringLiteral("hostEnabled"));
    return loaded && !hostEnabled.isUndefined() && !hostEnabled.isNull();
}

void QuorManager::startBackgroundTimers() {
    const auto every = [this](std::chrono::milliseconds interval, void (QuorManager::*tick)()) {
        // The timers belong to the environment and may fire after the manager is gone, hence the
        // guarded pointer instead of a plain this.
        env_.timers->scheduleRepeating(interval, [self = QPointer(this), tick] {
            if (self)
                ((*self).*tick)();
        });
    };
    every(kSyncInterval, &QuorManager::syncTimerTick);
    every(kDiscoveryInterval, &QuorManager::discoveryTimerTick);
    every(kProxyInterval, &QuorManager::proxyTimerTick);
    every(kHeartbeatInterval, &QuorManager::heartbeatTimerTick);
}

void QuorManager::syncTimerTick() {
    // Runs before the passphrase check, so the local host's status is refreshed even when no team
    // is set up.
    refreshLocalHostStatus();
    if (teamSecret_.isEmpty())
        return;
    if (!syncsWithControlCentre()) {
        discoverLocalAndP2PDevices();
        return;
    }
    syncDevices(true, [self = QPointer(this)] {
        if (self)
            self->discoverLocalAndP2PDevices();
    });
}

void QuorManager::discoveryTimerTick() {
    if (!teamSecret_.isEmpty())
        discoverLocalAndP2PDevices();
}

void QuorManager::proxyTimerTick() {
    background_.async([self = QPointer(this), probe = env_.probes.localProxyPort] {
        const std::optional<int> port = probe();
        base::mainQueue().async([self, port] {
            if (!self)
                return;
            // Read before the setter overwrites it. The port is stored whatever the settings say,
            // but running tunnels are reconciled only with auto-detection on and a real change:
            // 7890 to none counts, 7890 to 7890 does not.
            const std::optional<int> old = self->detectedProxyPort_;
            self->setDetectedProxyPort(port);
            if (self->settings_.autoDetectProxy && port != old)
                self->reconcileRunningTunnelProxies();
        });
    });
}

void QuorManager::heartbeatTimerTick() {
    if (settings_.hostEnabled && !settings_.hostSlug.isEmpty() && !teamSecret_.isEmpty() &&
        hasCloudControlPlane())
        sendHeartbeat();
}

void QuorManager::setShowingOnboarding(bool showing) {
    if (showingOnboarding_ == showing)
        return;
    showingOnboarding_ = showing;
    emit showingOnboardingChanged();
}

void QuorManager::appendLog(const QString& slug, const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    // Creates the log on first use, so a slug that is not in the device list can log too.
    QStringList& lines = logs_[slug];
    lines.append(trimmed);
    // Drops the oldest lines. Once the log is full, each new line pushes out one from the front.
    if (lines.size() > kMaxLogLines)
        lines.remove(0, lines.size() - kMaxLogLines);
    emit logsChanged();
}

QString QuorManager::defaultSlug(const QString& name) {
    return model::defaultSlug(name);
}

QList<model::DeviceInfo> QuorManager::remoteDevices() const {
    QList<model::DeviceInfo> remote;
    for (const model::DeviceInfo& device : devices_) {
        // A device is this machine if its slug or its LAN address matches. The emptiness checks
        // matter: without them, an unknown local address would equal a device's missing one and
        // hide that device from the list.
        const bool isThisHost =
            (!settings_.hostSlug.isEmpty() && device.slug == settings_.hostSlug) ||
            (!localLanIp_.isEmpty() && !device.lanIp.isEmpty() && device.lanIp == localLanIp_);
        if (!isThisHost)
            remote.append(device);
    }
    return remote;
}

bool QuorManager::hasCloudControlPlane() const {
    return !settings_.controlPlaneURL.trimmed().isEmpty();
}

// Without a client the sync would itself be a discovery pass, and the pass after it a second one.
bool QuorManager::syncsWithControlCentre() const {
    return env_.controlCentre && hasCloudControlPlane();
}

void QuorManager::refreshSavedCredentialFlags() {
    QStringList slugs;
    // Copied here so that the background task does not touch devices_, which belongs to the main
    // thread.
    for (const model::DeviceInfo& device : std::as_const(devices_))
        slugs.append(device.slug);
    // The credential store may ask the system's keyring, which can take a while; the answer of
    // the newest refresh is the one that counts.
    const uint64_t serial = ++credentialRefreshSerial_;
    background_.async([self = QPointer(this), keychain = env_.keychain, slugs, serial] {
        QSet<QString> saved;
        for (const QString& slug : slugs) {
            if (keychain->hasDeviceCredential(slug))
                saved.insert(slug);
        }
        const bool host = keychain->hasHostCredential();
        base::mainQueue().async([self, saved, host, serial] {
            // With refreshes 4 and 5 both under way, the answer of 4 finds the counter at 5 and is
            // dropped, even if it arrives last. An answer equal to the current flags is dropped as
            // well, so no needless signal goes out.
            if (!self || serial != self->credentialRefreshSerial_ ||
                (saved == self->savedCredSlugs_ && host == self->hasHostCredential_))
                return;
            self->savedCredSlugs_ = saved;
            self->hasHostCredential_ = host;
            emit self->savedCredentialsChanged();
        });
    });
}

// With a client, the call and its completion are handed over whole. Without one, an empty
// passphrase completes at once, before this returns, and otherwise the discovery pass takes over
// the completion.
void QuorManager::syncDevices(bool silent, std::function<void()> done) {
    if (env_.controlCentre) {
        env_.controlCentre->syncDevices(silent, std::move(done));
        return;
    }
    if (teamSecret_.isEmpty()) {
        if (done)
            done();
        return;
    }
    // Without a control-centre client no address is usable: discovery alone finds the team.
    if (cloudConnected_ || lastSyncError_) {
        cloudConnected_ = false;
        lastSyncError_.reset();
        emit syncStateChanged();
    }
    discoverLocalAndP2PDevices(std::move(done));
}

void QuorManager::sendHeartbeat() {
    if (env_.controlCentre)
        env_.controlCentre->sendHeartbeat();
}

void QuorManager::registerThisMac(const QString& slug, const QString& name, const QString& sshUser,
                                  std::function<void(ControlCentre::Registered)> done) {
    if (env_.controlCentre) {
        env_.controlCentre->registerThisMac(slug, name, sshUser, std::move(done));
        return;
    }
    // Answers before the call returns, and calls done without checking it, so callers must pass a
    // callable one.
    done(model::AppError{
        QStringLiteral("QuorRemote"), 400,
        L10n::pick(QStringLiteral("Cloudflare Control Center URL is not configured."),
                   QStringLiteral("尚未配置 Cloudflare 控制中心地址"))});
}

void QuorManager::saveSettings() {
    settingsFile_.save(settings_);
    emit settingsChanged();
}

// The edit works on the live settings, and one save and one signal follow however many fields it
// changes. Put related changes into a single edit.
void QuorManager::changeSettings(const std::function<void(model::AppSettings&)>& edit) {
    edit(settings_);
    saveSettings();
}

void QuorManager::clearBuiltInP2PReachable() {
    if (builtInP2PReachable_.isEmpty())
        return;
    builtInP2PReachable_.clear();
    emit reachabilityChanged();
}

void QuorManager::saveDeviceCache() {
    deviceCache_.save(devices_);
}

void QuorManager::setDetectedProxyPort(std::optional<int> port) {
    if (detectedProxyPort_ == port)
        return;
    detectedProxyPort_ = port;
    emit detectedProxyPortChanged();
}

void QuorManager::waitForServiceManager() {
    serviceManager_->waitUntilIdle();
}

std::optional<model::DeviceInfo> QuorManager::deviceWithSlug(const QString& slug) const {
    for (const model::DeviceInfo& device : devices_) {
        if (device.slug == slug)
            return device;
    }
    return std::nullopt;
}

QVariantMap QuorManager::settingsMap() const {
    return settings_.toJson().toVariantMap();
}

QVariantList QuorManager::deviceList() const {
    QVariantList list;
    for (const model::DeviceInfo& device : devices_)
        list.append(device.toJson().toVariantMap());
    return list;
}

QVariantList QuorManager::remoteDeviceList() const {
    QVariantList list;
    for (const model::DeviceInfo& device : remoteDevices())
        list.append(device.toJson().toVariantMap());
    return list;
}

QVariantMap QuorManager::statusMap() const {
    QVariantMap map;
    for (auto it = statuses_.begin(); it != statuses_.end(); ++it)
        map.insert(it.key(), it.value().label());
    return map;
}

QVariantMap QuorManager::logMap() const {
    QVariantMap map;
    for (auto it = logs_.begin(); it != logs_.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QStringList QuorManager::lanReachableList() const {
    return QStringList(lanReachable_.begin(), lanReachable_.end());
}

QVariantMap QuorManager::meshReachableMap() const {
    QVariantMap map;
    for (auto it = meshReachable_.begin(); it != meshReachable_.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QStringList QuorManager::builtInP2PReachableList() const {
    return QStringList(builtInP2PReachable_.begin(), builtInP2PReachable_.end());
}

QStringList QuorManager::savedCredSlugList() const {
    // A QSet has no defined order, so the list's order may differ between calls and must not be
    // relied on.
    return QStringList(savedCredSlugs_.begin(), savedCredSlugs_.end());
}

QVariant QuorManager::detectedProxyPortValue() const {
    // An invalid QVariant stands for no proxy found and reaches QML as undefined, which keeps it
    // distinct from a port number.
    return detectedProxyPort_ ? QVariant(*detectedProxyPort_) : QVariant();
}

}  // namespace app
