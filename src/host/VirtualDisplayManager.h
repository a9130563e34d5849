#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/VirtualDisplayPreset.h"
#include "platform/VirtualDisplaySystem.h"

namespace host {

class VirtualDisplayIDStore;

// The one virtual display of the host: made for a preset or for a viewer's window size, what
// screen capture prefers while it exists. Main thread only, delayed mode activations included;
// the id store is the only state other threads read.
class VirtualDisplayManager {
public:
    struct DisplaySpec {
        uint64_t logicalWidth = 0;
        uint64_t logicalHeight = 0;
        uint32_t pixelWidth = 0;
        uint32_t pixelHeight = 0;
        bool isHiDPI = false;
        double refreshRate = 60;
        uint32_t serialNum = 0;

        bool operator==(const DisplaySpec&) const = default;
    };

    // `ids` must outlive the manager.
    VirtualDisplayManager(std::shared_ptr<platform::VirtualDisplaySystem> system,
                          VirtualDisplayIDStore& ids);
    ~VirtualDisplayManager();
    VirtualDisplayManager(const VirtualDisplayManager&) = delete;
    VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

    // Over the X server of $DISPLAY, publishing to VirtualDisplayIDStore::shared().
    static VirtualDisplayManager& shared();

    // Asks the system each time: an X server can come and go while the program runs.
    bool isSupported() const;

    bool enable(model::VirtualDisplayPreset preset, double preferredRefreshRate);
    bool enableWithSpec(const DisplaySpec& spec,
                        std::optional<model::VirtualDisplayPreset> associatedPreset);
    bool updateRefreshRate(double rate);
    void disable();

    uint32_t activeDisplayID() const { return activeDisplayID_; }
    std::optional<model::VirtualDisplayPreset> activePreset() const { return activePreset_; }
    const std::optional<DisplaySpec>& activeSpec() const { return activeSpec_; }
    double activeRefreshRate() const { return activeRefreshRate_; }

private:
    bool isLive() const { return activeDisplay_ && activeDisplayID_ != 0; }
    void scheduleActivateCGDisplayMode(uint32_t displayID, const DisplaySpec& spec);
    void activateCGDisplayMode(uint32_t displayID, const DisplaySpec& spec);

    const std::shared_ptr<platform::VirtualDisplaySystem> system_;
    VirtualDisplayIDStore& ids_;
    std::unique_ptr<platform::VirtualDisplay> activeDisplay_;
    uint32_t activeDisplayID_ = 0;
    std::optional<model::VirtualDisplayPreset> activePreset_;
    std::optional<DisplaySpec> activeSpec_;
    double activeRefreshRate_ = 60;
    // Delayed activations hold it weakly, so those due after the manager went do nothing.
    const std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace host
