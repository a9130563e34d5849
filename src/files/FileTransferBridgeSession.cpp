/*
 * Serves one client's file channel over a WebSocket connection: listing folders, making them, and
 * moving files both ways in acknowledged chunks. Received bytes go from pump() through the frame
 * reader to a handler on the session queue, which owns the transfer maps; replies leave through
 * sendWSFrame(). Zipping and unzipping run on a separate process-wide queue and hop back with weak
 * references. The closed flag and the unsent-byte counts are shared between threads under
 * stateLock_. shutdown() takes effect once and leaves the release of files to the session queue.
 */
#include "files/FileTransferBridgeSession.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStandardPaths>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/ConcurrentQueue.h"
#include "files/FileChannelMessages.h"
#include "files/FileTransferUtils.h"
#include "transport/WebSocketFrame.h"

namespace files {

namespace {

namespace ws = transport::websocket;

// The most a chunk frame takes on the wire beyond its payload.
constexpr std::size_t kChunkFrameOverhead =
    ws::kMaxServerFrameHeader + kChunkHeaderBase + kMaxChunkIdBytes;

// Packing and unpacking, for every session of the process. It lives as long as the process, so
// that no task of it ever waits for a session to go.
base::ConcurrentQueue& archiveQueue() {
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("com.quorix.files.archive"));
    return *queue;
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// A missing key and a value of another type both read as an empty string, which the handlers treat
// as not given.
QString stringKey(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A JSON number as a 64-bit integer, cut towards zero and held within the type's range.
int64_t integerKey(const QJsonObject& object, const char* key, int64_t fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Only NaN differs from itself; converting it to an integer would be undefined.
    if (number != number)
        return fallback;
    // The bound lies a little below 2^63, about 9.223e18, because casting a double outside the
    // integer's range is undefined. Within it the cast drops the fraction: 3.9 becomes 3 and -3.9
    // becomes -3.
    if (number >= 9.2e18)
        return INT64_MAX;
    if (number <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(number);
}

QString homeFolder() {
    return QDir::homePath();
}

QString userFolder(QStandardPaths::StandardLocation location, const char* fallbackName) {
    const QString path = QStandardPaths::writableLocation(location);
    if (!path.isEmpty())
        return QDir::cleanPath(path);
    return homeFolder() + QLatin1Char('/') + QLatin1String(fallbackName);
}

QString localHostName() {
    // One byte longer than the size passed on and zeroed, so the name ends in a null even when
    // gethostname fills all it was given.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}

// The check keeps the root folder right: "/" and "etc" give "/etc", not "//etc".
QString joinPath(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Makes the folder and every missing one above it; an existing folder is no failure.
std::optional<QString> makeFolders(const QString& path) {
    // The error_code overload reports a failure here instead of throwing through the queue's task.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(nativePath(path).toStdString()),
                                        error);
    if (error)
        return QString::fromLocal8Bit(error.message().c_str());
    return std::nullopt;
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped, and it
// repeats a call that a signal interrupted. On false, errno tells the reason and part of the data
// may already be in the file.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Up to `size` bytes, fewer only at the end of the file; -1 with errno on a failure.
ssize_t readUpTo(int fd, char* data, std::size_t size) {
    // Short reads are joined so that a chunk is cut short only by the end of the file;
    // pumpDownload relies on this to send full chunks.
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd, data + total, size - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// Opens a file for reading without blocking on a FIFO, then reads from it normally.
int openForReading(const QString& path) {
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The order the file browser shows: numbers by value, case ignored, in the user's language.
// The C locale ignores numeric mode, so English stands in for it.
QCollator browserCollator() {
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English);
    QCollator collator(locale);
    // Puts "file2" before "file10", which a comparison by character would reverse.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// Name and kind are kept beside the finished JSON so that sorting need not look them up in the
// object at each comparison.
struct ListedEntry {
    QString name;
    bool isDir = false;
    QJsonObject json;
};

}  // namespace

// Closes the descriptor and removes the temporary archive, if there is one. Both fields are reset,
// so a second call does nothing; several paths may reach the same download, such as a replacement
// followed by the end of an archive task.
void FileTransferBridgeSession::ActiveDownload::cleanup() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (tempZipPath) {
        ::unlink(nativePath(*tempZipPath).constData());
        tempZipPath.reset();
    }
}

// The backlog limit grows with the downloads because each may have a full window on the way. For
// one download that is 16 chunks of 262144 bytes, 4194304 bytes of payload, plus the frame
// overhead of each chunk and the fixed allowance.
std::size_t FileTransferBridgeSession::maxUnsentBytes(std::size_t openDownloads) {
    return kUnsentAllowance +
           openDownloads * kFileTransferWindow * (kFileChunkSize + kChunkFrameOverhead);
}

// The session must live in a shared_ptr before start() is called, since its callbacks and queued
// tasks are built from shared_from_this() and weak_from_this().
std::shared_ptr<FileTransferBridgeSession> FileTransferBridgeSession::create(Params params) {
    return std::shared_ptr<FileTransferBridgeSession>(
        new FileTransferBridgeSession(std::move(params)));
}

FileTransferBridgeSession::FileTransferBridgeSession(Params params)
    : wsConn_(std::move(params.connection)),
      onClose_(std::move(params.onClose)),
      hostName_(std::move(params.hostName)),
      frames_(std::move(params.initialData)),
      sessionQueue_(QStringLiteral("com.quorix.files.ws.session")) {}

FileTransferBridgeSession::~FileTransferBridgeSession() {
    // A session that was never shut down still leaves no temporary file behind.
    releaseTransfers();
}

QString FileTransferBridgeSession::downloadsFolder() {
    return userFolder(QStandardPaths::DownloadLocation, "Downloads");
}

// An empty path means the downloads folder, "~" and "~/x" start at the home folder, and anything
// else relative starts at the process's working directory. "~bob" is not expanded and counts as
// relative. The result is cleaned, so "/a/../b" becomes "/b".
QString FileTransferBridgeSession::resolveDirectory(const QString& rawPath) {
    QString path = rawPath.trimmed();
    if (path.isEmpty())
        return downloadsFolder();
    if (path == QLatin1String("~")) {
        path = homeFolder();
    } else if (path.startsWith(QLatin1String("~/"))) {
        path = homeFolder() + path.mid(1);
    }
    if (QDir::isRelativePath(path))
        path = joinPath(QDir::currentPath(), path);
    return QDir::cleanPath(path);
}

// Takes stateLock_ itself, so code that already holds the lock reads closed_ directly, as
// sendWSFrame does.
bool FileTransferBridgeSession::isClosed() const {
    std::lock_guard guard(stateLock_);
    return closed_;
}

// Hello goes out first, then frames that came with the initial data are handled, and only then is
// the connection read. Handling those frames may already close the session, hence the check before
// pump().
void FileTransferBridgeSession::start() {
    if (isClosed())
        return;
    sessionQueue_.async([self = shared_from_this()] {
        self->sendHello();
        self->drainFrames();
        if (!self->isClosed())
            self->pump();
    });
}

// Asks for one piece of data; received() asks for the next only after it has handled this one, so
// pieces stay in order and do not pile up on the queue. The weak reference keeps a pending receive
// from holding the session alive, and the hop brings the data to the queue that owns the frame
// reader.
void FileTransferBridgeSession::pump() {
    std::weak_ptr<FileTransferBridgeSession> weak = weak_from_this();
    wsConn_->receive(1, kReceiveMaximum, [weak](QByteArray data, bool isComplete, int error) {
        auto self = weak.lock();
        if (!self)
            return;
        self->sessionQueue_.async([self, data = std::move(data), isComplete, error] {
            self->received(data, isComplete, error);
        });
    });
}

void FileTransferBridgeSession::received(const QByteArray& data, bool isComplete, int error) {
    if (isClosed())
        return;
    // Data is handled before the end or the error that came with it, so a final request in the
    // last bytes is still carried out.
    if (!data.isEmpty()) {
        frames_.append(data);
        drainFrames();
    }
    if (error != 0 || isComplete) {
        shutdown();
        return;
    }
    if (isClosed())
        return;
    pump();
}

// Handles each event that the buffered bytes yield. The closed flag is read again on each round
// because a handler's reply may shut the session down, after which later requests in the same data
// must not run.
void FileTransferBridgeSession::drainFrames() {
    using Kind = FileChannelFrameReader::Event::Kind;
    while (!isClosed()) {
        std::optional<FileChannelFrameReader::Event> event = frames_.next();
        if (!event)
            break;
        switch (event->kind) {
            case Kind::ping:
                sendWSFrame(ws::kOpcodePong,
                            std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(event->payload.constData()),
                                static_cast<std::size_t>(event->payload.size())));
                break;
            case Kind::message:
                handleMessage(event->payload);
                break;
            case Kind::close:
            case Kind::tooLarge:
                shutdown();
                return;
        }
    }
    if (!isClosed())
        frames_.compact();
}

// Upload chunks are binary and go straight to their handler; everything else must be a client JSON
// request. Empty messages and other types are dropped without an answer.
void FileTransferBridgeSession::handleMessage(const QByteArray& message) {
    if (message.isEmpty())
        return;
    if (static_cast<uint8_t>(message[0]) == rawValue(FileTransferPacketType::uploadChunk)) {
        handleUploadChunk(message);
        return;
    }
    if (const std::optional<ClientRequest> request = readClientRequest(message))
        handleControlJSON(request->op, request->object);
}

// Chooses the handler by the operation name and ignores names it does not know. Values are fetched
// by key here, so a handler sees an empty string for a missing one.
void FileTransferBridgeSession::handleControlJSON(const QString& op, const QJsonObject& object) {
    const auto key = [&](const char* name) { return stringKey(object, name); };
    if (op == QLatin1String("list")) {
        handleList(key("reqId"), key("path"));
    } else if (op == QLatin1String("mkdir")) {
        handleMkdir(key("reqId"), key("parentPath"), key("name"));
    } else if (op == QLatin1String("upload_start")) {
        handleUploadStart(object);
    } else if (op == QLatin1String("upload_finish")) {
        handleUploadFinish(key("transferId"));
    } else if (op == QLatin1String("upload_cancel")) {
        handleUploadCancel(key("transferId"));
    } else if (op == QLatin1String("download_start")) {
        handleDownloadStart(key("transferId"), key("path"));
    } else if (op == QLatin1String("download_ack")) {
        // A missing or non-numeric ackSeq reads as -1, which is below every chunk number and so
        // acknowledges none.
        handleDownloadAck(key("transferId"), integerKey(object, "ackSeq", -1));
    } else if (op == QLatin1String("download_cancel")) {
        handleDownloadCancel(key("transferId"));
    }
}

void FileTransferBridgeSession::sendJSON(const QJsonObject& object) {
    const QByteArray message =
        FileTransferUtils::encodeJSONMessage(rawValue(FileTransferPacketType::hostJSON), object);
    sendWSFrame(ws::kOpcodeBinary,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.constData()),
                                         static_cast<std::size_t>(message.size())));
}

// Sends one frame and keeps the count of bytes not yet handed to the kernel. The lock is held only
// around the count and not across sendNow, because the completion callback takes the same lock. A
// closed session sends nothing.
void FileTransferBridgeSession::sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    uint8_t header[ws::kMaxServerFrameHeader];
    const std::size_t headerLength = ws::encodeServerFrameHeader(opcode, payload.size(), header);
    const std::size_t frameLength = headerLength + payload.size();
    {
        std::lock_guard guard(stateLock_);
        if (closed_)
            return;
        // Counted first, so that a completion that comes before the count never takes it below
        // zero.
        unsentBytes_ += frameLength;
    }
    // The callback may outlive the session, so it holds it weakly and carries the frame length by
    // value.
    std::weak_ptr<FileTransferBridgeSession> weak = weak_from_this();
    const auto outcome = wsConn_->sendNow(std::span<const uint8_t>(header, headerLength), payload,
                                          [weak, frameLength](int error) {
                                              auto self = weak.lock();
                                              if (!self)
                                                  return;
                                              {
                                                  std::lock_guard guard(self->stateLock_);
                                                  self->noteUnsentBytesLeft(frameLength);
                                              }
                                              if (error != 0)
                                                  self->shutdown();
                                          });
    bool backlogExceeded = false;
    {
        // A frame that went straight to the kernel is counted off here; otherwise the callback
        // does it. The limit is checked after each frame of any kind, so a client that stops
        // reading while it keeps asking for replies is cut off too.
        std::lock_guard guard(stateLock_);
        if (outcome == transport::TcpConnection::SendOutcome::inKernel)
            noteUnsentBytesLeft(frameLength);
        backlogExceeded = unsentBytes_ > maxUnsentBytes(openDownloads_ + endedDownloadsInBacklog_);
    }
    // Called after the lock is released, since shutdown() takes it again.
    if (backlogExceeded)
        shutdown();
}

// Call it with stateLock_ held. The subtraction stops at zero, because an unsigned count that went
// below it would wrap to a huge backlog. Once the backlog is down to the allowance, ended
// downloads no longer need extra room.
void FileTransferBridgeSession::noteUnsentBytesLeft(std::size_t bytes) {
    unsentBytes_ -= std::min(unsentBytes_, bytes);
    if (unsentBytes_ <= kUnsentAllowance)
        endedDownloadsInBacklog_ = 0;
}

// Tells the client the starting folders and the chunk size and window to use. A host name given at
// creation wins over the machine's own.
void FileTransferBridgeSession::sendHello() {
    sendJSON({
        {QStringLiteral("op"), QStringLiteral("hello")},
        {QStringLiteral("version"), kFileChannelVersion},
        {QStringLiteral("hostName"), hostName_.isEmpty() ? localHostName() : hostName_},
        {QStringLiteral("home"), homeFolder()},
        {QStringLiteral("downloads"), downloadsFolder()},
        {QStringLiteral("desktop"), userFolder(QStandardPaths::DesktopLocation, "Desktop")},
        {QStringLiteral("documents"), userFolder(QStandardPaths::DocumentsLocation, "Documents")},
        {QStringLiteral("chunkSize"), kFileChunkSize},
        {QStringLiteral("window"), kFileTransferWindow},
    });
}

// May be called from any of the session's paths, on or off its queue. The flag is set under the
// lock, so one call alone gets past it and onClose_ runs at most once. The lock is let go before
// the calls that follow, as they may lead back into code that takes it.
void FileTransferBridgeSession::shutdown() {
    {
        std::lock_guard guard(stateLock_);
        if (closed_)
            return;
        closed_ = true;
    }
    // The maps belong to the session queue, so the files are released there and not on the calling
    // thread. The task holds the session, which keeps it alive until that is done.
    sessionQueue_.async([self = shared_from_this()] { self->releaseTransfers(); });
    wsConn_->cancel();
    if (onClose_)
        onClose_();
}

// Closes and removes what unfinished transfers hold. It runs from the shutdown task and again from
// the destructor; the second run finds empty maps. The destructor cannot use shutdown() instead,
// because shared_from_this() no longer works there.
void FileTransferBridgeSession::releaseTransfers() {
    for (auto& [id, upload] : uploads_) {
        if (upload.fd >= 0)
            ::close(upload.fd);
        ::unlink(nativePath(upload.tempPath).constData());
    }
    uploads_.clear();
    for (auto& [id, download] : downloads_) {
        // Marked as well as cleaned up, so that a pumpDownload holding its own reference stops
        // before it reads from the closed descriptor.
        download->cancelled = true;
        download->cleanup();
    }
    downloads_.clear();
    countDownloads();
}

// Listing and folder creation.

void FileTransferBridgeSession::handleList(const QString& reqId, const QString& rawPath) {
    const QString folder = resolveDirectory(rawPath);
    const QByteArray native = nativePath(folder);
    const auto fail = [&](const QString& error) {
        sendJSON({{QStringLiteral("op"), QStringLiteral("list_result")},
                  {QStringLiteral("reqId"), reqId},
                  {QStringLiteral("path"), folder},
                  {QStringLiteral("error"), error}});
    };
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) {
        // Only the default folder is created when it is missing; a path the client named is
        // reported as not found. A failure to create it shows up in opendir below.
        if (!rawPath.isEmpty()) {
            fail(QStringLiteral("Directory not found: ") + folder);
            return;
        }
        makeFolders(folder);
    }
    DIR* dir = ::opendir(native.constData());
    if (!dir) {
        fail(systemError(errno));
        return;
    }
    std::vector<ListedEntry> entries;
    int readError = 0;
    for (;;) {
        // readdir returns null both at the end and on a failure, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            // Kept aside because closedir may change errno before the error is reported.
            readError = errno;
            break;
        }
        // Hidden names, the session's own temporary files (".quorix-") among them.
        if (item->d_name[0] == '.')
            continue;
        ListedEntry entry;
        entry.name = QFile::decodeName(item->d_name);
        // Followed: a link to a folder is listed as the folder, as download follows it.
        struct stat child {};
        // Looked up relative to the open folder, so the entry is found even if the folder's path
        // changes meanwhile. An entry that cannot be examined, such as a broken link, is still
        // listed, as a file with size and time zero.
        const bool known = ::fstatat(::dirfd(dir), item->d_name, &child, 0) == 0;
        entry.isDir = known && S_ISDIR(child.st_mode);
        // Seconds since the epoch with the nanoseconds as a fraction: 1700000000 s and 500000000
        // ns give 1700000000.5.
        const double modifiedAt =
            known ? static_cast<double>(child.st_mtim.tv_sec) + child.st_mtim.tv_nsec / 1e9 : 0.0;
        entry.json = {
            {QStringLiteral("name"), entry.name},
            {QStringLiteral("path"), joinPath(folder, entry.name)},
            {QStringLiteral("isDir"), entry.isDir},
            {QStringLiteral("size"),
             known && !entry.isDir ? static_cast<qint64>(child.st_size) : qint64{0}},
            {QStringLiteral("modifiedAt"), modifiedAt},
        };
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (readError != 0) {
        fail(systemError(readError));
        return;
    }

