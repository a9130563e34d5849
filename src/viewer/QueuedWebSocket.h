#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QWebSocket;

namespace viewer {

// A binary WebSocket of a stream session, made by a network session (which bounds its opening
// handshake). Messages written before the handshake finishes wait for it. Lives on the thread
// of its socket and is used there only.
class QueuedWebSocket : public QObject {
public:
    struct Handlers {
        std::function<void(std::span<const uint8_t> message)> onBinary;
        // Once: the socket failed, closed, or did not open in time. Nothing runs after it.
        std::function<void(const QString& error)> onFailure;
    };

    // `socket` is opening; its owner (the network session) may abort or delete it.
    QueuedWebSocket(QWebSocket* socket, Handlers handlers, QObject* parent = nullptr);
    ~QueuedWebSocket() override;

    void sendBinary(const QByteArray& message);
    // A WebSocket ping frame; its answer is not awaited.
    void ping();
    // Closes with code 1000; no handler runs afterwards.
    void close();
    // The same once what was written has left (messages waiting for the handshake included),
    // at most 100 ms later. The socket then leaves its network session, whose teardown no
    // longer cuts it short, and deletes itself; the thread it lives on must keep running.
    void closeWhenWritten();

private:
    void fail(const QString& error);

    const Handlers handlers_;
    QPointer<QWebSocket> socket_;
    bool ended_ = false;
    std::vector<QByteArray> pending_;
};

}  // namespace viewer
