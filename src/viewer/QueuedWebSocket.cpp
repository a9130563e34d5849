#include "viewer/QueuedWebSocket.h"

#include <QWebSocket>

namespace viewer {

QueuedWebSocket::QueuedWebSocket(QWebSocket* socket, Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), socket_(socket) {
    if (!socket_) {
        ended_ = true;
        return;
    }
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this,
                     [this](const QByteArray& message) {
                         if (ended_ || !handlers_.onBinary)
                             return;
                         handlers_.onBinary({reinterpret_cast<const uint8_t*>(message.constData()),
                                             static_cast<size_t>(message.size())});
                     });
    QObject::connect(socket_, &QWebSocket::connected, this, [this] {
        for (const QByteArray& message : pending_)
            socket_->sendBinaryMessage(message);
        pending_.clear();
    });
    QObject::connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError error) {
                         // The session reports a handshake that took too long without a text.
                         fail(error == QAbstractSocket::SocketTimeoutError
                                  ? QStringLiteral("The request timed out.")
                                  : socket_->errorString());
                     });
    QObject::connect(socket_, &QWebSocket::disconnected, this,
                     [this] { fail(QStringLiteral("The network connection was lost.")); });
}

QueuedWebSocket::~QueuedWebSocket() {
    close();
}

void QueuedWebSocket::sendBinary(const QByteArray& message) {
    if (ended_ || !socket_)
        return;
    if (socket_->state() == QAbstractSocket::ConnectedState)
        socket_->sendBinaryMessage(message);
    else
        pending_.push_back(message);
}

void QueuedWebSocket::ping() {
    if (!ended_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        socket_->ping();
}

void QueuedWebSocket::close() {
    ended_ = true;
    pending_.clear();
    if (!socket_)
        return;
    socket_->disconnect(this);
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
    // The closing frame goes out before the session aborts what is left.
    socket_->flush();
}

void QueuedWebSocket::fail(const QString& error) {
    if (ended_)
        return;
    ended_ = true;
    pending_.clear();
    if (handlers_.onFailure)
        handlers_.onFailure(error);
}

}  // namespace viewer
