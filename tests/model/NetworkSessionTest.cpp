/*
 * Drives NetworkSession and CloudflareBootstrap::makeSession over real loopback connections. The
 * proxies and servers live in the test's own thread, so nothing moves until the event loop is spun
 * by waitFor or the support helpers. Tests therefore start a request, attach Emissions to its
 * signals and only then spin, which keeps early signals from being missed. The application proxy
 * is process-wide: the fixture points it at systemProxy before a test and clears it afterwards,
 * and the proxies' request lines show which route a connection took.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include "MainLoop.h"
#include "QtPrinters.h"
#include "model/CloudflareBootstrap.h"
#include "model/NetworkSession.h"

using model::NetworkSession;
using model::NetworkSessionConfiguration;
using namespace std::chrono_literals;
namespace CloudflareBootstrap = model::CloudflareBootstrap;

namespace {

// 1 MiB, far above what these tests send, for sockets whose message limit is not under test.
constexpr qint64 kMessageLimit = 1 << 20;

QUrl loopbackUrl(const char* scheme, quint16 port) {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(QLatin1String(scheme)).arg(port));
}

// Qt never sends a loopback address to the application's proxy, so the tests name their
// servers with this host when a connection is to go through one. Only the test proxies know
// it: they take it for 127.0.0.1, and nothing ever looks it up.
const QString kProxiedHost = QStringLiteral("origin.quorix.test");

// Works on its own copy, so the caller's URL stays as it is; scheme, port and path carry over.
QUrl onHost(QUrl url, const QString& host) {
    url.setHost(host);
    return url;
}

// An HTTP proxy on loopback that notes the request line of every connection. CONNECT is
// tunnelled to the target's port on 127.0.0.1; any other request gets the body "proxy"
// without going further.
class RecordingProxy {
public:
    RecordingProxy() {
        // The application's proxy is itself one of these objects during a test, so the listening
        // socket must not depend on that setting.
        server_.setProxy(QNetworkProxy::NoProxy);
        // No port is given, so the system picks a free one, which port() then reports.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { acceptAll(); });
    }

    quint16 port() const { return server_.serverPort(); }
    const QStringList& requestLines() const { return requestLines_; }

private:
    void acceptAll() {
        // Drains the queue, since several clients may be pending by the time the signal is
        // handled.
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            // Both are shared pointers because the lambda captures by value: head has to collect
            // bytes over several calls, and the handle in reading is not known until connect has
            // returned.
            auto head = std::make_shared<QByteArray>();
            auto reading = std::make_shared<QMetaObject::Connection>();
            *reading = QObject::connect(client, &QTcpSocket::readyRead, client, [=, this] {
                head->append(client->readAll());
                // The request head may arrive in pieces, so nothing is decided before the blank
                // line that ends it.
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // From here on the tunnel reads the client. If this handler stayed connected, it
                // would take bytes meant for the target.
                QObject::disconnect(*reading);
                const QByteArray line = head->left(head->indexOf("\r\n"));
                requestLines_.append(QString::fromLatin1(line));
                // For "CONNECT host:8080 HTTP/1.1" the second word is host:8080. The 4 skips the
                // blank line's "\r\n\r\n", and what follows it already belongs to the tunnelled
                // stream.
                if (line.startsWith("CONNECT "))
                    tunnel(client, line.split(' ').value(1), head->mid(end + 4));
                else
                    client->write(
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                        "Connection: close\r\n\r\nproxy");
            });
        }
    }

    // Joins the client to the target in both directions. The upstream socket is a child of the
    // client and goes with it.
    static void tunnel(QTcpSocket* client, const QByteArray& target, const QByteArray& early) {
        auto* upstream = new QTcpSocket(client);
        upstream->setProxy(QNetworkProxy::NoProxy);
        QObject::connect(upstream, &QTcpSocket::connected, client, [=] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // Bytes that came with the request head go first, then those that arrived while
            // upstream was connecting. Forwarding starts only after that: readyRead is not
            // repeated for data already waiting, so without this write the data could be stuck or
            // sent late.
            upstream->write(early + client->readAll());
            QObject::connect(client, &QTcpSocket::readyRead, upstream,
                             [=] { upstream->write(client->readAll()); });
            QObject::connect(upstream, &QTcpSocket::readyRead, client,
                             [=] { client->write(upstream->readAll()); });
        });
        // Either end closing closes the other, and disconnectFromHost lets pending bytes out
        // first. This is how a server behind the tunnel learns that its client has gone.
        QObject::connect(upstream, &QTcpSocket::disconnected, client,
                         &QTcpSocket::disconnectFromHost);
        QObject::connect(client, &QTcpSocket::disconnected, upstream,
                         &QTcpSocket::disconnectFromHost);
        // Only the port is taken, so "host:8080" connects to 8080 on loopback and the host name is
        // never resolved.
        upstream->connectToHost(QHostAddress::LocalHost,
                                target.mid(target.lastIndexOf(':') + 1).toUShort());
    }

    QTcpServer server_;
    QStringList requestLines_;
};

// A WebSocket server that echoes text messages and keeps its connections for the tests.
class EchoServer {
public:
    EchoServer() : server_(QStringLiteral("echo"), QWebSocketServer::NonSecureMode) {
        server_.setProxy(QNetworkProxy::NoProxy);
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* peer = server_.nextPendingConnection()) {
                // The server owns its peers, while peers_ holds guarded pointers that turn null if
                // a peer is deleted earlier.
                peer->setParent(&server_);
                peers_.append(peer);
                // With the peer as context the echo ends along with it, so the captured pointer
                // cannot outlive its object.
                QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                                 [peer](const QString& text) { peer->sendTextMessage(text); });
            }
        });
    }

    QUrl url() const { return loopbackUrl("ws", server_.serverPort()); }
    const QList<QPointer<QWebSocket>>& peers() const { return peers_; }

private:
    QWebSocketServer server_;
    QList<QPointer<QWebSocket>> peers_;
};

// Answers every HTTP request at once with `body`, or keeps the client waiting forever.
class HttpServer {
public:
    // The body is copied into the handlers, so the caller's value need not live on. With nullopt
    // no handler is connected: clients can still connect, because the server is listening, but
    // they wait without a reply.
    explicit HttpServer(std::optional<QByteArray> body) {
        server_.setProxy(QNetworkProxy::NoProxy);
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        if (!body)
            return;  // connections are left pending, unanswered
        QObject::connect(&server_, &QTcpServer::newConnection, [this, body] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                QObject::connect(client, &QTcpSocket::readyRead, client, [client, body] {
                    // The request is discarded unparsed and answered as soon as bytes arrive,
                    // which suits small requests without a body. The connection stays open, so
                    // Content-Length is what tells the client that the reply is complete.
                    client->readAll();
                    client->write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  QByteArray::number(body->size()) + "\r\n\r\n" + *body);
                });
            }
        });
    }

    quint16 port() const { return server_.serverPort(); }
    QUrl url() const { return loopbackUrl("http", port()); }

private:
    QTcpServer server_;
};

// Counts the emissions of one signal and keeps the first argument of the first one. Going
// out of scope disconnects it, so it may be declared after what it watches.
class Emissions : public QObject {
public:
    // Passing this as context ties the connection to the counter's lifetime. The generic lambda
    // accepts whatever arguments the signal has.
    template <typename Sender, typename Signal>
    Emissions(Sender* sender, Signal signal) {
        QObject::connect(sender, signal, this, [this](const auto&... arguments) {
            // Signals without arguments, such as connected or finished, leave firstArgument
            // invalid. Otherwise the value is copied into the variant, as the signal's references
            // end with the emission.
            if constexpr (sizeof...(arguments) > 0) {
                if (count == 0)
                    firstArgument = QVariant::fromValue(std::get<0>(std::tie(arguments...)));
            }
            ++count;
        });
    }

    int count = 0;
    QVariant firstArgument;
};

// Looks at the running count and not for a new emission, so a signal that came before the call
// satisfies it too. The limit is a ceiling that matters only when something fails.
bool waitFor(const Emissions& emissions, std::chrono::milliseconds limit = 5s) {
    return support::runMainQueueUntil(limit, [&] { return emissions.count > 0; });
}

// A dropped session's objects go by deleteLater, which Qt holds back while the test spins
// events outside a running event loop.
void deleteDroppedObjects() {
    // The null receiver means the deferred deletions of all objects in this thread, not of one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The name error is both a getter and a signal in QWebSocket; the overload with an argument is the
// signal.
const auto kSocketError = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);

class NetworkSessionTest : public ::testing::Test {
protected:
    // Stands for the system's proxy settings, which a session without a port or bypass
    // follows.
    RecordingProxy systemProxy;
    RecordingProxy localProxy;
    EchoServer echo;
    HttpServer origin{QByteArray("origin")};

    void SetUp() override {
        // Runs after the members are built, when the port of systemProxy is known.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(
            QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), systemProxy.port()));
    }
    void TearDown() override {
        // The setting would outlive the fixture and send later tests to a port where nobody
        // listens any more.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        deleteDroppedObjects();
    }
};

TEST_F(NetworkSessionTest, MakeSessionIsEphemeralWithTheDesignTimeOutsAndRejectsBadPorts) {
    const auto session = CloudflareBootstrap::makeSession(std::nullopt, false);
    const NetworkSessionConfiguration configuration = session->configuration();
    EXPECT_EQ(configuration.requestTimeout, 30s);
    EXPECT_EQ(configuration.resourceTimeout, 60s);
    EXPECT_TRUE(configuration.waitsForConnectivity);
    EXPECT_FALSE(configuration.responsiveData);
    QNetworkAccessManager* access = session->networkAccess();
    // The request time out reaches Qt as its transfer time out, in milliseconds. That one measures
    // silence, so the 60 s for the whole resource has to be enforced separately.
    EXPECT_EQ(access->transferTimeout(), 30'000);
    EXPECT_EQ(access->cache(), nullptr);

    // 0 and 65536 are the values just outside the valid range of 1 to 65535.
    for (int port : {0, -1, 65536})
        EXPECT_THROW(CloudflareBootstrap::makeSession(port, false), std::invalid_argument) << port;
    // A message limit of 0 is refused with an exception instead of being read as no limit.
    EXPECT_THROW(session->openWebSocket(QNetworkRequest(echo.url()), 0), std::invalid_argument);
}

// Each rule with a real WebSocket and a real HTTP request: which proxy saw them, if any. The
// direct case goes to 127.0.0.1, which Qt would not proxy even under the application's
// settings, so the configuration's proxy is what tells it from the system case.
TEST_F(NetworkSessionTest, MakeSessionRoutesThroughLocalProxyDirectOrSystemSettings) {
    enum class Route { local, direct, system };
    const struct {
        bool withPort;
        bool bypass;
        Route route;
    } cases[] = {
        {true, false, Route::local},
        {true, true, Route::local},  // the port wins over the bypass
        {false, true, Route::direct},
        {false, false, Route::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.withPort << " bypass " << c.bypass);
        // The proxies serve every case and keep adding to their lists, so each case remembers
        // where its own lines begin.
        const qsizetype localBefore = localProxy.requestLines().size();
        const qsizetype systemBefore = systemProxy.requestLines().size();
        const auto session = CloudflareBootstrap::makeSession(
            c.withPort ? std::optional<int>(localProxy.port()) : std::nullopt, c.bypass);
        // DefaultProxy stands for following the application's setting, while NoProxy overrides it
        // with a direct connection.
        const QNetworkProxy expectedProxy =
            c.route == Route::local
                ? QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", localProxy.port())
                : QNetworkProxy(c.route == Route::direct ? QNetworkProxy::NoProxy
                                                         : QNetworkProxy::DefaultProxy);
        EXPECT_EQ(session->configuration().proxy, expectedProxy);

        const QString host = c.route == Route::direct ? QStringLiteral("127.0.0.1") : kProxiedHost;
        const QUrl wsUrl = onHost(echo.url(), host);
        const QUrl httpUrl = onHost(origin.url(), host);

        QWebSocket* socket = session->openWebSocket(QNetworkRequest(wsUrl), kMessageLimit);
        ASSERT_NE(socket, nullptr);
        Emissions echoed(socket, &QWebSocket::textMessageReceived);
        // A message can be sent only once the handshake is done, so sending waits for connected.
        QObject::connect(socket, &QWebSocket::connected,
                         [socket] { socket->sendTextMessage("hi"); });
        ASSERT_TRUE(waitFor(echoed)) << socket->errorString().toStdString();
        EXPECT_EQ(echoed.firstArgument.toString(), "hi");

        QNetworkReply* reply = session->networkAccess()->get(QNetworkRequest(httpUrl));
        Emissions finished(reply, &QNetworkReply::finished);
        ASSERT_TRUE(waitFor(finished));
        const QByteArray body = reply->readAll();

        const QStringList expectedLines = {
            QStringLiteral("CONNECT %1:%2 HTTP/1.1").arg(host).arg(wsUrl.port()),
            QStringLiteral("GET %1 HTTP/1.1").arg(httpUrl.toString()),
        };
        const QStringList local = localProxy.requestLines().mid(localBefore);
        const QStringList system = systemProxy.requestLines().mid(systemBefore);
        switch (c.route) {
            case Route::local:
                EXPECT_EQ(local, expectedLines);
                EXPECT_TRUE(system.isEmpty());
                // The proxy answers plain requests itself, so this body confirms that the reply
                // did not come from the origin server.
                EXPECT_EQ(body, "proxy");
                break;
            case Route::direct:
                EXPECT_TRUE(local.isEmpty());
                EXPECT_TRUE(system.isEmpty());
                EXPECT_EQ(body, "origin");
                break;
            case Route::system:
                EXPECT_TRUE(local.isEmpty());
                EXPECT_EQ(system, expectedLines);
                EXPECT_EQ(body, "proxy");
                break;
        }
    }
}

// A server that accepts the connection and never answers the upgrade.
TEST_F(NetworkSessionTest, HandshakeThatNeverCompletesFailsAfterTheRequestTimeOut) {
    HttpServer silent{std::nullopt};
    // Both cases end after 300 ms, for different reasons. In the first the request's own limit
    // beats the session's 30 s; in the second the request gives 0, so the session's 300 ms
    // applies.
    const struct {
        int requestTransferTimeout;  // 0: the request gives none
        std::chrono::milliseconds sessionRequestTimeout;
    } cases[] = {{300, 30s}, {0, 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestTransferTimeout);
        NetworkSessionConfiguration configuration;
        configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        configuration.requestTimeout = c.sessionRequestTimeout;
        NetworkSession session(configuration);
        QNetworkRequest request(loopbackUrl("ws", silent.port()));
        request.setTransferTimeout(c.requestTransferTimeout);

        QElapsedTimer clock;
        clock.start();
        QWebSocket* socket = session.openWebSocket(request, kMessageLimit);
        Emissions failed(socket, kSocketError);
        Emissions disconnected(socket, &QWebSocket::disconnected);
        ASSERT_TRUE(waitFor(failed));
        // The 50 ms below the limit leave slack for timer precision while still ruling out an
        // immediate failure such as a refused connection.
        EXPECT_GE(clock.elapsed(), 250);
        EXPECT_EQ(failed.firstArgument.value<QAbstractSocket::SocketError>(),
                  QAbstractSocket::SocketTimeoutError);
        // The failure must look complete to a caller: one disconnected signal, neither missing nor
        // doubled, by the time the error has been seen.
        EXPECT_EQ(disconnected.count, 1);
        EXPECT_EQ(socket->state(), QAbstractSocket::UnconnectedState);
    }
}

TEST_F(NetworkSessionTest, HandshakeLimitNoLongerAppliesOnceConnected) {
    NetworkSession session(NetworkSessionConfiguration{});
    QNetworkRequest request(echo.url());
    // Ample for a loopback handshake, yet well under the 500 ms the open socket is left idle
    // below.
    request.setTransferTimeout(200);
    QWebSocket* socket = session.openWebSocket(request, kMessageLimit);
    Emissions connected(socket, &QWebSocket::connected);
    Emissions failed(socket, kSocketError);
    ASSERT_TRUE(waitFor(connected));

    support::runMainQueueFor(500ms);
    // A handshake timer left running would have fired at 200 ms and shown up here.
    EXPECT_EQ(failed.count, 0);
    Emissions echoed(socket, &QWebSocket::textMessageReceived);
    socket->sendTextMessage("still here");
    ASSERT_TRUE(waitFor(echoed));
}

TEST_F(NetworkSessionTest, MessageAboveTheLimitClosesTheSocket) {
    constexpr qint64 limit = 1000;
    NetworkSession session(NetworkSessionConfiguration{});
    QWebSocket* socket = session.openWebSocket(QNetworkRequest(echo.url()), limit);
    Emissions received(socket, &QWebSocket::binaryMessageReceived);
    Emissions disconnected(socket, &QWebSocket::disconnected);
    Emissions connected(socket, &QWebSocket::connected);
    ASSERT_TRUE(waitFor(connected));
    // The client may report connected before the server's handler has taken the peer from its
    // queue, and the peer is needed to send from that side.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !echo.peers().isEmpty(); }));

    QWebSocket* peer = echo.peers().last();
    // The limit is inclusive: 1000 bytes are delivered, 1001 are not.
    peer->sendBinaryMessage(QByteArray(limit, 'a'));
    peer->sendBinaryMessage(QByteArray(limit + 1, 'b'));
    ASSERT_TRUE(waitFor(disconnected));
    // Only the first message came through; the larger one closed the connection instead of
    // arriving cut short.
    ASSERT_EQ(received.count, 1);
    EXPECT_EQ(received.firstArgument.toByteArray().size(), limit);
    EXPECT_EQ(socket->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A server that sends its headers and then one byte of the body every 100 ms, so that the
// transfer is never silent for long.
TEST_F(NetworkSessionTest, ResourceTimeOutEndsATricklingTransfer) {
    QTcpServer trickler;
    trickler.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(trickler.listen(QHostAddress::LocalHost));
    QObject::connect(&trickler, &QTcpServer::newConnection, [&] {
        QTcpSocket* client = trickler.nextPendingConnection();
        // At one byte every 100 ms the promised 100000 bytes would take 10000 seconds, so the
        // transfer cannot finish by itself within the test.
        client->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // The timer is a child of the connection, so the dripping stops when the socket is
        // deleted.
        auto* drip = new QTimer(client);
        QObject::connect(drip, &QTimer::timeout, client, [client] { client->write("x"); });
        drip->start(100ms);
    });
    NetworkSessionConfiguration configuration;
    configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // With a byte arriving every 100 ms, the 5 s of silence this allows are not reached. That
    // leaves the 500 ms resource limit to end the transfer.
    configuration.requestTimeout = 5s;
    configuration.resourceTimeout = 500ms;
    NetworkSession session(configuration);

    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply =
        session.networkAccess()->get(QNetworkRequest(loopbackUrl("http", trickler.serverPort())));
    Emissions finished(reply, &QNetworkReply::finished);
    ASSERT_TRUE(waitFor(finished));
    // Again a little under the limit, here 450 for 500 ms, to allow for timer precision.
    EXPECT_GE(clock.elapsed(), 450);
    // The resource limit surfaces as a cancelled reply, not as a time out error.
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
}

// Invalidating and deleting both abort an open WebSocket and a reply still waiting.
TEST_F(NetworkSessionTest, InvalidateAndCancelAbortsEverythingAndRefusesNewWork) {
    HttpServer silent{std::nullopt};
    for (const bool deleteSession : {false, true}) {
        SCOPED_TRACE(deleteSession ? "delete" : "invalidate");
        auto session = std::make_unique<NetworkSession>(NetworkSessionConfiguration{});
        // Guarded pointers, because in the delete round the session takes its socket and reply
        // with it, and the test has to notice that without touching a dead object.
        const QPointer<QWebSocket> socket =
            session->openWebSocket(QNetworkRequest(echo.url()), kMessageLimit);
        Emissions connected(socket.data(), &QWebSocket::connected);
        ASSERT_TRUE(waitFor(connected));
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !echo.peers().isEmpty(); }));
        QWebSocket* peer = echo.peers().last();
        Emissions peerGone(peer, &QWebSocket::disconnected);
        // Fetched beforehand, since networkAccess() returns null once the session is invalidated.
        QNetworkAccessManager* access = session->networkAccess();
        const QPointer<QNetworkReply> waiting = access->get(QNetworkRequest(silent.url()));
        Emissions waitingFinished(waiting.data(), &QNetworkReply::finished);
        // Lets the request get under way, so that what is aborted is a reply waiting for its
        // server and not one that has yet to start.
        support::runMainQueueFor(50ms);

        if (deleteSession) {
            session.reset();
        } else {
            session->invalidateAndCancel();
            EXPECT_TRUE(session->isInvalidated());
            EXPECT_EQ(session->openWebSocket(QNetworkRequest(echo.url()), kMessageLimit), nullptr);
            EXPECT_EQ(session->networkAccess(), nullptr);
            // The manager obtained earlier still exists after the invalidation. This origin would
            // answer at once, so a cancelled reply shows that the manager itself turns down new
            // requests.
            QNetworkReply* late = access->get(QNetworkRequest(origin.url()));
            Emissions lateFinished(late, &QNetworkReply::finished);
            ASSERT_TRUE(waitFor(lateFinished));
            EXPECT_EQ(late->error(), QNetworkReply::OperationCanceledError);
        }
        // Seen from the server's side, which proves that the connection was really closed and not
        // just forgotten by the client.
        ASSERT_TRUE(waitFor(peerGone));
        ASSERT_TRUE(waitFor(waitingFinished));
        if (deleteSession) {
            // The session drops its socket through a deferred deletion, so the pointer turns null
            // only after those events are delivered.
            deleteDroppedObjects();
            EXPECT_TRUE(socket.isNull());
        } else {
            // Invalidation, unlike deletion, leaves the socket and the reply alive, so their final
            // state can still be read.
            EXPECT_EQ(socket->state(), QAbstractSocket::UnconnectedState);
            EXPECT_EQ(waiting->error(), QNetworkReply::OperationCanceledError);
        }
    }
}

}  // namespace
