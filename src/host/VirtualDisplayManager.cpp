/*
 * Makes, replaces and removes one virtual display and steers it to a wanted size and refresh rate.
 * A preset or a ready spec becomes a descriptor and a mode list; a display that accepts them and
 * has a non-zero id takes the place of the previous one, and its id is published. The wanted mode
 * is then activated at once and again after two delays, unless the display or the spec has changed
 * by then. The active spec holds the rate aimed for, activeRefreshRate_ the rate of the mode last
 * found or chosen.
 */
#include "host/VirtualDisplayManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/MainQueue.h"
#include "host/VirtualDisplayIDStore.h"
#include "platform/linux/RandrVirtualDisplaySystem.h"

namespace host {

namespace {

using DisplaySpec = VirtualDisplayManager::DisplaySpec;
using model::VirtualDisplayPreset;

// enable() adds the preset's index to this, so index 2 gives 0x20261003. The serial is part of the
// spec and so takes part in its comparison.
constexpr uint32_t kFirstSerialNum = 0x20261001;
// The system may settle the display in its own mode shortly after it appears, so the wanted
// mode is applied again once it has.
constexpr std::chrono::milliseconds kActivationRetries[] = {std::chrono::milliseconds(200),
                                                            std::chrono::milliseconds(600)};

// The logical size is what the desktop is laid out in, the pixel size what is drawn; HiDPI doubles
// each side, 1920 to 3840.
struct PresetSize {
    uint32_t logicalWidth;
    uint32_t logicalHeight;
    uint32_t pixelWidth;
    uint32_t pixelHeight;
};

PresetSize sizeOf(VirtualDisplayPreset preset) {
    switch (preset) {
        case VirtualDisplayPreset::hd900:
            return {1600, 900, 1600, 900};
        case VirtualDisplayPreset::fhd1080:
            return {1920, 1080, 1920, 1080};
        case VirtualDisplayPreset::fhd1080HiDPI:
            return {1920, 1080, 3840, 2160};
        case VirtualDisplayPreset::qhd1440:
            return {2560, 1440, 2560, 1440};
    }
    // Reached for a value outside the enumeration, which gets the plain 1920 by 1080 size.
    return {1920, 1080, 1920, 1080};
}

// A mode that reports no rate, zero or less, counts as 60 Hz.
double rateOf(const platform::DisplayMode& mode) {
    return mode.refreshRate > 0 ? mode.refreshRate : 60;
}

// The limit itself is included: with a tolerance of 2, both 58 and 59.94 pass for 60.
bool within(double a, double b, double tolerance) {
    return std::abs(a - b) <= tolerance;
}

// A size made from a viewer's window can be one no mode can carry; such modes are left out.
std::optional<platform::VirtualDisplayModeRequest> modeOf(uint64_t width, uint64_t height,
                                                          double rate) {
    constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
    // Checked before the casts, which would silently cut a larger number down to its low 32 bits.
    if (width == 0 || height == 0 || width > kLargest || height > kLargest)
        return std::nullopt;
    return platform::VirtualDisplayModeRequest{static_cast<uint32_t>(width),
                                               static_cast<uint32_t>(height), rate};
}

// Lists the modes rate by rate, for HiDPI the pixel size before the logical one. The 1920 by 1080
// HiDPI preset with rates 120 and 60 gives 3840x2160 and 1920x1080 at 120, then both at 60. The
// list is empty when no size fits.
std::vector<platform::VirtualDisplayModeRequest> modeList(const DisplaySpec& spec,
                                                          std::initializer_list<double> rates) {
    std::vector<platform::VirtualDisplayModeRequest> modes;
    for (const double rate : rates) {
        if (spec.isHiDPI) {
            if (const auto mode = modeOf(spec.pixelWidth, spec.pixelHeight, rate))
                modes.push_back(*mode);
        }
        if (const auto mode = modeOf(spec.logicalWidth, spec.logicalHeight, rate))
            modes.push_back(*mode);
    }
    return modes;
}

platform::VirtualDisplayDescriptor descriptorFor(const DisplaySpec& spec) {
    // A display 336 mm high whose width keeps the aspect; viewers' odd window shapes stay
    // within what a real screen could measure.
    const double aspect = static_cast<double>(spec.logicalWidth) /
                          static_cast<double>(std::max<uint64_t>(spec.logicalHeight, 1));
    // 1920 by 1080 gives 597 mm. A window three times as wide as high would give 1008 and is held
    // at 900.
    const double width = std::clamp(std::round(aspect * 336), 200.0, 900.0);

    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = QStringLiteral("Quorix Virtual Display");
    // These are lower bounds for the limit: a spec larger than 3840 by 2400 raises it to its own
    // size.
    descriptor.maxPixelsWide = std::max<uint32_t>(spec.pixelWidth, 3840);
    descriptor.maxPixelsHigh = std::max<uint32_t>(spec.pixelHeight, 2400);
    descriptor.widthMillimeters = width;
    descriptor.heightMillimeters = 336;
    descriptor.vendorID = 0x5155;
    descriptor.productID = 1;
    descriptor.serialNum = spec.serialNum;
    // sRGB primaries, D65 white.
    descriptor.redPrimary = {0.64, 0.33};
    descriptor.greenPrimary = {0.30, 0.60};
    descriptor.bluePrimary = {0.15, 0.06};
    descriptor.whitePoint = {0.3127, 0.329};
    return descriptor;
}

}  // namespace

VirtualDisplayManager::VirtualDisplayManager(std::shared_ptr<platform::VirtualDisplaySystem> system,
                                             VirtualDisplayIDStore& ids)
    : system_(std::move(system)), ids_(ids) {}

VirtualDisplayManager::~VirtualDisplayManager() {
    // The display goes with the manager, so capture must stop preferring its id.
    disable();
}

VirtualDisplayManager& VirtualDisplayManager::shared() {
    // Leaked on purpose: removing the display from a static destructor would run after the
    // registry that capture reads is gone. The application disables the display when it quits.
    static VirtualDisplayManager* manager = new VirtualDisplayManager(
        platform::makeRandrVirtualDisplays(), VirtualDisplayIDStore::shared());
    return *manager;
}

bool VirtualDisplayManager::isSupported() const {
    return system_->isSupported();
}

// Turns a preset into a spec. Rates from 90 up ask for 120 Hz and lower ones for 60, so 75 becomes
// 60.
bool VirtualDisplayManager::enable(VirtualDisplayPreset preset, double preferredRefreshRate) {
    const PresetSize size = sizeOf(preset);
    const DisplaySpec spec{
        .logicalWidth = size.logicalWidth,
        .logicalHeight = size.logicalHeight,
        .pixelWidth = size.pixelWidth,
        .pixelHeight = size.pixelHeight,
        .isHiDPI = preset == VirtualDisplayPreset::fhd1080HiDPI,
        .refreshRate = preferredRefreshRate >= 90 ? 120.0 : 60.0,
        .serialNum = kFirstSerialNum + static_cast<uint32_t>(model::indexOf(preset)),
    };
    return enableWithSpec(spec, preset);
}

bool VirtualDisplayManager::enableWithSpec(const DisplaySpec& spec,
                                           std::optional<VirtualDisplayPreset> associatedPreset) {
    // The same display is already live, so its mode is activated again and no new one is made.
    if (isLive() && activeSpec_ == spec) {
        scheduleActivateCGDisplayMode(activeDisplayID_, spec);
        return true;
    }
    if (!system_->isSupported())
        return false;

    // Until the new display is live, the previous one stays: a failed attempt changes nothing.
    std::unique_ptr<platform::VirtualDisplay> display =
        system_->makeDisplay(descriptorFor(spec), activeDisplay_.get());
    if (!display)
        return false;
    const auto modes = modeList(spec, {120, 60});
    if (modes.empty())
        return false;

    DisplaySpec made = spec;
    // Both rates are tried first, then 60 Hz alone. The spec kept afterwards says 60 in that case,
    // so that activation looks for a rate the display was given.
    if (!display->applySettings(spec.isHiDPI, modes)) {
        if (!display->applySettings(spec.isHiDPI, modeList(spec, {60})))
            return false;
        made.refreshRate = 60;
    }
    // Id 0 stands for no display. Returning here destroys the new one and leaves the old one live.
    const uint32_t id = display->displayID();
    if (id == 0)
        return false;

    // Nothing below can fail, so the fields change together. The assignment destroys the previous
    // display.
    activeDisplay_ = std::move(display);
    activeDisplayID_ = id;
    ids_.setID(id);
    activePreset_ = associatedPreset;
    activeSpec_ = made;
    activeRefreshRate_ = made.refreshRate;
    scheduleActivateCGDisplayMode(id, made);
    return true;
}

// Changes the rate of the live display, if possible without replacing it, since a replacement
// brings a new id. Returns false when nothing is live.
bool VirtualDisplayManager::updateRefreshRate(double rate) {
    if (!isLive() || !activeSpec_)
        return false;
    const double target = rate >= 90 ? 120.0 : 60.0;
    if (within(activeSpec_->refreshRate, target, 1)) {
        scheduleActivateCGDisplayMode(activeDisplayID_, *activeSpec_);
        return true;
    }

    DisplaySpec wanted = *activeSpec_;
    wanted.refreshRate = target;
    // A mode counts if its logical size is right and its rate is within 2 Hz of the target. When
    // the modes cannot be read, the display is replaced as well.
    if (const auto modes = system_->allModes(activeDisplayID_)) {
        const bool offered = std::any_of(modes->begin(), modes->end(), [&](const auto& mode) {
            return static_cast<uint64_t>(mode.width) == wanted.logicalWidth &&
                   static_cast<uint64_t>(mode.height) == wanted.logicalHeight &&
                   within(rateOf(mode), target, 2);
        });
        if (offered) {
            activeSpec_ = wanted;
            scheduleActivateCGDisplayMode(activeDisplayID_, wanted);
            return true;
        }
    }
    // The display cannot switch: a new one with the rate among its modes, under a new id.
    return enableWithSpec(wanted, activePreset_);
}

// Pending activations find id 0 here in place of their own and do nothing. With no live display
// this just resets the fields.
void VirtualDisplayManager::disable() {
    activeDisplay_.reset();
    activeDisplayID_ = 0;
    ids_.setID(0);
    activePreset_.reset();
    activeSpec_.reset();
    activeRefreshRate_ = 60;
}

void VirtualDisplayManager::scheduleActivateCGDisplayMode(uint32_t displayID,
                                                          const DisplaySpec& spec) {
    activateCGDisplayMode(displayID, spec);
    for (const auto delay : kActivationRetries) {
        base::mainQueue().asyncAfter(delay, [this, alive = std::weak_ptr(alive_), displayID, spec] {
            // The weak pointer is tested first because the other two tests read members of the
            // manager. They stop a late activation from forcing an old mode on a newer display or
            // spec.
            if (alive.expired() || activeDisplayID_ != displayID || activeSpec_ != spec)
                return;
            activateCGDisplayMode(displayID, spec);
        });
    }
}

// Looks for the mode nearest to the spec and switches to it. Size comes before rate: exact pixels
// first, then the logical size alone, and within that group the rate decides. Without modes of the
// right size nothing changes.
void VirtualDisplayManager::activateCGDisplayMode(uint32_t displayID, const DisplaySpec& spec) {
    const auto matchesSize = [&](const platform::DisplayMode& mode) {
        return static_cast<uint64_t>(mode.width) == spec.logicalWidth &&
               static_cast<uint64_t>(mode.height) == spec.logicalHeight;
    };
    const auto matchesPixels = [&](const platform::DisplayMode& mode) {
        return matchesSize(mode) && static_cast<uint32_t>(mode.pixelWidth) == spec.pixelWidth &&
               static_cast<uint32_t>(mode.pixelHeight) == spec.pixelHeight;
    };

    // The display is already in the wanted mode, so it is not set again; repeated activations
    // usually end here.
    if (const auto current = system_->currentMode(displayID);
        current && matchesPixels(*current) && within(rateOf(*current), spec.refreshRate, 2)) {
        activeRefreshRate_ = rateOf(*current);
        return;
    }
    const auto modes = system_->allModes(displayID);
    if (!modes)
        return;

    std::vector<platform::DisplayMode> candidates;
    std::copy_if(modes->begin(), modes->end(), std::back_inserter(candidates), matchesPixels);
    // For a HiDPI spec this accepts plain 1920x1080 when no mode with 3840x2160 pixels is offered.
    if (candidates.empty())
        std::copy_if(modes->begin(), modes->end(), std::back_inserter(candidates), matchesSize);
    if (candidates.empty())
        return;

    auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](const auto& mode) {
        return within(rateOf(mode), spec.refreshRate, 2);
    });
    // No rate within 2 Hz: the nearest is taken, so 120 wanted from 60, 75 and 100 gives 100. The
    // stable sort keeps the system's order among equals.
    if (chosen == candidates.end()) {
        std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
            return std::abs(rateOf(a) - spec.refreshRate) < std::abs(rateOf(b) - spec.refreshRate);
        });
        chosen = candidates.begin();
    }
    // A mode the system will not keep is still worth having for this session.
    if (!system_->configureMode(displayID, *chosen))
        system_->setModeDirectly(displayID, *chosen);
    activeRefreshRate_ = rateOf(*chosen);
}

}  // namespace host
