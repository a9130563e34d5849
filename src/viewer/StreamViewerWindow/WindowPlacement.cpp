/*
 * Turns a live window rectangle into a saved record and a saved record back into an opening
 * rectangle. placementToRecord flips Qt's y-down coordinates into the stored y-up ones.
 * initialWindowGeometry picks a screen, sizes and fits the window as a y-up Frame, and converts
 * back once at the end through toQtRect. Both directions share flipY and measure from the primary
 * screen's bottom edge.
 */
#include "viewer/StreamViewerWindow/WindowPlacement.h"

#include <algorithm>
#include <cmath>

#include "model/JsonFields.h"

namespace viewer {

namespace {

const QString kX = QStringLiteral("x");
const QString kY = QStringLiteral("y");
const QString kWidth = QStringLiteral("width");
const QString kHeight = QStringLiteral("height");
const QString kScreenName = QStringLiteral("screenName");
const QString kWasMaximized = QStringLiteral("wasMaximized");

// A rectangle with its origin at the bottom left, y up.
struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Left and bottom edges belong to the frame, right and top edges do not.
    bool contains(double px, double py) const {
        // A centre on the seam between two side-by-side screens therefore falls in the right-hand
        // one alone.
        return px >= x && px < maxX() && py >= y && py < maxY();
    }
};

// Qt's y runs down from the top of the virtual desktop; the stored y runs up from the bottom of
// the primary screen. The same formula turns either into the other.
double flipY(double y, double height, double primaryBottom) {
    // With a primary bottom of 1080, a window at y 100 and 800 high is stored at 1080 - 900 = 180,
    // and 1080 - (180 + 800) gives 100 again.
    return primaryBottom - (y + height);
}

double bottomOf(const QRect& r) {
    // QRect::bottom() is one less than y plus height, so the edge is summed here: y 0 and height
    // 1080 give 1080, not 1079.
    return double(r.y()) + r.height();
}

Frame toFrame(const QRect& r, double primaryBottom) {
    return {double(r.x()), flipY(r.y(), r.height(), primaryBottom), double(r.width()),
            double(r.height())};
}

QRect toQtRect(const Frame& f, double primaryBottom) {
    const double top = flipY(f.y, f.height, primaryBottom);
    const int left = int(std::lround(f.x));
    const int y = int(std::lround(top));
    // The edges are rounded and the size is taken between them, so frames that touch still touch
    // afterwards. For x 10.4 and width 100.4 the edges are 10 and 111, giving a width of 101.
    return QRect(left, y, int(std::lround(f.maxX())) - left, int(std::lround(top + f.height)) - y);
}

// Keeps a coordinate where the span fits inside [lo, hi], else centres it there (the low edge
// wins when the span is wider than the range).
double fitCoordinate(double at, double span, double lo, double hi) {
    if (lo <= at && at + span <= hi)
        return at;
    // A span that sticks out is centred, not pushed to the nearest edge: 1280 wide at 1500 in 0 to
    // 1920 lands at 320. A span of 2000 there gives min(-40, -80), which is then raised to 0.
    return std::max(lo, std::min(lo + (hi - lo - span) / 2, hi - span));
}

}  // namespace

std::optional<SavedWindowPlacement> SavedWindowPlacement::fromJson(const QJsonObject& object) {
    model::JsonFields fields(object);
    auto number = [&](const QString& key) {
        // The 0 below only lets the reading go on past a missing key; the failure noted here makes
        // the final ok() check refuse the whole record.
        if (!fields.has(key))
            fields.fail();
        return fields.optionalDouble(key).value_or(0);
    };
    SavedWindowPlacement placement;
    placement.x = number(kX);
    placement.y = number(kY);
    placement.width = number(kWidth);
    placement.height = number(kHeight);
    placement.screenName = fields.requiredString(kScreenName);
    placement.wasMaximized = fields.requiredBool(kWasMaximized);
    if (!fields.ok())
        return std::nullopt;
    return placement;
}