    const QCollator collator = browserCollator();
    // Folders come before files, and each group is ordered by name. Names that differ only in
    // case, such as "a.txt" and "A.txt", compare equal and keep the order in which the folder gave
    // them.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const ListedEntry& a, const ListedEntry& b) {
                         if (a.isDir != b.isDir)
                             return a.isDir;
                         return collator.compare(a.name, b.name) < 0;
                     });
    QJsonArray listed;
    for (const ListedEntry& entry : entries)
        listed.append(entry.json);
    // The root has no parent, which the client sees as an empty string; "/home/ann" gives "/home".
    const QString parent = folder == QLatin1String("/") ? QString() : QFileInfo(folder).path();
    sendJSON({{QStringLiteral("op"), QStringLiteral("list_result")},
              {QStringLiteral("reqId"), reqId},
              {QStringLiteral("path"), folder},
              {QStringLiteral("parent"), parent},
              {QStringLiteral("entries"), listed}});
}

void FileTransferBridgeSession::handleMkdir(const QString& reqId, const QString& parentPath,
                                            const QString& name) {
    // The parent follows the same path rules as a listing, so an empty one means the downloads
    // folder. The name passes through sanitizeFileName before it is joined.
    const QString target =
        joinPath(resolveDirectory(parentPath), FileTransferUtils::sanitizeFileName(name));
    if (const auto error = makeFolders(target)) {
        sendJSON({{QStringLiteral("op"), QStringLiteral("mkdir_result")},
                  {QStringLiteral("reqId"), reqId},
                  {QStringLiteral("ok"), false},
                  {QStringLiteral("error"), *error}});
        return;
    }
    sendJSON({{QStringLiteral("op"), QStringLiteral("mkdir_result")},
              {QStringLiteral("reqId"), reqId},
              {QStringLiteral("ok"), true},
              {QStringLiteral("path"), target}});
}

