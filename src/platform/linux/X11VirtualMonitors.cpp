/*
 * Keeps one table for the whole process, from a monitor's name atom to its geometry, whose four
 * functions each hold the same lock throughout and work with copies, so that no reference into the
 * table gets out.
 */
#include "platform/linux/X11VirtualMonitors.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

// Built on first use, so that calls made during static initialization find it ready.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::map<uint32_t, VirtualMonitorGeometry>& registry() {
    static std::map<uint32_t, VirtualMonitorGeometry> monitors;
    return monitors;
}

}  // namespace

void publishVirtualMonitor(uint32_t monitorName, const VirtualMonitorGeometry& geometry) {
    std::lock_guard guard(registryLock());
    // Publishing a name again replaces its geometry.
    registry()[monitorName] = geometry;
}

void withdrawVirtualMonitor(uint32_t monitorName) {
    std::lock_guard guard(registryLock());
    registry().erase(monitorName);
}

std::optional<VirtualMonitorGeometry> virtualMonitorGeometry(uint32_t monitorName) {
    std::lock_guard guard(registryLock());
    const auto found = registry().find(monitorName);
    if (found == registry().end())
        return std::nullopt;
    return found->second;
}

bool hasScaledVirtualMonitor() {
    std::lock_guard guard(registryLock());
    for (const auto& [name, geometry] : registry()) {
        if (geometry.pointWidth != geometry.pixelWidth ||
            geometry.pointHeight != geometry.pixelHeight)
            return true;
    }
    return false;
}

}  // namespace platform
