#include "transport/WebVncBridge.h"

#include <QJsonDocument>

#include <atomic>
#include <chrono>

#include "base/ConcurrentQueue.h"
#include "model/KeychainStore.h"
#include "transport/BridgeHttp.h"
#include "transport/BridgeSession.h"
#include "transport/BridgeTicket.h"
#include "transport/StreamBridgeSession.h"
#include "transport/UdpVideoHostServer.h"

namespace transport {

namespace {

// Runs the listener, every connection callback and the HTTP handling; the relays block on
// threads of their own. It lives as long as the process, since connections may complete after a
// bridge is gone.
base::ConcurrentQueue& bridgeQueue() {
    static auto* queue =
        new base::ConcurrentQueue(QStringLiteral("com.quor.remote.webbridge"), 1024);
    return *queue;
}

void runOnBridgeQueue(std::function<void()> task) {
    bridgeQueue().async(std::move(task));
}

constexpr std::size_t kHeadReceiveMaximum = 8192;

int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const QString kPlainText = QStringLiteral("text/plain");
const QString kJson = QStringLiteral("application/json; charset=utf-8");

}  // namespace

struct WebVncBridge::HeadRead {
    bridgehttp::HeadReader reader;
    std::atomic<bool> timeoutCancelled{false};
};

std::shared_ptr<WebVncBridge> WebVncBridge::create(
    uint16_t port, host::HostStreamEngineInterface& engine,
    std::shared_ptr<UdpVideoHostServer> datagramServer, Options options) {
    return std::shared_ptr<WebVncBridge>(
        new WebVncBridge(port, engine, std::move(datagramServer), std::move(options)));
}

WebVncBridge::WebVncBridge(uint16_t port, host::HostStreamEngineInterface& engine,
                           std::shared_ptr<UdpVideoHostServer> datagramServer, Options options)
    : port_(port),
      engine_(engine),
      datagramServer_(std::move(datagramServer)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::Clock::system()),
      timerQueue_(std::make_shared<base::DispatchQueue>(
          QStringLiteral("com.quor.remote.webbridge.timer"), clock_)),
      relaySlots_(std::make_shared<std::counting_semaphore<>>(BridgeSession::kMaxRunning)) {
    if (!options_.loadHostCredential) {
        options_.loadHostCredential = [] {
            return model::KeychainStore::shared().loadHostCredential();
        };
    }
}

WebVncBridge::~WebVncBridge() {
    stop();
}

QString WebVncBridge::mintLocalTicket(const QString& secret, const QString& slug,
                                      int64_t ttlSeconds) {
    return mintBridgeTicket(secret, slug, nowSeconds() + ttlSeconds);
}

void WebVncBridge::updateConfig(const QString& authSecret, const QString& slug) {
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> ended;
    {
        std::lock_guard guard(lock_);
        if (authSecret != authSecret_ || slug != expectedSlug_) {
            ++sessionEpoch_;
            ended.swap(activeSessions_);
        }
        authSecret_ = authSecret;
        expectedSlug_ = slug;
    }
    if (datagramServer_)
        datagramServer_->updateConfig(authSecret, slug);
    endSessions(std::move(ended));
}

void WebVncBridge::start(const QString& authSecret, const QString& slug) {
    updateConfig(authSecret, slug);
    if (datagramServer_)
        datagramServer_->start(authSecret, slug);

    std::shared_ptr<TcpListener> listener;
    {
        std::lock_guard guard(lock_);
        if (isRunning_ || listener_)
            return;
        listener = TcpListener::create(
            port_, {.noDelay = true, .reuseLocalAddress = true, .interactiveVideo = true});
        listener_ = listener;
    }
    std::weak_ptr<WebVncBridge> weak = weak_from_this();
    std::weak_ptr<TcpListener> weakListener = listener;
    listener->setStateHandler([weak, weakListener](TcpListener::State state) {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard guard(self->lock_);
        // A listener replaced by a later start has no say any more.
        if (self->listener_ != weakListener.lock())
            return;
        switch (state) {
            case TcpListener::State::ready:
                self->isRunning_ = true;
                break;
            case TcpListener::State::failed:
                // Not restarted by itself; a later start() makes a new listener.
                self->isRunning_ = false;
                self->listener_.reset();
                break;
            case TcpListener::State::cancelled:
                self->isRunning_ = false;
                break;
            case TcpListener::State::setup:
                break;
        }
    });
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> conn) {
        if (auto self = weak.lock())
            self->handleClient(std::move(conn));
    });
    listener->start(runOnBridgeQueue);
}