// Uploads.

void FileTransferBridgeSession::handleUploadStart(const QJsonObject& object) {
    const QString transferId = stringKey(object, "transferId");
    if (transferId.isEmpty())
        return;
    const QJsonValue fileNameValue = object.value(QLatin1String("fileName"));
    const QString fileName = FileTransferUtils::sanitizeFileName(
        fileNameValue.isString() ? fileNameValue.toString() : QStringLiteral("file"));
    const QString dest = resolveDirectory(stringKey(object, "destDir"));
    // A missing or negative size becomes 0, which stands for unknown: handleUploadFinish then
    // skips its length check, and each chunk is acknowledged.
    const int64_t totalBytes = std::max<int64_t>(0, integerKey(object, "totalBytes", 0));
    const QJsonValue archiveValue = object.value(QLatin1String("isArchive"));
    // Only a JSON true counts; 1 or "true" leaves the upload a plain file.
    const bool isArchive = archiveValue.isBool() && archiveValue.toBool();

    const auto fail = [&](const QString& error) {
        sendJSON({{QStringLiteral("op"), QStringLiteral("upload_error")},
                  {QStringLiteral("transferId"), transferId},
                  {QStringLiteral("error"), error}});
    };
    // A repeated id replaces the upload it names, whose temporary file may be the same one.
    dropUpload(transferId);
    if (const auto error = makeFolders(dest)) {
        fail(*error);
        return;
    }
    const QString temp = joinPath(dest, QStringLiteral(".quorix-upload-") +
                                            FileTransferUtils::sanitizeFileName(transferId) +
                                            QStringLiteral(".part"));
    // A leftover under this name is removed first, because O_EXCL insists on creating the file
    // anew. Together with O_NOFOLLOW, no existing file or link is ever written through.
    const QByteArray nativeTemp = nativePath(temp);
    ::unlink(nativeTemp.constData());
    // The mode the user's umask allows, which the file keeps once moved into place.
    const int fd =
        ::open(nativeTemp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(QStringLiteral("Cannot create destination file in ") + dest);
        return;
    }
    // Entered only once the file is open, so each upload in the map has a valid descriptor.
    // upload_ready follows the entry, and chunks that arrive after it find their upload.
    uploads_[transferId] = ActiveUpload{.transferId = transferId,
                                        .destDir = dest,
                                        .fileName = fileName,
                                        .tempPath = temp,
                                        .fd = fd,
                                        .totalBytes = totalBytes,
                                        .isArchive = isArchive};
    sendJSON({{QStringLiteral("op"), QStringLiteral("upload_ready")},
              {QStringLiteral("transferId"), transferId},
              {QStringLiteral("chunkSize"), kFileChunkSize},
              {QStringLiteral("window"), kFileTransferWindow}});
}

