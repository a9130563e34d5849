#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "model/DeviceInfo.h"
#include "model/TunnelStatus.h"
#include "network/PeerDiscovery.h"

namespace network {

// The device list after a discovery pass, with the per-device entries new devices need.
struct DeviceMergeResult {
    QList<model::DeviceInfo> devices;
    QMap<QString, model::TunnelStatus> statuses;
    QMap<QString, QStringList> logs;
    // Whether any device was added or changed: then the caller writes the device cache, refreshes
    // the saved-credential flags, applies a pending update restore and tells its observers.
    bool changed = false;
};

// Merges the answers of one pass into the device list, in the order of `results`. A machine not
// yet listed is appended with the next free local port hint; a listed one gets the reported
// addresses, user, system and capabilities, and `nowMs` as its last-seen time, so every answer
// of a known device counts as a change. Names given by hand or by the control centre stay unless
// they are empty or just the slug, and so do their LAN addresses against a LAN answer. Nothing
// is ever removed or marked offline here.
DeviceMergeResult mergeDiscoveredDevices(QList<model::DeviceInfo> devices,
                                         QMap<QString, model::TunnelStatus> statuses,
                                         QMap<QString, QStringList> logs,
                                         const QList<DiscoveredInfoResult>& results, double nowMs);

}  // namespace network