void WebVncBridge::stop() {
    if (datagramServer_)
        datagramServer_->stop();
    std::shared_ptr<TcpListener> listener;
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> ended;
    {
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
        listener_.reset();
        isRunning_ = false;
        ++sessionEpoch_;
        ended.swap(activeSessions_);
    }
    if (listener)
        listener->cancel();
    endSessions(std::move(ended));
}

void WebVncBridge::endSessions(std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> sessions) {
    for (auto& [key, session] : sessions)
        session->shutdown();
}

bool WebVncBridge::isRunning() const {
    std::lock_guard guard(lock_);
    return isRunning_;
}

void WebVncBridge::setHostMetadata(QJsonObject metadata) {
    std::lock_guard guard(lock_);
    hostMetadata_ = std::move(metadata);
}

QJsonObject WebVncBridge::hostMetadata() const {
    std::lock_guard guard(lock_);
    return hostMetadata_;
}

uint16_t WebVncBridge::listeningPort() const {
    std::shared_ptr<TcpListener> listener;
    {
        std::lock_guard guard(lock_);
        listener = listener_;
    }
    return listener ? listener->port() : 0;
}

std::size_t WebVncBridge::activeSessionCount() const {
    std::lock_guard guard(lock_);
    return activeSessions_.size();
}

void WebVncBridge::handleClient(std::shared_ptr<TcpConnection> conn) {
    conn->start(runOnBridgeQueue);
    auto read = std::make_shared<HeadRead>();
    timerQueue_->asyncAfter(kHeadTimeout, [weakConn = std::weak_ptr(conn), read] {
        if (read->timeoutCancelled.load())
            return;
        if (auto conn = weakConn.lock())
            conn->cancel();
    });
    readHTTPRequest(std::move(conn), std::move(read));
}

void WebVncBridge::readHTTPRequest(std::shared_ptr<TcpConnection> conn,
                                   std::shared_ptr<HeadRead> read) {
    std::weak_ptr<WebVncBridge> weak = weak_from_this();
    TcpConnection* receiving = conn.get();
    receiving->receive(
        1, kHeadReceiveMaximum,
        [weak, conn = std::move(conn), read](QByteArray data, bool isComplete, int error) {
            auto self = weak.lock();
            if (!self) {
                read->timeoutCancelled = true;
                return;
            }
            if (error != 0 || data.isEmpty()) {
                read->timeoutCancelled = true;
                conn->cancel();
                return;
            }
            switch (read->reader.append(data)) {
                case bridgehttp::HeadReader::Step::found:
                    read->timeoutCancelled = true;
                    self->processHTTPUpgrade(conn, read->reader.head(), read->reader.leftover());
                    return;
                case bridgehttp::HeadReader::Step::tooLarge:
                    read->timeoutCancelled = true;
                    conn->cancel();
                    return;
                case bridgehttp::HeadReader::Step::needMore:
                    if (isComplete) {
                        read->timeoutCancelled = true;
                        conn->cancel();
                        return;
                    }
                    self->readHTTPRequest(conn, read);
                    return;
            }
        });
}

void WebVncBridge::processHTTPUpgrade(const std::shared_ptr<TcpConnection>& conn,
                                      const QByteArray& headerData, const QByteArray& leftover) {
    const auto request = bridgehttp::parseRequest(headerData);
    if (!request) {
        sendHTTPAndClose(conn, QStringLiteral("400 Bad Request"), QStringLiteral("Bad Request"),
                         kPlainText);
        return;
    }
    if (request->target == QStringLiteral("/health")) {
        sendHTTPAndClose(conn, QStringLiteral("200 OK"), QStringLiteral("ok"), kPlainText);
        return;
    }
    const bridgehttp::Target target = bridgehttp::parseTarget(request->target);
    const auto epoch = verifyTicket(target.parsed ? target.ticket : QString());
    if (!epoch) {
        sendHTTPAndClose(conn, QStringLiteral("401 Unauthorized"), QStringLiteral("Unauthorized"),
                         kPlainText);
        return;
    }
    if (target.path == QStringLiteral("/info")) {
        sendHTTPAndClose(conn, QStringLiteral("200 OK"), QString::fromUtf8(servedMetadata()),
                         kJson);
        return;
    }
    const QString key = request->header(QStringLiteral("sec-websocket-key"));
    if (key.isEmpty()) {
        sendHTTPAndClose(conn, QStringLiteral("400 Bad Request"),
                         QStringLiteral("Missing Sec-WebSocket-Key"), kPlainText);
        return;
    }
    const bool echoBinary = request->header(QStringLiteral("sec-websocket-protocol"))
                                .contains(QStringLiteral("binary"));

    SessionKind kind = SessionKind::vncRelay;
    if (target.path == QStringLiteral("/stream")) {
        kind = SessionKind::stream;
    } else if (target.path == QStringLiteral("/control")) {
        kind = SessionKind::control;
    } else if (target.path == QStringLiteral("/files")) {
        kind = SessionKind::files;
    }
    QString remotePublicIP = request->header(QStringLiteral("cf-connecting-ip"));

    conn->send(bridgehttp::switchingProtocolsResponse(key, echoBinary),
               [weak = weak_from_this(), conn, kind, leftover,
                remotePublicIP = std::move(remotePublicIP), epoch = *epoch](int error) mutable {
                   auto self = weak.lock();
                   if (!self || error != 0) {
                       conn->cancel();
                       return;
                   }
                   self->handOff(std::move(conn), kind, std::move(leftover),
                                 std::move(remotePublicIP), epoch);
               });
}

