/*
 * Runs the receiving half and the lifecycle of the host's media socket. start() binds it and
 * queues a receive loop, which hands each datagram to a handler chosen by its leading bytes. A
 * hello with the right check value creates a session in clients_ and an engine subscriber; the
 * sealed datagrams are decrypted first and then matched to a session by id. Session state is
 * shared between the queues under lock_, while calls into the engine are made after releasing it.
 * A generation number, raised by each start and stop, lets queued work notice that the run it
 * belonged to is over.
 */
#include "transport/UdpVideoHostServer.h"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "stream/StreamPacketType.h"
#include "transport/ShardPacer.h"

namespace transport {

namespace P = UdpFecProto;

namespace {

// recvfrom() cuts a longer datagram to this size without reporting an error.
constexpr size_t kReceiveBufferSize = 2048;
// The sweep runs every 5 s, so a silent session goes at the first sweep more than 10 s after its
// last refresh: in practice between 10 and about 15 s.
constexpr auto kSessionTimeout = std::chrono::seconds(10);
constexpr auto kSweepInterval = std::chrono::seconds(5);
constexpr auto kSecondAckDelay = std::chrono::milliseconds(2);

QString bindFailureText(int error) {
    switch (error) {
        case EADDRINUSE:
            return QStringLiteral("another program uses it");
        case EACCES:
            return QStringLiteral("permission denied");
        default:
            return QStringLiteral("error %1").arg(error);
    }
}

QString peerText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(ip)).arg(ntohs(a.sin_port));
}

}  // namespace

// The constructor is private, which rules out make_shared. The object has to be owned by a
// shared_ptr because start(), replyTo() and the handlers call weak_from_this().
std::shared_ptr<UdpVideoHostServer> UdpVideoHostServer::create(
    host::HostStreamEngineInterface& engine, Options options) {
    return std::shared_ptr<UdpVideoHostServer>(new UdpVideoHostServer(engine, std::move(options)));
}

// The initialisers read options_, not the parameter, whose contents have been moved out; that
// relies on options_ being declared before clock_ and punchLog_. Timer slack belongs to the
// calling thread, so it is set by work on sendQueue_ and not here directly.
UdpVideoHostServer::UdpVideoHostServer(host::HostStreamEngineInterface& engine, Options options)
    : engine_(engine),
      options_(std::move(options)),
      clock_(*options_.clock),
      punchLog_(options_.punchLogPath, clock_),
      recvQueue_("com.quorix.udp.host.recv", clock_),
      sendQueue_("com.quorix.udp.host.send", clock_),
      ctrlSendQueue_("com.quorix.udp.host.ctrl", clock_),
      punchQueue_("com.quorix.udp.host.punch", clock_) {
    // Pacing sleeps are tens of microseconds; the default timer slack of 50 µs would swallow them.
    sendQueue_.async([] { ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); });
}

// The last reference may be one that queued work locked from its weak pointer, so this can run on
// one of the server's own threads; stop() then skips its wait.
UdpVideoHostServer::~UdpVideoHostServer() {
    stop();
}

// ---- lifecycle ----

void UdpVideoHostServer::updateConfig(const QString& authSecret, const QString& slug) {
    std::lock_guard guard(lock_);
    authSecret_ = authSecret;
    // An empty passphrase leaves no key: openSealed() then opens nothing and hellos are refused.
    // The handlers read the key anew for each datagram, so a change applies to existing sessions
    // from their next one.
    aesKey_ = authSecret.isEmpty() ? std::nullopt
                                   : std::optional<SessionKey>(P::deriveAesKey(authSecret));
    expectedSlug_ = slug;
}

