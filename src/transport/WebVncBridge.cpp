/*
 * Accepts TCP connections, reads one HTTP request head from each and either answers it and closes,
 * or upgrades it to a WebSocket and hands it to a session. A connection waits in front_ from
 * acceptance until it is closed or handed off, and then its session sits in activeSessions_ until
 * it reports its end. Both maps, the listener and the configuration are guarded by lock_, while
 * connections are cancelled and sessions started or shut down outside it. sessionEpoch_ ties a
 * ticket check to the later hand-off, so a configuration change or a stop in between ends the
 * attempt.
 */
#include "transport/WebVncBridge.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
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
    // Created on first use and not deleted, so no destructor runs at process exit while
    // connections may still post tasks.
    static auto* queue =
        new base::ConcurrentQueue(QStringLiteral("com.quor.remote.webbridge"), 1024);
    return *queue;
}

void runOnBridgeQueue(std::function<void()> task) {
    bridgeQueue().async(std::move(task));
}

// Bounds a single receive, not the whole head: a longer head arrives over several reads, and
// HeadReader decides when it is too large.
constexpr std::size_t kHeadReceiveMaximum = 8192;

// Wall-clock time, used both to set a ticket's expiry and to check it. The clock passed in through
// the options drives the timers and the stream sessions but has no effect here.
int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The address a connection counts against, or none for loopback (::1, 127.0.0.0/8).
std::optional<IpAddress> limitedSource(const TcpConnection& conn) {
    const std::optional<IpAddress> address = conn.peerAddress();
    if (!address)
        return std::nullopt;
    static constexpr IpAddress kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mappedLoopback =
        std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address->begin()) &&
        (*address)[12] == 127;
    if (*address == kIpv6Loopback || mappedLoopback)
        return std::nullopt;
    return address;
}

// In English whatever the locale, which strerror() would follow.
QString listenFailure(uint16_t port, int error) {
    QString why;
    switch (error) {
        case EADDRINUSE:
            why = QStringLiteral("address already in use");
            break;
        case EACCES:
            why = QStringLiteral("permission denied");
            break;
        case EMFILE:
        case ENFILE:
            why = QStringLiteral("too many open files");
            break;
        case ENOBUFS:
        case ENOMEM:
            why = QStringLiteral("out of memory");
            break;
        default:
            why = QStringLiteral("system error %1").arg(error);
            break;
    }
    return QStringLiteral("cannot listen on TCP port %1: %2").arg(port).arg(why);
}

const QString kPlainText = QStringLiteral("text/plain");
const QString kJson = QStringLiteral("application/json; charset=utf-8");

}  // namespace

std::shared_ptr<WebVncBridge> WebVncBridge::create(
    uint16_t port, host::HostStreamEngineInterface& engine,
    std::shared_ptr<UdpVideoHostServer> datagramServer, Options options) {
    return std::shared_ptr<WebVncBridge>(
        new WebVncBridge(port, engine, std::move(datagramServer), std::move(options)));
}

// clock_ reads options_ and timerQueue_ reads clock_, so the class must declare these members in
// that order. The relay slots are shared with the relay sessions, which may outlive the bridge.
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
    // Filled in once here, so handOff can pass the loader on without testing it.
    if (!options_.loadHostCredential) {
        options_.loadHostCredential = [] {
            return model::KeychainStore::shared().loadHostCredential();
        };
    }
}

// The weak pointers held by callbacks have expired by now, so late callbacks leave the bridge
// alone. What is still open has to be cancelled from here.
WebVncBridge::~WebVncBridge() {
    stop();
}

// The ticket carries an absolute expiry: minted at second 1000 with a lifetime of 60, it names
// second 1060. Nothing is recorded in the bridge, so the secret and slug must match the configured
// ones when the ticket is presented.
QString WebVncBridge::mintLocalTicket(const QString& secret, const QString& slug,
                                      int64_t ttlSeconds) {
    return mintBridgeTicket(secret, slug, nowSeconds() + ttlSeconds);
}

