/*
 * Asks the desktop's file manager to show a local file and, if the callback reports that it was
 * not shown, launches xdg-open on the fallback folder; the bus address is one shared string, empty
 * until set.
 */
#include "ui/FileReveal.h"

#include "app/ClientTunnels.h"
#include "files/TransferQueueRules.h"
#include "platform/FileManager.h"

namespace ui {

namespace {

QString& busAddress() {
    static QString address;
    return address;
}

}  // namespace

void FileReveal::setBusAddressForTesting(const QString& address) {
    busAddress() = address;
}

void FileReveal::reveal(const QString& localPath) {
    if (localPath.isEmpty())
        return;
    platform::showItemsInFileManager({localPath}, busAddress(), [localPath](bool shown) {
        if (!shown)
            app::launchProgram({QStringLiteral("xdg-open"),
                                {files::transferQueue::revealFallbackFolder(localPath)},
                                {}});
    });
}

}  // namespace ui
