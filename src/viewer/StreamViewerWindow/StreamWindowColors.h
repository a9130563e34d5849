#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace viewer {

// The stream window's named colours (sRGB), the tint of a route label, and the look of the
// title band's hover chrome.
class StreamWindowColors : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor barTopColor READ barTopColor CONSTANT)
    Q_PROPERTY(QColor barBottomColor READ barBottomColor CONSTANT)
    Q_PROPERTY(QColor primaryInk READ primaryInk CONSTANT)
    Q_PROPERTY(QColor mutedInk READ mutedInk CONSTANT)
    Q_PROPERTY(QColor activeGreen READ activeGreen CONSTANT)
    Q_PROPERTY(QColor mintAccent READ mintAccent CONSTANT)
    Q_PROPERTY(QColor liveRed READ liveRed CONSTANT)
    Q_PROPERTY(QColor systemCyan READ systemCyan CONSTANT)
    Q_PROPERTY(QColor systemOrange READ systemOrange CONSTANT)
    Q_PROPERTY(QColor systemMint READ systemMint CONSTANT)
public:
    using QObject::QObject;

    static QColor barTopColor() { return QColor::fromRgbF(0.106f, 0.137f, 0.200f); }
    static QColor barBottomColor() { return QColor::fromRgbF(0.078f, 0.106f, 0.157f); }
    static QColor primaryInk() { return QColor::fromRgbF(0.933f, 0.949f, 0.973f); }
    static QColor mutedInk() { return QColor::fromRgbF(0.608f, 0.659f, 0.745f); }
    static QColor activeGreen() { return QColor::fromRgbF(0.188f, 0.820f, 0.345f); }
    static QColor mintAccent() { return QColor::fromRgbF(0.243f, 0.878f, 0.690f); }
    static QColor liveRed() { return QColor::fromRgbF(1.000f, 0.341f, 0.302f); }
    // The desktop's standard accents, in the system's dark-appearance values.
    static QColor systemCyan() { return QColor::fromRgb(100, 210, 255); }
    static QColor systemOrange() { return QColor::fromRgb(255, 159, 10); }
    static QColor systemMint() { return QColor::fromRgb(102, 212, 207); }
    // Routes through the tunnel, and every label no other rule names.
    static QColor tunnelBlue() { return QColor::fromRgbF(0.38f, 0.65f, 1.0f); }

    // Case-sensitive, first match: a LAN route green, a datagram route mint, a mesh route
    // cyan, anything else light blue.
    Q_INVOKABLE static QColor routeTint(const QString& routeLabel);

    // A title-bar control: dimmed while disabled, and a fill under the pointer only while
    // enabled.
    Q_INVOKABLE static double ghostChromeOpacity(bool enabled) { return enabled ? 1.0 : 0.42; }
    Q_INVOKABLE static QColor ghostChromeFill(bool enabled, bool hovered);
};

}  // namespace viewer