bool UdpVideoHostServer::start(const QString& authSecret, const QString& slug) {
    updateConfig(authSecret, slug);
    std::shared_ptr<UdpSocket> socket;
    uint64_t generation;
    int bindError = 0;
    {
        std::lock_guard guard(lock_);
        // updateConfig() has already applied the new pair, so a running server keeps its socket,
        // sessions and timer.
        if (running_)
            return true;
        if (auto bound = UdpSocket::bindAny(options_.port)) {
            bound->setBuffers(4'194'304, 1'048'576);
            bound->setTypeOfService(0x90);
            // Every holder shares this one reference to the socket: when the last lets go, the
            // descriptor closes and then the latch opens, which stop() waits for.
            auto closed = std::make_shared<ClosedLatch>();
            // The captured `bound` owns the socket; the raw pointer is only what holders see. The
            // deleter must reset `bound` before it sets the flag, or stop() could return, and a
            // following start() try to bind, while the old descriptor is still open.
            socket = std::shared_ptr<UdpSocket>(bound.get(), [bound, closed](UdpSocket*) mutable {
                bound.reset();
                std::lock_guard latch(closed->mutex);
                closed->closed = true;
                closed->opened.notify_all();
            });
            socket_ = socket;
            socketClosed_ = std::move(closed);
            running_ = true;
            // Work queued under an older number stays invalid even after a restart. The first
            // start gives 1, a stop 2 and the next start 3, so a loop still carrying 1 ends
            // although running_ is true again.
            generation = ++generation_;
        } else {
            // Taken at once, before another call can overwrite errno. The failure is reported only
            // after lock_ is released, so the callback may call back into the server.
            bindError = errno;
        }
    }
    if (!socket) {
        if (options_.onBindFailed)
            options_.onBindFailed(QStringLiteral("UDP port %1 cannot be opened: %2")
                                      .arg(options_.port)
                                      .arg(bindFailureText(bindError)));
        return false;
    }
    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    recvQueue_.async([weak, socket, generation] { receiveLoop(weak, socket, generation); });
    // Kept until the end of start(), this local reference would hold the descriptor open and make
    // a concurrent stop() wait for it.
    socket.reset();

    auto timer = std::make_unique<base::TimerSource>(ctrlSendQueue_, kSweepInterval, [weak] {
        if (auto self = weak.lock())
            self->pruneExpiredClients();
    });
    timer->start();
    std::unique_ptr<base::TimerSource> old;
    {
        std::lock_guard guard(lock_);
        // The replaced timer is destroyed when start() returns, after lock_ is released, since the
        // sweep it runs needs that lock too.
        old = std::exchange(cleanupTimer_, std::move(timer));
    }
    // Fills the public-endpoint cache before the first punch request needs it.
    punchQueue_.async([weak] {
        if (auto self = weak.lock())
            self->discoverPublicEndpoint(1200);
    });
    return true;
}

// Everything is moved out of the members under lock_ and then wound down without it. Calling this
// on a server that is not running finds nothing to close and skips the wait.
void UdpVideoHostServer::stop() {
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<ClosedLatch> closed;
    std::unique_ptr<base::TimerSource> timer;
    std::vector<QUuid> subscribers;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        ++generation_;
        timer = std::move(cleanupTimer_);
        socket = std::move(socket_);
        closed = std::move(socketClosed_);
        // The subscriber ids are saved because clearing the map loses them, and the engine is told
        // only after lock_ is released.
        for (const auto& [id, client] : clients_)
            subscribers.push_back(client.subId);
        clients_.clear();
    }
    timer.reset();
    stunAnswered_.notify_all();
    // running_ was changed under lock_, so a thread in pauseUnlessStopped() either sees the change
    // before it sleeps or is woken here.
    stopping_.notify_all();
    if (socket) {
        // Wakes the receive loop, which then finds its generation gone and ends.
        socket->shutdown();
        // This reference has to go before the wait below, which would otherwise wait for itself.
        socket.reset();
    }
    // The number of a closed descriptor is handed out again at once, so nothing may send on it
    // after the close: the server waits for every holder to let go instead of closing it itself.
    if (closed && !onOwnThread()) {
        std::unique_lock latch(closed->mutex);
        // The flag is tested under the latch's mutex, so a close that happened before this point
        // is not missed.
        closed->opened.wait(latch, [&] { return closed->closed; });
    }
    for (const QUuid& id : subscribers)
        engine_.removeSubscriber(id);
}

