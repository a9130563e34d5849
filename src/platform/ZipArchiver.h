#pragma once

#include <memory>
#include <optional>

#include <QString>

namespace platform {

// Why packing or unpacking stopped: `code` is 1 when the archive library refused the archive or
// an entry was refused, else the errno of the failed system call; `message` is the library's
// own text, or names the entry and what was wrong with it.
struct ArchiveError {
    int code = 1;
    QString message;
};

// Bounds on what one unpack may write; zero leaves a bound off.
struct ExtractLimits {
    // Entries of any kind.
    qint64 maxEntries = 0;
    // Bytes of file data, as written.
    qint64 maxTotalBytes = 0;
    // When set, every entry must lie at or below this one top-level name.
    QString onlyTopLevelName;
};

// Folders to and from standard zip archives: deflate, Zip64 where sizes need it, UTF-8 names
// flagged, directory entries, Unix modes, symbolic links stored as links. Names are taken and
// written byte for byte. Every call blocks and keeps no state, and may run on any thread; the
// library's name conversions run in a UTF-8 locale on the calling thread whatever the process
// locale is.
class ZipArchiver {
public:
    virtual ~ZipArchiver() = default;

    // Writes the folder at `sourceFolder` (a link to a folder is followed there, and only there)
    // into the open, empty file `archiveFd` as one top-level folder under the source's own name.
    // Inside it nothing is followed: links are stored as links, and FIFOs, sockets and devices
    // are left out. A file or folder that cannot be read fails the whole pack. `archiveFd` stays
    // open.
    virtual std::optional<ArchiveError> pack(const QString& sourceFolder, int archiveFd) = 0;

    // Reads the zip open at `archiveFd` (seekable) and writes its entries below the folder
    // `destDirFd`, which should be new and empty. Entries go only where their names say, never
    // through a link or outside the folder: an absolute name, an empty, "." or ".." component, a
    // device, FIFO, socket or hard link, or a name met before refuses the whole archive.
    // Set-uid, set-gid and sticky bits and owners are dropped; modes get the process umask. On
    // failure whatever was written stays below `destDirFd` for the caller to remove. Both
    // descriptors stay open.
    // `limits` refuses the whole archive once an entry would break one of them.
    virtual std::optional<ArchiveError> extract(int archiveFd, int destDirFd,
                                                const ExtractLimits& limits) = 0;
    std::optional<ArchiveError> extract(int archiveFd, int destDirFd) {
        return extract(archiveFd, destDirFd, ExtractLimits{});
    }
};

// The archiver of this system (libarchive's zip reader and writer).
std::shared_ptr<ZipArchiver> makeZipArchiver();

}  // namespace platform
