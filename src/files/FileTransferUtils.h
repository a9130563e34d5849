#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include "files/FileTransferItem.h"

class QObject;

namespace files {

// A failed file or archive operation: `code` is 1 for an archive the library refused (or the
// errno of a failed system call), `message` says what failed, naming the refused entry when
// there is one.
struct FileTransferError {
    int code = 1;
    QString message;
};

// A path made by an operation, or why it could not be made.
struct FileTransferPathResult {
    QString path;
    std::optional<FileTransferError> error;

    bool ok() const { return !error.has_value(); }
};

// Names and folder archives for both ends of the file channel: received names made safe as one
// path component, free names that never overwrite, and folders moved as zip archives. Paths are
// local file paths. Every function is synchronous, keeps no state and may run on any thread;
// the archive ones block, so callers keep them off queues that must stay responsive.
namespace FileTransferUtils {

// The name trimmed, with "/" and "\" made "_", NULs removed, "." and ".." prefixed with "_",
// and "file" for nothing left.
QString sanitizeFileName(const QString& name);

// `folder` joined with the sanitised `preferredName`, or with the first free "name (i).ext",
// i up to 9999, then "name-xxxxxx.ext" with six characters of a fresh UUID, untested.
QString uniqueURL(const QString& folder, const QString& preferredName);

// Moves the file or folder at `source` into `destFolder` under `preferredName`, or under the
// next free name when one appears meanwhile; never overwrites. Gives the final path.
FileTransferPathResult moveToFreeName(const QString& source, const QString& destFolder,
                                      const QString& preferredName);

// Packs the folder `source` into a zip at `archive` holding one top-level folder, the source
// under its own name. Whatever was at `archive` is replaced; fails rather than leaving out a
// file it cannot read. The archive is made 0600. Links inside the folder are stored as links,
// never followed; FIFOs, sockets and devices are left out. On failure no archive is left.
std::optional<FileTransferError> zipDirectory(const QString& source, const QString& archive);

// Unpacks the zip at `archive` into `destFolder` (made when missing): its one top-level item
// under a free name, or for none or several a new folder named `preferredName` ("Folder" when
// empty) that holds them. A top-level "__MACOSX" is dropped. Gives the path created; on failure
// nothing of the archive is left in `destFolder`. The archive itself stays.
// The entries are written into a hidden ".quorix-unzip-" folder inside `destFolder` first, so
// the final moves stay within one file system. An entry that would land outside it or write
// through a link, a device, socket or FIFO, a hard link, or a name met twice (also when the two
// differ only in Unicode normal form) refuses the whole archive with code 1 and a text naming
// the entry. Set-uid, set-gid and sticky bits and owners are dropped; modes get the umask.
FileTransferPathResult unzipArchive(const QString& archive, const QString& destFolder,
                                    const QString& preferredName);

// Display texts of byte counts and speeds, independent of the locale (always a decimal point):
// up to 1023 "n B", then "%.1f KB", "%.1f MB", "%.2f GB"; the unit is chosen on the unrounded
// value, so 1048575 gives "1024.0 KB".
QString formatBytes(int64_t bytes);
// Below 1024 the whole bytes per second ("1023 B/s"), then "%.0f KB/s", then "%.1f MB/s".
QString formatSpeed(double bytesPerSecond);

// The local-file URLs among the dropped `urls`, each once (the first occurrence keeps its
// place), handed to `completion` on a later turn of the main loop, also when there are none.
// Nothing is delivered once `context` is gone.
void extractLocalFileURLs(const QList<QUrl>& urls, QObject* context,
                          std::function<void(QList<QUrl>)> completion);

// The symbol a remote entry is drawn with: an application bundle or a folder, else by the
// lower-cased extension of its name (the part after the last dot), "doc" for any other.
QString symbolName(const RemoteFileEntry& entry);

}  // namespace FileTransferUtils

}  // namespace files
