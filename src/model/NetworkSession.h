#pragma once

#include <chrono>
#include <memory>

#include <QNetworkProxy>
#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkRequest;
class QObject;
class QWebSocket;

namespace model {

// How a network session goes out. Every session is ephemeral: nothing outlives it on disk
// or in memory (no cookie file, no cache, no kept credentials).
struct NetworkSessionConfiguration {
    // HttpProxy at 127.0.0.1:P for the local proxy (Qt sends plain http to it and tunnels
    // https and WebSockets through it with CONNECT), NoProxy for direct connections, and
    // DefaultProxy to follow the application's proxy settings.
    QNetworkProxy proxy{QNetworkProxy::DefaultProxy};
    // The longest silence within a transfer, and for a WebSocket the longest opening
    // handshake, unless the request gives its own transfer time-out.
    std::chrono::milliseconds requestTimeout{30'000};
    // The longest whole HTTP transfer. A WebSocket lives as long as its user keeps it.
    std::chrono::milliseconds resourceTimeout{60'000};
    // Kept for the session's users: on Linux a connection fails at once when offline,
    // whatever this says.
    bool waitsForConnectivity = true;
    // Kept for the session's users: every WebSocket already sends with TCP_NODELAY, and Qt
    // offers no way to turn that off.
    bool responsiveData = false;

    bool operator==(const NetworkSessionConfiguration&) const = default;
};

// The sockets and replies of one configuration. A session belongs to the thread that made
// it and is used there only. Everything it hands out is owned by it: invalidating or
// deleting the session aborts all of it, and the objects themselves are deleted from the
// event loop after the session is gone (hold them in a QPointer).
class NetworkSession {
public:
    explicit NetworkSession(NetworkSessionConfiguration configuration);
    ~NetworkSession();

    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;

    NetworkSessionConfiguration configuration() const { return configuration_; }

    // A WebSocket already opening the request, with the session's proxy and a limit on each
    // incoming message and frame. A handshake not done within the request's transfer
    // time-out (else the session's request time-out) ends with error(SocketTimeoutError),
    // then the socket is aborted; errorString() does not describe that case. Nullptr once
    // the session is invalidated; a limit below 1 throws std::invalid_argument.
    QWebSocket* openWebSocket(const QNetworkRequest& request, qint64 maxMessageSize);

    // The session's one access manager, made at the first call. Nullptr once the session is
    // invalidated; a request made afterwards on a manager still held finishes with
    // OperationCanceledError.
    QNetworkAccessManager* networkAccess();

    void invalidateAndCancel();
    bool isInvalidated() const { return invalidated_; }

private:
    class AccessManager;

    NetworkSessionConfiguration configuration_;
    std::unique_ptr<QObject> owner_;  // the parent of every socket and of the access manager
    AccessManager* access_ = nullptr;
    bool invalidated_ = false;
};

}  // namespace model
