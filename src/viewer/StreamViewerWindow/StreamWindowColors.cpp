#include "viewer/StreamViewerWindow/StreamWindowColors.h"

namespace viewer {

QColor StreamWindowColors::routeTint(const QString& routeLabel) {
    if (routeLabel.startsWith(QStringLiteral("LAN")))
        return activeGreen();
    if (routeLabel.contains(QStringLiteral("UDP")))
        return mintAccent();
    if (routeLabel.contains(QStringLiteral("P2P")) ||
        routeLabel.contains(QStringLiteral("EasyTier")))
        return systemCyan();
    return tunnelBlue();
}

QColor StreamWindowColors::ghostChromeFill(bool enabled, bool hovered) {
    return enabled && hovered ? QColor::fromRgbF(1, 1, 1, 0.12f) : QColor(Qt::transparent);
}

}  // namespace viewer
