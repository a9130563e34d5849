/*
 * Keeps the state of one connection, the folder being browsed and a transfer queue in a single
 * object that a view can bind to. Incoming messages pass through one entry point and fan out to a
 * handler for each kind of reply, and every handler works on the same active upload, download map
 * and list models. Callbacks that may arrive late carry an attempt number or an item id, so they
 * can be matched with the state they belong to. Changes are announced by two signals, one for
 * connection and browsing and one for the queue.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "files/FileTransferItem.h"
#include "files/FileTransferListModels.h"
#include "files/FileTransferSession.h"
#include "files/FileTransferUtils.h"
#include "files/TransferProgressMeter.h"
#include "model/DeviceInfo.h"
#include "model/StreamTransportMode.h"
#include "network/ResolvedStreamRoute.h"

// Both are held only through pointers in this header, so a source file that uses their members has
// to include the Qt headers itself.
class QFile;
class QWebSocket;

namespace model {
class NetworkSession;
}

namespace files {

// The viewer's file channel to one device: resolves the route, opens the host's "/files"
// WebSocket, browses remote folders and runs the queue of uploads (one at a time) and downloads
// (side by side). Main thread only; file work runs on one worker queue and comes back here.
// The session never reconnects by itself: the window, a navigation or an enqueue does.
class FileTransferClientSession final : public QObject, public FileTransferSession {
    Q_OBJECT
    Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY stateChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY stateChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY stateChanged)
    Q_PROPERTY(QString parentPath READ parentPath NOTIFY stateChanged)
    Q_PROPERTY(bool isListing READ isListing NOTIFY stateChanged)
    Q_PROPERTY(QString listError READ listErrorText NOTIFY stateChanged)
    Q_PROPERTY(QAbstractListModel* items READ itemsModel CONSTANT)
    Q_PROPERTY(QAbstractListModel* entries READ entriesModel CONSTANT)
    Q_PROPERTY(int activeTransferCount READ activeTransferCount NOTIFY queueChanged)
    // The queue view's header and the texts of its rows (TransferQueueRules).
    Q_PROPERTY(QString queueTitle READ queueTitle NOTIFY queueChanged)
    Q_PROPERTY(bool showsClearFinished READ showsClearFinished NOTIFY queueChanged)
    Q_PROPERTY(QString clearFinishedText READ clearFinishedText CONSTANT)
    Q_PROPERTY(QString folderBadgeText READ folderBadgeText CONSTANT)
    Q_PROPERTY(QString cancelTip READ cancelTip CONSTANT)
    Q_PROPERTY(QString revealTip READ revealTip CONSTANT)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)

public:
    using ResolveRoute = std::function<void(
        model::StreamTransportMode mode, std::function<void(network::ResolvedStreamRoute)> done)>;

    // The clock is a plain pointer, so a clock supplied here stays the caller's and must outlive
    // the session.
    struct Options {
        // Where downloads land; ~/Downloads when empty.
        QString downloadsFolder;
        // Times of the progress and speed rules.
        base::Clock* clock = nullptr;
        std::chrono::milliseconds helloTimeout{5000};
        std::chrono::milliseconds pingInterval{15000};
    };

    using FolderResult = FileTransferPathResult;

    FileTransferClientSession(model::DeviceInfo device, model::StreamTransportMode initialTransport,
                              ResolveRoute resolveRoute, Options options,
                              QObject* parent = nullptr);
    // A separate overload, because `Options{}` cannot be a default argument of the constructor
    // above: the default member values of a nested struct are not usable there until the outer
    // class is complete. Inside this inline body they are. A session made this way has no parent,
    // so its creator must delete it.
    FileTransferClientSession(model::DeviceInfo device, model::StreamTransportMode initialTransport,
                              ResolveRoute resolveRoute)
        : FileTransferClientSession(std::move(device), initialTransport, std::move(resolveRoute),
                                    Options{}) {}
    // Has to be defined where model::NetworkSession is complete, since destroying the unique_ptr
    // to it needs the full type. Defaulting it here would not compile for includers that see only
    // the forward declaration.
    ~FileTransferClientSession() override;

    // Connection.
    model::StreamTransportMode selectedTransport() const { return selectedTransport_; }
    // Only stores the mode: no signal is emitted and an open connection stays on its route.
    void setSelectedTransport(model::StreamTransportMode mode) { selectedTransport_ = mode; }
    const QString& routeLabel() const { return routeLabel_; }
    bool isConnected() const { return isConnected_; }
    bool isConnecting() const { return isConnecting_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    // The property is a plain QString, so "no error" reaches a view as an empty string. C++ code
    // that must tell a missing message from an empty one uses errorMessage().
    QString errorText() const { return errorMessage_.value_or(QString()); }
    // This name hides QObject::connect inside the class, so signals must be wired here with the
    // qualified QObject::connect.
    Q_INVOKABLE void connect(bool forceReconnect = false);
    void disconnectInternal(bool keepQueue) override;

    // Browsing.
    const QString& currentPath() const { return currentPath_; }
    const QString& parentPath() const { return parentPath_; }
    bool isListing() const { return isListing_; }
    const std::optional<QString>& listError() const { return listError_; }
    QString listErrorText() const { return listError_.value_or(QString()); }
    const std::vector<RemoteShortcut>& shortcuts() const { return shortcuts_; }
    // Read through the list model instead of a second copy, so C++ callers and the view see the
    // same rows.
    const std::vector<RemoteFileEntry>& entries() const { return entriesModel_.entries(); }
    Q_INVOKABLE void navigate(const QString& path);
    Q_INVOKABLE void refreshDirectory();
    Q_INVOKABLE void goUp();
    // `done` runs once on the main thread with the new folder's path or the failure: code -1
    // "Not connected" or "Disconnected", code 1 with the host's text.
    void createFolder(const QString& name, std::function<void(FolderResult)> done);

    // Queue.
    const std::vector<FileTransferItem>& items() const { return itemsModel_.items(); }
    // The address never changes during the session's life, which is why the property is CONSTANT;
    // row changes are reported by the model itself.
    QAbstractListModel* itemsModel() { return &itemsModel_; }
    QAbstractListModel* entriesModel() { return &entriesModel_; }
    int activeTransferCount() const override;
    void setOnTransferActivity(std::function<void()> callback) override;
    void enqueueUploads(const QList<QUrl>& urls, const QString& destDir) override;
    // Into the folder shown.
    void enqueueUploads(const QList<QUrl>& urls);
    void enqueueDownload(const RemoteFileEntry& entry);
    Q_INVOKABLE void cancelTransfer(const QString& id);
    Q_INVOKABLE void retryTransfer(const QString& id);
    Q_INVOKABLE void clearFinished();
    QString queueTitle() const;
    bool showsClearFinished() const;
    static QString clearFinishedText();
    static QString folderBadgeText();
    static QString cancelTip();
    static QString revealTip();
    static QString retryText();

    const QString& downloadsFolder() const { return downloadsFolder_; }

signals:
    void stateChanged();
    // An item was added, removed or changed.
    void queueChanged();

private:
    // Plain strings only, so a waiting upload holds no open file. The destination is stored per
    // upload, so browsing to another folder meanwhile does not redirect it.
    struct QueuedUpload {
        QString itemId;
        QString localPath;
        QString destDir;
    };
    // The file or archive an upload reads. Read, closed and deleted on the I/O queue only.
    struct UploadSource {
        // -1 means nothing is open. 0 is a valid descriptor, so test for a negative value, not for
        // zero.
        int fd = -1;
        QString tempZip;
        void close();
    };
    struct UploadContext {
        QString itemId;
        QString localPath;
        QString destDir;
        bool isDirectory = false;
        // Shared with tasks on the I/O queue: a read still running keeps the source alive after
        // the main thread has dropped this context.
        std::shared_ptr<UploadSource> source;
        int chunkSize = 262144;
        // With the default chunk size this window is 16 * 262144 = 4194304 bytes, or 4 MiB.
        int windowChunks = 16;
        int64_t totalBytes = 0;
        // Would wrap after 4294967296 chunks, which is 1 PiB at the default chunk size.
        uint32_t nextSeq = 0;
        int64_t sentBytes = 0;
        // Starts at -1 because 0 is the first chunk's number. Chunks in flight are nextSeq - 1 -
        // ackedSeq: 0 at the start, and 2 once three chunks are sent and chunk 0 is acknowledged.
        // Widen nextSeq to 64 bits before subtracting, or 0 - 1 wraps.
        int64_t ackedSeq = -1;
        int64_t ackedBytes = 0;
        bool eofSent = false;
        bool finishSent = false;
        // Marks the gap between handing a read to the I/O queue and onBatchRead. Two batches at
        // once would share one descriptor.
        bool isReadingChunks = false;
        bool readyReceived = false;
        TransferProgressMeter meter;
    };
    struct DownloadContext {
        QString itemId;
        QString tempPath;
        QString fileName;
        bool isArchive = false;
        int64_t totalBytes = 0;
        std::shared_ptr<QFile> file;
        int64_t receivedBytes = 0;
        TransferProgressMeter meter;
    };
    // Left incomplete: a shared_ptr can be passed around without the full type, so its layout
    // stays out of this header.
    struct ReadBatch;
    class Operation;

    base::Clock::TimePoint now() const;
    void publish();
    void setItemState(const QString& id, FileTransferState state, const QString& message = {});
    void failQueuedUploadsIfDisconnected(const QString& message);
    void failConnection(const QString& message);
    void onRoute(int attempt, network::ResolvedStreamRoute route);
    void checkPing(int attempt);
    void handleMessage(const QByteArray& message, int attempt);
    void handleJSON(const QString& op, const QJsonObject& object);
    void handleHello(const QJsonObject& object);
    void handleListResult(const QJsonObject& object);
    void handleMkdirResult(const QJsonObject& object);
    void send(const QJsonObject& object);
    void sendRaw(const QByteArray& message);
    // Takes the shared source, not the context, so it can be passed on to the I/O queue, the one
    // place where it may be closed.
    void retireUploadSource(const std::shared_ptr<UploadSource>& source);

    void startNextQueuedUploadIfNeeded();
    // The id is needed because preparation ends later, when the upload may already be cancelled or
    // replaced. Compare it with the active upload before adopting the source.
    void onUploadPrepared(const QString& itemId, std::shared_ptr<UploadSource> source, int64_t size,
                          std::optional<QString> error);
    void pumpActiveUpload();
    void onBatchRead(std::shared_ptr<ReadBatch> batch);
    void handleUploadReady(const QJsonObject& object);
    void handleUploadAck(const QJsonObject& object);
    void handleUploadDone(const QJsonObject& object);
    void handleUploadError(const QJsonObject& object);

    void handleDownloadReady(const QJsonObject& object);
    // Takes raw bytes, unlike the other download handlers: file content does not travel as JSON.
    void handleDownloadChunk(const QByteArray& message);
    void handleDownloadDone(const QJsonObject& object);
    void handleDownloadError(const QJsonObject& object);
    void dropDownload(const QString& id);

    const model::DeviceInfo device_;
    const ResolveRoute resolveRoute_;
    base::Clock& clock_;
    const std::chrono::milliseconds helloTimeout_;
    const std::chrono::milliseconds pingInterval_;
    QString downloadsFolder_;
    // A lifetime token; the int's value means nothing. A callback holding a weak_ptr to it can
    // tell that the session is gone, while a strong copy would defeat that.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    model::StreamTransportMode selectedTransport_;
    QString routeLabel_ = QStringLiteral("...");
    bool isConnected_ = false;
    bool isConnecting_ = false;
    std::optional<QString> errorMessage_;
    // Compared with the attempt number given to onRoute, checkPing and handleMessage. If attempt 4
    // has begun when the route for attempt 3 arrives, 3 differs from 4 and the result is stale.
    int connectAttemptId_ = 0;
    bool helloReceived_ = false;
    std::unique_ptr<model::NetworkSession> networkSession_;
    // Does not own the socket; it turns null by itself once the socket is deleted.
    QPointer<QWebSocket> socket_;
    std::shared_ptr<network::Socks5LocalForwarder> activeForwarder_;
    QTimer helloTimer_;
    QTimer pingTimer_;
    bool pingOutstanding_ = false;
    bool heardSincePing_ = false;

    QString currentPath_;
    QString parentPath_;
    std::vector<RemoteShortcut> shortcuts_;
    bool isListing_ = false;
    std::optional<QString> listError_;
    // One slot, so only the latest listing is awaited. After quick moves to A and then B, a reply
    // with A's id no longer matches.
    std::optional<QString> pendingListReqId_;
    // Several folder requests can be open at once. Remove an entry before calling it: the callback
    // must run once and may itself change this map.
    std::map<QString, std::function<void(FolderResult)>> pendingMkdirs_;

    FileTransferItemsModel itemsModel_;
    RemoteEntriesModel entriesModel_;
    std::vector<QueuedUpload> uploadQueue_;
    std::optional<UploadContext> activeUpload_;
    // A std::map keeps references to one context valid while other downloads are added or removed.
    std::map<QString, DownloadContext> activeDownloads_;
    std::function<void()> onTransferActivity_;
    // Activity callbacks owed when the outermost operation ends.
    int operationDepth_ = 0;
    // A flag, not a count: three changes inside one outermost operation leave a single callback
    // owed.
    bool activityDue_ = false;

    // Last: its destructor drains the queue while the members above still exist.
    base::DispatchQueue ioQueue_{QStringLiteral("com.quorix.files.client.io")};
};

}  // namespace files