// Setting the same values again leaves running sessions alone. A changed secret or slug ends them
// all, after lock_ is released, because their onClose takes that lock too.
void WebVncBridge::updateConfig(const QString& authSecret, const QString& slug) {
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> ended;
    {
        std::lock_guard guard(lock_);
        if (authSecret != authSecret_ || slug != expectedSlug_) {
            // Swapping the map reaches just the sessions already registered. The new epoch also
            // stops connections whose ticket was accepted but which handOff has not yet
            // registered.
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

// May be called again while running: the configuration is still applied, and the existing listener
// is kept.
void WebVncBridge::start(const QString& authSecret, const QString& slug) {
    updateConfig(authSecret, slug);
    if (datagramServer_)
        datagramServer_->start(authSecret, slug);

    std::shared_ptr<TcpListener> listener;
    {
        std::lock_guard guard(lock_);
        // isRunning_ turns true only when the listener reports ready, so listener_ is tested as
        // well to keep a second call during setup from creating another one.
        if (isRunning_ || listener_)
            return;
        listener = TcpListener::create(
            port_, {.noDelay = true,
                    .reuseLocalAddress = true,
                    .interactiveVideo = true,
                    .timer = [timers = timerQueue_](std::chrono::milliseconds delay,
                                                    std::function<void()> task) {
                        timers->asyncAfter(delay, std::move(task));
                    }});
        listener_ = listener;
    }
    // The handlers are stored in the listener, so they hold weak pointers: a shared pointer to the
    // listener in its own handler would form a cycle and keep it alive.
    std::weak_ptr<WebVncBridge> weak = weak_from_this();
    std::weak_ptr<TcpListener> weakListener = listener;
    listener->setStateHandler([weak, weakListener](TcpListener::State state) {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<TcpListener> failed;
        {
            std::lock_guard guard(self->lock_);
            // A listener replaced by a later start has no say any more.
            if (!self->listener_ || self->listener_ != weakListener.lock())
                return;
            switch (state) {
                case TcpListener::State::ready:
                    self->isRunning_ = true;
                    break;
                case TcpListener::State::failed:
                    // Not restarted by itself; a later start() makes a new listener.
                    self->isRunning_ = false;
                    // Moved out so that a later start() finds no listener, while the local copy
                    // keeps it alive for reading its error below.
                    failed = std::move(self->listener_);
                    break;
                case TcpListener::State::cancelled:
                    self->isRunning_ = false;
                    break;
                case TcpListener::State::setup:
                    break;
            }
        }
        // Called without lock_ held, so the callback may use the bridge's own methods without
        // blocking on that lock.
        if (failed && self->options_.onListenFailed)
            self->options_.onListenFailed(listenFailure(self->port_, failed->failureError()));
    });
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> conn) {
        if (auto self = weak.lock())
            self->handleClient(std::move(conn));
    });
    listener->start(runOnBridgeQueue);
}

// Everything is taken out under one lock and closed afterwards. With listener_ empty, handleClient
// turns new connections away, and with front_ empty, noteHeadFound and handOff refuse those
// already under way. A second call finds nothing left to close in the bridge itself.
void WebVncBridge::stop() {
    if (datagramServer_)
        datagramServer_->stop();
    std::shared_ptr<TcpListener> listener;
    std::map<uint64_t, FrontConnection> front;
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> ended;
    {
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
        listener_.reset();
        isRunning_ = false;
        // Also makes tickets checked before the stop useless for a hand-off after a restart,
        // although the secret may be the same.
        ++sessionEpoch_;
        front.swap(front_);
        ended.swap(activeSessions_);
    }
    if (listener)
        listener->cancel();
    // A head that completes later is no longer answered, even by a bridge started again.
    for (auto& [id, entry] : front) {
        if (auto conn = entry.connection.lock())
            conn->cancel();
    }
    endSessions(std::move(ended));
}

// Callers have already taken these sessions out of activeSessions_, so an onClose set off by
// shutdown() finds no entry and returns. The map passed by value keeps the sessions alive through
// the loop.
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

// Returns 0 without a listener. The copied pointer keeps the listener alive if stop() runs before
// its port is read.
uint16_t WebVncBridge::listeningPort() const {
    std::shared_ptr<TcpListener> listener;
    {
        std::lock_guard guard(lock_);
        listener = listener_;
    }
    return listener ? listener->port() : 0;
}

// Counts upgraded sessions; connections still in front_ are not included.
std::size_t WebVncBridge::activeSessionCount() const {
    std::lock_guard guard(lock_);
    return activeSessions_.size();
}

// Room is made and the connection entered under the same lock, so simultaneous arrivals could not
// both take the last place. Cancelling waits until the lock is released.
void WebVncBridge::handleClient(std::shared_ptr<TcpConnection> conn) {
    const std::optional<IpAddress> source = limitedSource(*conn);
    uint64_t frontId;
    std::shared_ptr<TcpConnection> evicted;
    bool admitted;
    {
        std::lock_guard guard(lock_);
        // Not when accepted just before a stop.
        admitted = listener_ && makeFrontRoom(source, evicted);
        if (admitted) {
            // Ids rise and are not reused while the bridge exists, which makes the map's order the
            // order of arrival; makeFrontRoom relies on this to find the oldest. The entry holds
            // the connection weakly, so pending callbacks are what keep it alive.
            frontId = nextFrontId_++;
            front_[frontId] = {.connection = conn, .limitedSource = source};
        }
    }
    if (evicted)
        evicted->cancel();
    if (!admitted) {
        conn->cancel();
        return;
    }
    conn->start(runOnBridgeQueue);
    // Only the id: thousands of closed connections must not wait out their deadline in memory.
    timerQueue_->asyncAfter(kHeadTimeout, [weak = weak_from_this(), frontId] {
        if (auto self = weak.lock())
            self->closeIfHeadUnfinished(frontId);
    });
    readHTTPRequest(std::move(conn), frontId, std::make_shared<bridgehttp::HeadReader>());
}

void WebVncBridge::readHTTPRequest(std::shared_ptr<TcpConnection> conn, uint64_t frontId,
                                   std::shared_ptr<bridgehttp::HeadReader> reader) {
    // Taken before conn is moved into the callback, which then owns the connection while the read
    // is pending.
    TcpConnection* receiving = conn.get();
    receiving->receive(1, kHeadReceiveMaximum,
                       [weak = weak_from_this(), conn = std::move(conn), frontId,
                        reader = std::move(reader)](QByteArray data, bool isComplete, int error) {
                           if (auto self = weak.lock())
                               self->headReceived(conn, frontId, reader, data, isComplete, error);
                       });
}

void WebVncBridge::headReceived(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                                const std::shared_ptr<bridgehttp::HeadReader>& reader,
                                const QByteArray& data, bool isComplete, int error) {
    // A read asks for at least one byte, so empty data means that no more will come.
    if (error != 0 || data.isEmpty()) {
        closeFrontConnection(conn, frontId);
        return;
    }
    switch (reader->append(data)) {
        case bridgehttp::HeadReader::Step::found:
            // False when the connection was evicted, timed out or stopped while this data was on
            // its way. Its entry is already gone, so it is cancelled without an answer.
            if (!noteHeadFound(frontId)) {
                conn->cancel();
                return;
            }
            // Bytes behind the head may already be WebSocket frames, so they travel along and
            // become the session's initial data.
            processHTTPUpgrade(conn, frontId, reader->head(), reader->leftover());
            return;
        case bridgehttp::HeadReader::Step::tooLarge:
            closeFrontConnection(conn, frontId);
            return;
        case bridgehttp::HeadReader::Step::needMore:
            // The end of the stream matters just for an unfinished head; a complete one that
            // arrives with it is still answered.
            if (isComplete) {
                closeFrontConnection(conn, frontId);
                return;
            }
            readHTTPRequest(conn, frontId, reader);
            return;
    }
}

// The caller must hold lock_ and cancel `evicted` after releasing it. Removing one entry is
// enough, since the caller adds one. False means that no entry which could give way is still
// waiting for its head.
bool WebVncBridge::makeFrontRoom(const std::optional<IpAddress>& source,
                                 std::shared_ptr<TcpConnection>& evicted) {
    const auto sameSource = [&](const FrontConnection& entry) {
        return entry.limitedSource == source;
    };
    std::size_t fromSource = 0;
    // Without a source there is no per-address count, so loopback connections are bound by the
    // total alone.
    if (source) {
        for (const auto& [id, entry] : front_)
            fromSource += sameSource(entry) ? 1 : 0;
    }
    const bool sourceFull = fromSource >= kMaxFrontConnectionsPerAddress;
    if (!sourceFull && front_.size() < kMaxFrontConnections)
        return true;
    // Oldest first: a stranger who opens connections and never finishes their heads loses them
    // to whoever comes next, while a connection already being answered keeps its place.
    for (auto it = front_.begin(); it != front_.end(); ++it) {
        // When the address is at its limit, just its own entries may give way, so its newcomer
        // does not cost another address a place. When only the total is reached, the oldest
        // waiting entry goes, whatever its source.
        if (it->second.awaitingHead && (!sourceFull || sameSource(it->second))) {
            // May be null if the connection is already gone; removing its entry still frees the
            // place.
            evicted = it->second.connection.lock();
            front_.erase(it);
            return true;
        }
    }
    return false;
}

bool WebVncBridge::noteHeadFound(uint64_t frontId) {
    std::lock_guard guard(lock_);
    auto it = front_.find(frontId);
    if (it == front_.end())
        return false;
    // From here on neither the head timeout nor makeFrontRoom removes the entry, so a slow answer
    // is not cut off by them.
    it->second.awaitingHead = false;
    return true;
}

// The timer is not cancelled when a head completes or a connection closes. It may therefore find
// no entry, or one already being answered, and does nothing then.
void WebVncBridge::closeIfHeadUnfinished(uint64_t frontId) {
    std::shared_ptr<TcpConnection> conn;
    {
        std::lock_guard guard(lock_);
        auto it = front_.find(frontId);
        if (it == front_.end() || !it->second.awaitingHead)
            return;
        conn = it->second.connection.lock();
        front_.erase(it);
    }
    if (conn)
        conn->cancel();
}

// Erasing an id that is already gone does no harm, so this can follow an eviction or a stop.
void WebVncBridge::closeFrontConnection(const std::shared_ptr<TcpConnection>& conn,
                                        uint64_t frontId) {
    {
        std::lock_guard guard(lock_);
        front_.erase(frontId);
    }
    conn->cancel();
}

// The order of the tests sets what each request needs: /health is answered without a ticket, /info
// needs a ticket but no WebSocket key, and every other path needs both.
void WebVncBridge::processHTTPUpgrade(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                                      const QByteArray& headerData, const QByteArray& leftover) {
    auto answer = [&](const QString& status, const QString& body, const QString& contentType) {
        sendHTTPAndClose(conn, frontId, status, body, contentType);
    };
    const auto request = bridgehttp::parseRequest(headerData);
    if (!request) {
        answer(QStringLiteral("400 Bad Request"), QStringLiteral("Bad Request"), kPlainText);
        return;
    }
    // Compared with the raw target, so "/health?x=1" does not match and goes on to the ticket
    // check.
    if (request->target == QStringLiteral("/health")) {
        answer(QStringLiteral("200 OK"), QStringLiteral("ok"), kPlainText);
        return;
    }
    const bridgehttp::Target target = bridgehttp::parseTarget(request->target);
    // The epoch belonging to this check is kept until handOff, which compares it once the upgrade
    // response has been sent.
    const auto epoch = verifyTicket(target.parsed ? target.ticket : QString());
    if (!epoch) {
        answer(QStringLiteral("401 Unauthorized"), QStringLiteral("Unauthorized"), kPlainText);
        return;
    }
    if (target.path == QStringLiteral("/info")) {
        answer(QStringLiteral("200 OK"), QString::fromUtf8(servedMetadata()), kJson);
        return;
    }
    const QString key = request->header(QStringLiteral("sec-websocket-key"));
    if (key.isEmpty()) {
        answer(QStringLiteral("400 Bad Request"), QStringLiteral("Missing Sec-WebSocket-Key"),
               kPlainText);
        return;
    }
    const bool echoBinary = request->header(QStringLiteral("sec-websocket-protocol"))
                                .contains(QStringLiteral("binary"));

    // The relay is the default, so a path matching none of the names below also gets a VNC
    // session.
    SessionKind kind = SessionKind::vncRelay;
    if (target.path == QStringLiteral("/stream")) {
        kind = SessionKind::stream;
    } else if (target.path == QStringLiteral("/control")) {
        kind = SessionKind::control;
    } else if (target.path == QStringLiteral("/files")) {
        kind = SessionKind::files;
    }
    QString remotePublicIP = request->header(QStringLiteral("cf-connecting-ip"));

    // The session is created in the completion callback, so none of its frames can get ahead of
    // the upgrade response. Until then the connection stays in front_ and keeps its place there.
    conn->send(bridgehttp::switchingProtocolsResponse(key, echoBinary),
               [weak = weak_from_this(), conn, frontId, kind, leftover,
                remotePublicIP = std::move(remotePublicIP), epoch = *epoch](int error) mutable {
                   auto self = weak.lock();
                   if (!self) {
                       conn->cancel();
                       return;
                   }
                   if (error != 0) {
                       self->closeFrontConnection(conn, frontId);
                       return;
                   }
                   self->handOff(std::move(conn), frontId, kind, std::move(leftover),
                                 std::move(remotePublicIP), epoch);
               });
}

void WebVncBridge::handOff(std::shared_ptr<TcpConnection> conn, uint64_t frontId, SessionKind kind,
                           QByteArray leftover, QString remotePublicIP, uint64_t epoch) {
    if (kind == SessionKind::files && !options_.makeFileSession) {
        closeFrontConnection(conn, frontId);
        return;
    }
    const QUuid key = QUuid::createUuid();
    // The session holds this callback and the bridge holds the session, so it captures a weak
    // pointer and the key rather than either object.
    auto onClose = [weak = weak_from_this(), key] {
        auto self = weak.lock();
        if (!self)
            return;
        // Declared outside the locked block so that the session, if this was its last owner, is
        // destroyed after lock_ is released.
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
    if (kind == SessionKind::files) {
        session = options_.makeFileSession({
            .connection = conn,
            .initialData = std::move(leftover),
            .onClose = std::move(onClose),
        });
    } else if (kind == SessionKind::vncRelay) {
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
        // A connection no longer in the front was closed by a stop; a changed epoch means the
        // passphrase or slug changed since the ticket was accepted.
        if (front_.erase(frontId) == 0 || epoch != sessionEpoch_ || !session) {
            session.reset();
        } else {
            activeSessions_[key] = session;
        }
    }
    if (!session) {
        conn->cancel();
        return;
    }
    // Started after it is in the map, so an onClose during start() finds its entry, and after the
    // lock is released, because onClose takes it.
    session->start();
}

// The connection is closed once the send completes, whether or not it succeeded, and counts
// towards the front limits until then.
void WebVncBridge::sendHTTPAndClose(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                                    const QString& status, const QString& body,
                                    const QString& contentType) {
    conn->send(bridgehttp::plainResponse(status, body, contentType),
               [weak = weak_from_this(), conn, frontId](int) {
                   if (auto self = weak.lock()) {
                       self->closeFrontConnection(conn, frontId);
                   } else {
                       conn->cancel();
                   }
               });
}

// The secret, slug and epoch are copied under one lock and belong together. If the configuration
// changes while the ticket is being checked, the old epoch is returned and handOff turns the
// connection away.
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
    // A slug in the host's own metadata wins over the configured one, and an empty one is left
    // out. The two fields inserted below replace any values of the same name.
    if (!metadata.contains(QStringLiteral("slug")) && !slug.isEmpty()) {
        metadata.insert(QStringLiteral("slug"), slug);
    }
    metadata.insert(QStringLiteral("webBridgeEnabled"), true);
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Milliseconds since the Unix epoch as a JSON number, which may have a fractional part.
    metadata.insert(QStringLiteral("serverTime"),
                    std::chrono::duration<double, std::milli>(sinceEpoch).count());
    return QJsonDocument(metadata).toJson(QJsonDocument::Compact);
}

}  // namespace transport