// Discards an unfinished upload with its descriptor and partial file. An unknown id does nothing,
// so callers need not check first.
void FileTransferBridgeSession::dropUpload(const QString& transferId) {
    const auto it = uploads_.find(transferId);
    if (it == uploads_.end())
        return;
    ::close(it->second.fd);
    ::unlink(nativePath(it->second.tempPath).constData());
    uploads_.erase(it);
}

// Appends the payload to the temporary file in the order of arrival. Chunks that cannot be decoded
// or that name no current upload are dropped without an answer, for example those still on the way
// after a cancel.
void FileTransferBridgeSession::handleUploadChunk(const QByteArray& message) {
    const auto chunk = FileTransferUtils::decodeChunkPacket(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.constData()),
                                 static_cast<std::size_t>(message.size())));
    if (!chunk)
        return;
    const auto it = uploads_.find(chunk->transferId);
    if (it == uploads_.end())
        return;
    ActiveUpload& upload = it->second;
    if (!chunk->payload.isEmpty()) {
        if (!writeAll(upload.fd, chunk->payload.constData(),
                      static_cast<std::size_t>(chunk->payload.size()))) {
            // Read before dropUpload, whose close and unlink may change errno. After the drop, the
            // reference to the upload is no longer valid, so the reply takes the id from the
            // chunk.
            const QString error = systemError(errno);
            dropUpload(chunk->transferId);
            sendJSON({{QStringLiteral("op"), QStringLiteral("upload_error")},
                      {QStringLiteral("transferId"), chunk->transferId},
                      {QStringLiteral("error"), error}});
            return;
        }
        upload.receivedBytes += chunk->payload.size();
    }
    upload.lastSeq = chunk->seq;
    // Every second chunk is acknowledged, those numbered 1, 3, 5 and so on, which halves the
    // replies. The second condition covers an end on an even number: three chunks, 0 to 2, get
    // acknowledgements for 1 and 2.
    if (chunk->seq % 2 == 1 || upload.receivedBytes >= upload.totalBytes) {
        sendJSON({{QStringLiteral("op"), QStringLiteral("upload_ack")},
                  {QStringLiteral("transferId"), chunk->transferId},
                  {QStringLiteral("ackSeq"), static_cast<qint64>(chunk->seq)},
                  {QStringLiteral("receivedBytes"), static_cast<qint64>(upload.receivedBytes)}});
    }
}

