#include "ui/FileReveal.h"

#include "app/ClientTunnels.h"
#include "files/TransferQueueRules.h"
#include "platform/FileManager.h"

namespace ui {

void FileReveal::reveal(const QString& localPath) {
    if (localPath.isEmpty())
        return;
    platform::showItemsInFileManager({localPath}, [localPath](bool shown) {
        if (!shown)
            app::launchProgram({QStringLiteral("xdg-open"),
                                {files::transferQueue::revealFallbackFolder(localPath)},
                                {}});
    });
}

}  // namespace ui
