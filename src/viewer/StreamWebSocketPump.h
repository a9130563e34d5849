#pragma once

#include <memory>

#include <QNetworkRequest>
#include <QThread>

#include "model/NetworkSession.h"
#include "viewer/QueuedWebSocket.h"

namespace viewer {

// The stream WebSocket on a thread of its own: the host's media reaches the decoder from there
// without passing the main thread. The handlers run on that thread.
class StreamWebSocketPump {
public:
    // Opens at once, through a network session of `configuration` made on the pump's thread.
    StreamWebSocketPump(const QNetworkRequest& request,
                        const model::NetworkSessionConfiguration& configuration,
                        qint64 maxMessageSize, QueuedWebSocket::Handlers handlers);
    // Closes with code 1000 and waits for the thread: no handler runs after it returns.
    ~StreamWebSocketPump();
    StreamWebSocketPump(const StreamWebSocketPump&) = delete;
    StreamWebSocketPump& operator=(const StreamWebSocketPump&) = delete;

    // Queues one binary message; any thread.
    void send(const QByteArray& message);

private:
    // Lives on thread_ and is deleted there.
    class Connection;

    QThread thread_;
    Connection* connection_;
};

}  // namespace viewer
