/*
 * Sends and receives binary messages on a WebSocket that may still be opening: until it is
 * connected, messages wait in a queue that the connected signal empties in order. One flag gates
 * the object: a failure, a close or a closing handover sets it, and after that nothing more is
 * sent and no handler runs. A plain close drops the queue and closes at once, while the delayed
 * one gives socket and queue to a free function that finishes without this object.
 */
#include "viewer/QueuedWebSocket.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>

namespace viewer {

namespace {

// Counted from the handover, so time still spent on the opening handshake uses it up too.
constexpr int kCloseLingerMs = 100;

// Lets what was written leave before the closing frame: the socket leaves its network session
// (whose teardown would abort it), sends the messages still waiting for the handshake once it
// opens, and closes when its write buffer is empty, or after the linger time at the latest.
void lingerUntilWritten(QWebSocket* socket, std::vector<QByteArray> pending) {
    // Kept by the application object meanwhile, so that a socket still lingering when the
    // application ends goes with it.
    QObject* application = QCoreApplication::instance();
    // A QObject can only have a parent on its own thread; elsewhere the socket has no parent and
    // only the deleteLater() below frees it.
    socket->setParent(application && application->thread() == socket->thread() ? application
                                                                               : nullptr);
    // The closure is copied into several connections and the timer; the shared flag makes the
    // first of them to run the only one that acts.
    auto done = std::make_shared<bool>(false);
    const auto finish = [socket, done] {
        if (*done)
            return;
        *done = true;
        // Done before close(), whose disconnected signal would otherwise come back here. The
        // linger timer is not among these connections; the flag stops it if it fires before the
        // deletion.
        QObject::disconnect(socket, nullptr, socket, nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->close(QWebSocketProtocol::CloseCodeNormal);
            socket->flush();
        }
        // This can run inside one of the socket's own signals, where deleting it directly would
        // pull the object from under its caller.
        socket->deleteLater();
    };
    const auto finishWhenWritten = [socket, finish] {
        if (socket->bytesToWrite() == 0)
            finish();
    };
    const auto connected = socket->state() == QAbstractSocket::ConnectedState;
    const bool opening = socket->state() == QAbstractSocket::ConnectingState ||
                         socket->state() == QAbstractSocket::HostLookupState;
    // Waiting pays in two cases only: connected with bytes left, or opening with messages queued.
    // Opening with an empty queue, for instance, ends at once.
    if (!(connected && socket->bytesToWrite() > 0) && !(opening && !pending.empty())) {
        finish();
        return;
    }
    QObject::connect(socket, &QWebSocket::bytesWritten, socket, finishWhenWritten);
    QObject::connect(socket, &QWebSocket::connected, socket,
                     [socket, pending = std::move(pending), finishWhenWritten] {
                         for (const QByteArray& message : pending)
                             socket->sendBinaryMessage(message);
                         // Covers messages that have already gone out completely, after which no
                         // further bytesWritten would come.
                         finishWhenWritten();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, finish);
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     socket, finish);
    QTimer::singleShot(kCloseLingerMs, socket, finish);
}

}  // namespace

QueuedWebSocket::QueuedWebSocket(QWebSocket* socket, Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), socket_(socket) {
    // Without a socket the object starts out ended: its calls do nothing and onFailure does not
    // run.
    if (!socket_) {
        ended_ = true;
        return;
    }
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this,
                     [this](const QByteArray& message) {
                         if (ended_ || !handlers_.onBinary)
                             return;
                         // The span points into the signal's message and is valid only during the
                         // call; a handler that needs the bytes later must copy them.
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
    // A failing socket often signals an error and then a disconnect; fail() passes on the first,
    // so the more precise text wins.
    QObject::connect(socket_, &QWebSocket::disconnected, this,
                     [this] { fail(QStringLiteral("The network connection was lost.")); });
}

// After closeWhenWritten() socket_ is null, so this leaves the lingering socket alone.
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
    // Set before the socket closes, and the signals are cut as well, so a deliberate close is not
    // reported as a lost connection.
    ended_ = true;
    pending_.clear();
    if (!socket_)
        return;
    socket_->disconnect(this);
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
    // The closing frame goes out before the session aborts what is left.
    socket_->flush();
}

void QueuedWebSocket::closeWhenWritten() {
    ended_ = true;
    std::vector<QByteArray> pending = std::move(pending_);
    pending_.clear();
    if (!socket_)
        return;
    QWebSocket* socket = socket_;
    // Cleared before the handover so that a later close() or the destructor cannot cut the
    // lingering short.
    socket_ = nullptr;
    socket->disconnect(this);
    lingerUntilWritten(socket, std::move(pending));
}

void QueuedWebSocket::fail(const QString& error) {
    if (ended_)
        return;
    // Set before the handler runs, so calls it makes back into this object already find it ended.
    ended_ = true;
    pending_.clear();
    if (handlers_.onFailure)
        handlers_.onFailure(error);
}

}  // namespace viewer