bool UdpVideoHostServer::isCurrent(uint64_t generation) const {
    std::lock_guard guard(lock_);
    return running_ && generation_ == generation;
}

// wait_for() returns the predicate's value, true when the server stopped, hence the negation.
// lock_ is released while sleeping, and a server that has already stopped gives false without any
// sleep.
bool UdpVideoHostServer::pauseUnlessStopped(std::chrono::microseconds pause, uint64_t generation) {
    std::unique_lock guard(lock_);
    return !stopping_.wait_for(guard, pause,
                               [&] { return !running_ || generation_ != generation; });
}

// Such a thread may hold a socket reference further up its own stack, as the receive loop does, so
// waiting there for the last holder would never end.
bool UdpVideoHostServer::onOwnThread() const {
    return recvQueue_.isCurrent() || sendQueue_.isCurrent() || ctrlSendQueue_.isCurrent() ||
           punchQueue_.isCurrent();
}

bool UdpVideoHostServer::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

// Asks the socket instead of options_.port, which may be 0 for any free port.
uint16_t UdpVideoHostServer::boundPort() const {
    auto socket = currentSocket();
    return socket ? socket->localPort() : 0;
}

int UdpVideoHostServer::sessionCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(clients_.size());
}

// The returned reference keeps the descriptor open, and stop() waits until it is dropped, so
// callers should hold it briefly. Null once stopped.
std::shared_ptr<UdpSocket> UdpVideoHostServer::currentSocket() const {
    std::lock_guard guard(lock_);
    return socket_;
}

// ---- receiving ----

