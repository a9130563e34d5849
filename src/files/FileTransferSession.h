#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QUrl>

namespace files {

// The client's file channel to one device, as a stream session of the same device sees it.
// Main thread only.
class FileTransferSession {
public:
    virtual ~FileTransferSession() = default;

    // Items queued, preparing, running or finalising.
    virtual int activeTransferCount() const = 0;
    // Called on the main thread whenever the transfer queue changes; a new callback replaces
    // the earlier one, and an empty one removes it.
    virtual void setOnTransferActivity(std::function<void()> callback) = 0;
    // Queues one upload per existing local file or folder (missing ones are skipped) into
    // `destDir` on the host, the host's Downloads folder when it is empty, and starts the next.
    virtual void enqueueUploads(const QList<QUrl>& urls, const QString& destDir) = 0;
    // Closes the file channel; without `keepQueue` running transfers and queued uploads are
    // cancelled. The session stays usable and connects again on its next use.
    virtual void disconnectInternal(bool keepQueue) = 0;
};

}  // namespace files
