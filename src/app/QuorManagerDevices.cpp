// The application state's devices as the main window changes them: entered and removed by
// hand, and their access tunnels and launchers.

#include <cmath>

#include <QPointer>
#include "app/MainWindowRules.h"
#include "app/QuorManager.h"

#include "base/L10n.h"
#include "base/MainQueue.h"
#include "network/DevicePredicates.h"

namespace app {

// The passphrase and the built-in mesh switch are read at each call, so the answer can change
// while the device record stays the same.
bool QuorManager::canSSH(const model::DeviceInfo& device) const {
    return network::canSSH(device, teamSecret_, settings_.builtInEasyTierEnabled);
}

// The qualified name reaches the free function; without it the member would call itself. It gets
// the whole list because a port has to be distinct among the listed devices.
int QuorManager::effectiveLocalPort(const model::DeviceInfo& device) const {
    return app::effectiveLocalPort(devices_, device);
}

void QuorManager::connectVNCHighPerformance(const model::DeviceInfo& device) {
    if (env_.connections)
        env_.connections->connectVNCHighPerformance(device);
}

void QuorManager::openSSH(const model::DeviceInfo& device) {
    if (env_.connections)
        env_.connections->openSSH(device);
}

void QuorManager::startTunnel(const model::DeviceInfo& device) {
    // Stopping first makes every start a restart. It also means that a refused port below leaves
    // the device without its old tunnel.
    stopTunnel(device.slug);
    // A hint from a record may be any integer; only a real port reaches the tunnel.
    const int port = effectiveLocalPort(device);
    if (!isUsablePort(port)) {
        statuses_[device.slug] = model::TunnelStatus::error(
            base::L10n::pick("Invalid local port ", "本地端口无效 ") + QString::number(port));
        emit statusesChanged();
        return;
    }
    if (env_.connections)
        env_.connections->startTunnel(device, port);
}

void QuorManager::stopTunnel(const QString& slug) {
    // Only the publishing depends on the status. The stop request further down goes out even when
    // the device already reads as stopped, so a status out of step with its process does no harm.
    if (statuses_.value(slug) != model::TunnelStatus::stopped()) {
        statuses_[slug] = model::TunnelStatus::stopped();
        emit statusesChanged();
    }
    if (env_.connections)
        env_.connections->stopTunnel(slug);
}

void QuorManager::restartAllTunnels() {
    // The probe is copied into the task, so the worker thread never reads the object. Whether the
    // object still lives is checked on the main thread.
    background_.async([self = QPointer(this), probe = env_.probes.localProxyPort] {
        const std::optional<int> port = probe();
        base::mainQueue().async([self, port] {
            if (!self)
                return;
            self->setDetectedProxyPort(port);
            if (!self->env_.connections)
                return;
            // Each restart emits status changes, and a listener may alter the device list, so the
            // loop walks its own copy. Devices without a tunnel process stay stopped.
            const QList<model::DeviceInfo> devices = self->devices_;
            for (const model::DeviceInfo& device : devices) {
                if (self->env_.connections->hasTunnelProcess(device.slug))
                    self->startTunnel(device);
            }
        });
    });
}

void QuorManager::setTunnelStatus(const QString& slug, const model::TunnelStatus& status) {
    // A missing entry reads as a default status, so without the contains check a first status
    // equal to that default would be neither stored nor announced.
    if (statuses_.contains(slug) && statuses_.value(slug) == status)
        return;
    statuses_[slug] = status;
    emit statusesChanged();
}

void QuorManager::addManualDevice(const QString& slug, const QString& name, const QString& lanIp,
                                  const QString& meshIp, const QString& vncHost,
                                  const QString& sshHost, const QString& webVncHost,
                                  const QString& sshUser, int port) {
    QString displayName;
    // The first non-empty candidate wins. With only a LAN address entered, that address becomes
    // the name and, through defaultSlug, the source of the slug.
    for (const QString& candidate : {name, slug, lanIp, meshIp, vncHost}) {
        if (!candidate.isEmpty()) {
            displayName = candidate;
            break;
        }
    }
    model::DeviceInfo device;
    device.slug = defaultSlug(slug.isEmpty() ? displayName : slug);
    device.name = displayName;
    device.sshUser = sshUser.isEmpty() ? env_.probes.loginName() : sshUser;
    device.lanIp = lanIp.trimmed();
    const QString mesh = meshIp.trimmed();
    // The mesh address stays unset instead of becoming an empty string, because the SSH rule below
    // counts any value present as an address.
    if (!mesh.isEmpty())
        device.meshIp = mesh;
    device.osVersion = QStringLiteral("macOS");
    device.tunnelName = device.slug;
    device.vncHost = vncHost;
    device.sshHost = sshHost;
    device.webVncHost = webVncHost;
    // The port is stored as entered; startTunnel checks the effective port before using it.
    device.localPortHint = port;
    device.screenSharingEnabled = true;
    // An SSH host, a mesh address or a LAN address is enough for SSH. With none of them the
    // built-in mesh is the remaining way, so its setting at this moment decides.
    device.sshEnabled = !sshHost.isEmpty() || device.meshIp || !device.lanIp.isEmpty()
                            ? true
                            : settings_.builtInEasyTierEnabled;
    device.webBridgeEnabled = true;
    // Whole milliseconds, with the fraction cut off: 12.3456 seconds become 12345.
    device.createdAt = std::floor(env_.probes.nowSeconds() * 1000);
    device.isManual = true;
    device.discoverySource = QStringLiteral("manual");

    // Removing before appending keeps a slug unique in the list; a replaced device moves to the
    // end.
    devices_.removeIf([&](const model::DeviceInfo& listed) { return listed.slug == device.slug; });
    devices_.append(device);
    statuses_[device.slug] = model::TunnelStatus::stopped();
    logs_[device.slug] = {};
    // The signals wait until the list, the status and the log are all in place, so a listener to
    // one finds the others up to date.
    emit devicesChanged();
    emit statusesChanged();
    emit logsChanged();
    saveDeviceCache();
    refreshSavedCredentialFlags();
    probeLanReachability();
    if (onDevicesChanged)
        onDevicesChanged();
}

void QuorManager::deviceCredentialChanged(const QString& slug) {
    refreshSavedCredentialFlags();
    // Looked up with find, since indexing the map would add an empty window entry for a device
    // that has none open.
    if (const auto viewer = activeStreamViewers_.find(slug); viewer != activeStreamViewers_.end())
        viewer->second->refreshSavedCredential();
}

// By value: a caller may well pass a record of the list that this removes.
void QuorManager::deleteDevice(model::DeviceInfo device, bool deleteCloudflare) {
    stopTunnel(device.slug);
    env_.keychain->deleteDeviceCredential(device.slug);
    devices_.removeIf([&](const model::DeviceInfo& listed) { return listed.slug == device.slug; });
    emit devicesChanged();
    saveDeviceCache();
    refreshSavedCredentialFlags();
    if (onDevicesChanged)
        onDevicesChanged();
    // This comes last, so the local removal is complete whatever the control centre answers. A
    // record that doesn't say whether it is manual counts as not manual.
    if (!device.isManual.value_or(false) && !teamSecret_.isEmpty() && hasCloudControlPlane() &&
        env_.controlCentre)
        env_.controlCentre->deleteDevice(device.slug, deleteCloudflare);
}

}  // namespace app
