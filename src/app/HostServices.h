#pragma once

#include <functional>
#include <optional>

#include <QJsonObject>
#include <QString>

#include "host/VirtualDisplayManager.h"
#include "model/VirtualDisplayPreset.h"

namespace app {

// The host side of this machine as the application state drives it: the bridge on TCP 6088
// (which starts and stops the datagram server on UDP 6089 with it), the streaming engine and the
// virtual display. Main thread only.
class HostServices {
public:
    using VirtualDisplayChange = std::function<void(bool enabled, model::VirtualDisplayPreset)>;
    using AdaptiveVirtualDisplay =
        std::function<void(int width, int height, bool hiDPI, double refreshRate)>;

    virtual ~HostServices() = default;

    virtual void startBridge(const QString& teamSecret, const QString& slug) = 0;
    virtual void stopBridge() = 0;
    virtual bool bridgeIsRunning() const = 0;
    // What "/info" serves, replaced whole.
    virtual void setBridgeMetadata(QJsonObject metadata) = 0;

    // A viewer's requests for the virtual display, on the main thread.
    virtual void setVirtualDisplayCallbacks(VirtualDisplayChange onChange,
                                            AdaptiveVirtualDisplay onAdaptive) = 0;
    virtual void broadcastVirtualDisplayState(bool supported, bool enabled,
                                              model::VirtualDisplayPreset preset) = 0;
    // With a viewer attached: capture starts again, on the display now preferred.
    virtual void restartCaptureIfRunning() = 0;
    // The frame rate the viewers asked for.
    virtual int targetFps() const = 0;

    virtual bool virtualDisplaySupported() const = 0;
    virtual bool enableVirtualDisplay(model::VirtualDisplayPreset preset,
                                      double preferredRefreshRate) = 0;
    virtual bool enableVirtualDisplayWithSpec(
        const host::VirtualDisplayManager::DisplaySpec& spec,
        std::optional<model::VirtualDisplayPreset> associatedPreset) = 0;
    virtual std::optional<model::VirtualDisplayPreset> activeVirtualDisplayPreset() const = 0;
    virtual void disableVirtualDisplay() = 0;
};

}  // namespace app