void UdpVideoHostServer::receiveLoop(std::weak_ptr<UdpVideoHostServer> weak,
                                     std::shared_ptr<UdpSocket> socket, uint64_t generation) {
    std::array<uint8_t, kReceiveBufferSize> buffer;
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // Blocks holding only the socket, not the server, so an idle loop does not keep the server
        // alive; the shutdown in stop() ends the wait.
        const ssize_t n = ::recvfrom(socket->fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Saved now because the calls below may change errno.
        const int error = errno;
        auto self = weak.lock();
        if (!self)
            return;
        if (n <= 0) {
            // A shut-down socket reads as empty too: only the generation tells a stop apart
            // from an empty datagram, which anyone may send and which is read past at once.
            {
                std::lock_guard guard(self->lock_);
                if (!self->running_ || self->generation_ != generation)
                    return;
            }
            // Lets go of the server before the pause, so the loop does not prolong its life while
            // sleeping.
            self.reset();
            if (n < 0 && error != EINTR) {
                // A failing socket must not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // The span points into the loop's buffer, which the next recvfrom() overwrites. Handlers
        // must copy whatever outlives the call, as handleNack() does with its indices.
        self->handleDatagram(socket, generation, std::span(buffer.data(), static_cast<size_t>(n)),
                             from);
    }
}

void UdpVideoHostServer::handleDatagram(const std::shared_ptr<UdpSocket>& socket,
                                        uint64_t generation, std::span<const uint8_t> d,
                                        const sockaddr_in& from) {
    // Answers to the server's own STUN queries arrive on this same socket. 0x01 0x01 is the STUN
    // type of a successful binding response, and the length test comes first because the reads
    // after it need those bytes.
    if (d.size() >= StunHelper::kHeaderLength && d[0] == 0x01 && d[1] == 0x01 &&
        base::readU32BE(d, 4) == StunHelper::kMagicCookie) {
        handleStunAnswer(d, from);
        return;
    }
    if (d.size() < 9 || d[0] != P::kMagic)
        return;
    switch (d[1]) {
        case P::kFeedback:
            handleFeedback(d);
            break;
        case P::kDiscreteBatch:
            handleDiscreteBatch(d, from);
            break;
        case P::kNack:
            handleNack(d);
            break;
        case P::kControl:
            handleControl(d, from);
            break;
        default:
            // Hello and bye carry the same check value and share one path. An unknown kind ends up
            // there too and, even with a matching value, has no effect on sessions.
            handleHelloOrBye(socket, generation, d, from);
            break;
    }
}

// Copies the key out so that decryption runs without lock_. Yields nothing when no passphrase is
// set.
std::optional<std::vector<uint8_t>> UdpVideoHostServer::openSealed(std::span<const uint8_t> box) {
    std::optional<SessionKey> key;
    {
        std::lock_guard guard(lock_);
        key = aesKey_;
    }
    if (!key)
        return std::nullopt;
    return P::decrypt(box, *key);
}

void UdpVideoHostServer::handleHelloOrBye(const std::shared_ptr<UdpSocket>& socket,
                                          uint64_t generation, std::span<const uint8_t> d,
                                          const sockaddr_in& from) {
    if (d.size() < P::kHelloLength)
        return;
    const uint32_t sessionId = base::readU32BE(d, 2);
    QString secret, slug;
    {
        std::lock_guard guard(lock_);
        secret = authSecret_;
        slug = expectedSlug_;
    }
    if (secret.isEmpty() || slug.isEmpty())
        return;
    // Bytes 2 to 5 hold the session id and bytes 6 to 13 the check value. The comparison takes the
    // same time wherever the first difference lies.
    const CheckValue expected = P::computeAuthTag(secret, slug, sessionId);
    if (!base::constantTimeEquals(expected, d.subspan(6, 8))) {
        punchLog_.appendRateLimited(QStringLiteral("AUTH_FAIL sid=%1 from=%2 expectedSlug=%3")
                                        .arg(sessionId)
                                        .arg(peerText(from), slug));
        return;
    }
    const uint8_t kind = d[1];
    if (kind == P::kHello) {
        std::optional<QUuid> newSubscriber;
        {
            std::lock_guard guard(lock_);
            // Read before a stop that has since forgotten every session: a session made now
            // would outlive it, and its subscriber with it.
            if (!running_ || generation_ != generation)
                return;
            auto it = clients_.find(sessionId);
            // A repeated hello only refreshes the session and adds no second subscriber. Taking
            // over the sender's address lets a viewer whose address or port changed keep its
            // session; the ack is sent in either case.
            if (it != clients_.end()) {
                it->second.addr = from;
                it->second.lastSeen = clock_.now();
            } else {
                UdpClient client;
                client.sessionId = sessionId;
                client.addr = from;
                client.lastSeen = clock_.now();
                newSubscriber = client.subId;
                clients_.emplace(sessionId, std::move(client));
            }
        }
        const std::vector<uint8_t> ack = P::buildAck(sessionId);
        socket->sendTo(from, ack);
        // A second copy shortly after, in case the first is lost on the way.
        std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
        // The socket is looked up when the copy is due, not captured, so a pending ack does not
        // hold the descriptor open while stop() waits.
        sendQueue_.asyncAfter(kSecondAckDelay, [weak, from, ack] {
            auto self = weak.lock();
            if (!self)
                return;
            if (auto current = self->currentSocket())
                current->sendTo(from, ack);
        });
        if (newSubscriber) {
            punchLog_.append(
                QStringLiteral("CONNECTED sid=%1 peer=%2").arg(sessionId).arg(peerText(from)));
            // The session is in clients_ before the engine gets its callback, so packets sent at
            // once already have a session. The callback names it by id because the map entry may
            // be erased while the engine still holds the callback.
            engine_.addSubscriber(*newSubscriber, true,
                                  [weak, sessionId](std::span<const uint8_t> packet) {
                                      if (auto self = weak.lock())
                                          self->handleHostPacket(sessionId, packet);
                                  });
        }
    } else if (kind == P::kBye) {
        std::optional<QUuid> removed;
        {
            std::lock_guard guard(lock_);
            // A bye for a session already removed, by an earlier bye or by the sweep, changes
            // nothing.
            auto it = clients_.find(sessionId);
            if (it != clients_.end()) {
                removed = it->second.subId;
                clients_.erase(it);
            }
        }
        if (removed)
            engine_.removeSubscriber(*removed);
    }
}

// The engine may call the returned function later, so address and key are captured by value: the
// reply goes where the command came from, under the key of that moment. Without a key, or with an
// empty packet, it sends nothing.
host::HostStreamEngineInterface::SendFn UdpVideoHostServer::replyTo(uint32_t sessionId,
                                                                    const sockaddr_in& addr,
                                                                    std::optional<SessionKey> key,
                                                                    bool lossy) {
    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    return [weak, sessionId, addr, key, lossy](std::span<const uint8_t> packet) {
        auto self = weak.lock();
        if (!self || !key || packet.empty())
            return;
        // On a lossy link a lost pong would read as a latency spike: send it twice.
        const bool redundant =
            lossy && packet[0] == stream::rawValue(stream::StreamPacketType::pong);
        self->sendEncryptedControl(addr, sessionId, *key, packet, redundant);
    };
}

void UdpVideoHostServer::handleControl(std::span<const uint8_t> d, const sockaddr_in& from) {
    if (d.size() < 39)
        return;
    const uint32_t sessionId = base::readU32BE(d, 2);
    const uint32_t seq = base::readU32BE(d, 6);
    // Decryption comes before the session is touched, so a datagram that does not open can neither
    // move the session's address nor keep it alive.
    auto plain = openSealed(d.subspan(P::kControlHeaderLength));
    if (!plain || plain->empty())
        return;
    std::optional<SessionKey> key;
    bool lossy = false;
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(sessionId);
        if (it == clients_.end())
            return;
        UdpClient& client = it->second;
        client.addr = from;
        client.lastSeen = clock_.now();
        // The viewer may send one control datagram several times under a single sequence number. A
        // copy refused here has still refreshed the address and lastSeen.
        if (!client.sequences.acceptControl(seq, (*plain)[0]))
            return;
        // 30 permille is 3 % loss. Before the first report the value is 0, so the link counts as
        // not lossy.
        lossy = client.adaptiveLossPermille >= 30;
        key = aesKey_;
    }
    // Called without lock_, a mutex one thread must not take twice: the engine may reply before
    // this call returns.
    engine_.handleClientCommand(*plain, QString(), replyTo(sessionId, from, key, lossy));
}

void UdpVideoHostServer::handleDiscreteBatch(std::span<const uint8_t> d, const sockaddr_in& from) {
    if (d.size() < 35)
        return;
    const uint32_t sessionId = base::readU32BE(d, 2);
    auto plain = openSealed(d.subspan(P::kSealedHeaderLength));
    if (!plain)
        return;
    auto entries = P::parseDiscreteBatch(*plain);
    if (!entries)
        return;
    // These views borrow from the decoded batch, which lives until the function returns, so the
    // engine calls below can use them.
    std::vector<std::span<const uint8_t>> applied;
    std::optional<SessionKey> key;
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(sessionId);
        if (it == clients_.end())
            return;
        UdpClient& client = it->second;
        client.addr = from;
        client.lastSeen = clock_.now();
        // Batches repeat recent events to cover losses, so each entry is filtered by its own
        // number and the accepted ones keep the batch's order. A batch with nothing new still
        // refreshes the session.
        for (const P::DiscreteEntry& entry : *entries)
            if (client.sequences.acceptDiscrete(entry.seq))
                applied.push_back(entry.packet);
        key = aesKey_;
    }
    for (std::span<const uint8_t> packet : applied)
        engine_.handleClientCommand(packet, QString(), replyTo(sessionId, from, key, false));
}

