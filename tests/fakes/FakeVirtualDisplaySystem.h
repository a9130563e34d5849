/*
 * makeDisplay adds a record that the displays list shares with the returned display. A successful
 * applySettings gives that record its ID and modes, and destroying the display marks it removed
 * but leaves it in the list. Mode queries and changes find the record by ID, and every mode change
 * is logged in modeCalls, whether or not it takes effect. Displays read the switches through a
 * reference when settings are applied, so the system must still exist then.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/VirtualDisplaySystem.h"

// Virtual displays in memory, used from the main thread as the manager is. Every display made
// is recorded with the settings it was offered; the test can refuse any step, and lists the
// modes a display reports or lets them follow the offered ones.
class FakeVirtualDisplaySystem final : public platform::VirtualDisplaySystem {
public:
    struct Settings {
        bool hiDPI = false;
        std::vector<platform::VirtualDisplayModeRequest> modes;
    };
    struct DisplayRecord {
        platform::VirtualDisplayDescriptor descriptor;
        std::vector<Settings> applied;  // every attempt, refused ones included
        // Other displays still there when this one was first set up.
        std::size_t othersLiveAtApply = 0;
        uint32_t id = 0;  // given when a setup succeeds
        bool removed = false;
        std::vector<platform::DisplayMode> modes;
        std::optional<platform::DisplayMode> current;
        int currentModeQueries = 0;  // after its removal too
    };
    struct ModeCall {
        enum class Kind { configure, direct };
        Kind kind = Kind::configure;
        uint32_t displayID = 0;
        platform::DisplayMode mode;

        bool operator==(const ModeCall&) const = default;
    };

    bool supported = true;
    bool refuseMakeDisplay = false;
    bool refuseAllSettings = false;
    // Settings holding a mode at this rate are refused.
    std::optional<double> refusedRate;
    bool reportZeroID = false;
    bool failConfigure = false;
    // What displays set up from now on report; none: the offered modes, a HiDPI display's
    // largest drawn with four pixels per point, and no current mode.
    std::optional<std::vector<platform::DisplayMode>> offeredModes;
    std::optional<platform::DisplayMode> offeredCurrent;

    std::vector<std::shared_ptr<DisplayRecord>> displays;
    std::vector<ModeCall> modeCalls;

    std::size_t liveCount() const {
        // A display counts only once a setup has given it a nonzero ID. One just made, one whose
        // settings were all refused and one set up under reportZeroID are left out.
        return static_cast<std::size_t>(std::count_if(
            displays.begin(), displays.end(), [](const auto& d) { return d->id && !d->removed; }));
    }
    std::shared_ptr<DisplayRecord> withID(uint32_t id) const {
        for (const auto& display : displays) {
            // Zero never matches, since records not yet set up all have that ID. Removed displays
            // are still found, so callers that care must check removed themselves.
            if (display->id == id && id != 0)
                return display;
        }
        return nullptr;
    }

    bool isSupported() override { return supported; }

    std::unique_ptr<platform::VirtualDisplay> makeDisplay(
        const platform::VirtualDisplayDescriptor& descriptor,
        const platform::VirtualDisplay*) override {
        if (refuseMakeDisplay)
            return nullptr;
        auto record = std::make_shared<DisplayRecord>();
        record->descriptor = descriptor;
        displays.push_back(record);
        return std::make_unique<Display>(*this, record);
    }

    std::optional<platform::DisplayMode> currentMode(uint32_t displayID) override {
        const auto display = withID(displayID);
        if (!display)
            return std::nullopt;
        // Counted before the removal check, so that a query about a display already gone leaves a
        // trace.
        ++display->currentModeQueries;
        if (display->removed)
            return std::nullopt;
        return display->current;
    }
    std::optional<std::vector<platform::DisplayMode>> allModes(uint32_t displayID) override {
        const auto display = withID(displayID);
        if (!display || display->removed)
            return std::nullopt;
        return display->modes;
    }
    bool configureMode(uint32_t displayID, const platform::DisplayMode& mode) override {
        // Logged before the failure check, so the test sees refused attempts as well.
        modeCalls.push_back({ModeCall::Kind::configure, displayID, mode});
        if (failConfigure)
            return false;
        // The mode is not compared with the display's list, and an unknown ID still yields true.
        if (const auto display = withID(displayID))
            display->current = mode;
        return true;
    }
    void setModeDirectly(uint32_t displayID, const platform::DisplayMode& mode) override {
        modeCalls.push_back({ModeCall::Kind::direct, displayID, mode});
        // failConfigure has no say here, so a direct change takes effect even when configureMode
        // is made to fail.
        if (const auto display = withID(displayID))
            display->current = mode;
    }

private:
    class Display final : public platform::VirtualDisplay {
    public:
        Display(FakeVirtualDisplaySystem& system, std::shared_ptr<DisplayRecord> record)
            : system_(system), record_(std::move(record)) {}
        ~Display() override { record_->removed = true; }

        bool applySettings(bool hiDPI,
                           const std::vector<platform::VirtualDisplayModeRequest>& modes) override {
            // Taken at the first attempt only, and before this display gets its ID, so it does not
            // count itself. With two others live it stays 2, whatever later attempts find.
            if (record_->applied.empty())
                record_->othersLiveAtApply = system_.liveCount();
            record_->applied.push_back({hiDPI, modes});
            const bool refused =
                system_.refuseAllSettings ||
                std::any_of(modes.begin(), modes.end(), [&](const auto& mode) {
                    // The rates are compared exactly, and one matching mode refuses the whole set.
                    // An empty list can be refused only by refuseAllSettings.
                    return system_.refusedRate && mode.refreshRate == *system_.refusedRate;
                });
            if (refused)
                return false;
            // IDs start at 100 and each successful setup takes the next, so applying settings
            // again to the same display changes its ID. A reported zero uses up no number and
            // leaves the display out of reach of withID().
            record_->id = system_.reportZeroID ? 0 : system_.nextID_++;
            // The argument of value_or is evaluated even when offeredModes is set, so reported()
            // has to cope with whatever list it is given.
            record_->modes = system_.offeredModes.value_or(reported(hiDPI, modes));
            record_->current = system_.offeredCurrent;
            return true;
        }
        uint32_t displayID() const override { return record_->id; }

    private:
        // The first mode is taken as the largest. HiDPI settings of 3840 x 2160 and 1920 x 1080
        // give 1920 x 1080 points on 3840 x 2160 pixels, then 1920 x 1080 on as many pixels. An
        // empty list gives an empty result, as front() is reached only inside the loop.
        static std::vector<platform::DisplayMode> reported(
            bool hiDPI, const std::vector<platform::VirtualDisplayModeRequest>& modes) {
            std::vector<platform::DisplayMode> listed;
            for (const auto& mode : modes) {
                const int w = static_cast<int>(mode.width);
                const int h = static_cast<int>(mode.height);
                // Compares sizes rather than positions, so every refresh rate of the first size is
                // doubled. Halving drops a remainder: 1281 pixels become 640 points.
                const bool doubled = hiDPI && mode.width == modes.front().width &&
                                     mode.height == modes.front().height;
                listed.push_back(
                    {doubled ? w / 2 : w, doubled ? h / 2 : h, w, h, mode.refreshRate});
            }
            return listed;
        }

        FakeVirtualDisplaySystem& system_;
        std::shared_ptr<DisplayRecord> record_;
    };

    uint32_t nextID_ = 100;
};
