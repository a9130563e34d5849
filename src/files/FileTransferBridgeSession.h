#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/DispatchQueue.h"
#include "files/FileChannelFrameReader.h"
#include "transport/BridgeUpgradedSession.h"
#include "transport/TcpConnection.h"

namespace files {

// The host end of one file channel ("/files"): the viewer browses this machine's folders,
// creates folders, uploads into any folder the host's user may write and downloads whatever the
// user may read. Folders travel as zip archives. Every message is handled on the session's own
// queue; packing and unpacking run on a shared pool beside it.
class FileTransferBridgeSession final
    : public transport::BridgeUpgradedSession,
      public std::enable_shared_from_this<FileTransferBridgeSession> {
public:
    struct Params {
        std::shared_ptr<transport::TcpConnection> connection;  // started, upgraded
        QByteArray initialData;                                // bytes read after the request head
        std::function<void()> onClose;
        // The machine's name as its user sees it; the process's host name when empty.
        QString hostName;
    };

    // The largest message, in one frame or reassembled from fragments.
    static constexpr uint64_t kMaxMessage = FileChannelFrameReader::kMaxMessage;
    static constexpr std::size_t kReceiveMaximum = 262144;
    // Bytes waiting for the kernel that end the session: room for the replies and pongs, plus a
    // full window of chunks for every open download. A viewer that acknowledges chunks it never
    // read would otherwise have the host queue a whole file.
    static constexpr std::size_t kUnsentAllowance = 1024 * 1024;
    static std::size_t maxUnsentBytes(std::size_t openDownloads);

    static std::shared_ptr<FileTransferBridgeSession> create(Params params);
    ~FileTransferBridgeSession() override;

    // Sends "hello", then reads the viewer's frames.
    void start() override;
    // Ends the session once: cancels the connection, tells the bridge and releases every open
    // file and temporary file.
    void shutdown() override;

    // The folder a path from the viewer names: blanks trimmed, the Downloads folder for nothing,
    // "~" expanded, relative to the current folder, "." and ".." resolved. Symbolic links stay.
    static QString resolveDirectory(const QString& rawPath);
    // The user's Downloads folder: the shortcut "hello" names, and where an empty path leads.
    static QString downloadsFolder();

private:
    struct ActiveUpload {
        QString transferId;
        QString destDir;
        QString fileName;  // sanitised
        QString tempPath;
        int fd = -1;
        int64_t totalBytes = 0;
        bool isArchive = false;
        int64_t receivedBytes = 0;
        int64_t lastSeq = -1;
    };
    struct ActiveDownload {
        QString transferId;
        QString fileName;
        QString sourcePath;
        std::optional<QString> tempZipPath;
        int fd = -1;
        int64_t totalBytes = 0;
        bool isArchive = false;
        uint32_t nextSeq = 0;
        int64_t ackedSeq = -1;
        int64_t sentBytes = 0;
        bool eofSent = false;
        bool cancelled = false;
        // Closes the source and removes the temporary archive; harmless when repeated.
        void cleanup();
        ~ActiveDownload() { cleanup(); }
    };

    explicit FileTransferBridgeSession(Params params);

    bool isClosed() const;
    void pump();
    void received(const QByteArray& data, bool isComplete, int error);
    void drainFrames();
    void handleMessage(const QByteArray& message);
    void handleControlJSON(const QString& op, const QJsonObject& object);
    void sendJSON(const QJsonObject& object);
    void sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload);
    void sendHello();

    void handleList(const QString& reqId, const QString& rawPath);
    void handleMkdir(const QString& reqId, const QString& parentPath, const QString& name);

    void handleUploadStart(const QJsonObject& object);
    void handleUploadChunk(const QByteArray& message);
    void handleUploadFinish(const QString& transferId);
    void handleUploadCancel(const QString& transferId);
    void dropUpload(const QString& transferId);
    void handleDownloadStart(const QString& transferId, const QString& rawPath);
    void startDownload(std::shared_ptr<ActiveDownload> download);
    void handleDownloadAck(const QString& transferId, int64_t ackSeq);
    void handleDownloadCancel(const QString& transferId);
    void pumpDownload(const std::shared_ptr<ActiveDownload>& download);
    void forgetDownload(const QString& transferId);
    void countDownloads();
    // Under stateLock_.
    void noteUnsentBytesLeft(std::size_t bytes);
    void releaseTransfers();

    const std::shared_ptr<transport::TcpConnection> wsConn_;
    const std::function<void()> onClose_;
    const QString hostName_;

    // Touched only on the session queue.
    FileChannelFrameReader frames_;
    std::map<QString, ActiveUpload> uploads_;
    std::map<QString, std::shared_ptr<ActiveDownload>> downloads_;

    mutable std::mutex stateLock_;
    bool closed_ = false;
    std::size_t unsentBytes_ = 0;
    // The downloads whose chunks may be waiting unsent: those open, and those that ended since
    // the unsent bytes last fell within the allowance.
    std::size_t openDownloads_ = 0;
    std::size_t endedDownloadsInBacklog_ = 0;

    // Last, so that it is destroyed first and no task outlives the fields it uses.
    base::DispatchQueue sessionQueue_;
};

}  // namespace files
