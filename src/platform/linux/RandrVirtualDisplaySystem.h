#pragma once

#include <memory>

#include <QString>

#include "platform/VirtualDisplaySystem.h"

namespace platform {

// Virtual displays as RandR 1.5 monitors: the screen grows to the right and the new monitor
// covers the added area, or takes the place of the one it replaces. Where the server keeps the
// pointer within its CRTCs, as Xorg does, a monitor is shown on a spare output in a mode of its
// own, and without one the feature reports itself unsupported. A monitor's name carries its
// owner's pid: what a run that ended without removing its monitors left is removed when this
// process first reaches the server. A display id is the monitor's name atom, and sizes in
// points equal pixels, except on a HiDPI display, whose points are half its pixels. There is no
// mode to switch: a virtual monitor only records the mode asked for, and any other monitor
// lists its size at its CRTC's refresh rate as its one mode.
//
// Every call opens a connection of its own and closes it before it returns, so the object
// may be used from any thread and no Display* is ever shared. A lost server or a failed
// request makes the call fail; it never ends the process.
class RandrVirtualDisplaySystem final : public VirtualDisplaySystem {
public:
    // An empty name: $DISPLAY.
    explicit RandrVirtualDisplaySystem(QString displayName);
    ~RandrVirtualDisplaySystem() override;

    // An X server answers with RandR 1.5 and its screen can grow beyond its size without this
    // process's virtual monitors. A server started at its largest size cannot: the feature
    // then reports itself unsupported.
    bool isSupported() override;
    // Nothing reaches the server before applySettings, which a display takes once. The first
    // mode (the largest) gives the monitor's pixel size.
    std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplayDescriptor& descriptor,
                                                const VirtualDisplay* replacing) override;

    std::optional<DisplayMode> currentMode(uint32_t displayID) override;
    std::optional<std::vector<DisplayMode>> allModes(uint32_t displayID) override;
    bool configureMode(uint32_t displayID, const DisplayMode& mode) override;
    void setModeDirectly(uint32_t displayID, const DisplayMode& mode) override;

    // What this process's virtual monitors share; defined with them.
    struct State;

private:
    std::shared_ptr<State> state_;
};

std::shared_ptr<VirtualDisplaySystem> makeRandrVirtualDisplays(QString displayName = {});

}  // namespace platform
