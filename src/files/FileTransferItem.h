#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace files {

enum class FileTransferDirection { upload, download };

enum class FileTransferState { failed, queued, preparing, running, finalizing, done, cancelled };

inline bool isActive(FileTransferState state) {
    return state == FileTransferState::queued || state == FileTransferState::preparing ||
           state == FileTransferState::running || state == FileTransferState::finalizing;
}

// One upload or download of the queue. `id` is also the transfer id on the wire.
struct FileTransferItem {
    QString id;
    FileTransferDirection direction = FileTransferDirection::upload;
    QString fileName;
    bool isDirectory = false;
    int64_t totalBytes = 0;
    int64_t transferredBytes = 0;
    double speedBps = 0;
    FileTransferState state = FileTransferState::queued;
    // What a failed item shows.
    QString failureMessage;
    // Upload: the local source. Download: the final local path once done.
    QString localPath;
    QString remotePath;
    // Upload only: the remote folder asked for, empty for the host's Downloads folder.
    std::optional<QString> destDir;
    std::optional<QString> savedPath;

    bool operator==(const FileTransferItem&) const = default;
};

// One entry of a host folder listing.
struct RemoteFileEntry {
    QString name;
    QString path;
    bool isDir = false;
    int64_t size = 0;
    double modifiedAt = 0;

    bool operator==(const RemoteFileEntry&) const = default;
};

// A standard folder of the host.
struct RemoteShortcut {
    QString key;
    QString name;
    QString path;
    QString icon;

    bool operator==(const RemoteShortcut&) const = default;
};

}  // namespace files
