#pragma once

// A host's bridge as a stream session meets it: a WebSocket server on loopback that takes the
// "/stream" and "/control" sockets, records what the viewer sends on each, and sends packets
// back on either.

#include <cstdint>
#include <map>
#include <vector>

#include <QHostAddress>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

namespace support {

class LoopbackBridge {
public:
    LoopbackBridge() : server_(QStringLiteral("bridge"), QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                const QString path = socket->requestUrl().path();
                ++opened_[path];
                accepted_.push_back(socket);
                sockets_[path] = socket;
                QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                                 [this, path](const QByteArray& message) {
                                     received_[path].emplace_back(message.begin(), message.end());
                                 });
            }
        });
    }

    ~LoopbackBridge() {
        for (const QPointer<QWebSocket>& socket : accepted_)
            delete socket.data();
    }

    QUrl streamURL() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/stream?t=ticket").arg(server_.serverPort()));
    }

    // Every message on a path ("/stream", "/control") since the last clear.
    const std::vector<std::vector<uint8_t>>& received(const QString& path) {
        return received_[path];
    }
    // The messages of one packet type on a path.
    std::vector<std::vector<uint8_t>> receivedOfType(const QString& path, uint8_t type) {
        std::vector<std::vector<uint8_t>> matching;
        for (const auto& message : received_[path])
            if (!message.empty() && message[0] == type)
                matching.push_back(message);
        return matching;
    }
    void clearReceived() { received_.clear(); }
    int openedCount(const QString& path) { return opened_[path]; }
    bool isOpen(const QString& path) {
        const QPointer<QWebSocket>& socket = sockets_[path];
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }

    void send(const QString& path, const std::vector<uint8_t>& packet) {
        if (QWebSocket* socket = sockets_[path])
            socket->sendBinaryMessage(QByteArray(reinterpret_cast<const char*>(packet.data()),
                                                 static_cast<qsizetype>(packet.size())));
    }
    // One socket is dropped without a closing handshake.
    void drop(const QString& path) {
        if (QWebSocket* socket = sockets_[path])
            socket->abort();
    }
    // The host goes away: every open socket is dropped without a closing handshake.
    void dropAll() {
        for (auto& [path, socket] : sockets_)
            if (socket)
                socket->abort();
    }

private:
    QWebSocketServer server_;
    std::vector<QPointer<QWebSocket>> accepted_;  // ours to delete
    std::map<QString, QPointer<QWebSocket>> sockets_;
    std::map<QString, int> opened_;
    std::map<QString, std::vector<std::vector<uint8_t>>> received_;
};

}  // namespace support
