/*
 * Packs a folder tree into a zip and unpacks a zip into a folder, both through libarchive and on
 * descriptors the caller opened. Packing walks the tree depth first, writing a header and then
 * data for each entry; unpacking takes entries in turn, checks each name and type before touching
 * the disk, and creates the entry relative to an open parent folder. Both directions run inside a
 * thread-local LC_CTYPE scope that must outlive the libarchive handle. Folder modes and times are
 * held back until the last entry is written. The first error ends either operation, and what was
 * written by then stays in place.
 */
#include "platform/ZipArchiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform {
namespace {

// Serves both as the size of the packer's read buffer and as the block size in which libarchive
// reads an archive.
constexpr size_t kCopyBlock = 256 * 1024;

// libarchive converts entry names between the archive's UTF-8 and LC_CTYPE of the calling
// thread, and its zip writer flags a non-ASCII name as UTF-8 only when that LC_CTYPE is UTF-8;
// under the C locale every non-ASCII name would fail to convert. Each archive call therefore
// runs with its own LC_CTYPE on its own thread, leaving the process locale alone.
class CtypeScope {
public:
    // Created on first use and kept for the life of the process. If the system has no C.UTF-8
    // locale, newlocale gives zero, and a scope built from that changes nothing.
    static locale_t utf8() {
        static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return locale;
    }
    static locale_t plain() {
        static const locale_t locale = newlocale(LC_CTYPE_MASK, "C", locale_t(0));
        return locale;
    }

    // A zero locale makes the whole scope do nothing, which writeHeader relies on to keep the
    // locale pack() has already set.
    explicit CtypeScope(locale_t locale) {
        if (locale != locale_t(0))
            previous_ = uselocale(locale);
    }
    // Scopes can nest, as writeHeader's does inside pack()'s, so they have to end in reverse order
    // for the thread to get its first locale back.
    ~CtypeScope() {
        if (previous_ != locale_t(0))
            uselocale(previous_);
    }
    CtypeScope(const CtypeScope&) = delete;
    CtypeScope& operator=(const CtypeScope&) = delete;

private:
    locale_t previous_ = locale_t(0);
};

// Checks by a round trip: bytes that are not valid UTF-8 decode to U+FFFD and encode back
// differently. A lone byte E9, for example, returns as EF BF BD, so the comparison fails.
bool isUtf8(const std::string& text) {
    const QByteArray bytes = QByteArray::fromStdString(text);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Sole owner of a descriptor, with -1 for none. The destructor drops the result of close, so code
// that must know whether closing worked takes the descriptor out with release() first.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far, which is how openParent lets go of each level as it steps
    // down. Without the self check, a move onto itself would close the descriptor and lose it.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// For messages only: bytes that are not UTF-8 turn into replacement characters, so the result must
// not be used to find the file again.
QString nameText(const std::string& name) {
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// Takes the errno value as an argument, so it is read before the string work here or a closing
// descriptor on the way out can overwrite it.
ArchiveError systemError(int err, const std::string& what) {
    return {err, nameText(what) + QStringLiteral(": ") + qt_error_string(err)};
}

// Prefers libarchive's own text and uses the fallback when there is none. The code is 1 in both
// cases, so only the text tells library errors apart.
ArchiveError libraryError(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    if (text == nullptr || *text == '\0')
        return {1, QString::fromLatin1(fallback)};
    return {1, QString::fromUtf8(text).trimmed()};
}

// Both values go through a single arg() call, so a name that itself contains "%2" is shown as it
// is instead of being filled in.
ArchiveError refused(const std::string& name, const char* why) {
    return {1, QStringLiteral("Refused archive entry \"%1\": %2")
                   .arg(nameText(name), QString::fromLatin1(why))};
}

// The umask as the kernel reports it; asking umask() would change it for every thread.
mode_t processUmask() {
    // Used when the status file cannot be opened, has no Umask line or holds a value that does not
    // parse.
    constexpr mode_t kUsual = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return kUsual;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("Umask:"))
            continue;
        bool ok = false;
        // The field is octal: "Umask:\t0022" leaves "0022" after the cut and trim, which reads as
        // 022, that is 18 in decimal.
        const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
        return ok ? mode_t(value & 0777) : kUsual;
    }
    return kUsual;
}

// Names in a folder, "." and ".." left out, in byte order so that archives come out the same
// for the same tree.
bool listFolder(int dirFd, std::vector<std::string>& names) {
    // fdopendir takes over its descriptor and closedir closes it, while the caller still needs
    // dirFd for its children, so a duplicate is listed. The two share one read position, so a
    // second listing of the same dirFd would start where this one ended.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    // A failed fdopendir has not taken the duplicate over, so it must be closed by hand here.
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that a stale value does not pass for a read error.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    // closedir and the sort may change errno, and addFolder reads it after a false return. On
    // failure `names` may hold part of the listing.
    errno = readError;
    return readError == 0;
}

// Owns one libarchive entry. Copying is barred because two owners would free the same entry twice.
class EntryHandle {
public:
    EntryHandle() : entry_(archive_entry_new()) {}
    ~EntryHandle() { archive_entry_free(entry_); }
    EntryHandle(const EntryHandle&) = delete;
    EntryHandle& operator=(const EntryHandle&) = delete;
    archive_entry* get() const { return entry_; }

private:
    archive_entry* entry_;
};

// Writes one tree into an open archive that it does not own. All files share the one read buffer,
// and archiveStat_ holds the device and inode by which the output file is recognised when the walk
// meets it.
class Packer {
public:
    Packer(archive* a, const struct stat& archiveStat)
        : archive_(a), archiveStat_(archiveStat), buffer_(kCopyBlock) {}

