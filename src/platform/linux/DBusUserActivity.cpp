#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/UserActivity.h"

namespace platform {

void declareUserActivity() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Without a screen saver service the call fails, which changes nothing.
    bus.send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                            QStringLiteral("/org/freedesktop/ScreenSaver"),
                                            QStringLiteral("org.freedesktop.ScreenSaver"),
                                            QStringLiteral("SimulateUserActivity")));
}

}  // namespace platform
