#include "model/NetworkSession.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <QList>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

namespace model {

namespace {

int clampedMilliseconds(std::chrono::milliseconds span) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(span.count(), 0, INT_MAX));
}

// Qt's WebSocket has no time limit on its opening handshake: a server that accepts the
// connection and never answers would keep it opening forever.
void limitHandshake(QWebSocket* socket, std::chrono::milliseconds limit) {
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(limit);
    QObject::connect(socket, &QWebSocket::connected, timer, &QTimer::stop);
    QObject::connect(socket, &QWebSocket::disconnected, timer, &QTimer::stop);
    QObject::connect(timer, &QTimer::timeout, socket, [socket] {
        const QPointer<QWebSocket> alive(socket);
        Q_EMIT socket->error(QAbstractSocket::SocketTimeoutError);
        if (alive)
            socket->abort();
    });
    timer->start();
}

}  // namespace

// Qt's transfer time-out only notices silence, so a server trickling bytes would hold a
// reply open forever; every reply also gets the session's resource time-out.
class NetworkSession::AccessManager final : public QNetworkAccessManager {
public:
    AccessManager(std::chrono::milliseconds resourceTimeout, QObject* parent)
        : QNetworkAccessManager(parent), resourceTimeout_(resourceTimeout) {}

    void refuseNewRequests() { refusing_ = true; }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override {
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
        if (refusing_) {
            // Queued, so that the caller has connected to the reply before it finishes.
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            return reply;
        }
        QTimer::singleShot(resourceTimeout_, reply, [reply] {
            if (!reply->isFinished())
                reply->abort();
        });
        return reply;
    }

private:
    const std::chrono::milliseconds resourceTimeout_;
    bool refusing_ = false;
};

NetworkSession::NetworkSession(NetworkSessionConfiguration configuration)
    : configuration_(std::move(configuration)), owner_(std::make_unique<QObject>()) {}

NetworkSession::~NetworkSession() {
    invalidateAndCancel();
    // A session may well be dropped from a handler of one of its own sockets or replies,
    // which must not be deleted while it is still emitting.
    owner_.release()->deleteLater();
}

QWebSocket* NetworkSession::openWebSocket(const QNetworkRequest& request, qint64 maxMessageSize) {
    if (maxMessageSize < 1)
        throw std::invalid_argument("openWebSocket: the message size limit must be positive");
    if (invalidated_)
        return nullptr;
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, owner_.get());
    socket->setProxy(configuration_.proxy);
    const auto limit = static_cast<quint64>(maxMessageSize);
    socket->setMaxAllowedIncomingMessageSize(std::min(limit, QWebSocket::maxIncomingMessageSize()));
    socket->setMaxAllowedIncomingFrameSize(std::min(limit, QWebSocket::maxIncomingFrameSize()));
    const int requestLimit = request.transferTimeout();
    limitHandshake(socket, requestLimit > 0 ? std::chrono::milliseconds(requestLimit)
                                            : configuration_.requestTimeout);
    socket->open(request);
    return socket;
}

QNetworkAccessManager* NetworkSession::networkAccess() {
    if (invalidated_)
        return nullptr;
    if (!access_) {
        access_ = new AccessManager(configuration_.resourceTimeout, owner_.get());
        access_->setProxy(configuration_.proxy);
        access_->setTransferTimeout(clampedMilliseconds(configuration_.requestTimeout));
    }
    return access_;
}

void NetworkSession::invalidateAndCancel() {
    if (invalidated_)
        return;
    invalidated_ = true;
    if (access_)
        access_->refuseNewRequests();
    // Handlers run inside abort() and may drop the session, so the work list is taken first
    // and nothing of the session is touched once aborting has begun.
    QList<QPointer<QObject>> running;
    for (QWebSocket* socket : owner_->findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly))
        running.append(socket);
    if (access_) {
        for (QNetworkReply* reply :
             access_->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
            running.append(reply);
    }
    for (const QPointer<QObject>& object : running) {
        if (auto* socket = qobject_cast<QWebSocket*>(object.data()))
            socket->abort();
        else if (auto* reply = qobject_cast<QNetworkReply*>(object.data());
                 reply && !reply->isFinished())
            reply->abort();
    }
}

}  // namespace model
