#pragma once

#include "model/DeviceInfo.h"

namespace app {

// The client's access tunnels, mesh forwarders and screen-sharing launchers, as the application
// state's timers, menus and shut-down call them. Main thread only.
class ClientConnections {
public:
    virtual ~ClientConnections() = default;

    // Restarts the tunnels that run through another proxy than the one now wanted.
    virtual void reconcileRunningTunnelProxies() = 0;
    // Ends every access tunnel and mesh forwarder.
    virtual void stopAllClientTunnels() = 0;
    // Opens a VNC viewer on the device by the first route that answers.
    virtual void connectVNC(const model::DeviceInfo& device) = 0;
};

}  // namespace app