    // Writes the folder's own header, then its children, calling itself for subfolders. `name`
    // comes without a trailing slash: "docs" gives the entry "docs/" and a child "docs/a.txt".
    // Each level keeps its descriptor open until its subtree is done, so depth costs descriptors
    // as well as stack.
    std::optional<ArchiveError> addFolder(int fd, const std::string& name, const struct stat& st) {
        EntryHandle entry;
        archive_entry_copy_stat(entry.get(), &st);
        archive_entry_copy_pathname(entry.get(), (name + '/').c_str());
        // The copied stat carries the directory's own size, often 4096, which would announce data
        // that never follows.
        archive_entry_set_size(entry.get(), 0);
        if (auto error = writeHeader(entry.get()))
            return error;

        std::vector<std::string> names;
        if (!listFolder(fd, names))
            return systemError(errno, name);
        for (const std::string& child : names) {
            const std::string childName = name + '/' + child;
            struct stat cst {};
            if (::fstatat(fd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
                return systemError(errno, childName);
            std::optional<ArchiveError> error;
            if (S_ISDIR(cst.st_mode)) {
                // The entry may have changed since fstatat looked at it. With these flags a link
                // put in its place fails to open instead of leading the walk out of the tree.
                Fd sub(
                    ::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub.valid())
                    return systemError(errno, childName);
                // Read again from the open descriptor, so the header describes the folder that is
                // really walked.
                if (::fstat(sub.get(), &cst) != 0)
                    return systemError(errno, childName);
                error = addFolder(sub.get(), childName, cst);
            } else if (S_ISREG(cst.st_mode)) {
                // The stat above only chooses the branch; addFile takes its own from the
                // descriptor it opens.
                error = addFile(fd, child, childName);
            } else if (S_ISLNK(cst.st_mode)) {
                error = addLink(fd, child, childName, cst);
            }
            // FIFOs, sockets and devices are never opened: reading one could block or have
            // effects, and none of them is data to send.
            if (error)
                return error;
        }
        return std::nullopt;
    }

private:
    std::optional<ArchiveError> writeHeader(archive_entry* entry) {
        // A name that is not UTF-8 goes in unflagged, bytes as they are, as older zips have
        // them; flagged, it would make the whole archive unreadable to strict readers.
        const bool plainName = !isUtf8(archive_entry_pathname(entry));
        CtypeScope scope(plainName ? CtypeScope::plain() : locale_t(0));
        // Warnings pass; only codes below ARCHIVE_WARN, meaning the entry or the archive failed,
        // end the packing.
        if (archive_write_header(archive_, entry) < ARCHIVE_WARN)
            return libraryError(archive_, "ditto exit 1");
        return std::nullopt;
    }

    // The size in the header comes from the open file, and exactly that many bytes are then read.
    // Bytes appended meanwhile are left out, and a file that became shorter is an error.
    std::optional<ArchiveError> addFile(int dirFd, const std::string& leaf,
                                        const std::string& name) {
        // O_NONBLOCK: a FIFO put in the file's place since it was looked at must not block.
        Fd file(::openat(dirFd, leaf.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid())
            return systemError(errno, name);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return systemError(errno, name);
        // Something that is no longer a regular file is skipped without an error, like the special
        // files in addFolder.
        if (!S_ISREG(st.st_mode))
            return std::nullopt;
        // The archive being written may sit inside the folder it packs.
        if (st.st_dev == archiveStat_.st_dev && st.st_ino == archiveStat_.st_ino)
            return std::nullopt;

        EntryHandle entry;
        archive_entry_copy_stat(entry.get(), &st);
        archive_entry_copy_pathname(entry.get(), name.c_str());
        if (auto error = writeHeader(entry.get()))
            return error;
        off_t left = st.st_size;
        // Reads are capped by what is left as well as by the buffer: a 600 KiB file takes 256, 256
        // and 88 KiB if no read comes back short. Short reads are fine, since only the bytes
        // received are subtracted.
        while (left > 0) {
            const ssize_t got = ::read(file.get(), buffer_.data(),
                                       size_t(std::min<off_t>(left, off_t(buffer_.size()))));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return systemError(errno, name);
            }
            if (got == 0)
                return ArchiveError{
                    EIO, nameText(name) + QStringLiteral(": file shrank while it was packed")};
            // Anything but the full count is a failure, so a partial write is not retried.
            if (archive_write_data(archive_, buffer_.data(), size_t(got)) != got)
                return libraryError(archive_, "ditto exit 1");
            left -= got;
        }
        if (archive_write_finish_entry(archive_) < ARCHIVE_WARN)
            return libraryError(archive_, "ditto exit 1");
        return std::nullopt;
    }

    std::optional<ArchiveError> addLink(int dirFd, const std::string& leaf, const std::string& name,
                                        const struct stat& st) {
        // Some file systems report a size of 0 for links, so there is room for at least 255 bytes,
        // plus one. A link of size 10 gets a buffer of 256.
        std::vector<char> target(size_t(std::max<off_t>(st.st_size, 255)) + 1);
        const ssize_t length = ::readlinkat(dirFd, leaf.c_str(), target.data(), target.size());
        if (length < 0)
            return systemError(errno, name);
        // readlinkat cuts a long target without saying so, so a full buffer may hold only part of
        // it. Refusing that case also keeps a byte free for the terminator: with 256 bytes, a
        // target of 255 fits and one of 256 does not.
        if (size_t(length) >= target.size())
            return systemError(ENAMETOOLONG, name);
        target[size_t(length)] = '\0';
        EntryHandle entry;
        archive_entry_copy_stat(entry.get(), &st);
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_size(entry.get(), 0);
        archive_entry_copy_symlink(entry.get(), target.data());
        return writeHeader(entry.get());
    }

    archive* archive_;
    struct stat archiveStat_;
    std::vector<char> buffer_;
};

// Frees the writer on every way out of pack(). The result of freeing is dropped, so pack() closes
// the archive itself to hear of a late failure.
struct ArchiveWriter {
    archive* a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// Splits an entry's name into its components, or says why it may not be written.
const char* splitName(std::string name, bool isFolder, std::vector<std::string>& parts) {
    // Returns null when the name is accepted, and `parts` then has at least one component. After a
    // refusal `parts` may hold the components before the bad one, so it must not be used.
    if (name.empty())
        return "empty name";
    if (name.front() == '/')
        return "absolute name";
    // Just one slash is dropped, and only for folders. The folder "a/b/" gives "a" and "b", while
    // "a//" or a file named "a/" ends in an empty component and is refused.
    if (isFolder && name.back() == '/')
        name.pop_back();
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty())
            return "empty name component";
        if (part == "." || part == "..")
            return "name component \".\" or \"..\"";
        parts.push_back(std::move(part));
        if (slash == std::string::npos)
            return nullptr;
        start = slash + 1;
    }
}

// Joins the first `count` components, which must not exceed the size of `parts`: "a", "b", "c"
// with a count of 2 gives "a/b". No trailing slash is added, so a folder and a file of the same
// name share one key.
std::string joinName(const std::vector<std::string>& parts, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            joined += '/';
        joined += parts[i];
    }
    return joined;
}

// A zip of no entries is only its end record (and that record's comment). libarchive's seekable
// reader finds no entry to recognise it by and refuses it, but it is a valid archive of nothing.
bool isEmptyZip(int fd) {
    constexpr size_t kEndRecord = 22;
    unsigned char record[kEndRecord];
    struct stat st {};
    // pread works from the start of the file wherever libarchive's failed attempt left the read
    // position.
    if (::fstat(fd, &st) != 0 || ::pread(fd, record, kEndRecord, 0) != ssize_t(kEndRecord))
        return false;
    const auto le16 = [&](size_t at) {
        return unsigned(record[at]) | unsigned(record[at + 1]) << 8;
    };
    // Both entry counts must be zero, and the record plus its comment must make up the whole file:
    // a comment of 5 bytes requires a size of 27.
    return std::memcmp(record, "PK\x05\x06", 4) == 0 && le16(8) == 0 && le16(10) == 0 &&
           st.st_size == off_t(kEndRecord + le16(20));
}

// Writes the entries of an open archive below rootFd_, owning neither. written_ catches repeated
// names, folders_ collects what finishFolders applies at the end, and the counters carry the
// limits across entries, so one object serves one archive.
class Extractor {
public:
    Extractor(archive* a, int rootFd, const ExtractLimits& limits)
        : archive_(a),
          rootFd_(rootFd),
          umask_(processUmask()),
          limits_(limits),
          topName_(QFile::encodeName(limits.onlyTopLevelName).toStdString()) {}