// Takes no sender address: unlike control datagrams and batches, a report keeps the session alive
// without changing where its packets go.
void UdpVideoHostServer::handleFeedback(std::span<const uint8_t> d) {
    if (d.size() < 37)
        return;
    const uint32_t sessionId = base::readU32BE(d, 2);
    auto plain = openSealed(d.subspan(P::kSealedHeaderLength));
    if (!plain || plain->size() < 3)
        return;
    std::lock_guard guard(lock_);
    auto it = clients_.find(sessionId);
    if (it == clients_.end())
        return;
    UdpClient& client = it->second;
    client.lastSeen = clock_.now();
    // Big-endian permille, capped at 1000: bytes 0x00 0x1E give 30, just enough for
    // handleControl() to treat the link as lossy.
    client.adaptiveLossPermille = std::min<int>(base::readU16BE(*plain, 0), 1000);
    client.adaptiveMaxBurst = (*plain)[2];
    client.hasFeedback = true;
    // Only a report of zero can end the pacing, and only 10 s after the last long run. With a run
    // reported at 0 s, zero reports at 4 s and 9 s leave it on and one at 10 s ends it; shorter
    // non-zero runs neither renew nor end it.
    if (client.adaptiveMaxBurst >= BurstLossPacing::kReportedBurst) {
        client.burstLossPacing = true;
        client.lastBurstReport = client.lastSeen;
    } else if (client.adaptiveMaxBurst == 0 &&
               client.lastSeen - client.lastBurstReport >= kBurstLossPacingHold) {
        client.burstLossPacing = false;
    }
}