// Turns a received temporary file into its final form: flushes and closes it, compares its length
// with the announced one, then unpacks it or moves it into place. The client gets either
// upload_done with the saved path or upload_error.
void FileTransferBridgeSession::handleUploadFinish(const QString& transferId) {
    const auto it = uploads_.find(transferId);
    if (it == uploads_.end())
        return;
    // Taken out of the map first, so a repeated finish or cancel finds nothing. From here on this
    // method must see to the descriptor and the temporary file itself.
    ActiveUpload upload = std::move(it->second);
    uploads_.erase(it);
    const QByteArray nativeTemp = nativePath(upload.tempPath);
    const auto fail = [&](const QString& error) {
        ::unlink(nativeTemp.constData());
        sendJSON({{QStringLiteral("op"), QStringLiteral("upload_error")},
                  {QStringLiteral("transferId"), transferId},
                  {QStringLiteral("error"), error}});
    };
    const bool synced = ::fsync(upload.fd) == 0;
    // Saved at once, because the close below may overwrite it. The file is closed even when the
    // flush failed, so the descriptor does not leak.
    const int syncError = errno;
    const bool closedCleanly = ::close(upload.fd) == 0;
    if (!synced || !closedCleanly) {
        fail(systemError(synced ? errno : syncError));
        return;
    }
    // With 1000 bytes announced and 900 received, the upload fails as "900/1000 bytes". An
    // announced size of 0 accepts any length.
    if (upload.totalBytes >= 1 && upload.receivedBytes != upload.totalBytes) {
        fail(QStringLiteral("Incomplete upload (%1/%2 bytes)")
                 .arg(upload.receivedBytes)
                 .arg(upload.totalBytes));
        return;
    }
    // The session is a parameter and not a capture, because for an archive this runs later, when
    // only a weak reference is at hand. The id is copied for the same reason.
    const auto done = [transferId](FileTransferBridgeSession& session,
                                   const FileTransferPathResult& result) {
        if (!result.ok()) {
            session.sendJSON({{QStringLiteral("op"), QStringLiteral("upload_error")},
                              {QStringLiteral("transferId"), transferId},
                              {QStringLiteral("error"), result.error->message}});
            return;
        }
        session.sendJSON({{QStringLiteral("op"), QStringLiteral("upload_done")},
                          {QStringLiteral("transferId"), transferId},
                          {QStringLiteral("savedPath"), result.path},
                          {QStringLiteral("fileName"), QFileInfo(result.path).fileName()}});
    };
    if (upload.isArchive) {
        // Unpacking may take long, so it leaves the session queue free for other requests. The
        // upload moves into the task, which then owns the temporary file.
        archiveQueue().async([weak = weak_from_this(), upload = std::move(upload), done] {
            FileTransferPathResult result;
            // Skips the work when the session is already gone. The reference lasts only for the
            // check, so the session may still go during the unpacking and is looked up again
            // afterwards.
            if (weak.lock()) {
                result = FileTransferUtils::unzipArchive(upload.tempPath, upload.destDir,
                                                         upload.fileName);
            }
            // However the session fared, the archive goes.
            ::unlink(nativePath(upload.tempPath).constData());
            auto self = weak.lock();
            if (!self)
                return;
            // The reply is sent from the session queue, in turn with the other handlers, and is
            // dropped if the session has ended by then.
            self->sessionQueue_.async([weak, result = std::move(result), done] {
                if (auto session = weak.lock())
                    done(*session, result);
            });
        });
        return;
    }
    // A plain file is moved on the session queue itself. The temporary file is removed only on
    // failure; after a successful move the path no longer belongs to this upload.
    FileTransferPathResult result =
        FileTransferUtils::moveToFreeName(upload.tempPath, upload.destDir, upload.fileName);
    if (!result.ok())
        ::unlink(nativeTemp.constData());
    done(*this, result);
}

