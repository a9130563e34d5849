#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace platform {

// What a virtual display is made with.
struct VirtualDisplayDescriptor {
    struct Point {
        double x = 0;
        double y = 0;
    };

    QString name;
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNum = 0;
    Point redPrimary, greenPrimary, bluePrimary, whitePoint;
};

// A mode offered when the display is set up, in pixels.
struct VirtualDisplayModeRequest {
    uint32_t width = 0;
    uint32_t height = 0;
    double refreshRate = 60;
};

// A mode of a display as the system lists it: its size in points and in pixels.
struct DisplayMode {
    int width = 0;
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;  // 0 when the system reports none

    bool operator==(const DisplayMode&) const = default;
};

// A display that exists only in software. Destroying it removes the display.
class VirtualDisplay {
public:
    virtual ~VirtualDisplay() = default;

    // Offers the modes; with `hiDPI`, a mode twice the size of another in both directions
    // draws that one's points with four pixels each. False when the system refuses them.
    virtual bool applySettings(bool hiDPI, const std::vector<VirtualDisplayModeRequest>& modes) = 0;
    // The display's id as capture knows it; 0 before the settings have been applied.
    virtual uint32_t displayID() const = 0;
};

// Virtual displays and the mode calls that work on any display.
class VirtualDisplaySystem {
public:
    virtual ~VirtualDisplaySystem() = default;

    virtual bool isSupported() = 0;
    // None when the system cannot make one. A display made `replacing` another takes that one's
    // place once its settings apply; until then the other stays as it is, and once replaced it
    // removes nothing when it is destroyed.
    virtual std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplayDescriptor& descriptor,
                                                        const VirtualDisplay* replacing) = 0;

    virtual std::optional<DisplayMode> currentMode(uint32_t displayID) = 0;
    // Every mode, low-resolution duplicates included; none when the display is unknown.
    virtual std::optional<std::vector<DisplayMode>> allModes(uint32_t displayID) = 0;
    // Makes the mode the display's permanent one; false when any step of that fails.
    virtual bool configureMode(uint32_t displayID, const DisplayMode& mode) = 0;
    // Sets the mode for this session only; what the system answers is not reported.
    virtual void setModeDirectly(uint32_t displayID, const DisplayMode& mode) = 0;
};

}  // namespace platform