void UdpVideoHostServer::handleNack(std::span<const uint8_t> d) {
    if (d.size() < 40)
        return;
    const uint32_t sessionId = base::readU32BE(d, 2);
    auto plain = openSealed(d.subspan(P::kSealedHeaderLength));
    if (!plain || plain->size() < 6)
        return;
    const uint32_t frameId = base::readU32BE(*plain, 0);
    const size_t rawCount = (*plain)[4];
    // A count above the limit is cut, not refused. The size test uses the cut count: 3 indices
    // within the limit need 5 + 3 = 8 bytes.
    const size_t count = std::min(rawCount, P::kMaxNackIndices);
    if (rawCount == 0 || plain->size() < 5 + count)
        return;
    std::vector<uint8_t> indices(plain->begin() + 5, plain->begin() + 5 + count);

    // Copying the slot shares ownership of the encoded frame, so its buffer is not reused for a
    // newer frame while the resend is queued.
    std::optional<RecentSentFrame> stored;
    sockaddr_in addr{};
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(sessionId);
        if (it == clients_.end())
            return;
        ++diagNackCount_;
        UdpClient& client = it->second;
        // The top bit of the id selects the ring and the low bits the slot. Video frame 300 sits
        // in slot 44, which frame 556 also maps to; id 0x80000041 maps to slot 1 of the smaller
        // ring.
        const auto& slot = (frameId & 0x80000000u) ? client.auxSentRing[frameId & 0x3F]
                                                   : client.videoSentRing[frameId & 0xFF];
        // A slot reused by a newer frame has nothing left of the one asked for.
        if (slot && slot->frameId == frameId)
            stored = slot;
        addr = client.addr;
    }
    if (!stored)
        return;
    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    // Resends go through the control queue so that they do not wait behind paced frames on
    // sendQueue_, nor hold up the receive loop.
    ctrlSendQueue_.async([weak, stored = std::move(*stored), addr, indices = std::move(indices)] {
        auto self = weak.lock();
        if (!self)
            return;
        auto socket = self->currentSocket();
        if (!socket)
            return;
        const auto& frame = *stored.encoded;
        const int total = frame.dataShards + frame.parityShards;
        // The indices come from the viewer, so those beyond the frame's data and parity shards are
        // skipped. The range i to i + 1 covers a single shard.
        for (uint8_t i : indices)
            if (i < total)
                sendShardRange(*socket, addr, stored.frameId, stored.flags, frame, i, i + 1);
    });
}

void UdpVideoHostServer::pruneExpiredClients() {
    const auto now = clock_.now();
    std::vector<QUuid> expired;
    {
        std::lock_guard guard(lock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            // Hellos, control datagrams, batches and loss reports refresh lastSeen; retransmission
            // requests do not. A session exactly 10 s old stays until the next sweep.
            if (now - it->second.lastSeen > kSessionTimeout) {
                expired.push_back(it->second.subId);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const QUuid& id : expired)
        engine_.removeSubscriber(id);
}

}  // namespace transport