void FileTransferBridgeSession::handleUploadCancel(const QString& transferId) {
    dropUpload(transferId);
}

// Downloads.

void FileTransferBridgeSession::handleDownloadStart(const QString& transferId,
                                                    const QString& rawPath) {
    // An id the chunks could not carry is treated like a missing one.
    if (transferId.isEmpty() || rawPath.isEmpty() || !FileTransferUtils::chunkIdBytes(transferId))
        return;
    // Resolved much as resolveDirectory does, but without trimming, so a file whose name begins or
    // ends with a space can still be named. An empty path was refused above and has no default.
    QString source = rawPath;
    if (source == QLatin1String("~")) {
        source = homeFolder();
    } else if (source.startsWith(QLatin1String("~/"))) {
        source = homeFolder() + source.mid(1);
    }
    if (QDir::isRelativePath(source))
        source = joinPath(QDir::currentPath(), source);
    source = QDir::cleanPath(source);
    const auto fail = [&](const QString& error) {
        sendJSON({{QStringLiteral("op"), QStringLiteral("download_error")},
                  {QStringLiteral("transferId"), transferId},
                  {QStringLiteral("error"), error}});
    };
    struct stat info {};
    // Followed: a link to a folder sends the folder.
    if (::stat(nativePath(source).constData(), &info) != 0) {
        // A missing name and a path that runs through a file both mean that nothing is there;
        // other causes, such as denied access, keep the system's own text.
        if (errno == ENOENT || errno == ENOTDIR) {
            fail(QStringLiteral("File not found: ") + source);
        } else {
            fail(systemError(errno));
        }
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        // Packing a folder runs on the archive queue with a weak reference. The first check skips
        // the packing when the session closed while the task waited its turn.
        archiveQueue().async([weak = weak_from_this(), transferId, source] {
            {
                auto self = weak.lock();
                if (!self || self->isClosed())
                    return;
            }
            auto download = std::make_shared<ActiveDownload>();
            download->transferId = transferId;
            download->fileName = QFileInfo(source).fileName();
            download->sourcePath = source;
            download->isArchive = true;
            const QString zip =
                joinPath(QDir::tempPath(), QStringLiteral("quorix-dl-") +
                                               QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                               QStringLiteral(".zip"));
            // Set before packing starts, so that cleanup() also removes an archive left half
            // written by a failure.
            download->tempZipPath = zip;
            std::optional<QString> error;
            if (const auto packed = FileTransferUtils::zipDirectory(source, zip)) {
                error = packed->message;
            } else {
                download->fd = openForReading(zip);
                struct stat zipInfo {};
                if (download->fd < 0 || ::fstat(download->fd, &zipInfo) != 0) {
                    error = systemError(errno);
                } else {
                    download->totalBytes = zipInfo.st_size;
                }
            }
            // The files go right away, while the message waits for the session queue. The later
            // paths may call cleanup() again without harm.
            if (error)
                download->cleanup();
            auto self = weak.lock();
            if (!self) {
                download->cleanup();
                return;
            }
            self->sessionQueue_.async([weak, download, error] {
                auto session = weak.lock();
                // Asked again on the session queue: a download entered after releaseTransfers has
                // emptied the maps would keep its descriptor and archive until the session is
                // destroyed.
                if (!session || session->isClosed()) {
                    download->cleanup();
                    return;
                }
                if (error) {
                    session->sendJSON({{QStringLiteral("op"), QStringLiteral("download_error")},
                                       {QStringLiteral("transferId"), download->transferId},
                                       {QStringLiteral("error"), *error}});
                    return;
                }
                session->startDownload(download);
            });
        });
        return;
    }
    auto download = std::make_shared<ActiveDownload>();
    download->transferId = transferId;
    download->fileName = QFileInfo(source).fileName();
    download->sourcePath = source;
    download->fd = openForReading(source);
    struct stat opened {};
    if (download->fd < 0 || ::fstat(download->fd, &opened) != 0) {
        // Saved before cleanup(), whose close may replace it.
        const int error = errno;
        download->cleanup();
        fail(systemError(error));
        return;
    }
    // Taken from the open descriptor and not from the earlier stat, so it describes the file that
    // is really read even if the path was replaced in between.
    download->totalBytes = opened.st_size;
    startDownload(download);
}

