/*
 * Runs the viewer's end of a "/files" channel: it opens a WebSocket to a device, browses and
 * creates folders there, and moves files both ways. connect() resolves a route, onRoute() opens
 * the socket, and the host's "hello" marks the session connected, lists a folder and starts the
 * queued uploads. Messages enter at handleMessage() and are passed on by type and "op". Uploads
 * run one at a time, while several downloads may run together. Blocking file work runs on ioQueue_
 * and reports through the main queue, where a weak reference to life_ and the attempt or item id
 * weed out late results.
 */
#include "files/FileTransferClientSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QUuid>
#include <QWebSocket>

#include "base/L10n.h"
#include "base/MainQueue.h"
#include "files/FileChannelMessages.h"
#include "files/TransferQueueRules.h"
#include "model/CloudflareBootstrap.h"
#include "model/NetworkSession.h"

namespace files {

using base::L10n;

namespace {

// This is 32 MiB (32 * 1024 * 1024), given to openWebSocket() as the message limit for the socket.
constexpr qint64 kMaxMessageSize = 33'554'432;
// Covers the opening request. The wait for the host's "hello" has its own timer, helloTimer_.
constexpr int kOpenTimeoutMs = 15'000;
// The host proposes the chunk size in "upload_ready" and handleUploadReady() clamps it into this
// range: a proposal of 1000 becomes 16384, and one of 4194304 becomes 1048576.
constexpr int kMinChunkSize = 16384;
// A read batch holds up to 32 chunks; larger chunks would put 8 GiB in flight.
constexpr int kMaxChunkSize = 1'048'576;

// Without the braces the id can go straight into a file name, as it does for the temporary zip of
// an uploaded folder. Transfers and requests use the same kind of id, so a retry never meets
// answers meant for the earlier try.
QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A missing key and a value of another type both give an empty string, so callers test isEmpty()
// and need no type check of their own.
QString text(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Gives nothing for a missing key or a value that is not a number, which lets each caller pick its
// fallback with value_or(). JSON numbers arrive as doubles: whole values are exact up to 2^53, and
// a fraction is cut off, so 7.9 becomes 7.
std::optional<int64_t> integer(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    return static_cast<int64_t>(value.toDouble());
}

QString connectionInterrupted() {
    return L10n::pick(QStringLiteral("Connection interrupted"), QStringLiteral("连接已中断"));
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

// Collects the activity callbacks of one operation, however many items it ends, into one.
class FileTransferClientSession::Operation {
public:
    // Operations nest: failConnection() opens one and the disconnectInternal() it calls opens
    // another. The depth counts them, so the inner one ends without calling back.
    explicit Operation(FileTransferClientSession& session) : session_(session) {
        ++session_.operationDepth_;
    }
    // The depth is already 0 and the flag already cleared when the callback runs, so a callback
    // that starts a new operation collects its own activity and is not reported twice for this
    // one.
    ~Operation() {
        if (--session_.operationDepth_ == 0 && session_.activityDue_) {
            session_.activityDue_ = false;
            if (session_.onTransferActivity_)
                session_.onTransferActivity_();
        }
    }

private:
    FileTransferClientSession& session_;
};

// What one read job on ioQueue_ brings back. chunks[0] has the sequence number startSeq and the
// others follow without gaps. Chunks read before a failure may stand beside an error;
// onBatchRead() then drops them.
struct FileTransferClientSession::ReadBatch {
    QString itemId;
    uint32_t startSeq = 0;
    std::vector<QByteArray> chunks;
    bool endReached = false;
    std::optional<QString> error;
};

// Can be called again without effect, since both fields are reset. It deletes just the temporary
// zip made for a folder; a file the user picked leaves tempZip empty and stays on disk.
void FileTransferClientSession::UploadSource::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (!tempZip.isEmpty())
        QFile::remove(tempZip);
    tempZip.clear();
}

FileTransferClientSession::FileTransferClientSession(model::DeviceInfo device,
                                                     model::StreamTransportMode initialTransport,
                                                     ResolveRoute resolveRoute, Options options,
                                                     QObject* parent)
    : QObject(parent),
      device_(std::move(device)),
      resolveRoute_(std::move(resolveRoute)),
      clock_(options.clock ? *options.clock : base::Clock::system()),
      helloTimeout_(options.helloTimeout),
      pingInterval_(options.pingInterval),
      downloadsFolder_(options.downloadsFolder.isEmpty()
                           ? QDir::homePath() + QStringLiteral("/Downloads")
                           : options.downloadsFolder),
      selectedTransport_(initialTransport) {
    // Just the timers' modes are set here. Their slots are bound in onRoute(), because each slot
    // carries the attempt it belongs to, and disconnectInternal() unbinds them again.
    helloTimer_.setSingleShot(true);
    pingTimer_.setSingleShot(false);
    // These two signals share one signature, so they fit in one list. dataChanged has another and
    // needs its own connect call below.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        QObject::connect(&itemsModel_, signal, this, &FileTransferClientSession::queueChanged);
    QObject::connect(&itemsModel_, &QAbstractItemModel::dataChanged, this,
                     &FileTransferClientSession::queueChanged);
}

// Item states stay as they are and no signal is sent; the work here is to release files, the
// socket and the forwarder.
FileTransferClientSession::~FileTransferClientSession() {
    // Comes first, so that tasks still waiting on the main queue find the reference expired and
    // return before they touch this object.
    life_.reset();
    helloTimer_.stop();
    pingTimer_.stop();
    if (socket_)
        socket_->disconnect(this);
    if (activeUpload_ && activeUpload_->source)
        retireUploadSource(activeUpload_->source);
    // Removes the part files of unfinished downloads. A download that handleDownloadDone() has
    // handed to ioQueue_ has left this map, and its task closes and stores the file by itself.
    for (auto& [id, download] : activeDownloads_) {
        download.file->close();
        QFile::remove(download.tempPath);
    }
    if (activeForwarder_)
        activeForwarder_->stop();
}

base::Clock::TimePoint FileTransferClientSession::now() const {
    return clock_.now();
}

void FileTransferClientSession::publish() {
    emit stateChanged();
}

// Raises the activity flag when an item leaves the active states, not when it moves between two of
// them. The flag is acted on when the outermost Operation ends, so callers need one open. A
// message is kept for the failed state and dropped for the others, which also clears an older
// failure text.
void FileTransferClientSession::setItemState(const QString& id, FileTransferState state,
                                             const QString& message) {
    itemsModel_.update(id, [&](FileTransferItem& item) {
        if (isActive(item.state) && !isActive(state))
            activityDue_ = true;
        item.state = state;
        item.failureMessage = state == FileTransferState::failed ? message : QString();
    });
}

int FileTransferClientSession::activeTransferCount() const {
    int count = 0;
    for (const FileTransferItem& item : items())
        count += isActive(item.state) ? 1 : 0;
    return count;
}

void FileTransferClientSession::setOnTransferActivity(std::function<void()> callback) {
    onTransferActivity_ = std::move(callback);
}

// --- Connection ---

void FileTransferClientSession::connect(bool forceReconnect) {
    // Makes connect(false) free to call at any time: it does nothing while a connection is up or
    // on its way. A forced call tears down what exists and starts again.
    if (!forceReconnect && (isConnected_ || isConnecting_))
        return;
    Operation operation(*this);
    // Keeps the upload queue, which goes out after the next "hello". This call raises the attempt
    // number as well, so one connect() moves it by two: from 4 to 5 here, then to 6 for the new
    // attempt.
    disconnectInternal(true);
    const int attempt = ++connectAttemptId_;
    const model::StreamTransportMode mode = selectedTransport_;
    isConnecting_ = true;
    isConnected_ = false;
    errorMessage_.reset();
    helloReceived_ = false;
    publish();
    std::weak_ptr<int> alive = life_;
    // The route is resolved in a later task, after connect() has returned, so a resolver that
    // answers at once still cannot re-enter the caller. A superseded attempt is not stopped here;
    // onRoute() turns its result away.
    base::mainQueue().async([this, alive, attempt, mode] {
        if (!alive.lock())
            return;
        resolveRoute_(mode, [this, alive, attempt](network::ResolvedStreamRoute route) {
            // The route may carry a forwarder. With the session gone, disconnectInternal() will
            // not run to stop it, so it is stopped here.
            if (!alive.lock()) {
                if (route.forwarder)
                    route.forwarder->stop();
                return;
            }
            onRoute(attempt, std::move(route));
        });
    });
}

void FileTransferClientSession::onRoute(int attempt, network::ResolvedStreamRoute route) {
    Operation operation(*this);
    // A newer connect() or a disconnect has moved the attempt number on while the route was being
    // resolved. The forwarder belongs to this old route alone and is stopped without touching the
    // current state.
    if (attempt != connectAttemptId_) {
        if (route.forwarder)
            route.forwarder->stop();
        return;
    }
    routeLabel_ = route.routeLabel;
    // No usable address: the attempt ends here. Uploads queued for it are failed too, since no
    // "hello" will come to start them.
    if (!route.wsURL || !route.wsURL->isValid() || route.wsURL->host().isEmpty()) {
        if (route.forwarder)
            route.forwarder->stop();
        isConnecting_ = false;
        const QString message = route.errorMessage.value_or(
            L10n::pick(QStringLiteral("Unable to reach ") + device_.name +
                           QStringLiteral(". Check that Quorix Host is running."),
                       QStringLiteral("无法连接 ") + device_.name +
                           QStringLiteral("，请确认对方已开启 Quorix 本机共享。")));
        errorMessage_ = message;
        failQueuedUploadsIfDisconnected(message);
        publish();
        return;
    }
    // Keeps the scheme, host, port and query of the resolved URL and swaps the path, so
    // "/stream?k=v" becomes "/files?k=v". The fragment is cleared because WebSocket URLs may not
    // have one.
    QUrl url = *route.wsURL;
    url.setPath(QStringLiteral("/files"));
    url.setFragment(QString());
    if (!url.isValid()) {
        if (route.forwarder)
            route.forwarder->stop();
        isConnecting_ = false;
        errorMessage_ = QStringLiteral("Invalid file transfer URL");
        publish();
        return;
    }
    // From here on the session holds the forwarder and disconnectInternal() stops it. The early
    // returns above had to stop it themselves.
    activeForwarder_ = route.forwarder;

    // A proxy port rules this out whatever the label says. Without one, "LAN" must begin the label
    // while the other two words may stand anywhere in it: "LAN direct" gives true, "WLAN" gives
    // false. The match is case-sensitive.
    const bool bypass = !route.proxyPort && (routeLabel_.startsWith(QStringLiteral("LAN")) ||
                                             routeLabel_.contains(QStringLiteral("P2P")) ||
                                             routeLabel_.contains(QStringLiteral("EasyTier")));
    model::NetworkSessionConfiguration configuration =
        model::CloudflareBootstrap::makeSession(route.proxyPort, bypass)->configuration();
    // One socket carries all transfers of the connection and stays open between them, hence the
    // long resource limit: 21600 seconds are 6 hours. The 30 seconds apply to the request.
    configuration.requestTimeout = std::chrono::seconds(30);
    configuration.resourceTimeout = std::chrono::seconds(21600);
    configuration.waitsForConnectivity = false;
    configuration.responsiveData = true;
    networkSession_ = std::make_unique<model::NetworkSession>(configuration);

    QNetworkRequest request(url);
    request.setTransferTimeout(kOpenTimeoutMs);
    socket_ = networkSession_->openWebSocket(request, kMaxMessageSize);
    // failConnection() is needed rather than a plain return, because the forwarder and the network
    // session are already stored and must be released.
    if (!socket_) {
        failConnection(QStringLiteral("Invalid file transfer URL"));
        return;
    }
    // The lambda carries its attempt number, so a message delivered after a reconnect is not taken
    // for one from the new connection.
    QObject::connect(
        socket_, &QWebSocket::binaryMessageReceived, this,
        [this, attempt](const QByteArray& message) { handleMessage(message, attempt); });
    // Text frames go the same way as binary ones: the first byte of the UTF-8 form is read as the
    // packet type.
    QObject::connect(
        socket_, &QWebSocket::textMessageReceived, this,
        [this, attempt](const QString& message) { handleMessage(message.toUtf8(), attempt); });
    QObject::connect(socket_, &QWebSocket::pong, this, [this, attempt] {
        if (attempt == connectAttemptId_)
            heardSincePing_ = true;
    });
    QWebSocket* socket = socket_;
    // Both the error and the disconnected signal lead here, and one broken connection can raise
    // both. The first task to run calls failConnection(), which moves the attempt number on, so
    // the second finds a mismatch and returns. The error text is read now, while the socket still
    // exists.
    const auto ended = [this, attempt, socket] {
        // Handled after the socket's own signal has returned, since the socket goes here.
        const QString error = socket->errorString();
        std::weak_ptr<int> alive = life_;
        base::mainQueue().async([this, alive, attempt, error] {
            if (!alive.lock() || attempt != connectAttemptId_)
                return;
            failConnection(error);
        });
    };
    // QWebSocket has both a getter and a signal named error, so the overload that takes the socket
    // error must be named.
    QObject::connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [ended](QAbstractSocket::SocketError) { ended(); });
    QObject::connect(socket_, &QWebSocket::disconnected, this, [ended] { ended(); });

    // The timer outlives the attempts. Without this, slots bound for earlier attempts could pile
    // up on it.
    helloTimer_.disconnect();
    // A socket can open and still lead to a host that never says "hello". The steps match
    // failConnection(): release first, then set the message, then fail the waiting uploads with
    // it.
    QObject::connect(&helloTimer_, &QTimer::timeout, this, [this, attempt] {
        if (attempt != connectAttemptId_ || helloReceived_)
            return;
        Operation operation(*this);
        disconnectInternal(true);
        const QString message = L10n::pick(
            QStringLiteral("Timed out waiting for file service on ") + device_.name +
                QStringLiteral(". Make sure ") + device_.name +
                QStringLiteral(" is updated to Quorix v2.1.47+."),
            QStringLiteral("等待 ") + device_.name +
                QStringLiteral(
                    " 文件服务响应超时，请确认对方已更新到 Quorix v2.1.47 及以上版本。"));
        errorMessage_ = message;
        failQueuedUploadsIfDisconnected(message);
        publish();
    });
    // Counts from the opening of the socket. The time spent on resolving the route is not
    // included.
    helloTimer_.start(helloTimeout_);

    pingTimer_.disconnect();
    // Clears what the previous connection left, so that the first tick sends a ping and does not
    // judge one that went out on another socket.
    pingOutstanding_ = false;
    heardSincePing_ = false;
    QObject::connect(&pingTimer_, &QTimer::timeout, this, [this, attempt] { checkPing(attempt); });
    pingTimer_.start(pingInterval_);
    publish();
}

// Each tick judges the previous ping and then sends the next. The first tick has nothing to judge,
// so silence shows at the second: with an interval of 10 seconds, a ping sent at 10 is judged at
// 20.
void FileTransferClientSession::checkPing(int attempt) {
    if (attempt != connectAttemptId_ || !socket_)
        return;
    // A pong waits behind every chunk queued before it, so any message from the host since the
    // ping counts as an answer too.
    if (pingOutstanding_ && !heardSincePing_) {
        failConnection(QStringLiteral("The file service on ") + device_.name +
                       QStringLiteral(" stopped answering"));
        return;
    }
    pingOutstanding_ = true;
    // Reset before the ping goes out, so that just what arrives after this point counts as its
    // answer.
    heardSincePing_ = false;
    socket_->ping();
}

// Items under way and queued ones get different texts. disconnectInternal() fails the active
// transfers with the general "interrupted" message and leaves the queue alone; the queue is then
// failed with the specific reason given here.
void FileTransferClientSession::failConnection(const QString& message) {
    Operation operation(*this);
    disconnectInternal(true);
    const QString text = message.isEmpty() ? QStringLiteral("Disconnected") : message;
    errorMessage_ = text;
    failQueuedUploadsIfDisconnected(text);
    publish();
}

// Tears down the connection and settles what depended on it. With keepQueue the interrupted items
// become failed and waiting uploads stay queued; without it the items become cancelled and the
// queue is emptied. It may be called with nothing open, as connect() does the first time.
void FileTransferClientSession::disconnectInternal(bool keepQueue) {
    Operation operation(*this);
    // Raised before anything is released, so callbacks of the old attempt that are already on
    // their way are recognised as stale.
    ++connectAttemptId_;
    helloTimer_.stop();
    helloTimer_.disconnect();
    pingTimer_.stop();
    pingTimer_.disconnect();
    if (socket_) {
        // The session stops listening before it closes the socket. Otherwise the closing would
        // come back through "disconnected" and be treated as a lost connection.
        socket_->disconnect(this);
        socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
    socket_ = nullptr;
    // Goes after the socket, which was opened through this network session.
    if (networkSession_) {
        networkSession_->invalidateAndCancel();
        networkSession_.reset();
    }
    if (activeForwarder_) {
        activeForwarder_->stop();
        activeForwarder_.reset();
    }
    isConnected_ = false;
    isConnecting_ = false;
    helloReceived_ = false;

    // Looks the item up afresh and leaves it alone when it is gone or has already ended, so a
    // finished transfer does not turn into a failed one.
    const auto settle = [&](const QString& id) {
        const FileTransferItem* item = itemsModel_.find(id);
        if (!item || !isActive(item->state))
            return;
        if (keepQueue)
            setItemState(id, FileTransferState::failed, connectionInterrupted());
        else
            setItemState(id, FileTransferState::cancelled);
    };
    if (activeUpload_) {
        if (activeUpload_->source)
            retireUploadSource(activeUpload_->source);
        // The id is copied because the reset below destroys the context that holds it.
        const QString id = activeUpload_->itemId;
        activeUpload_.reset();
        settle(id);
    }
    // There is no resuming: the part file is deleted and a retry starts from the first byte.
    for (auto& [id, download] : activeDownloads_) {
        download.file->close();
        QFile::remove(download.tempPath);
        settle(id);
    }
    activeDownloads_.clear();
    // Downloads still waiting for the host's answer die with the connection that asked.
    std::vector<QString> waiting;
    // The ids are gathered first, since settle() changes the list this loop walks over.
    for (const FileTransferItem& item : items()) {
        if (item.direction == FileTransferDirection::download &&
            item.state == FileTransferState::preparing)
            waiting.push_back(item.id);
    }
    for (const QString& id : waiting)
        settle(id);
    if (!keepQueue) {
        for (const QueuedUpload& queued : uploadQueue_) {
            const FileTransferItem* item = itemsModel_.find(queued.itemId);
            if (item && isActive(item->state))
                setItemState(queued.itemId, FileTransferState::cancelled);
        }
        uploadQueue_.clear();
    }
    // The callbacks are moved out before they run, because one of them may call createFolder()
    // again. That call finds isConnected_ already false and is answered at once, and the loop runs
    // over a map nobody else can change.
    auto mkdirs = std::move(pendingMkdirs_);
    pendingMkdirs_.clear();
    for (auto& [reqId, done] : mkdirs)
        done({QString(), FileTransferError{-1, QStringLiteral("Disconnected")}});
    publish();
}

// Makes no test of the connection itself, in spite of its name: callers must have ended the
// attempt first. The queue is moved out and emptied before the item states change.
void FileTransferClientSession::failQueuedUploadsIfDisconnected(const QString& message) {
    auto queue = std::move(uploadQueue_);
    uploadQueue_.clear();
    for (const QueuedUpload& queued : queue) {
        const FileTransferItem* item = itemsModel_.find(queued.itemId);
        if (item && isActive(item->state))
            setItemState(queued.itemId, FileTransferState::failed, message);
    }
}

// Without a socket the message is dropped silently, so cancel paths can send without checking the
// connection.
void FileTransferClientSession::sendRaw(const QByteArray& message) {
    if (socket_ && !message.isEmpty())
        socket_->sendBinaryMessage(message);
}

void FileTransferClientSession::send(const QJsonObject& object) {
    sendRaw(
        FileTransferUtils::encodeJSONMessage(rawValue(FileTransferPacketType::clientJSON), object));
}

void FileTransferClientSession::handleMessage(const QByteArray& message, int attempt) {
    if (attempt != connectAttemptId_ || message.isEmpty())
        return;
    // Set before the message is parsed, so that even one that turns out unreadable proves to
    // checkPing() that the host is alive.
    heardSincePing_ = true;
    Operation operation(*this);
    const auto type = static_cast<uint8_t>(message.at(0));
    // Chunks count as such only after "hello". One that comes earlier falls into the branch below
    // and ends the connection.
    if (type == rawValue(FileTransferPacketType::downloadChunk) && helloReceived_) {
        handleDownloadChunk(message);
        return;
    }
    if (type != rawValue(FileTransferPacketType::hostJSON)) {
        // After "hello" an unknown packet type is ignored. Before it, a first byte other than the
        // JSON type means that the other end does not speak this protocol, and waiting for the
        // timeout would gain nothing.
        if (helloReceived_)
            return;
        const QString name = device_.name;
        failConnection(L10n::pick(
            name +
                QStringLiteral(" is running an older Quorix version that doesn't support File "
                               "Transfer yet. Update Quorix on ") +
                name + QStringLiteral(" to v2.1.47+ and retry."),
            name + QStringLiteral(" 的 Quorix 版本较旧，暂不支持文件互传。请在 ") + name +
                QStringLiteral(" 上更新至 v2.1.47+ 后重试。")));
        return;
    }
    // The first byte is the packet type and the JSON text follows it. Text that does not parse, is
    // not an object or has no string "op" is dropped without ending the connection.
    const QJsonDocument document = QJsonDocument::fromJson(message.mid(1));
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QJsonValue op = object.value(QStringLiteral("op"));
    if (!op.isString())
        return;
    handleJSON(op.toString(), object);
}

void FileTransferClientSession::handleJSON(const QString& op, const QJsonObject& object) {
    // An "op" without a branch here is ignored.
    if (op == QLatin1String("hello"))
        handleHello(object);
    else if (op == QLatin1String("list_result"))
        handleListResult(object);
    else if (op == QLatin1String("mkdir_result"))
        handleMkdirResult(object);
    else if (op == QLatin1String("upload_ready"))
        handleUploadReady(object);
    else if (op == QLatin1String("upload_ack"))
        handleUploadAck(object);
    else if (op == QLatin1String("upload_done"))
        handleUploadDone(object);
    else if (op == QLatin1String("upload_error"))
        handleUploadError(object);
    else if (op == QLatin1String("download_ready"))
        handleDownloadReady(object);
    else if (op == QLatin1String("download_done"))
        handleDownloadDone(object);
    else if (op == QLatin1String("download_error"))
        handleDownloadError(object);
}

void FileTransferClientSession::handleHello(const QJsonObject& object) {
    // Opens the way for download chunks in handleMessage() and tells the timeout slot that the
    // answer has come.
    helloReceived_ = true;
    helloTimer_.stop();
    isConnecting_ = false;
    isConnected_ = true;
    errorMessage_.reset();
    struct Known {
        const char* key;
        const char* english;
        const char* chinese;
        const char* icon;
    };
    // The order here is the order of the shortcuts. A folder whose path the host leaves out of its
    // "hello" gets no shortcut.
    static constexpr Known kKnown[] = {
        {"downloads", "Downloads", "下载", "arrow.down.circle"},
        {"desktop", "Desktop", "桌面", "menubar.dock.rectangle"},
        {"documents", "Documents", "文稿", "doc.text"},
        {"home", "Home", "主目录", "house"},
    };
    shortcuts_.clear();
    for (const Known& known : kKnown) {
        const QString path = text(object, known.key);
        if (path.isEmpty())
            continue;
        shortcuts_.push_back(RemoteShortcut{
            QString::fromLatin1(known.key),
            L10n::pick(QString::fromUtf8(known.english), QString::fromUtf8(known.chinese)), path,
            QString::fromLatin1(known.icon)});
    }
    publish();
    // After a reconnect the viewer returns to the folder it was in, or to the one navigate() noted
    // while offline. On a first connection the path is empty and the host's downloads folder is
    // opened.
    navigate(currentPath_.isEmpty() ? text(object, "downloads") : currentPath_);
    // Uploads added while there was no connection have been waiting for this point.
    startNextQueuedUploadIfNeeded();
}

// --- Browsing ---

void FileTransferClientSession::navigate(const QString& path) {
    // Offline, the path is just remembered: handleHello() lists it once the connection is up.
    // While an attempt is already running, its "hello" will serve this path too.
    if (!isConnected_) {
        currentPath_ = path;
        publish();
        if (!isConnecting_)
            connect(false);
        return;
    }
    const QString reqId = newId();
    // Holds the newest request only. A click on one folder and then on another overwrites the
    // first id, and the first answer is then ignored.
    pendingListReqId_ = reqId;
    isListing_ = true;
    listError_.reset();
    publish();
    send({{"op", "list"}, {"reqId", reqId}, {"path", path}});
}

void FileTransferClientSession::refreshDirectory() {
    navigate(currentPath_);
}

void FileTransferClientSession::goUp() {
    // The parent comes from the last successful listing. An empty one means there is nowhere to go
    // up to.
    if (!parentPath_.isEmpty())
        navigate(parentPath_);
}

void FileTransferClientSession::handleListResult(const QJsonObject& object) {
    const QString reqId = text(object, "reqId");
    // A late answer to an older request must not replace the folder the user has since chosen.
    // isListing_ stays set, as the newer answer is still due.
    if (pendingListReqId_ && *pendingListReqId_ != reqId)
        return;
    isListing_ = false;
    const QString error = text(object, "error");
    // On an error the previous path, parent and entries stay in place, so the user keeps the
    // folder that was last listed.
    if (!error.isEmpty()) {
        listError_ = error;
        publish();
        return;
    }
    listError_.reset();
    // The host's own form of the path replaces the one that was asked for. An empty request, for
    // example, is answered with the real folder, and later requests then use that.
    if (object.value(QStringLiteral("path")).isString())
        currentPath_ = text(object, "path");
    parentPath_ = text(object, "parent");
    std::vector<RemoteFileEntry> entries;
    for (const QJsonValue& value : object.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        // An entry needs a name and a path to be shown or opened. The other fields have fallbacks:
        // not a folder, size 0, time 0.
        if (!entry.value(QStringLiteral("name")).isString() ||
            !entry.value(QStringLiteral("path")).isString())
            continue;
        entries.push_back({text(entry, "name"), text(entry, "path"),
                           entry.value(QStringLiteral("isDir")).toBool(false),
                           integer(entry, "size").value_or(0),
                           entry.value(QStringLiteral("modifiedAt")).toDouble(0)});
    }
    entriesModel_.replace(std::move(entries));
    publish();
}

// Creates the folder inside the one currently shown. The callback runs at once when offline,
// otherwise from handleMkdirResult(), or from disconnectInternal() if the connection ends first.
// Code -1 marks a missing connection and 1 a refusal by the host.
void FileTransferClientSession::createFolder(const QString& name,
                                             std::function<void(FolderResult)> done) {
    if (!isConnected_) {
        done({QString(), FileTransferError{-1, QStringLiteral("Not connected")}});
        return;
    }
    const QString reqId = newId();
    pendingMkdirs_[reqId] = std::move(done);
    send({{"op", "mkdir"}, {"reqId", reqId}, {"parentPath", currentPath_}, {"name", name}});
}

void FileTransferClientSession::handleMkdirResult(const QJsonObject& object) {
    const auto found = pendingMkdirs_.find(text(object, "reqId"));
    if (found == pendingMkdirs_.end())
        return;
    // Taken out of the map before it is called, so it runs once and may itself ask for another
    // folder.
    auto done = std::move(found->second);
    pendingMkdirs_.erase(found);
    const QJsonValue path = object.value(QStringLiteral("path"));
    // An "ok" without a path counts as a failure, because the caller is promised the path of the
    // new folder.
    if (object.value(QStringLiteral("ok")).toBool(false) && path.isString()) {
        done({path.toString(), std::nullopt});
        refreshDirectory();
        return;
    }
    const QString error = text(object, "error");
    done({QString(), FileTransferError{
                         1, error.isEmpty() ? QStringLiteral("Failed to create folder") : error}});
}

// --- Queue ---

void FileTransferClientSession::enqueueUploads(const QList<QUrl>& urls) {
    enqueueUploads(urls, currentPath_);
}

// Skips URLs that are not local and paths that do not exist, without making an item for them. The
// others are queued even when offline and go out after the next "hello".
void FileTransferClientSession::enqueueUploads(const QList<QUrl>& urls, const QString& destDir) {
    Operation operation(*this);
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        const bool isDir = info.isDir();
        FileTransferItem item;
        item.id = newId();
        item.direction = FileTransferDirection::upload;
        item.fileName = info.fileName();
        item.isDirectory = isDir;
        // The size to send for a folder is unknown until it has been zipped; onUploadPrepared()
        // fills it in.
        item.totalBytes = isDir ? 0 : info.size();
        item.state = FileTransferState::queued;
        item.localPath = path;
        // A provisional place to show. handleUploadDone() replaces it with the path the host
        // reports.
        item.remotePath = destDir.isEmpty() ? QStringLiteral("~/Downloads/") + item.fileName
                                            : destDir + QStringLiteral("/") + item.fileName;
        item.destDir = destDir;
        // The queue grows at its end while the list grows at its top, so files go out in the order
        // given but the newest shows first. This line must precede the next, which moves the item
        // away.
        uploadQueue_.push_back({item.id, path, destDir});
        itemsModel_.prepend(std::move(item));
    }
    activityDue_ = true;
    publish();
    if (isConnected_)
        startNextQueuedUploadIfNeeded();
    else if (!isConnecting_)
        connect(false);
}

void FileTransferClientSession::enqueueDownload(const RemoteFileEntry& entry) {
    Operation operation(*this);
    // Offline, a download is not queued: this merely begins to connect, and no item appears.
    // retryTransfer() checks for that case itself so as not to lose its item.
    if (!isConnected_) {
        if (!isConnecting_)
            connect(false);
        return;
    }
    FileTransferItem item;
    item.id = newId();
    item.direction = FileTransferDirection::download;
    item.fileName = entry.name;
    item.isDirectory = entry.isDir;
    item.totalBytes = entry.size;
    // The item stays in this state until "download_ready" arrives, and handleDownloadReady()
    // accepts an answer for no other state.
    item.state = FileTransferState::preparing;
    item.remotePath = entry.path;
    // Copied because the item is moved into the model before the request is sent.
    const QString id = item.id;
    itemsModel_.prepend(std::move(item));
    activityDue_ = true;
    publish();
    send({{"op", "download_start"}, {"transferId", id}, {"path", entry.path}});
}

// Tries the places a transfer can be in: the upload queue, the active upload, the active
// downloads, and downloads the host has not answered yet. A waiting upload needs no message, as
// the host has not heard of it.
void FileTransferClientSession::cancelTransfer(const QString& id) {
    Operation operation(*this);
    for (auto queued = uploadQueue_.begin(); queued != uploadQueue_.end(); ++queued) {
        if (queued->itemId == id) {
            uploadQueue_.erase(queued);
            setItemState(id, FileTransferState::cancelled);
            publish();
            return;
        }
    }
    if (activeUpload_ && activeUpload_->itemId == id) {
        // There is no source yet while the file is being opened or zipped. The result then reaches
        // onUploadPrepared() after the reset below, is found to be no longer current, and is
        // released there.
        if (activeUpload_->source)
            retireUploadSource(activeUpload_->source);
        activeUpload_.reset();
        send({{"op", "upload_cancel"}, {"transferId", id}});
        setItemState(id, FileTransferState::cancelled);
        publish();
        startNextQueuedUploadIfNeeded();
        return;
    }
    if (activeDownloads_.count(id)) {
        dropDownload(id);
        send({{"op", "download_cancel"}, {"transferId", id}});
        setItemState(id, FileTransferState::cancelled);
        publish();
        return;
    }
    // A download that is being stored has left activeDownloads_ and is no longer preparing, so it
    // matches no branch and runs to its end.
    const FileTransferItem* item = itemsModel_.find(id);
    if (item && item->direction == FileTransferDirection::download &&
        item->state == FileTransferState::preparing) {
        // The host may not know the download yet; a later "download_ready" for it is refused.
        send({{"op", "download_cancel"}, {"transferId", id}});
        setItemState(id, FileTransferState::cancelled);
        publish();
    }
}

void FileTransferClientSession::retryTransfer(const QString& id) {
    Operation operation(*this);
    const FileTransferItem* found = itemsModel_.find(id);
    if (!found)
        return;
    // A copy, since the item is removed before its fields are used to queue it again.
    const FileTransferItem old = *found;
    if (old.direction == FileTransferDirection::download && !isConnected_) {
        // Kept, so that the retry is not lost while the connection comes up.
        if (!isConnecting_)
            connect(false);
        return;
    }
    // The retry enters as a new item with a new id, so late messages about the old transfer cannot
    // reach it.
    itemsModel_.removeIf([&](const FileTransferItem& item) { return item.id == id; });
    if (old.direction == FileTransferDirection::download) {
        enqueueDownload({old.fileName, old.remotePath, old.isDirectory, old.totalBytes, 0});
    } else if (!old.localPath.isEmpty()) {
        enqueueUploads({QUrl::fromLocalFile(old.localPath)}, old.destDir.value_or(QString()));
    }
    publish();
}

void FileTransferClientSession::clearFinished() {
    // Takes away all items that are no longer active: failed and cancelled ones as well as
    // completed ones.
    itemsModel_.removeIf([](const FileTransferItem& item) { return !isActive(item.state); });
    publish();
}

// --- Uploads ---

QString FileTransferClientSession::queueTitle() const {
    return transferQueue::headerTitle(int(items().size()));
}

bool FileTransferClientSession::showsClearFinished() const {
    return transferQueue::showsClearFinished(items());
}

QString FileTransferClientSession::clearFinishedText() {
    return transferQueue::clearFinishedText();
}

QString FileTransferClientSession::folderBadgeText() {
    return transferQueue::folderBadgeText();
}

QString FileTransferClientSession::cancelTip() {
    return transferQueue::cancelTip();
}

QString FileTransferClientSession::revealTip() {
    return transferQueue::revealTip();
}

QString FileTransferClientSession::retryText() {
    return transferQueue::retryText();
}

void FileTransferClientSession::retireUploadSource(const std::shared_ptr<UploadSource>& source) {
    // On the I/O queue, after any read of it: a descriptor closed under a read could be reused
    // by another file and sent to the host.
    ioQueue_.async([source] { source->close(); });
}

void FileTransferClientSession::startNextQueuedUploadIfNeeded() {
    // Goes round again only when a file has vanished since it was queued. Once an upload becomes
    // active the condition fails, which keeps uploads to one at a time; whoever ends the active
    // one calls this method again.
    while (isConnected_ && !activeUpload_ && !uploadQueue_.empty()) {
        const QueuedUpload next = uploadQueue_.front();
        uploadQueue_.erase(uploadQueue_.begin());
        const QFileInfo info(next.localPath);
        // exists() is false for a link whose target is gone. Such a link is let through, so the
        // open call below reports the system's own error for it.
        if (!info.exists() && !info.isSymLink()) {
            setItemState(next.itemId, FileTransferState::failed,
                         L10n::pick(QStringLiteral("Local file not found"),
                                    QStringLiteral("找不到本地文件")));
            continue;
        }
        UploadContext context;
        context.itemId = next.itemId;
        context.localPath = next.localPath;
        context.destDir = next.destDir;
        context.isDirectory = info.isDir();
        // Set before the job is posted, because onUploadPrepared() compares its item id with the
        // active upload to see whether the result is still wanted.
        activeUpload_ = std::move(context);
        setItemState(next.itemId, FileTransferState::preparing);
        std::weak_ptr<int> alive = life_;
        // The job works on copies and on its own UploadSource. It passes "this" on to the main
        // queue without using it, so it does not depend on the session still being there.
        ioQueue_.async([this, alive, id = next.itemId, path = next.localPath,
                        isDir = info.isDir()] {
            auto source = std::make_shared<UploadSource>();
            std::optional<QString> error;
            QString sent = path;
            if (isDir) {
                source->tempZip = QDir::tempPath() + QStringLiteral("/quorix-up-") + newId() +
                                  QStringLiteral(".zip");
                if (const auto failed = FileTransferUtils::zipDirectory(path, source->tempZip)) {
                    error = failed->message;
                    source->tempZip.clear();
                }
                // For a folder the zip is what gets opened, measured and sent. The name reported
                // to the host remains the folder's own.
                sent = source->tempZip;
            }
            int64_t size = 0;
            if (!error) {
                // The descriptor stays open for the whole upload, so renaming the file meanwhile
                // does no harm. O_CLOEXEC keeps it out of programs this process may start.
                source->fd = ::open(QFile::encodeName(sent).constData(), O_RDONLY | O_CLOEXEC);
                struct stat status {};
                // The test stops at the first failing call, so errno still belongs to that call
                // when it is turned into text.
                if (source->fd < 0 || ::fstat(source->fd, &status) != 0)
                    error = systemError(errno);
                else
                    size = status.st_size;
            }
            // Closed right here on ioQueue_, which is why onUploadPrepared() has no source to
            // release when it is given an error.
            if (error)
                source->close();
            base::mainQueue().async([this, alive, id, source, size, error] {
                // No read job has been posted for this source yet, so it can be closed directly on
                // the main queue.
                if (!alive.lock()) {
                    source->close();
                    return;
                }
                onUploadPrepared(id, source, size, error);
            });
        });
    }
    publish();
}

void FileTransferClientSession::onUploadPrepared(const QString& itemId,
                                                 std::shared_ptr<UploadSource> source, int64_t size,
                                                 std::optional<QString> error) {
    Operation operation(*this);
    // False when the upload was cancelled or the connection ended while the file was being
    // prepared.
    const bool current = activeUpload_ && activeUpload_->itemId == itemId;
    if (error) {
        if (!current)
            return;
        activeUpload_.reset();
        setItemState(itemId, FileTransferState::failed, *error);
        startNextQueuedUploadIfNeeded();
        return;
    }
    if (!current || !isConnected_) {
        retireUploadSource(source);
        return;
    }
    activeUpload_->source = source;
    activeUpload_->totalBytes = size;
    // For a folder this is the size of the zip, in place of the 0 set when it was queued.
    itemsModel_.update(itemId, [&](FileTransferItem& item) { item.totalBytes = size; });
    // No chunk follows yet: pumpActiveUpload() holds back until "upload_ready" has brought the
    // chunk size and window.
    send({{"op", "upload_start"},
          {"transferId", itemId},
          {"destDir", activeUpload_->destDir},
          {"fileName", QFileInfo(activeUpload_->localPath).fileName()},
          {"totalBytes", static_cast<qint64>(size)},
          {"isArchive", activeUpload_->isDirectory}});
}

void FileTransferClientSession::handleUploadReady(const QJsonObject& object) {
    if (!activeUpload_ || activeUpload_->itemId != text(object, "transferId"))
        return;
    UploadContext& upload = *activeUpload_;
    // The clamp works on 64-bit values and the cast comes after it, so a huge number becomes the
    // maximum and does not wrap.
    upload.chunkSize = static_cast<int>(std::clamp<int64_t>(
        integer(object, "chunkSize").value_or(kFileChunkSize), kMinChunkSize, kMaxChunkSize));
    // A window of 100 becomes 32 and one of 0 becomes 2. With the largest chunks, 32 * 1 MiB puts
    // at most 32 MiB in flight.
    upload.windowChunks = static_cast<int>(
        std::clamp<int64_t>(integer(object, "window").value_or(kFileTransferWindow), 2, 32));
    upload.readyReceived = true;
    // Starts here rather than at queueing, so that zipping and waiting do not lower the measured
    // speed.
    upload.meter.start(now());
    setItemState(upload.itemId, FileTransferState::running);
    pumpActiveUpload();
}

// Posts at most one read job for as many chunks as the window has room for. It is called after
// each event that may free room and returns at once when there is nothing to do, so callers need
// no checks.
void FileTransferClientSession::pumpActiveUpload() {
    if (!activeUpload_ || !isConnected_ || !activeUpload_->source ||
        !activeUpload_->readyReceived || activeUpload_->finishSent ||
        activeUpload_->isReadingChunks)
        return;
    UploadContext& upload = *activeUpload_;
    if (upload.eofSent) {
        upload.finishSent = true;
        setItemState(upload.itemId, FileTransferState::finalizing);
        send({{"op", "upload_finish"}, {"transferId", upload.itemId}});
        return;
    }
    // With nextSeq 8 and ackedSeq 4, chunks 5, 6 and 7 are in flight: 8 - 4 - 1 = 3. A window of 8
    // then leaves 5 free. Before the first chunk, 0 - (-1) - 1 gives 0.
    const int64_t inFlight = static_cast<int64_t>(upload.nextSeq) - upload.ackedSeq - 1;
    const int64_t free = upload.windowChunks - inFlight;
    if (free <= 0)
        return;
    // Acknowledgements that arrive during the read call this method again. Without the flag a
    // second job would start from the same nextSeq and give two chunks one number.
    upload.isReadingChunks = true;
    std::weak_ptr<int> alive = life_;
    ioQueue_.async([this, alive, source = upload.source, chunkSize = upload.chunkSize,
                    start = upload.nextSeq, id = upload.itemId, count = free] {
        auto batch = std::make_shared<ReadBatch>();
        batch->itemId = id;
        batch->startSeq = start;
        // The descriptor is -1 when a retired source was closed before this job ran. The batch
        // then stays empty, and onBatchRead() drops it because the upload is no longer active.
        for (int64_t i = 0; i < count && source->fd >= 0; ++i) {
            QByteArray data(chunkSize, Qt::Uninitialized);
            qsizetype filled = 0;
            // read() may return less than was asked for. Filling each chunk makes a short one a
            // sure sign of the end of the file.
            while (filled < chunkSize) {
                const ssize_t got = ::read(source->fd, data.data() + filled,
                                           static_cast<size_t>(chunkSize - filled));
                // A signal interrupted the call before it read anything; it is simply repeated.
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    batch->error = systemError(errno);
                    break;
                }
                if (got == 0)
                    break;
                filled += got;
            }
            if (batch->error)
                break;
            // The file ended exactly on a chunk boundary, so no empty chunk is added. With chunks
            // of 16384, a file of 32768 bytes gives two full ones, and a further read returns 0.
            if (filled == 0) {
                batch->endReached = true;
                break;
            }
            data.resize(filled);
            batch->chunks.push_back(std::move(data));
            // The last, partly filled chunk: 40000 bytes in chunks of 16384 give 16384, 16384 and
            // 7232.
            if (filled < chunkSize) {
                batch->endReached = true;
                break;
            }
        }
        base::mainQueue().async([this, alive, batch] {
            if (alive.lock())
                onBatchRead(batch);
        });
    });
}

void FileTransferClientSession::onBatchRead(std::shared_ptr<ReadBatch> batch) {
    Operation operation(*this);
    // The upload was cancelled or lost during the read. Ids are not reused by a retry, so a batch
    // cannot land in the wrong upload.
    if (!activeUpload_ || activeUpload_->itemId != batch->itemId || !isConnected_)
        return;
    UploadContext& upload = *activeUpload_;
    upload.isReadingChunks = false;
    if (batch->error) {
        // "upload" refers into activeUpload_ and must not be used after the reset below, so the
        // source is retired and the id copied first.
        retireUploadSource(upload.source);
        const QString id = upload.itemId;
        activeUpload_.reset();
        send({{"op", "upload_cancel"}, {"transferId", id}});
        setItemState(id, FileTransferState::failed, *batch->error);
        startNextQueuedUploadIfNeeded();
        return;
    }
    // The window counts these chunks as sent from here on. The batch's own startSeq is the base,
    // and it still equals nextSeq because one job runs at a time.
    upload.nextSeq = batch->startSeq + static_cast<uint32_t>(batch->chunks.size());
    uint32_t seq = batch->startSeq;
    for (const QByteArray& chunk : batch->chunks) {
        upload.sentBytes += chunk.size();
        const auto message = FileTransferUtils::encodeChunkPacket(
            rawValue(FileTransferPacketType::uploadChunk), upload.itemId, seq++,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.constData()),
                                     static_cast<std::size_t>(chunk.size())));
        if (message)
            sendRaw(*message);
    }
    // Any of these ends the upload: the read met the end of the file, the file was empty, or the
    // size measured at opening has been sent. The last also stops a file that keeps growing, at
    // the end of the batch that reaches that size.
    if (batch->endReached || upload.totalBytes == 0 || upload.sentBytes >= upload.totalBytes) {
        upload.eofSent = true;
        if (!upload.finishSent) {
            upload.finishSent = true;
            const int64_t sent = upload.sentBytes;
            // Progress so far followed the acknowledgements, which may trail behind. It is raised
            // to what was sent, and max() keeps it from stepping back.
            itemsModel_.update(upload.itemId, [&](FileTransferItem& item) {
                item.transferredBytes = std::max(item.transferredBytes, sent);
            });
            setItemState(upload.itemId, FileTransferState::finalizing);
            // Travels over the same socket after the chunks, so the host has received them all
            // when it reads this.
            send({{"op", "upload_finish"}, {"transferId", upload.itemId}});
        }
        return;
    }
    // Acknowledgements that came in during the read were turned away by isReadingChunks, so the
    // room they freed is used now.
    pumpActiveUpload();
}

