#pragma once

#include "model/DeviceInfo.h"

namespace app {

class QuorManager;

// The client's access tunnels, mesh forwarders and screen-sharing launchers, as the application
// state's timers, menus and shut-down call them. Main thread only.
class ClientConnections {
public:
    virtual ~ClientConnections() = default;

    // The state object whose devices, settings and statuses these connections follow; called
    // once, first thing in its construction.
    virtual void attach(QuorManager& manager) = 0;
    // Whether the device's access tunnel process runs.
    virtual bool hasTunnelProcess(const QString& slug) const = 0;

    // Restarts the tunnels that run through another proxy than the one now wanted.
    virtual void reconcileRunningTunnelProxies() = 0;
    // Ends every access tunnel and mesh forwarder.
    virtual void stopAllClientTunnels() = 0;
    // Opens a VNC viewer on the device by the first route that answers.
    virtual void connectVNC(const model::DeviceInfo& device) = 0;
    // Opens the VNC viewer straight on the device's LAN address.
    virtual void connectVNCHighPerformance(const model::DeviceInfo& device) = 0;
    // Opens an SSH session in a terminal by the first route that answers.
    virtual void openSSH(const model::DeviceInfo& device) = 0;
    // (Re)starts the device's access tunnel onto the local port (1..65535).
    virtual void startTunnel(const model::DeviceInfo& device, int localPort) = 0;
    // Ends the device's access tunnel and mesh forwarder, when they run.
    virtual void stopTunnel(const QString& slug) = 0;
};

}  // namespace app