// Registers an opened download, announces it and sends its first window. download_ready goes out
// before pumpDownload, so the client knows the name and size before the first chunk.
void FileTransferBridgeSession::startDownload(std::shared_ptr<ActiveDownload> download) {
    // A repeated id replaces the running download. The old one is marked and released before it
    // leaves the map, and counting waits until the new one is in, so the replacement does not
    // count as an ended download.
    if (const auto it = downloads_.find(download->transferId); it != downloads_.end()) {
        it->second->cancelled = true;
        it->second->cleanup();
        downloads_.erase(it);
    }
    downloads_[download->transferId] = download;
    countDownloads();
    sendJSON({{QStringLiteral("op"), QStringLiteral("download_ready")},
              {QStringLiteral("transferId"), download->transferId},
              {QStringLiteral("fileName"), download->fileName},
              {QStringLiteral("totalBytes"), static_cast<qint64>(download->totalBytes)},
              {QStringLiteral("isArchive"), download->isArchive},
              {QStringLiteral("chunkSize"), kFileChunkSize}});
    pumpDownload(download);
}

// Callers hold their own reference to the download, as they go on using it after the map has let
// it go.
void FileTransferBridgeSession::forgetDownload(const QString& transferId) {
    downloads_.erase(transferId);
    countDownloads();
}