    // On an error it returns at once: entries already written remain, and the folders made for
    // them are still 0700.
    std::optional<ArchiveError> run() {
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(archive_, &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status < ARCHIVE_WARN)
                return libraryError(archive_, "ditto extract exit 1");
            // The count goes up before the entry is written, so with a limit of 2 the third header
            // is refused. A limit of zero or less turns the check off.
            if (limits_.maxEntries > 0 && ++entries_ > limits_.maxEntries)
                return ArchiveError{1, QStringLiteral("Refused an archive of more than %1 entries")
                                           .arg(limits_.maxEntries)};
            if (auto error = writeEntry(entry))
                return error;
        }
        return finishFolders();
    }

private:
    // Settings put off until the folder's contents are written; `mtime` counts only when `hasTime`
    // is set.
    struct FolderFinish {
        mode_t mode;
        bool hasTime = false;
        timespec mtime{};
    };

    // Type, name and repetition are all checked before the first change on disk. After that,
    // folders, links and files each take their own branch and return.
    std::optional<ArchiveError> writeEntry(archive_entry* entry) {
        const char* rawName = archive_entry_pathname(entry);
        if (rawName == nullptr)
            return ArchiveError{
                1, QStringLiteral("Refused an archive entry whose name cannot be read")};
        const std::string name = rawName;
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refused(name, "not a file, folder or link");
        if (archive_entry_hardlink(entry) != nullptr)
            return refused(name, "hard link");

        std::vector<std::string> parts;
        if (const char* why = splitName(name, type == AE_IFDIR, parts))
            return refused(name, why);
        if (!topName_.empty() && parts.front() != topName_)
            return refused(name, "outside the one expected top-level folder");
        const std::string key = joinName(parts, parts.size());
        // Parents made by openParent are not recorded here, so a folder's own entry may follow the
        // entries inside it, but may not come twice.
        if (!written_.insert(key).second)
            return refused(name, "name repeated");

        Fd parent;
        if (auto error = openParent(name, parts, parent))
            return error;
        const int parentFd = parent.valid() ? parent.get() : rootFd_;
        const std::string& leaf = parts.back();
        // Drops setuid, setgid and sticky bits and then applies the umask: 04775 with a umask of
        // 022 becomes 0755.
        const mode_t mode = (archive_entry_perm(entry) & 0777) & ~umask_;
        // The first slot is the access time, which is left alone; the second is set only if the
        // entry has a modification time.
        timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        const bool hasTime = archive_entry_mtime_is_set(entry);
        if (hasTime)
            times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};

