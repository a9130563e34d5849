#include "platform/linux/DBusSessionLockState.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>

#include <optional>

namespace platform {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

std::optional<QVariant> firstReply(const QDBusConnection& bus, const QDBusMessage& call,
                                   int timeoutMs) {
    if (!bus.isConnected())
        return std::nullopt;
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().first();
}

std::optional<bool> logindLockedHint(int timeoutMs) {
    const QDBusConnection bus = QDBusConnection::systemBus();
    QDBusMessage bySession = QDBusMessage::createMethodCall(
        kLogin1, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    bySession << static_cast<uint>(::getpid());
    const auto path = firstReply(bus, bySession, timeoutMs);
    if (!path)
        return std::nullopt;
    const QString sessionPath = path->value<QDBusObjectPath>().path();
    if (sessionPath.isEmpty())
        return std::nullopt;

    QDBusMessage property = QDBusMessage::createMethodCall(
        kLogin1, sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    property << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
    const auto value = firstReply(bus, property, timeoutMs);
    if (!value)
        return std::nullopt;
    const QVariant hint = value->value<QDBusVariant>().variant();
    if (hint.typeId() != QMetaType::Bool)
        return std::nullopt;
    return hint.toBool();
}

std::optional<bool> screenSaverActive(int timeoutMs) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"),
        QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetActive"));
    const auto value = firstReply(QDBusConnection::sessionBus(), call, timeoutMs);
    if (!value || value->typeId() != QMetaType::Bool)
        return std::nullopt;
    return value->toBool();
}

}  // namespace

DBusSessionLockState::DBusSessionLockState(int timeoutMs) : timeoutMs_(timeoutMs) {}

bool DBusSessionLockState::isScreenLocked() {
    // logind's hint is the lock itself. The screen saver's state is only asked without logind:
    // an idle screen that blanks without locking is active too, and taken for locked it would
    // stop the picture for good. A locker that does not tell logind thus counts as unlocked,
    // which is safe: the viewer sees the locker, and nothing is typed for it.
    if (const std::optional<bool> hint = logindLockedHint(timeoutMs_))
        return *hint;
    return screenSaverActive(timeoutMs_).value_or(false);
}

std::shared_ptr<SessionLockState> makeSystemSessionLockState() {
    return std::make_shared<DBusSessionLockState>();
}

}  // namespace platform