void FileTransferClientSession::handleUploadAck(const QJsonObject& object) {
    if (!activeUpload_ || activeUpload_->itemId != text(object, "transferId"))
        return;
    UploadContext& upload = *activeUpload_;
    // Acknowledgements are cumulative: number 7 covers everything up to 7. max() makes repeated or
    // late ones harmless.
    upload.ackedSeq = std::max(upload.ackedSeq, integer(object, "ackSeq").value_or(-1));
    upload.ackedBytes =
        std::max(upload.ackedBytes, integer(object, "receivedBytes").value_or(upload.ackedBytes));
    // The meter decides when the item is refreshed, so the list does not change with each
    // acknowledgement.
    if (upload.meter.update(now(), upload.ackedBytes, upload.totalBytes)) {
        const int64_t bytes = upload.ackedBytes;
        const double speed = upload.meter.speed();
        itemsModel_.update(upload.itemId, [&](FileTransferItem& item) {
            item.transferredBytes = bytes;
            item.speedBps = speed;
        });
    }
    // Runs whether or not the item was refreshed, since the acknowledgement may have made room in
    // the window.
    pumpActiveUpload();
}

void FileTransferClientSession::handleUploadDone(const QJsonObject& object) {
    if (!activeUpload_ || activeUpload_->itemId != text(object, "transferId"))
        return;
    // Moved out first, so that no upload is active when the next one is started at the end.
    const UploadContext upload = std::move(*activeUpload_);
    activeUpload_.reset();
    if (upload.source)
        retireUploadSource(upload.source);
    const QString savedPath = text(object, "savedPath");
    const QString fileName = text(object, "fileName");
    const double average = upload.meter.averageSpeed(now(), upload.totalBytes);
    itemsModel_.update(upload.itemId, [&](FileTransferItem& item) {
        // The host has the last word on the name under which the file was saved.
        if (!fileName.isEmpty())
            item.fileName = fileName;
        item.transferredBytes = item.totalBytes;
        item.speedBps = average;
        item.savedPath = savedPath;
        item.remotePath = savedPath;
    });
    setItemState(upload.itemId, FileTransferState::done);
    activityDue_ = true;
    // Refreshes when the file was saved at or below the folder on show, or in the host's default
    // folder. The added slash keeps similar names apart: with "/a/b" on show, "/a/b/c.txt" matches
    // and "/a/bc/d.txt" does not.
    if (!currentPath_.isEmpty() &&
        (savedPath.startsWith(currentPath_ + QStringLiteral("/")) || upload.destDir.isEmpty()))
        refreshDirectory();
    publish();
    startNextQueuedUploadIfNeeded();
}