        if (type == AE_IFDIR) {
            if (::mkdirat(parentFd, leaf.c_str(), 0700) != 0) {
                if (errno != EEXIST)
                    return systemError(errno, name);
                // Only a folder made earlier for an entry inside it may stand here.
                Fd existing(::openat(parentFd, leaf.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!existing.valid())
                    return refused(name, "name already taken");
            }
            // Replaces the default that openParent may have stored when an inner entry came first,
            // so the folder's own mode and time win.
            FolderFinish& finish = folders_[key];
            finish.mode = mode;
            finish.hasTime = hasTime;
            finish.mtime = times[1];
            return std::nullopt;
        }

        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '\0')
                return refused(name, "link without a target");
            // The target is stored as the archive gives it, without being resolved. A later entry
            // that names this link as a parent is refused in openParent.
            if (::symlinkat(target, parentFd, leaf.c_str()) != 0) {
                if (errno == EEXIST)
                    return refused(name, "name already taken");
                return systemError(errno, name);
            }
            ::utimensat(parentFd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return std::nullopt;
        }

        // O_EXCL fails on anything already there, a dangling link included, so nothing is
        // overwritten. The file stays 0600 until its data is complete.
        Fd file(::openat(parentFd, leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST)
                return refused(name, "name already taken");
            return systemError(errno, name);
        }
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(archive_, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            // A warning here is a checksum or size that does not match: damaged data.
            if (status != ARCHIVE_OK)
                return libraryError(archive_, "ditto extract exit 1");
            const char* bytes = static_cast<const char*>(block);
            // Counts the unpacked bytes really delivered, not the size the entry claims, and does
            // so before writing, so a block that would pass the limit is not written.
            totalBytes_ += qint64(size);
            if (limits_.maxTotalBytes > 0 && totalBytes_ > limits_.maxTotalBytes)
                return ArchiveError{1, QStringLiteral("Refused an archive of more than %1 bytes")
                                           .arg(limits_.maxTotalBytes)};
            while (size > 0) {
                // Each block goes to its own offset, so ranges the archive skips become holes.
                // After a short write the pointer, size and offset move on together.
                const ssize_t put = ::pwrite(file.get(), bytes, size, off_t(offset));
                if (put < 0) {
                    if (errno == EINTR)
                        continue;
                    return systemError(errno, name);
                }
                bytes += put;
                size -= size_t(put);
                offset += put;
            }
        }
        // fchmod ignores the umask, which is why `mode` had it applied earlier.
        if (::fchmod(file.get(), mode) != 0)
            return systemError(errno, name);
        ::futimens(file.get(), times);
        // Some file systems report a failed write only on close. release() comes first so that the
        // destructor does not close the same number again.
        if (::close(file.release()) != 0)
            return systemError(errno, name);
        return std::nullopt;
    }

    // Opens the folder that holds the entry, making missing folders on the way; none of them
    // may be a link or anything but a folder. Leaves `parent` empty for the root itself.
    std::optional<ArchiveError> openParent(const std::string& name,
                                           const std::vector<std::string>& parts, Fd& parent) {
        // Stops before the last component, the entry itself. For "a/b/c.txt" it opens "a" under
        // the root, then "b" under "a", and `parent` ends as "b".
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const int at = parent.valid() ? parent.get() : rootFd_;
            const char* part = parts[i].c_str();
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            Fd next(::openat(at, part, kFlags));
            if (!next.valid() && errno == ENOENT) {
                // EEXIST is no error here, because the second open decides whether what now stands
                // there is a folder.
                if (::mkdirat(at, part, 0700) != 0 && errno != EEXIST)
                    return systemError(errno, name);
                // Keeps a record that already exists. A new one gets 0777 less the umask and no
                // time, and stands unless the archive has an entry for this folder.
                folders_.try_emplace(joinName(parts, i + 1), FolderFinish{0777 & ~umask_});
                next = Fd(::openat(at, part, kFlags));
            }
            if (!next.valid()) {
                // With these open flags Linux may report a link as either of the two codes, so
                // both mean the same refusal.
                if (errno == ELOOP || errno == ENOTDIR)
                    return refused(name, "a parent is a link or not a folder");
                return systemError(errno, name);
            }
            parent = std::move(next);
        }
        return std::nullopt;
    }

    // Folders stay 0700 while entries go into them, and get their own modes and times last,
    // inner ones before the folders that hold them.
    std::optional<ArchiveError> finishFolders() {
        // A folder's key sorts before the keys inside it, "a" before "a/b", so going backwards
        // reaches inner folders first. Otherwise an outer folder given a mode without access could
        // block the way to the inner ones.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            std::vector<std::string> parts;
            // The result can be ignored, since the keys were joined from components that had
            // already passed this check.
            splitName(it->first, false, parts);
            Fd parent;
            if (auto error = openParent(it->first, parts, parent))
                return error;
            Fd folder(::openat(parent.valid() ? parent.get() : rootFd_, parts.back().c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid())
                return systemError(errno, it->first);
            if (::fchmod(folder.get(), it->second.mode) != 0)
                return systemError(errno, it->first);
            // Set only now because creating entries in a folder updates its modification time.
            if (it->second.hasTime) {
                const timespec times[2] = {{0, UTIME_OMIT}, it->second.mtime};
                ::futimens(folder.get(), times);
            }
        }
        return std::nullopt;
    }

    archive* archive_;
    int rootFd_;
    mode_t umask_;
    std::set<std::string> written_;
    std::map<std::string, FolderFinish> folders_;
    ExtractLimits limits_;
    std::string topName_;
    qint64 entries_ = 0;
    qint64 totalBytes_ = 0;
};

