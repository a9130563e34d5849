#include "network/DeviceMerge.h"

#include <algorithm>
#include <utility>

namespace network {

namespace {

// Each device's local screen-sharing forward gets its own port above the server's own 5900.
constexpr int kFirstLocalPortHint = 5901;

int nextLocalPortHint(const QList<model::DeviceInfo>& devices) {
    int largest = 0;
    for (const model::DeviceInfo& device : devices)
        largest = std::max(largest, device.localPortHint);
    return std::max(largest + 1, kFirstLocalPortHint);
}

bool isDiscoveredSource(const std::optional<QString>& source) {
    return source == QStringLiteral("lan") || source == QStringLiteral("p2p");
}

model::DeviceInfo newDevice(const DiscoveredInfoResult& result, int localPortHint, double nowMs) {
    model::DeviceInfo device;
    device.slug = result.slug;
    device.name = result.name;
    device.sshUser = result.sshUser;
    device.lanIp = result.lanIp;
    device.meshIp = result.meshIp;
    device.osVersion = result.osVersion;
    device.tunnelName = result.slug;
    device.localPortHint = localPortHint;
    device.screenSharingEnabled = result.screenSharingEnabled;
    device.sshEnabled = result.sshEnabled;
    device.webBridgeEnabled = result.webBridgeEnabled;
    device.createdAt = nowMs;
    device.lastSeenAt = nowMs;
    device.online = true;
    device.isManual = false;
    device.discoverySource = result.source;
    return device;
}

model::DeviceInfo refreshedDevice(model::DeviceInfo device, const DiscoveredInfoResult& result,
                                  double nowMs) {
    if (!result.name.isEmpty() && (device.name.isEmpty() || device.name == device.slug ||
                                   isDiscoveredSource(device.discoverySource)))
        device.name = result.name;
    // Anyone on the LAN who copies the team's record can give a LAN answer: it may not move the
    // LAN address of a device that its user or the control centre named, or the next LAN route
    // would go to the impostor. The mesh's answers come through the team's own network.
    const bool namedElsewhere = device.isManual.value_or(false) ||
                                !isDiscoveredSource(device.discoverySource);
    if (!result.lanIp.isEmpty() && !(result.source == QStringLiteral("lan") && namedElsewhere))
        device.lanIp = result.lanIp;
    if (!result.sshUser.isEmpty())
        device.sshUser = result.sshUser;
    if (!result.osVersion.isEmpty())
        device.osVersion = result.osVersion;
    if (result.meshIp && !result.meshIp->isEmpty())
        device.meshIp = result.meshIp;
    device.screenSharingEnabled = device.screenSharingEnabled || result.screenSharingEnabled;
    device.sshEnabled = device.sshEnabled || result.sshEnabled;
    device.webBridgeEnabled = true;
    device.lastSeenAt = nowMs;
    device.online = true;
    return device;
}

}  // namespace

DeviceMergeResult mergeDiscoveredDevices(QList<model::DeviceInfo> devices,
                                         QMap<QString, model::TunnelStatus> statuses,
                                         QMap<QString, QStringList> logs,
                                         const QList<DiscoveredInfoResult>& results, double nowMs) {
    DeviceMergeResult merged{std::move(devices), std::move(statuses), std::move(logs), false};
    for (const DiscoveredInfoResult& result : results) {
        const auto known = std::find_if(
            merged.devices.begin(), merged.devices.end(),
            [&](const model::DeviceInfo& device) { return device.slug == result.slug; });
        if (known == merged.devices.end()) {
            merged.devices.append(newDevice(result, nextLocalPortHint(merged.devices), nowMs));
            if (!merged.statuses.contains(result.slug))
                merged.statuses.insert(result.slug, model::TunnelStatus::stopped());
            if (!merged.logs.contains(result.slug))
                merged.logs.insert(result.slug, QStringList());
            merged.changed = true;
            continue;
        }
        model::DeviceInfo refreshed = refreshedDevice(*known, result, nowMs);
        if (refreshed != *known) {
            *known = std::move(refreshed);
            merged.changed = true;
        }
    }
    return merged;
}

}  // namespace network
