/*
 * Runs a WebSocket on a dedicated thread by keeping the session and socket in a Connection object
 * that lives there. The pump passes each call to that object through invokeMethod: the constructor
 * queues open, sends follow it, and the destructor's close comes last. Since the socket is touched
 * on that one thread, Connection needs no lock.
 */
#include "viewer/StreamWebSocketPump.h"

namespace viewer {

class StreamWebSocketPump::Connection : public QObject {
public:
    Connection(QNetworkRequest request, model::NetworkSessionConfiguration configuration,
               qint64 maxMessageSize, QueuedWebSocket::Handlers handlers)
        : request_(std::move(request)),
          configuration_(std::move(configuration)),
          maxMessageSize_(maxMessageSize),
          handlers_(std::move(handlers)) {}

    // On the pump's thread, so that the session and its socket belong to it.
    void open() {
        session_ = std::make_unique<model::NetworkSession>(configuration_);
        socket_ = std::make_unique<QueuedWebSocket>(
            session_->openWebSocket(request_, maxMessageSize_), handlers_);
    }
    void send(const QByteArray& message) {
        // Once close has run there is no socket, and a message is dropped silently.
        if (socket_)
            socket_->sendBinary(message);
    }
    void close() {
        if (socket_)
            socket_->close();
        // The socket was opened by the session, so it is released first.
        socket_.reset();
        session_.reset();
    }

private:
    const QNetworkRequest request_;
    const model::NetworkSessionConfiguration configuration_;
    const qint64 maxMessageSize_;
    const QueuedWebSocket::Handlers handlers_;
    std::unique_ptr<model::NetworkSession> session_;
    std::unique_ptr<QueuedWebSocket> socket_;
};

StreamWebSocketPump::StreamWebSocketPump(const QNetworkRequest& request,
                                         const model::NetworkSessionConfiguration& configuration,
                                         qint64 maxMessageSize, QueuedWebSocket::Handlers handlers)
    : connection_(new Connection(request, configuration, maxMessageSize, std::move(handlers))) {
    thread_.setObjectName(QStringLiteral("com.quorix.client.stream-socket"));
    connection_->moveToThread(&thread_);
    // Qt still handles deferred deletions as a thread finishes, so the connection is deleted
    // although the event loop has ended.
    QObject::connect(&thread_, &QThread::finished, connection_, &QObject::deleteLater);
    thread_.start();
    QMetaObject::invokeMethod(connection_, [connection = connection_] { connection->open(); });
}

StreamWebSocketPump::~StreamWebSocketPump() {
    // Blocks until the socket and session are gone, which must happen while the event loop still
    // runs. The pump must not be destroyed from its own thread, for instance in a handler, because
    // this call would then deadlock.
    QMetaObject::invokeMethod(
        connection_, [connection = connection_] { connection->close(); },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void StreamWebSocketPump::send(const QByteArray& message) {
    // The message is captured by value because the call usually runs after send has returned; from
    // the pump's own thread it runs at once.
    QMetaObject::invokeMethod(connection_,
                              [connection = connection_, message] { connection->send(message); });
}

}  // namespace viewer