class LibarchiveZipArchiver final : public ZipArchiver {
public:
    // The locale scope is declared first, so it ends after the writer has been freed. The caller
    // keeps ownership of archiveFd, which is not closed here.
    std::optional<ArchiveError> pack(const QString& sourceFolder, int archiveFd) override {
        CtypeScope utf8(CtypeScope::utf8());
        // Cleaning removes a trailing slash, which would leave fileName() empty: "/data/docs/"
        // gives the top name "docs". The root folder has no name and ends in EINVAL.
        const QString cleaned = QDir::cleanPath(sourceFolder);
        const std::string topName = QFile::encodeName(QFileInfo(cleaned).fileName()).toStdString();
        const std::string sourcePath = QFile::encodeName(cleaned).toStdString();
        if (topName.empty())
            return systemError(EINVAL, sourcePath);
        // Opened without O_NOFOLLOW, so a source that is itself a link to a folder is followed,
        // unlike links inside the tree.
        Fd source(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!source.valid())
            return systemError(errno, sourcePath);
        struct stat sourceStat {};
        struct stat archiveStat {};
        if (::fstat(source.get(), &sourceStat) != 0)
            return systemError(errno, sourcePath);
        if (::fstat(archiveFd, &archiveStat) != 0)
            return systemError(errno, "archive");

        ArchiveWriter writer;
        archive_write_set_format_zip(writer.a);
        archive_write_zip_set_compression_deflate(writer.a);
        // No name conversion: names go in as the file system has them, and the UTF-8 locale of
        // this thread makes the writer flag the non-ASCII ones as UTF-8.
        archive_write_set_bytes_in_last_block(writer.a, 1);
        if (archive_write_open_fd(writer.a, archiveFd) != ARCHIVE_OK)
            return libraryError(writer.a, "ditto exit 1");
        Packer packer(writer.a, archiveStat);
        if (auto error = packer.addFolder(source.get(), topName, sourceStat))
            return error;
        // Closing writes the zip's central directory, without which the archive cannot be read, so
        // its failure fails the whole packing.
        if (archive_write_close(writer.a) != ARCHIVE_OK)
            return libraryError(writer.a, "ditto exit 1");
        return std::nullopt;
    }

    std::optional<ArchiveError> extract(int archiveFd, int destDirFd,
                                        const ExtractLimits& limits) override {
        CtypeScope utf8(CtypeScope::utf8());
        ArchiveReader reader;
        // Only zip, and only its central directory's view of the entries.
        archive_read_support_format_zip_seekable(reader.a);
        if (archive_read_open_fd(reader.a, archiveFd, kCopyBlock) != ARCHIVE_OK) {
            // Looked at only after libarchive has refused the file; an archive of nothing then
            // counts as success and leaves the destination untouched.
            if (isEmptyZip(archiveFd))
                return std::nullopt;
            return libraryError(reader.a, "ditto extract exit 1");
        }
        Extractor extractor(reader.a, destDirFd, limits);
        return extractor.run();
    }
};

}  // namespace

// The implementation is local to this source, so callers get it only through the interface.
std::shared_ptr<ZipArchiver> makeZipArchiver() {
    return std::make_shared<LibarchiveZipArchiver>();
}

}  // namespace platform
