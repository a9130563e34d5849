#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// What this process knows of the virtual monitors it added to the X screen, which RandR cannot
// tell: a monitor drawn with four pixels per point reports its size in points here. Shared by
// the virtual display, which publishes and withdraws, and screen capture, which reads.
struct VirtualMonitorGeometry {
    int pointWidth = 0;
    int pointHeight = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 60;
};

// `monitorName` is the RandR monitor's name atom, which is also its display id. Thread-safe.
void publishVirtualMonitor(uint32_t monitorName, const VirtualMonitorGeometry& geometry);
void withdrawVirtualMonitor(uint32_t monitorName);
std::optional<VirtualMonitorGeometry> virtualMonitorGeometry(uint32_t monitorName);
// Whether any published monitor draws its points with more than one pixel each.
bool hasScaledVirtualMonitor();

}  // namespace platform
