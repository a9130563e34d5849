#include "network/DevicePredicates.h"

namespace network {

namespace {

bool hasMeshIp(const model::DeviceInfo& device) {
    return device.meshIp.has_value() && !device.meshIp->isEmpty();
}

}  // namespace

bool canStream(const model::DeviceInfo& device, const QString& teamSecret,
               bool builtInEasyTierEnabled) {
    if (teamSecret.isEmpty())
        return false;
    if (!device.webVncHost.isEmpty() || !device.lanIp.isEmpty() || hasMeshIp(device))
        return true;
    return builtInEasyTierEnabled;
}

bool canSSH(const model::DeviceInfo& device, const QString& teamSecret,
            bool builtInEasyTierEnabled) {
    if (device.sshUser.isEmpty())
        return false;
    if (!device.sshHost.isEmpty() || !device.lanIp.isEmpty() || hasMeshIp(device))
        return true;
    return builtInEasyTierEnabled && !teamSecret.isEmpty();
}

}  // namespace network