QJsonObject SavedWindowPlacement::toJson() const {
    return {{kX, x},
            {kY, y},
            {kWidth, width},
            {kHeight, height},
            {kScreenName, screenName},
            {kWasMaximized, wasMaximized}};
}

std::optional<SavedWindowPlacement> placementToRecord(const QRect& clientGeometry, bool fullScreen,
                                                      const std::optional<PlacementScreen>& screen,
                                                      const std::optional<QRect>& primaryGeometry) {
    if (fullScreen)
        return std::nullopt;
    // Without a screen the window is compared with itself, so both differences are 0 and the
    // record is marked maximised.
    const QRect available = screen ? screen->availableGeometry : clientGeometry;
    SavedWindowPlacement placement;
    placement.x = clientGeometry.x();
    placement.y = primaryGeometry ? flipY(clientGeometry.y(), clientGeometry.height(),
                                          bottomOf(*primaryGeometry))
                                  : clientGeometry.y();
    placement.width = clientGeometry.width();
    placement.height = clientGeometry.height();
    placement.screenName = screen ? screen->name : QString();
    // Only sizes are compared, not positions, and both must pass: 1920 × 1017 on an available 1920
    // × 1040 is 23 short and counts, while 1920 × 1015 does not.
    placement.wasMaximized =
        std::abs(clientGeometry.width() - available.width()) <= kMaximizedTolerance &&
        std::abs(clientGeometry.height() - available.height()) <= kMaximizedTolerance;
    return placement;
}

QRect initialWindowGeometry(const PlacementScreens& screens,
                            const std::optional<SavedWindowPlacement>& saved) {
    if (screens.screens.empty())
        return QRect(100, 100, 1280, 800);
    // A missing or out-of-range primary index falls back to the first screen, which exists because
    // the empty list has already returned.
    const size_t mainIndex =
        screens.primary && *screens.primary < screens.screens.size() ? *screens.primary : 0;
    const PlacementScreen& mainScreen = screens.screens[mainIndex];
    // The main screen is also the one the stored coordinates are measured from.
    const double primaryBottom = bottomOf(mainScreen.geometry);
    if (!saved)
        return mainScreen.availableGeometry;

    const double cx = saved->x + saved->width / 2;
    const double cy = saved->y + saved->height / 2;
    auto underCentre = [&](const PlacementScreen& s) {
        // The full geometry is tested, not the available area, so a centre beneath a panel or
        // taskbar still finds its screen.
        return toFrame(s.geometry, primaryBottom).contains(cx, cy);
    };
    auto named = [&](const PlacementScreen& s) { return s.name == saved->screenName; };
    auto firstWhere = [&](auto&& pass) -> const PlacementScreen* {
        auto it = std::find_if(screens.screens.begin(), screens.screens.end(), pass);
        return it == screens.screens.end() ? nullptr : &*it;
    };
    // The centre tells apart two screens with the same name. After that the name outranks the
    // position, so a window follows its screen when the layout has changed. The pointer refers
    // into the caller's list.
    const PlacementScreen* chosen =
        firstWhere([&](const PlacementScreen& s) { return underCentre(s) && named(s); });
    if (!chosen)
        chosen = firstWhere(named);
    if (!chosen)
        chosen = firstWhere(underCentre);
    if (!chosen)
        chosen = &mainScreen;

    if (saved->wasMaximized)
        return chosen->availableGeometry;
    const Frame v = toFrame(chosen->availableGeometry, primaryBottom);
    Frame frame;
    // The screen's limit is applied last and so beats the minimum: a saved width of 500 grows to
    // 720, then drops to 640 on an area 640 wide. The size must be settled before the position,
    // because fitCoordinate needs the final span.
    frame.width = std::min(std::max(saved->width, kMinimumWindowWidth), v.width);
    frame.height = std::min(std::max(saved->height, kMinimumWindowHeight), v.height);
    frame.x = fitCoordinate(saved->x, frame.width, v.x, v.maxX());
    frame.y = fitCoordinate(saved->y, frame.height, v.y, v.maxY());
    return toQtRect(frame, primaryBottom);
}

}  // namespace viewer
