// The application state's discovery, reachability, routes, local proxy and tunnel program.

#include <QDateTime>
#include <QPointer>
#include <QStringDecoder>

#include "app/QuorManager.h"
#include "app/RouteLogLine.h"
#include "base/ChildProcess.h"
#include "base/ExternalProgram.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/DeviceMerge.h"
#include "network/DevicePredicates.h"
#include "network/LanDiscoveryManager.h"

namespace app {

using base::L10n;

namespace {

// The ports local proxy programs listen on, in the order they are tried.
constexpr int kLocalProxyPorts[] = {7897, 7890, 7891, 1087, 10809};
// The limit applies to each port in turn, so five silent ports can hold the probe for about 900
// ms.
constexpr int kLocalProxyProbeMs = 180;
constexpr auto kVersionTimeout = std::chrono::seconds(10);

// What `cloudflared --version` printed, as the settings show it.
QString versionText(const QByteArray& output) {
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(output);
    // Output that is not valid UTF-8 cannot be shown, but it still proves that the program ran.
    if (decoder.hasError())
        return QStringLiteral("ready");
    // For example, "cloudflared version X" followed by a newline becomes "vX".
    return text.trimmed().replace(QStringLiteral("cloudflared version "), QStringLiteral("v"));
}

}  // namespace

// Without a passphrase, done runs before this method returns. Otherwise it runs once the results
// are merged and the reachability probe has been started, not finished. If the manager is
// destroyed first, done is not called at all.
void QuorManager::discoverLocalAndP2PDevices(std::function<void()> done) {
    if (teamSecret_.isEmpty()) {
        if (done)
            done();
        return;
    }
    network::PeerDiscovery::Inputs inputs;
    inputs.passphrase = teamSecret_;
    inputs.hostSlug = settings_.hostSlug;
    for (const auto& [slug, peer] : lanDiscovery_->resolvedPeersBySlug())
        inputs.lanPeers.append(peer);
    // The setting alone is not enough: the mesh counts as active only while its node is also
    // running.
    inputs.meshActive = settings_.builtInEasyTierEnabled && env_.mesh->isRunning();
    inputs.cliPath = env_.mesh->cliBinaryPath().value_or(QString());
    peerDiscovery_->discover(std::move(inputs),
                             [self = QPointer(this), done = std::move(done)](
                                 const QList<network::DiscoveredInfoResult>& results) {
                                 if (!self)
                                     return;
                                 // Merging comes first because the probe takes its own copy of
                                 // devices_, which must already hold the newly found devices.
                                 self->mergeDiscoveredDevices(results);
                                 self->probeLanReachability();
                                 if (done)
                                     done();
                             });
}

// Must run on the thread that owns the device list. Empty or unchanging results return early, so
// they cause no signals, no cache write and no restore attempt.
void QuorManager::mergeDiscoveredDevices(const QList<network::DiscoveredInfoResult>& results) {
    if (results.isEmpty())
        return;
    // The merge gets whole milliseconds: 12.3456 s becomes 12345.
    const double nowMs = std::floor(env_.probes.nowSeconds() * 1000);
    network::DeviceMergeResult merged =
        network::mergeDiscoveredDevices(devices_, statuses_, logs_, results, nowMs);
    if (!merged.changed)
        return;
    devices_ = std::move(merged.devices);
    // Both comparisons must come before the moves below, which empty the merged values. The
    // signals wait until all three members are replaced, so a slot never sees new devices beside
    // old statuses or logs.
    const bool newStatuses = merged.statuses != statuses_;
    const bool newLogs = merged.logs != logs_;
    statuses_ = std::move(merged.statuses);
    logs_ = std::move(merged.logs);
    emit devicesChanged();
    if (newStatuses)
        emit statusesChanged();
    if (newLogs)
        emit logsChanged();
    saveDeviceCache();
    refreshSavedCredentialFlags();
    // Windows that could not be restored after an update get another try now that the list has
    // changed. The exchange clears the pending snapshot before it is applied, so this happens once
    // and not on every later merge.
    if (pendingUpdateRestore_) {
        const UpdateRelaunchSnapshot snapshot = *std::exchange(pendingUpdateRestore_, std::nullopt);
        applyUpdateRestoreSnapshot(snapshot);
    }
    if (onDevicesChanged)
        onDevicesChanged();
}

// Starts a probe over a copy of the current devices and returns without waiting. The three result
// sets are replaced together before the signal, so listeners never see a mix of two probes.
void QuorManager::probeLanReachability() {
    network::ReachabilityProbe::Inputs inputs;
    inputs.ownLanIp = env_.probes.primaryLanIPv4();
    inputs.ownMeshIp = env_.probes.meshIPv4(settings_.customMeshIp);
    inputs.devices = devices_;
    inputs.builtInNodeRunning = env_.mesh->isRunning();
    inputs.hostSlug = settings_.hostSlug;
    reachabilityProbe_->probe(
        std::move(inputs), [self = QPointer(this)](network::ReachabilityProbe::Results results) {
            if (!self)
                return;
            self->lanReachable_ = std::move(results.lanReachable);
            self->meshReachable_ = std::move(results.meshReachable);
            self->builtInP2PReachable_ = std::move(results.builtInP2PReachable);
            emit self->reachabilityChanged();
            // The device list itself is unchanged here, but listeners of this callback are told
            // about new reachability too.
            if (self->onDevicesChanged)
                self->onDevicesChanged();
        });
}

bool QuorManager::canStream(const model::DeviceInfo& device) const {
    return network::canStream(device, teamSecret_, settings_.builtInEasyTierEnabled);
}

void QuorManager::configureNetworkingServices() {
    env_.mesh->configure(settings_.builtInEasyTierEnabled, teamSecret_, settings_.hostSlug,
                         settings_.customEasyTierPeers, settings_.usePublicEasyTierPeers);
    lanDiscovery_->configure(teamSecret_, settings_.hostEnabled, settings_.hostSlug,
                             settings_.hostName);
    // Refreshed last, after the mesh and LAN discovery have taken the current settings.
    refreshWebBridgeMetadata();
}

// The settings must be stored before the services are configured, since
// configureNetworkingServices reads the peers from settings_.
void QuorManager::updateEasyTierPeers(const QStringList& customPeers, bool usePublicPeers) {
    settings_.customEasyTierPeers = network::normalizedEasyTierPeers(customPeers);
    settings_.usePublicEasyTierPeers = usePublicPeers;
    saveSettings();
    configureNetworkingServices();
}

network::RouteResolver::Inputs QuorManager::routeInputs(const model::DeviceInfo& device,
                                                        std::optional<int> proxyPort) const {
    network::RouteResolver::Inputs inputs;
    inputs.passphrase = teamSecret_;
    inputs.customMeshIp = settings_.customMeshIp;
    inputs.preferLanDirect = settings_.preferLanDirect;
    // A slug without a probe result yields the map's default value.
    inputs.meshReachable = meshReachable_.value(device.slug);
    inputs.builtInMeshRunning = env_.mesh->isRunning();
    inputs.desiredProxyPort = proxyPort;
    return inputs;
}

// The proxy port is an input of the resolver, so it is looked up first. The device and mode are
// captured by value because the answer can come after the caller has returned.
void QuorManager::resolveStreamRoute(const model::DeviceInfo& device,
                                     model::StreamTransportMode mode,
                                     std::function<void(network::ResolvedStreamRoute)> done) {
    desiredProxyPort([self = QPointer(this), device, mode,
                      done = std::move(done)](std::optional<int> proxyPort) mutable {
        // The caller still gets an answer when the manager is gone, so a viewer waiting for a
        // route is not left hanging.
        if (!self) {
            done(deallocatedRoute());
            return;
        }
        self->routeResolver_.resolveStreamRoute(device, mode, self->routeInputs(device, proxyPort),
                                                std::move(done));
    });
}

// With detection off, done runs at once with no port. Otherwise the probe runs on the background
// queue and done runs on the main queue, even if the manager has gone by then.
void QuorManager::desiredProxyPort(std::function<void(std::optional<int>)> done) {
    if (!settings_.autoDetectProxy) {
        done(std::nullopt);
        return;
    }
    // The probe is copied out of env_, so the background job needs nothing from the manager. The
    // pointer is only passed along there and is checked on the main queue.
    background_.async([self = QPointer(this), probe = env_.probes.localProxyPort,
                       done = std::move(done)]() mutable {
        const std::optional<int> port = probe();
        base::mainQueue().async([self, port, done = std::move(done)] {
            if (self)
                self->setDetectedProxyPort(port);
            done(port);
        });
    });
}

// The returned function may outlive the manager, so it holds a guarded pointer and its own copies
// of the label and device.
viewer::StreamViewerController::ResolveRoute QuorManager::routeResolver(
    const QString& kind, const model::DeviceInfo& device, bool preferListedRecord) {
    return [self = QPointer(this), kind, device, preferListedRecord](
               model::StreamTransportMode mode,
               std::function<void(network::ResolvedStreamRoute)> done) {
        if (!self) {
            done(deallocatedRoute());
            return;
        }
        model::DeviceInfo target = device;
        // The listed record can be newer than the captured one, which matters to a holder that
        // keeps its resolver for a long time. If the slug is no longer listed, the captured record
        // is used.
        if (preferListedRecord) {
            if (auto listed = self->deviceWithSlug(device.slug))
                target = *listed;
        }
        self->resolveStreamRoute(target, mode,
                                 [self, kind, slug = target.slug, mode,
                                  done = std::move(done)](network::ResolvedStreamRoute route) {
                                     // Only the log line depends on the manager; the route is
                                     // delivered either way.
                                     if (self)
                                         self->appendLog(slug, routeLogLine(kind, mode, route));
                                     done(std::move(route));
                                 });
    };
}

// The fallback path is returned without a check, so callers have to test that it is executable.
QString QuorManager::cloudflaredPath() const {
    return base::locateProgram(env_.programFolders, QStringLiteral("cloudflared"))
        .value_or(QStringLiteral("/usr/local/bin/cloudflared"));
}

void QuorManager::checkCloudflaredVersion() {
    const QString program = cloudflaredPath();
    if (!base::isExecutableFile(program)) {
        cloudflaredVersion_ = QStringLiteral("未找到 cloudflared");
        emit cloudflaredVersionChanged();
        return;
    }
    background_.async([self = QPointer(this), program] {
        base::ChildProcessRequest request;
        request.program = program;
        request.arguments = {QStringLiteral("--version")};
        request.timeout = kVersionTimeout;
        const base::ChildProcessResult result = base::runProcess(request);
        // A program that could not be started leaves the previous version text in place.
        if (!result.started)
            return;
        // Both streams are joined, so the version is found whichever one it was printed to.
        const QString text = versionText(result.standardOutput + result.standardError);
        base::mainQueue().async([self, text] {
            if (!self || self->cloudflaredVersion_ == text)
                return;
            self->cloudflaredVersion_ = text;
            emit self->cloudflaredVersionChanged();
        });
    });
}

// Blocks while it probes. The first open port wins: with 7890 and 1087 both open, the result is
// 7890.
std::optional<int> QuorManager::probeLocalProxyPort() {
    for (const int port : kLocalProxyPorts) {
        if (network::isHostPortOpen(QStringLiteral("127.0.0.1"), port, kLocalProxyProbeMs))
            return port;
    }
    return std::nullopt;
}

void QuorManager::reconcileRunningTunnelProxies() {
    if (env_.connections)
        env_.connections->reconcileRunningTunnelProxies();
}

// Advertising and browsing on the LAN are stopped too, even when there is no connections object.
void QuorManager::stopAllClientTunnels() {
    if (env_.connections)
        env_.connections->stopAllClientTunnels();
    lanDiscovery_->stopAdvertising();
    lanDiscovery_->stopBrowsing();
}

void QuorManager::connectVNC(const model::DeviceInfo& device) {
    if (env_.connections)
        env_.connections->connectVNC(device);
}

}  // namespace app
