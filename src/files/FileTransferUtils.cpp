/*
 * Picks free names, moves files and folders to them, and packs and unpacks folder archives. A name
 * from uniqueURL is only a proposal: the call that makes or renames the entry settles it, and when
 * the name was taken meanwhile the loops ask for another. Unpacking extracts into a hidden work
 * folder, moves the result out and then deletes that folder. System calls report through errno,
 * which has to be read or saved before a later call changes it.
 */
#include "files/FileTransferUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QUuid>

#include "platform/ZipArchiver.h"

namespace files {
namespace FileTransferUtils {
namespace {

// How often a move or a new folder tries the next free name when each one it picks is taken
// before it gets there.
constexpr int kFreeNameAttempts = 64;

// Owns one descriptor and closes it on scope exit, also on the early returns below. Moving leaves
// -1 behind, so only one object closes it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

QByteArray local(const QString& path) {
    return QFile::encodeName(path);
}

FileTransferError systemError(int err, const QString& what) {
    return {err, what + QStringLiteral(": ") + qt_error_string(err)};
}

// Uses lstat so that a dangling link counts as taken. Any failure of the call reads as free.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(local(path).constData(), &st) == 0;
}

platform::ZipArchiver& archiver() {
    // Built once, on first use, and shared by all callers; C++ guarantees that concurrent first
    // calls build only one.
    static const std::shared_ptr<platform::ZipArchiver> instance = platform::makeZipArchiver();
    return *instance;
}

// Removes `name` below `dirFd` and everything in it, never following a link; failures are
// ignored. Folders are made writable first, as an archive may have made them read-only.
void removeTree(int dirFd, const char* name) {
    // Files and links go with this call. A folder gives EISDIR on Linux, or EPERM as POSIX has it,
    // and goes on to be emptied; other errors end here.
    if (::unlinkat(dirFd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fchmod(fd, 0700);
    // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves it to
    // be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Collected first, so that no entry is deleted while readdir is still walking the folder.
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    for (const std::string& child : names)
        removeTree(::dirfd(dir), child.c_str());
    ::closedir(dir);
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

std::vector<std::string> childrenOf(int dirFd, int& error) {
    std::vector<std::string> names;
    error = 0;
    // Listing needs its own descriptor, since closedir would otherwise close the caller's.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        error = errno;
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    // readdir returns null both at the end and on an error, so errno is zeroed before each call:
    // still 0 means the end.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
        errno = 0;
    }
    error = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A folder moves to another parent only when it is writable itself (its ".." changes), so a
// read-only folder from an archive is made writable for the move and gets its mode back after.
template <typename Move>
bool moveKeepingMode(int dirFd, const std::string& name, Move&& move,
                     const std::function<QString()>& movedTo) {
    struct stat st {};
    // Looks at the entry itself, so a link to a folder is left alone. A folder of mode 0500
    // becomes 0700 for the move and is set back to 0500 afterwards.
    const bool unwritableFolder = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    if (unwritableFolder)
        ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
    const bool moved = move();
    // The mode calls below may overwrite errno, and a caller may build its error from it after a
    // failed move.
    const int moveError = errno;
    if (unwritableFolder) {
        // The new path is asked for only after success, as it may not be known before; a failed
        // move restores the mode at the old place.
        if (moved)
            ::chmod(local(movedTo()).constData(), st.st_mode & 07777);
        else
            ::fchmodat(dirFd, name.c_str(), st.st_mode & 07777, 0);
    }
    errno = moveError;
    return moved;
}

// mkdir -p for the destination the caller named; it may exist already.
std::optional<FileTransferError> makeFolderPath(const QString& folder) {
    const QByteArray path = local(QDir::cleanPath(folder));
    // Starts at 1 to skip the leading slash: /a/b makes /a, then finds no further slash and makes
    // /a/b.
    for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
        const QByteArray prefix = slash < 0 ? path : path.left(slash);
        if (::mkdir(prefix.constData(), 0777) != 0 && errno != EEXIST)
            return systemError(errno, QFile::decodeName(prefix));
        if (slash < 0)
            break;
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file too, so the type is checked; stat follows links, which
    // lets a link to a folder pass.
    if (::stat(path.constData(), &st) != 0)
        return systemError(errno, folder);
    if (!S_ISDIR(st.st_mode))
        return systemError(ENOTDIR, folder);
    return std::nullopt;
}

// Moves `name` below `dirFd` (a path when AT_FDCWD) into `destFolder` under a free name;
// `shown` names the source in errors.
FileTransferPathResult moveEntryToFreeName(int dirFd, const QByteArray& name, const QString& shown,
                                           const QString& destFolder,
                                           const QString& preferredName) {
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, systemError(errno, shown)};
    const bool isFolder = S_ISDIR(st.st_mode);

    for (int attempt = 0; attempt < kFreeNameAttempts; ++attempt) {
        const QString target = uniqueURL(destFolder, preferredName);
        const QByteArray to = local(target);
        // The kernel tests and renames in one step, so nothing that appears after uniqueURL looked
        // is replaced.
        if (::renameat2(dirFd, name.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return {target, std::nullopt};
        if (errno == EEXIST)
            continue;
        // EINVAL alone leads to the fallback. Other errors end the move, such as EXDEV when source
        // and destination lie on different file systems, as nothing here copies data.
        if (errno != EINVAL)
            return {{}, systemError(errno, shown)};

        // A file system without RENAME_NOREPLACE. A file gets a second name that cannot replace
        // anything, then loses its first; a folder can have no second name, so it is moved
        // after the name was seen free.
        if (!isFolder) {
            if (::linkat(dirFd, name.constData(), AT_FDCWD, to.constData(), 0) == 0) {
                ::unlinkat(dirFd, name.constData(), 0);
                return {target, std::nullopt};
            }
        } else if (!exists(target)) {
            if (::renameat(dirFd, name.constData(), AT_FDCWD, to.constData()) == 0)
                return {target, std::nullopt};
        } else {
            continue;
        }
        if (errno != EEXIST)
            return {{}, systemError(errno, shown)};
    }
    return {{}, systemError(EEXIST, destFolder)};
}

// Everything of an unpack once the extraction folder exists; the caller removes that folder.
FileTransferPathResult unpackInto(const QString& archive, const QString& destFolder,
                                  const QString& preferredName, int workFd,
                                  const QString& workPath) {
    Fd archiveFd(::open(local(archive).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!archiveFd.valid())
        return {{}, systemError(errno, archive)};
    if (auto error = archiver().extract(archiveFd.get(), workFd))
        return {{}, FileTransferError{error->code, error->message}};

    int listError = 0;
    std::vector<std::string> children = childrenOf(workFd, listError);
    if (listError != 0)
        return {{}, systemError(listError, workPath)};
    // Dropped before the count, so an archive of Photos and __MACOSX has one item and yields
    // Photos, not a folder wrapped around it.
    const auto sequestered = std::find(children.begin(), children.end(), "__MACOSX");
    if (sequestered != children.end()) {
        removeTree(workFd, "__MACOSX");
        children.erase(sequestered);
    }

    // A single item keeps its own name and preferredName is not used. The raw bytes address it in
    // the work folder; the decoded name serves the target.
    if (children.size() == 1) {
        const std::string& only = children.front();
        const QByteArray bytes = QByteArray::fromStdString(only);
        const QString name = QFile::decodeName(bytes);
        FileTransferPathResult result;
        moveKeepingMode(
            workFd, only,
            [&] {
                result = moveEntryToFreeName(workFd, bytes, workPath + QLatin1Char('/') + name,
                                             destFolder, name);
                return result.ok();
            },
            [&] { return result.path; });
        return result;
    }

    // Reached with several children or none: an empty archive gives an empty folder.
    const QString folderName = preferredName.isEmpty() ? QStringLiteral("Folder") : preferredName;
    QString target;
    // mkdir claims the name, as it fails on anything already there. The 64th EEXIST, at attempt
    // 63, is returned as the error.
    for (int attempt = 0;; ++attempt) {
        target = uniqueURL(destFolder, folderName);
        if (::mkdir(local(target).constData(), 0777) == 0)
            break;
        if (errno != EEXIST || attempt + 1 == kFreeNameAttempts)
            return {{}, systemError(errno, target)};
    }
    Fd targetFd(::open(local(target).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!targetFd.valid()) {
        const int openError = errno;
        return {{}, systemError(openError, target)};
    }
    // The children can keep their names, since the folder is new and one listing holds no name
    // twice.
    for (const std::string& child : children) {
        const bool moved = moveKeepingMode(
            workFd, child,
            [&] {
                return ::renameat2(workFd, child.c_str(), targetFd.get(), child.c_str(),
                                   RENAME_NOREPLACE) == 0 ||
                       (errno == EINVAL &&
                        ::renameat(workFd, child.c_str(), targetFd.get(), child.c_str()) == 0);
            },
            [&] { return target + QLatin1Char('/') + QFile::decodeName(child.c_str()); });
        if (!moved) {
            // Built before the clean-up, whose own calls change errno.
            const FileTransferError error =
                systemError(errno, target + QLatin1Char('/') + QFile::decodeName(child.c_str()));
            // The folder is new and ours: nothing of the archive stays behind.
            removeTree(AT_FDCWD, local(target).constData());
            return {{}, error};
        }
    }
    return {target, std::nullopt};
}

}  // namespace

QString sanitizeFileName(const QString& name) {
    QString result = name.trimmed();
    result.replace(QLatin1Char('/'), QLatin1Char('_'));
    result.replace(QLatin1Char('\\'), QLatin1Char('_'));
    result.remove(QChar(u'\0'));
    // Tested after the NULs are gone: a dot, a NUL and a dot only now form "..", which becomes
    // "_..".
    if (result == QLatin1String(".") || result == QLatin1String(".."))
        result.prepend(QLatin1Char('_'));
    if (result.isEmpty())
        return QStringLiteral("file");
    return result;
}

QString uniqueURL(const QString& folder, const QString& preferredName) {
    const QDir dir(folder);
    const QString name = sanitizeFileName(preferredName);
    const QString first = dir.filePath(name);
    if (!exists(first))
        return first;

    // A leading dot starts a hidden name, not an extension; a trailing one ends no extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Cuts at the last dot: photo.tar.gz gives photo.tar (1).gz, while .bashrc and "a." have no
    // extension and get the number at the end.
    const bool hasExtension = dot > 0 && dot + 1 < name.size();
    const QString base = hasExtension ? name.left(dot) : name;
    const QString suffix = hasExtension ? name.mid(dot) : QString();
    for (int i = 1; i <= 9999; ++i) {
        const QString candidate =
            dir.filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(suffix));
        if (!exists(candidate))
            return candidate;
    }
    // Reached once the plain name and all 9999 numbered ones are taken; report.pdf becomes
    // something like report-1A2B3C.pdf.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return dir.filePath(base + QLatin1Char('-') + uuid.left(6) + suffix);
}

FileTransferPathResult moveToFreeName(const QString& source, const QString& destFolder,
                                      const QString& preferredName) {
    return moveEntryToFreeName(AT_FDCWD, local(source), source, destFolder, preferredName);
}

std::optional<FileTransferError> zipDirectory(const QString& source, const QString& archive) {
    const QByteArray path = local(archive);
    ::unlink(path.constData());
    // After the unlink, O_EXCL insists on making a new file. Mode 0600 therefore applies, as open
    // uses it only on creation, and an existing file or link is not written through.
    Fd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return systemError(errno, archive);
    if (auto error = archiver().pack(source, fd.get())) {
        ::unlink(path.constData());
        return FileTransferError{error->code, error->message};
    }
    return std::nullopt;
}

FileTransferPathResult unzipArchive(const QString& archive, const QString& destFolder,
                                    const QString& preferredName) {
    if (auto error = makeFolderPath(destFolder))
        return {{}, error};
    const QByteArray dest = local(destFolder);
    Fd destFd(::open(dest.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destFd.valid())
        return {{}, systemError(errno, destFolder)};

    // Inside the destination, so that every final move is a rename within one file system; the
    // listing hides it by its ".quorix-" prefix.
    QByteArray work = local(QDir(destFolder).filePath(QStringLiteral(".quorix-unzip-XXXXXX")));
    // mkdtemp writes the chosen letters over the X's in place, so `work` then holds the real path;
    // the folder is made with mode 0700.
    if (::mkdtemp(work.data()) == nullptr)
        return {{}, systemError(errno, destFolder)};
    const QByteArray workName = work.mid(work.lastIndexOf('/') + 1);
    Fd workFd(::openat(destFd.get(), workName.constData(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FileTransferPathResult result;
    // No early return here: whatever the outcome, removeTree below has to run. After a success the
    // wanted items have already been moved out.
    if (!workFd.valid())
        result = {{}, systemError(errno, QFile::decodeName(work))};
    else
        result =
            unpackInto(archive, destFolder, preferredName, workFd.get(), QFile::decodeName(work));
    removeTree(destFd.get(), workName.constData());
    return result;
}

}  // namespace FileTransferUtils
}  // namespace files