void FileTransferClientSession::handleUploadError(const QJsonObject& object) {
    const QString id = text(object, "transferId");
    QString message = text(object, "error");
    if (message.isEmpty())
        message = QStringLiteral("Upload failed");
    if (activeUpload_ && activeUpload_->itemId == id) {
        if (activeUpload_->source)
            retireUploadSource(activeUpload_->source);
        activeUpload_.reset();
    }
    const FileTransferItem* item = itemsModel_.find(id);
    // An error that arrives after the user has cancelled leaves the item cancelled.
    if (item && isActive(item->state))
        setItemState(id, FileTransferState::failed, message);
    activityDue_ = true;
    publish();
    startNextQueuedUploadIfNeeded();
}

// --- Downloads ---

void FileTransferClientSession::dropDownload(const QString& id) {
    // Does nothing for an unknown id, so handleDownloadError() can call it for downloads that
    // never became active.
    const auto found = activeDownloads_.find(id);
    if (found == activeDownloads_.end())
        return;
    found->second.file->close();
    QFile::remove(found->second.tempPath);
    activeDownloads_.erase(found);
}

void FileTransferClientSession::handleDownloadReady(const QJsonObject& object) {
    const QString id = text(object, "transferId");
    const FileTransferItem* item = itemsModel_.find(id);
    // Happens when the user has cancelled or removed the item while the request was on its way.
    if (!item || item->state != FileTransferState::preparing || activeDownloads_.count(id)) {
        // Nobody waits for it: without an answer the host would keep the file open.
        send({{"op", "download_cancel"}, {"transferId", id}});
        return;
    }
    DownloadContext context;
    context.itemId = id;
    // The host's name wins when it sends one; otherwise the name from the folder listing stays.
    context.fileName = object.value(QStringLiteral("fileName")).isString()
                           ? text(object, "fileName")
                           : item->fileName;
    context.totalBytes = integer(object, "totalBytes").value_or(0);
    context.isArchive = object.value(QStringLiteral("isArchive")).toBool(false);
    // The part file lies in the folder where the download ends up, under a hidden name, until
    // handleDownloadDone() moves or unpacks it.
    context.tempPath = downloadsFolder_ + QStringLiteral("/.quorix-download-") +
                       FileTransferUtils::sanitizeFileName(id) + QStringLiteral(".part");
    std::optional<QString> error;
    if (!QDir().mkpath(downloadsFolder_)) {
        error = QStringLiteral("Cannot create folder ") + downloadsFolder_;
    } else {
        // NewOnly refuses to open a file that exists, so a leftover of the same name has to go
        // first.
        QFile::remove(context.tempPath);
        context.file = std::make_shared<QFile>(context.tempPath);
        if (!context.file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            error = QStringLiteral("Cannot create temp file in ~/Downloads");
    }
    if (error) {
        // The host has already opened its file for this transfer and must be told that nobody will
        // read it.
        send({{"op", "download_cancel"}, {"transferId", id}});
        setItemState(id, FileTransferState::failed, *error);
        publish();
        return;
    }
    context.meter.start(now());
    // Copied because the context is moved into the map before the item is updated.
    const QString fileName = context.fileName;
    const int64_t total = context.totalBytes;
    activeDownloads_.emplace(id, std::move(context));
    itemsModel_.update(id, [&](FileTransferItem& changed) {
        changed.fileName = fileName;
        changed.totalBytes = total;
    });
    setItemState(id, FileTransferState::running);
    publish();
}

void FileTransferClientSession::handleDownloadChunk(const QByteArray& message) {
    const auto chunk = FileTransferUtils::decodeChunkPacket(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.constData()),
                                 static_cast<std::size_t>(message.size())));
    if (!chunk)
        return;
    const auto found = activeDownloads_.find(chunk->transferId);
    // Chunks sent before the host learnt of a cancel still arrive; they are dropped here without
    // an acknowledgement.
    if (found == activeDownloads_.end())
        return;
    DownloadContext& download = found->second;
    if (!chunk->payload.isEmpty()) {
        if (download.file->write(chunk->payload) != chunk->payload.size()) {
            const QString error = download.file->errorString();
            // dropDownload() erases the map entry that "download" refers to, so the error text and
            // the id are copied before it.
            const QString id = download.itemId;
            dropDownload(id);
            send({{"op", "download_cancel"}, {"transferId", id}});
            setItemState(id, FileTransferState::failed, error);
            publish();
            return;
        }
        download.receivedBytes += chunk->payload.size();
    }
    // Acknowledges every second chunk, those with odd numbers, to halve the traffic. The second
    // test covers a final chunk with an even number: of chunks 0, 1 and 2, number 1 is
    // acknowledged by the first rule and 2 because all bytes are there.
    if (chunk->seq % 2 == 1 || download.receivedBytes >= download.totalBytes) {
        send({{"op", "download_ack"},
              {"transferId", download.itemId},
              {"ackSeq", static_cast<qint64>(chunk->seq)}});
    }
    if (download.meter.update(now(), download.receivedBytes, download.totalBytes)) {
        const int64_t bytes = download.receivedBytes;
        const double speed = download.meter.speed();
        itemsModel_.update(download.itemId, [&](FileTransferItem& item) {
            item.transferredBytes = bytes;
            item.speedBps = speed;
        });
    }
}