void WebVncBridge::handOff(std::shared_ptr<TcpConnection> conn, SessionKind kind,
                           QByteArray leftover, QString remotePublicIP, uint64_t epoch) {
    if (kind == SessionKind::files) {
        // The file service is not part of this build yet.
        conn->cancel();
        return;
    }
    const QUuid key = QUuid::createUuid();
    auto onClose = [weak = weak_from_this(), key] {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<BridgeUpgradedSession> released;
        {
            std::lock_guard guard(self->lock_);
            auto it = self->activeSessions_.find(key);
            if (it == self->activeSessions_.end())
                return;
            released = std::move(it->second);
            self->activeSessions_.erase(it);
        }
    };

    std::shared_ptr<BridgeUpgradedSession> session;
    if (kind == SessionKind::vncRelay) {
        session = BridgeSession::create({
            .wsConn = conn,
            .initialWsData = std::move(leftover),
            .onClose = std::move(onClose),
            .relaySlots = relaySlots_,
            .timerQueue = timerQueue_,
            .vncPort = options_.vncPort,
            .loadHostCredential = options_.loadHostCredential,
        });
    } else {
        session = StreamBridgeSession::create(engine_, clock_,
                                              {
                                                  .connection = conn,
                                                  .initialData = std::move(leftover),
                                                  .controlOnly = kind == SessionKind::control,
                                                  .remotePublicIP = std::move(remotePublicIP),
                                                  .onClose = std::move(onClose),
                                              });
    }
    {
        std::lock_guard guard(lock_);
        // Sharing stopped, or the passphrase or slug changed, since the ticket was accepted.
        if (epoch != sessionEpoch_) {
            session.reset();
        } else {
            activeSessions_[key] = session;
        }
    }
    if (!session) {
        conn->cancel();
        return;
    }
    session->start();
}

void WebVncBridge::sendHTTPAndClose(const std::shared_ptr<TcpConnection>& conn,
                                    const QString& status, const QString& body,
                                    const QString& contentType) {
    conn->send(bridgehttp::plainResponse(status, body, contentType),
               [conn](int) { conn->cancel(); });
}

std::optional<uint64_t> WebVncBridge::verifyTicket(const QString& ticket) const {
    QString secret;
    QString slug;
    uint64_t epoch;
    {
        std::lock_guard guard(lock_);
        secret = authSecret_;
        slug = expectedSlug_;
        epoch = sessionEpoch_;
    }
    if (!verifyBridgeTicket(ticket, secret, slug, nowSeconds()))
        return std::nullopt;
    return epoch;
}

QByteArray WebVncBridge::servedMetadata() const {
    QJsonObject metadata;
    QString slug;
    {
        std::lock_guard guard(lock_);
        metadata = hostMetadata_;
        slug = expectedSlug_;
    }
    if (!metadata.contains(QStringLiteral("slug")) && !slug.isEmpty()) {
        metadata.insert(QStringLiteral("slug"), slug);
    }
    metadata.insert(QStringLiteral("webBridgeEnabled"), true);
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    metadata.insert(QStringLiteral("serverTime"),
                    std::chrono::duration<double, std::milli>(sinceEpoch).count());
    return QJsonDocument(metadata).toJson(QJsonDocument::Compact);
}

}  // namespace transport
