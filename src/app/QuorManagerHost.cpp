// The application state's host side: sharing this machine, what it tells its peers, its tunnel
// connector, keep-awake, launch at login, its status and the virtual display.

#include <QJsonObject>
#include <QPointer>

#include "app/HostTunnelAgent.h"
#include "app/QuorManager.h"
#include "base/L10n.h"
#include "base/MainQueue.h"

namespace app {

using base::L10n;

namespace {

// The name handed over with the keep-awake request.
constexpr const char* kKeepAwakeName = "Quorix Host Keep-Awake";
// Milliseconds for each port test of the status check. Three tests run one after another, so they
// can add up to about 600 ms, which is too long for the main thread.
constexpr int kStatusProbeMs = 200;

}  // namespace

std::optional<model::AppError> QuorManager::enableLocalHostSharing(const QString& slug,
                                                                   const QString& name,
                                                                   const QString& sshUser) {
    // Checked before anything is written, so a refusal leaves the settings and the running
    // services as they were.
    if (teamSecret_.isEmpty())
        return model::AppError{QStringLiteral("QuorRemote"), 401,
                               L10n::pick(QStringLiteral("Please set a passphrase first in Setup "
                                                         "or Settings."),
                                          QStringLiteral("请先设置团队/配对口令"))};
    const QString hostSlug = defaultSlug(slug);
    // The name falls back from the trimmed input to the computer's name and then to the slug, as
    // the system may have no name to give.
    QString hostName = name.trimmed();
    if (hostName.isEmpty())
        hostName = env_.probes.computerName();
    if (hostName.isEmpty())
        hostName = hostSlug;
    QString hostSshUser = sshUser.trimmed();
    if (hostSshUser.isEmpty())
        hostSshUser = env_.probes.loginName();

    // The identity has to be in the settings before the services start: startHostServices takes
    // the slug from there, and the metadata takes all three values.
    settings_.hostEnabled = true;
    settings_.hostSlug = hostSlug;
    settings_.hostName = hostName;
    settings_.hostSshUser = hostSshUser;
    saveSettings();
    configureNetworkingServices();
    startHostServices();
    refreshLocalHostStatus();
    return std::nullopt;
}

void QuorManager::startHostServices() {
    // Without a passphrase or a slug only the bridge is left out; the tunnel connector, networking
    // and keep-awake are still brought up to date.
    if (!teamSecret_.isEmpty() && !settings_.hostSlug.isEmpty()) {
        // The metadata is set before the bridge starts, so it still carries the bridge state from
        // before. The status refresh at the end of this method sends it again.
        refreshWebBridgeMetadata();
        env_.host->startBridge(teamSecret_, settings_.hostSlug);
    }
    hostTunnelAgent_->load();
    configureNetworkingServices();
    reconcileSleepAssertion();
    refreshLocalHostStatus();
}

void QuorManager::stopHostServices() {
    env_.host->stopBridge();
    // Disabled as well as stopped, so the next login does not bring it back.
    hostTunnelAgent_->unload();
    // Switched off before the calls below, because reconcileSleepAssertion reads this flag to
    // decide whether to let the keep-awake request go.
    settings_.hostEnabled = false;
    saveSettings();
    configureNetworkingServices();
    reconcileSleepAssertion();
    refreshLocalHostStatus();
}

void QuorManager::refreshWebBridgeMetadata() {
    // The addresses and the bridge state are asked for at this moment, while the screen sharing
    // and SSH flags are those of the last finished status check.
    const QJsonObject metadata{
        {QStringLiteral("slug"), settings_.hostSlug},
        {QStringLiteral("name"), settings_.hostName},
        {QStringLiteral("sshUser"), settings_.hostSshUser},
        {QStringLiteral("lanIp"), env_.probes.primaryLanIPv4()},
        {QStringLiteral("meshIp"), env_.probes.meshIPv4(settings_.customMeshIp)},
        {QStringLiteral("osVersion"), env_.probes.osVersion()},
        {QStringLiteral("screenSharingEnabled"), localScreenSharingOn_},
        {QStringLiteral("sshEnabled"), localSshOn_},
        {QStringLiteral("webBridgeEnabled"), env_.host->bridgeIsRunning()}};
    env_.host->setBridgeMetadata(metadata);
}

void QuorManager::reconcileSleepAssertion() {
    // Both settings must be on. Call this after a change to either of them, as nothing here
    // watches the settings.
    const bool wanted = settings_.hostEnabled && settings_.preventSleepEnabled;
    if (!wanted) {
        releaseSleepAssertion();
        return;
    }
    // At most one request is held or awaited, so repeated calls don't pile up holds.
    if (sleepAssertionID_ != 0 || sleepAssertionPending_)
        return;
    sleepAssertionPending_ = true;
    // The callback shares ownership of the keep-awake service, so it can give a grant back even
    // after this object is gone.
    env_.keepAwake->acquire(
        QString::fromLatin1(kKeepAwakeName),
        [self = QPointer(this), keepAwake = env_.keepAwake,
         request = sleepAssertionRequest_](std::optional<uint32_t> id) {
            // A request sent under number 4 is stale once a release has raised the counter to 5.
            // Its grant is returned and the pending flag is left alone, since that flag may now
            // belong to a newer request.
            if (!self || self->sleepAssertionRequest_ != request) {
                if (id)
                    keepAwake->release(*id);
                return;
            }
            self->sleepAssertionPending_ = false;
            // A failure leaves the flag as it was; the next reconcile asks again.
            if (!id)
                return;
            // The settings may have been switched off while the request was waiting, without a
            // reconcile in between, so they are read again before the grant is kept.
            if (!(self->settings_.hostEnabled && self->settings_.preventSleepEnabled)) {
                keepAwake->release(*id);
                return;
            }
            self->sleepAssertionID_ = *id;
            self->setSleepAssertionActive(true);
        });
}

void QuorManager::releaseSleepAssertion() {
    // A request still unanswered is let go too: its grant is given back when it comes.
    ++sleepAssertionRequest_;
    sleepAssertionPending_ = false;
    // Zero means that nothing is held. Resetting the id keeps a second call from releasing the
    // same hold twice.
    if (sleepAssertionID_ != 0) {
        env_.keepAwake->release(sleepAssertionID_);
        sleepAssertionID_ = 0;
    }
    setSleepAssertionActive(false);
}

void QuorManager::setSleepAssertionActive(bool active) {
    if (sleepAssertionActive_ == active)
        return;
    sleepAssertionActive_ = active;
    emit sleepAssertionActiveChanged();
}

std::optional<model::AppError> QuorManager::installHostTunnelLaunchAgent(const QString& slug,
                                                                         const QString& token) {
    // The agent returns a text only on failure, and that text becomes the message of the error.
    if (const std::optional<QString> error =
            hostTunnelAgent_->install(slug, token, cloudflaredPath()))
        return model::AppError{QStringLiteral("QuorRemote"), 500, *error};
    return std::nullopt;
}

void QuorManager::setLaunchAtLogin(bool enabled) {
    settings_.launchAtLogin = enabled;
    saveSettings();
    setLaunchAtLoginEntry(agentPaths_, enabled, env_.applicationPath);
}

void QuorManager::refreshLocalHostStatus() {
    // The worker gets copies of the probes and hands back plain values; the members are written on
    // the main thread alone.
    background_.async([self = QPointer(this), probes = env_.probes] {
        const QString lanIp = probes.primaryLanIPv4();
        const QString loopback = QStringLiteral("127.0.0.1");
        // 5900 is the usual port of screen sharing and 22 that of SSH. A service counts as on when
        // its port accepts a connection on this machine.
        const bool screenSharing = probes.isHostPortOpen(loopback, 5900, kStatusProbeMs);
        const bool ssh = probes.isHostPortOpen(loopback, 22, kStatusProbeMs);
        const bool bridge = probes.isHostPortOpen(loopback, 6088, kStatusProbeMs);
        const bool tunnel = probes.tunnelConnectorRunning();
        const platform::HostPermissions permissions = probes.permissions();
        base::mainQueue().async([self, lanIp, screenSharing, ssh, bridge, tunnel, permissions] {
            if (!self)
                return;
            // All results are stored before the single signal, so listeners never see a mix of two
            // checks.
            self->localLanIp_ = lanIp;
            self->localScreenSharingOn_ = screenSharing;
            self->localSshOn_ = ssh;
            self->localHostTunnelRunning_ = tunnel;
            self->localWebBridgeRunning_ = bridge;
            self->hasScreenRecordingPermission_ = permissions.screenRecording;
            self->hasAccessibilityPermission_ = permissions.accessibility;
            emit self->localHostStatusChanged();
            // Sent after the members are set, because the metadata carries the screen sharing and
            // SSH flags just updated.
            self->refreshWebBridgeMetadata();
        });
    });
}

QStringList QuorManager::readHostTunnelLogs() const {
    // The qualifier selects the free function instead of this member.
    return app::readHostTunnelLogs(agentPaths_);
}

void QuorManager::setVirtualDisplay(bool enabled,
                                    std::optional<model::VirtualDisplayPreset> preset) {
    // Without a preset the saved one stays and is used below.
    if (preset)
        settings_.virtualDisplayPreset = *preset;
    // This records what was asked for; virtualDisplayActive_ holds what the host reports, and the
    // two can differ when enabling fails.
    settings_.virtualDisplayEnabled = enabled;
    saveSettings();
    if (!enabled) {
        env_.host->disableVirtualDisplay();
        setVirtualDisplayActive(false);
    } else {
        // A target of 90 frames or more gets 120 Hz and anything lower gets 60, so 75 frames still
        // mean 60 Hz.
        const double rate = env_.host->targetFps() >= 90 ? 120 : 60;
        setVirtualDisplayActive(
            env_.host->enableVirtualDisplay(settings_.virtualDisplayPreset, rate));
    }
    afterVirtualDisplayChange();
}

host::VirtualDisplayManager::DisplaySpec QuorManager::adaptiveDisplaySpec(int logicalWidth,
                                                                          int logicalHeight,
                                                                          bool isHiDPI,
                                                                          double refreshRate) {
    // The width is held between 800 and 3840 and rounded down to an even number: 500 gives 800,
    // 1367 gives 1366 and 5000 gives 3840. The lower bound is applied before the cast, so a
    // negative request can't turn into a huge unsigned value.
    const uint32_t width =
        logicalWidth >= 3840 ? 3840 : static_cast<uint32_t>(std::max(logicalWidth, 800)) & ~1u;
    // The same for the height, between 600 and 2400: 1081 gives 1080, and 2399 gives 2398.
    const uint32_t height =
        logicalHeight > 2399 ? 2400 : static_cast<uint32_t>(std::max(logicalHeight, 600)) & ~1u;
    // HiDPI doubles both sides, so it is kept only where the result fits 3840 by 2400. The rounded
    // sizes are tested: a width of 1921 has become 1920 and still qualifies, while 2560 by 1440
    // falls back to plain pixels.
    const bool hiDPI = isHiDPI && width <= 1920 && height <= 1200;
    host::VirtualDisplayManager::DisplaySpec spec;
    spec.logicalWidth = width;
    spec.logicalHeight = height;
    spec.pixelWidth = hiDPI ? width * 2 : width;
    spec.pixelHeight = hiDPI ? height * 2 : height;
    spec.isHiDPI = hiDPI;
    spec.refreshRate = refreshRate >= 90 ? 120 : 60;
    // The same size and HiDPI choice always give the same serial number. Half the width fills bits
    // 13 to 23, the height stays below bit 12 and HiDPI flips bit 24, so different choices can't
    // collide. For 1920 by 1080 with HiDPI the result is 0x215E2438. The refresh rate plays no
    // part.
    spec.serialNum = 0x20262000u ^ ((width / 2) << 13) ^ height ^ (hiDPI ? 0x01000000u : 0u);
    return spec;
}

void QuorManager::setAdaptiveVirtualDisplay(int logicalWidth, int logicalHeight, bool isHiDPI,
                                            double refreshRate) {
    settings_.virtualDisplayEnabled = true;
    saveSettings();
    const auto spec = adaptiveDisplaySpec(logicalWidth, logicalHeight, isHiDPI, refreshRate);
    // The size comes from the spec; the preset passed along is the active one, or the 1080 HiDPI
    // one when none is active. The saved preset isn't changed.
    setVirtualDisplayActive(env_.host->enableVirtualDisplayWithSpec(
        spec, env_.host->activeVirtualDisplayPreset().value_or(
                  model::VirtualDisplayPreset::fhd1080HiDPI)));
    afterVirtualDisplayChange();
}

void QuorManager::afterVirtualDisplayChange() {
    // Reads virtualDisplayActive_, so callers must set the new state first. This also runs after
    // switching off or a failed start, so peers hear of those too.
    env_.host->broadcastVirtualDisplayState(env_.host->virtualDisplaySupported(),
                                            virtualDisplayActive_, settings_.virtualDisplayPreset);
    env_.host->restartCaptureIfRunning();
}

void QuorManager::setVirtualDisplayActive(bool active) {
    // Only a real change is announced; the broadcast to peers doesn't depend on it.
    if (virtualDisplayActive_ == active)
        return;
    virtualDisplayActive_ = active;
    emit virtualDisplayActiveChanged();
}

}  // namespace app