// Brings the count that sendWSFrame reads under the lock in line with the map. If three downloads
// fall to one while the backlog exceeds the allowance, two are added to the ended ones, and the
// limit still allows for three windows until noteUnsentBytesLeft clears them.
void FileTransferBridgeSession::countDownloads() {
    std::lock_guard guard(stateLock_);
    // A download that ended still has its last window on the way: it counts until the backlog
    // has drained.
    if (downloads_.size() < openDownloads_ && unsentBytes_ > kUnsentAllowance)
        endedDownloadsInBacklog_ += openDownloads_ - downloads_.size();
    openDownloads_ = downloads_.size();
}

// Sends chunks until the window is full, the file ends or the session closes. startDownload makes
// the first call and each acknowledgement makes another, so no thread waits for the client.
void FileTransferBridgeSession::pumpDownload(const std::shared_ptr<ActiveDownload>& download) {
    if (download->cancelled || download->eofSent || isClosed())
        return;
    QByteArray buffer(kFileChunkSize, Qt::Uninitialized);
    // With chunk 4 acknowledged, chunks 5 to 20 may go: at nextSeq 20 the difference is 16, at 21
    // it is 17 and the loop stops. The subtraction is done in signed 64 bits because ackedSeq can
    // be negative.
    while (static_cast<int64_t>(download->nextSeq) - download->ackedSeq <= kFileTransferWindow) {
        const ssize_t n = readUpTo(download->fd, buffer.data(), kFileChunkSize);
        if (n < 0) {
            // Read first, since closing the file may change errno.
            const QString error = systemError(errno);
            forgetDownload(download->transferId);
            download->cleanup();
            sendJSON({{QStringLiteral("op"), QStringLiteral("download_error")},
                      {QStringLiteral("transferId"), download->transferId},
                      {QStringLiteral("error"), error}});
            return;
        }
        // The end shows only as a read of zero bytes. A file of 600000 bytes goes out as 262144,
        // 262144 and 75712 bytes, then ends here; an empty file ends without a chunk. If the last
        // chunk fills the window, this read waits for the next acknowledgement.
        if (n == 0) {
            download->eofSent = true;
            forgetDownload(download->transferId);
            download->cleanup();
            // Reports the bytes actually sent, which may differ from the size in download_ready if
            // the file changed while it was read.
            sendJSON({{QStringLiteral("op"), QStringLiteral("download_done")},
                      {QStringLiteral("transferId"), download->transferId},
                      {QStringLiteral("totalBytes"), static_cast<qint64>(download->sentBytes)}});
            return;
        }
        const uint32_t seq = download->nextSeq++;
        download->sentBytes += n;
        const auto chunk = FileTransferUtils::encodeChunkPacket(
            rawValue(FileTransferPacketType::downloadChunk), download->transferId, seq,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.constData()),
                                     static_cast<std::size_t>(n)));
        if (chunk) {
            sendWSFrame(ws::kOpcodeBinary, std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(chunk->constData()),
                                               static_cast<std::size_t>(chunk->size())));
        }
        // Sending may have shut the session down over its backlog. The files are then left to the
        // release task that shutdown() queued.
        if (isClosed())
            return;
    }
}

void FileTransferBridgeSession::handleDownloadAck(const QString& transferId, int64_t ackSeq) {
    const auto it = downloads_.find(transferId);
    if (it == downloads_.end())
        return;
    // A copy and not a reference into the map, because pumpDownload may erase the entry while it
    // still uses the download.
    const std::shared_ptr<ActiveDownload> download = it->second;
    // An acknowledgement covers all chunks up to its number, and a late or repeated lower one must
    // not move the window back: after 9, a 7 leaves it at 9.
    download->ackedSeq = std::max(download->ackedSeq, ackSeq);
    pumpDownload(download);
}

void FileTransferBridgeSession::handleDownloadCancel(const QString& transferId) {
    const auto it = downloads_.find(transferId);
    if (it == downloads_.end())
        return;
    // Held here so that the download outlives its map entry until it is marked and its files are
    // released. No reply is sent, and a cancel for an unknown or finished id does nothing.
    const std::shared_ptr<ActiveDownload> download = it->second;
    forgetDownload(transferId);
    download->cancelled = true;
    download->cleanup();
}

}  // namespace files
