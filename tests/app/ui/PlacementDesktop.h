#pragma once

// Two monitors side by side on one X screen: the main one on the left, a smaller one at its
// right whose top is level with the main one's, so the stored bottom-left coordinates of a
// window on it differ from its Qt ones by more than a sign.

#include <QRect>
#include <QString>

#include "TestDesktop.h"

namespace shelltest {

inline const QString kMainMonitor = QStringLiteral("LEFT");
inline const QString kSideMonitor = QStringLiteral("RIGHT");
inline const QRect kMainArea(0, 0, 1280, 800);
inline const QRect kSideArea(1280, 0, 1024, 768);

// Xvfb's one output goes to the main monitor; left to itself it would be a third monitor, the
// size of the whole screen, and Qt would show it as a third screen.
inline DesktopLayout twoMonitorLayout() {
    return {.screen = "2304x800x24",
            .monitors = {
                {QLatin1Char('*') + kMainMonitor, QStringLiteral("1280/338x800/211+0+0"),
                 QStringLiteral("screen")},
                {kSideMonitor, QStringLiteral("1024/270x768/203+1280+0"), QStringLiteral("none")}}};
}

}  // namespace shelltest
