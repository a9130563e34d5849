#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>

#include "base/MainQueue.h"
#include "platform/FileManager.h"

namespace platform {

namespace {

const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
// A file manager that takes the call and never answers would hold the fallback back for Qt's
// default of 25 s.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

void showItemsInFileManager(const QStringList& paths, const QString& busAddress,
                            std::function<void(bool shown)> done) {
    QDBusConnection bus =
        busAddress.isEmpty() ? QDBusConnection::sessionBus()
                             : QDBusConnection::connectToBus(
                                   busAddress, QStringLiteral("quorix-file-manager ") + busAddress);
    if (!bus.isConnected()) {
        base::mainQueue().async([done = std::move(done)] { done(false); });
        return;
    }
    QStringList uris;
    for (const QString& path : paths)
        uris << QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
    QDBusMessage call = QDBusMessage::createMethodCall(kFileManager, kFileManagerPath, kFileManager,
                                                       QStringLiteral("ShowItems"));
    // No startup notification id: the file manager raises its window by itself.
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         const bool shown = !finished->isError();
                         finished->deleteLater();
                         done(shown);
                     });
}

}  // namespace platform