void FileTransferClientSession::handleDownloadDone(const QJsonObject& object) {
    const auto found = activeDownloads_.find(text(object, "transferId"));
    if (found == activeDownloads_.end())
        return;
    // Out of the map, the download can no longer be cancelled or dropped by a disconnect. The file
    // is complete or not at this point, and the job below decides which without needing the
    // connection.
    DownloadContext download = std::move(found->second);
    activeDownloads_.erase(found);
    const std::optional<int64_t> hostSent = integer(object, "totalBytes");
    setItemState(download.itemId, FileTransferState::finalizing);
    publish();
    std::weak_ptr<int> alive = life_;
    const double average = download.meter.averageSpeed(now(), download.receivedBytes);
    ioQueue_.async([this, alive, download = std::move(download), hostSent, average,
                    folder = downloadsFolder_]() mutable {
        std::optional<QString> error;
        QString finalPath;
        // QFile buffers its writes, so a full disk may show only here. flush() hands the rest to
        // the system and fsync() puts it on the disk, both before the handle is closed.
        if (!download.file->flush() || ::fsync(download.file->handle()) != 0)
            error = download.file->errorString();
        download.file->close();
        // Catches a transfer with lost chunks, for example "Received 900 of 1000 bytes". The check
        // is skipped when the host gives no total.
        if (!error && hostSent && *hostSent != download.receivedBytes) {
            error = QStringLiteral("Received %1 of %2 bytes")
                        .arg(download.receivedBytes)
                        .arg(*hostSent);
        }
        if (!error && download.isArchive) {
            const FileTransferPathResult unpacked =
                FileTransferUtils::unzipArchive(download.tempPath, folder, download.fileName);
            if (unpacked.ok())
                finalPath = unpacked.path;
            else
                error = unpacked.error->message;
        } else if (!error) {
            const FileTransferPathResult moved =
                FileTransferUtils::moveToFreeName(download.tempPath, folder, download.fileName);
            if (moved.ok())
                finalPath = moved.path;
            else
                error = moved.error->message;
        }
        // Runs on all paths: it removes the archive after unpacking and the part file after an
        // error. After a successful move nothing is left at this path.
        QFile::remove(download.tempPath);
        const QString id = download.itemId;
        const int64_t received = download.receivedBytes;
        base::mainQueue().async([this, alive, id, error, finalPath, received, average] {
            // The file has been stored by now; without a session just the report is left out.
            if (!alive.lock())
                return;
            // This task runs on its own, outside handleMessage(), so it needs its own Operation
            // for the activity callback to be delivered.
            Operation operation(*this);
            if (error) {
                setItemState(id, FileTransferState::failed, *error);
            } else {
                itemsModel_.update(id, [&](FileTransferItem& item) {
                    // The name is taken from the final path, which can differ from the one the
                    // host sent.
                    item.fileName = QFileInfo(finalPath).fileName();
                    item.transferredBytes = received;
                    item.speedBps = average;
                    item.localPath = finalPath;
                    item.savedPath = finalPath;
                });
                setItemState(id, FileTransferState::done);
            }
            activityDue_ = true;
            publish();
        });
    });
}

void FileTransferClientSession::handleDownloadError(const QJsonObject& object) {
    const QString id = text(object, "transferId");
    QString message = text(object, "error");
    if (message.isEmpty())
        message = QStringLiteral("Download failed");
    dropDownload(id);
    const FileTransferItem* item = itemsModel_.find(id);
    // As with uploads, an item that has already ended keeps its state, so a late error does not
    // overwrite a cancel.
    if (item && isActive(item->state))
        setItemState(id, FileTransferState::failed, message);
    activityDue_ = true;
    publish();
}

}  // namespace files
