#pragma once

// Where a stream window opens and what is remembered of it when it moves. Pure rules over plain
// data: screens and windows come in Qt's coordinates (origin at the top left of the virtual
// desktop, y down); a saved placement is kept with its origin at the bottom left of the primary
// screen, y up, so the stored numbers read the same in every build of the file.

#include <optional>
#include <vector>

#include <QJsonObject>
#include <QRect>
#include <QString>

namespace viewer {

// One remembered window: the client rectangle (never the frame with its decoration), in the
// stored bottom-left coordinates.
struct SavedWindowPlacement {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // The screen the window was on; "" when it had none.
    QString screenName;
    // The window filled its screen's available area (within 24 in each direction).
    bool wasMaximized = false;

    bool operator==(const SavedWindowPlacement&) const = default;

    // Every key is required; a number is any JSON number.
    static std::optional<SavedWindowPlacement> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

struct PlacementScreen {
    QString name;
    QRect geometry;
    QRect availableGeometry;
};

struct PlacementScreens {
    std::vector<PlacementScreen> screens;
    // Index of the primary screen in `screens`; none when the platform names none.
    std::optional<size_t> primary;
};

// The smallest window the stream controls fit in; smaller saved sizes grow to it (as far as the
// screen allows).
inline constexpr double kMinimumWindowWidth = 720;
inline constexpr double kMinimumWindowHeight = 460;
// A window within this many units of its screen's available size counts as maximised.
inline constexpr double kMaximizedTolerance = 24;

// What a move or resize remembers: nothing in full screen; otherwise the client rectangle turned
// into the stored coordinates by the primary screen's bottom edge. `screen` is the window's
// screen, or the primary screen when the window has none; without any screen the window's own
// rectangle stands in for the available area and no flip is made.
std::optional<SavedWindowPlacement> placementToRecord(const QRect& clientGeometry, bool fullScreen,
                                                      const std::optional<PlacementScreen>& screen,
                                                      const std::optional<QRect>& primaryGeometry);

// The client rectangle, in Qt's coordinates, that a new stream window opens with: the saved
// placement moved onto a screen that still exists (the same name where its centre lies, then the
// same name, then any screen under its centre, then the main screen), grown to the minimum size,
// shrunk to the screen's available area and re-centred on it when it does not fit; a maximised
// one fills the chosen screen's available area. Without a saved placement: the main screen's
// available area. Without any screen: 100, 100, 1280 × 800.
QRect initialWindowGeometry(const PlacementScreens& screens,
                            const std::optional<SavedWindowPlacement>& saved);

}  // namespace viewer
