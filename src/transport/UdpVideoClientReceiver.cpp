/*
 * Runs the client's end of the datagram session: it greets the host, feeds incoming datagrams to
 * media_, and sends control packets back, directly or through a SOCKS5 relay. create() prepares
 * the socket, start() sends the hellos and starts the receive loop on recvQueue_, and stop() says
 * goodbye and shuts the socket down. Control packets are numbered, sealed and sent on
 * ctrlSendQueue_. lock_ guards the socket pointer, the lifecycle flags, the round-trip time and
 * the sequence counters. Queued work holds weak references, so it does not keep the receiver alive
 * while it waits.
 */
#include "transport/UdpVideoClientReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "transport/UdpClientSessionId.h"

namespace transport {

namespace P = UdpFecProto;
using namespace std::chrono_literals;

namespace {

// The room for one datagram; the kernel cuts off whatever is longer.
constexpr size_t kReadBufferSize = 2048;
// Four full reads of kDatagramsPerRead, after which the loop turns to maintenance even if more is
// waiting.
constexpr int kMaxDatagramsPerWake = 256;
constexpr unsigned kDatagramsPerRead = 64;
constexpr int kBusyPollMs = 2;
constexpr int kIdlePollMs = 25;
constexpr auto kMaintenanceInterval = 2ms;
constexpr int kSendBufferBytes = 0x100000;
constexpr int kTypeOfService = 0x90;
constexpr std::array kHelloRepeats{60ms, 150ms};
constexpr auto kCopyInterval = 4ms;
constexpr size_t kMaxBatchedPacket = 256;
constexpr int kByeCopies = 3;
constexpr auto kByeSpacing = 800us;

void closeRelay(const std::shared_ptr<Socks5UdpRelay>& relay) {
    if (relay)
        relay->close();
}

// Linux reports twice what it grants for the datagrams themselves.
void logReceiveBuffer(const UdpVideoClientReceiver::Callbacks& callbacks, int asked, int reported) {
    const int granted = reported / 2;
    const QString line =
        QStringLiteral("Datagram receive buffer: %1 KB asked, %2 KB granted%3")
            .arg(asked / 1024)
            .arg(granted / 1024)
            .arg(granted < asked ? QStringLiteral(" (net.core.rmem_max caps it; the shards "
                                                  "of a large key frame may not all fit)")
                                 : QString());
    if (callbacks.onLog)
        callbacks.onLog(line);
    else
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

}  // namespace

std::shared_ptr<UdpVideoClientReceiver> UdpVideoClientReceiver::create(Options options,
                                                                       Callbacks callbacks) {
    // The relay handed in is closed on every failure path, so the caller need not do it. This
    // reads options.socks5Relay, so options may be moved as a whole only after the last possible
    // failure.
    auto fail = [&] {
        closeRelay(options.socks5Relay);
        return nullptr;
    };
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.host.toLatin1().constData(), &host.sin_addr) != 1)
        return fail();
    std::vector<uint8_t> header;
    sockaddr_in target = host;
    if (options.socks5Relay) {
        const auto relayHeader = Socks5UdpRelay::makeIPv4Header(options.host, options.port);
        if (!relayHeader)
            return fail();
        header.assign(relayHeader->begin(), relayHeader->end());
        // Datagrams then go to the relay's address, while the header in front of each one names
        // the real host.
        target = options.socks5Relay->relayAddr();
    }
    auto socket = std::move(options.existingSocket);
    if (!socket)
        socket = UdpSocket::bindAny(0);
    if (!socket)
        return fail();
    socket->setBuffers(kSendBufferBytes, options.receiveBufferBytes);
    socket->setTypeOfService(kTypeOfService);
    logReceiveBuffer(callbacks, options.receiveBufferBytes, socket->receiveBufferBytes());
    // A full send buffer must cost a datagram, never stall the receive loop.
    ::fcntl(socket->fd(), F_SETFL, ::fcntl(socket->fd(), F_GETFL) | O_NONBLOCK);
    return std::shared_ptr<UdpVideoClientReceiver>(new UdpVideoClientReceiver(
        std::move(options), std::move(callbacks), target, std::move(header), std::move(socket)));
}

// Members initialise in the order the class declares them, so clock_, secret_, slug_, key_,
// sessionId_ must be declared ahead of media_, which is built from them. An empty secret leaves
// key_ unset, and sendControlPayload then refuses every packet. The lambdas may capture this
// because media_ is a member and does not outlive the object.
UdpVideoClientReceiver::UdpVideoClientReceiver(Options options, Callbacks callbacks,
                                               const sockaddr_in& target,
                                               std::vector<uint8_t> socks5Header,
                                               std::shared_ptr<UdpSocket> socket)
    : clock_(*options.clock),
      secret_(options.secret),
      slug_(options.slug),
      key_(options.secret.isEmpty() ? std::nullopt
                                    : std::optional<SessionKey>(P::deriveAesKey(options.secret))),
      sessionId_(options.existingSessionId.value_or(randomSessionId())),
      relay_(std::move(options.socks5Relay)),
      socks5Header_(std::move(socks5Header)),
      targetAddr_(target),
      callbacks_(std::move(callbacks)),
      socket_(std::move(socket)),
      media_(sessionId_, key_, P::buildHello(sessionId_, secret_, slug_),
             {[this](std::span<const uint8_t> p) {
                  if (callbacks_.onPayload)
                      callbacks_.onPayload(p);
              },
              [this] {
                  if (callbacks_.onUnrecoverableVideoDrop)
                      callbacks_.onUnrecoverableVideoDrop();
              },
              [this](const Stats& s) {
                  if (callbacks_.onStats)
                      callbacks_.onStats(s);
              },
              [this](std::span<const uint8_t> d) { sendControl(d); }},
             clock_.now()),
      recvQueue_("com.quorix.udp.client.recv", clock_),
      ctrlSendQueue_("com.quorix.udp.client.ctrl", clock_) {}

UdpVideoClientReceiver::~UdpVideoClientReceiver() {
    stop();
}

// ---- lifecycle ----

void UdpVideoClientReceiver::start() {
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard guard(lock_);
        // Only the first start has an effect, and none after a stop: the socket has been given
        // away by then.
        if (started_ || stopped_)
            return;
        started_ = true;
        socket = socket_;
    }
    const auto hello = P::buildHello(sessionId_, secret_, slug_);
    const auto sentAt = clock_.now();
    sendOn(*socket, hello);
    // Two more soon after: a lost first hello should not cost the keep-alive's full second.
    for (auto delay : kHelloRepeats)
        sendAt(sentAt + delay, hello);
    std::weak_ptr<UdpVideoClientReceiver> weak = weak_from_this();
    // The loop owns a share of the socket but not of the receiver. The descriptor thus stays valid
    // for its poll, while the receiver can still be destroyed.
    recvQueue_.async([weak, socket] { receiveLoop(weak, socket); });
}

// The order matters. The queue is drained before stopped_ is set, because queued sends give up
// once they see it, and before lock_ is taken, because they take that lock themselves. The byes
// must leave before the shutdown, after which sends fail.
void UdpVideoClientReceiver::stop() {
    // Packets the session queued just before its teardown (the release of held inputs) leave
    // before the goodbye; copies still waiting for their time do not.
    ctrlSendQueue_.sync([] {});
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard guard(lock_);
        if (!stopped_) {
            stopped_ = true;
            // Moving the pointer out makes sendControl find no socket from here on, and lets only
            // one caller send the byes; a second stop() finds null and skips them.
            socket = std::move(socket_);
        }
    }
    if (socket) {
        // The host would otherwise keep the session, and its capture, until it times out.
        const auto bye = P::buildHello(sessionId_, secret_, slug_, P::kBye);
        for (int i = 0; i < kByeCopies; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(kByeSpacing);
            sendOn(*socket, bye);
        }
        // Wakes the receive loop; the descriptor closes when the loop lets go of it.
        socket->shutdown();
    }
    closeRelay(relay_);
}

bool UdpVideoClientReceiver::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

void UdpVideoClientReceiver::setMeasuredRttMs(int rttMs) {
    std::lock_guard guard(lock_);
    measuredRttMs_ = rttMs;
}

int UdpVideoClientReceiver::measuredRttMs() const {
    std::lock_guard guard(lock_);
    return measuredRttMs_;
}

void UdpVideoClientReceiver::setHostSupportsUdpBatch(bool supported) {
    std::lock_guard guard(lock_);
    hostSupportsUdpBatch_ = supported;
}

// ---- receiving ----

void UdpVideoClientReceiver::receiveLoop(std::weak_ptr<UdpVideoClientReceiver> weak,
                                         std::shared_ptr<UdpSocket> socket) {
    // A key frame's shards come in bursts of hundreds: they are read many to a system call.
    std::vector<std::array<uint8_t, kReadBufferSize>> buffers(kDatagramsPerRead);
    // The pieces point into buffers and are set up once; each read refills the same memory and
    // reports the lengths in msg_len. No address buffer is given, so senders are not recorded.
    std::array<iovec, kDatagramsPerRead> pieces{};
    std::array<mmsghdr, kDatagramsPerRead> messages{};
    for (unsigned i = 0; i < kDatagramsPerRead; ++i) {
        pieces[i] = {buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    base::Clock::TimePoint lastMaintenance{};
    for (;;) {
        int waitMs = kIdlePollMs;
        {
            // This reference ends with the block, before the poll. Held across it, it would keep a
            // dropped receiver alive for up to 25 ms more.
            auto self = weak.lock();
            if (!self || self->isStopped())
                return;
            // With work in flight the poll times out after 2 ms instead of 25, so maintenance
            // comes round sooner on a silent link.
            if (self->media_.hasWorkInFlight())
                waitMs = kBusyPollMs;
        }
        pollfd pfd{socket->fd(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, waitMs);
        // Saved at once, since the calls below may change errno before it is looked at.
        const int pollError = errno;

        // Held only for this wake-up, so that a receiver its owner dropped ends its loop.
        auto self = weak.lock();
        if (!self)
            return;
        ClientMediaReceiver& media = self->media_;
        const base::Clock& clock = self->clock_;
        const auto now = clock.now();
        // The value is set from outside under lock_; passing it on here means media_ itself is
        // touched from the loop's side.
        media.setMeasuredRttMs(self->measuredRttMs());
        if (ready == 0) {
            lastMaintenance = now;
            media.runMaintenance(now);
            continue;
        }
        if (ready < 0) {
            if (pollError == EINTR)
                continue;
            // Let go before the sleep, so that the pause does not delay the receiver's
            // destruction.
            self.reset();
            std::this_thread::sleep_for(2ms);  // a failing socket must not spin
            continue;
        }
        int received = 0;
        while (received < kMaxDatagramsPerWake) {
            const int n =
                ::recvmmsg(socket->fd(), messages.data(), kDatagramsPerRead, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // An empty socket just ends the reading. Another error ends the loop if the
                // receiver was stopped; otherwise maintenance runs and the next poll tries again.
                if (errno != EAGAIN && errno != EWOULDBLOCK && self->isStopped())
                    return;
                break;
            }
            // Handling a read of 64 takes time, so later reads get a fresh time instead of the one
            // from the wake-up.
            const auto readAt = received == 0 ? now : clock.now();
            for (int i = 0; i < n; ++i)
                self->handleReceived(std::span(buffers[i].data(), messages[i].msg_len), readAt);
            received += n;
            // Fewer than asked means the socket was drained; another call would most likely only
            // report EAGAIN.
            if (n < static_cast<int>(kDatagramsPerRead))
                break;
        }
        // Under steady traffic poll does not time out, so maintenance has to run from here, at
        // most about every 2 ms. A wake-up that brought no datagram runs it regardless.
        if (received == 0 || clock.now() - lastMaintenance >= kMaintenanceInterval) {
            lastMaintenance = clock.now();
            media.runMaintenance(lastMaintenance);
            media.flushStatsIfNeeded(lastMaintenance, false);
        }
    }
}

void UdpVideoClientReceiver::handleReceived(std::span<const uint8_t> datagram,
                                            base::Clock::TimePoint now) {
    // The relay puts its own header in front of each datagram. Stripping it here lets media_ see
    // the same layout on both routes; a datagram without a valid header is dropped.
    if (relay_) {
        const auto header = Socks5UdpRelay::unwrapHeader(datagram);
        if (!header)
            return;
        datagram = datagram.subspan(header->length);
    }
    media_.handleDatagram(datagram, now);
}

// ---- sending ----

void UdpVideoClientReceiver::sendControl(std::span<const uint8_t> datagram) const {
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock, sent outside it: the copy keeps the descriptor open even if
        // stop() takes the member away meanwhile, and a slow send does not hold up other users of
        // lock_. After a stop the pointer is null and the datagram is dropped.
        socket = socket_;
    }
    if (socket)
        sendOn(*socket, datagram);
}

void UdpVideoClientReceiver::sendOn(const UdpSocket& socket,
                                    std::span<const uint8_t> datagram) const {
    // An empty header means no relay: create() fills it only when there is one.
    if (socks5Header_.empty())
        socket.sendTo(targetAddr_, datagram);
    else
        socket.sendTo(targetAddr_, Socks5UdpRelay::wrap(socks5Header_, datagram));
}

void UdpVideoClientReceiver::sendAt(base::Clock::TimePoint deadline, std::vector<uint8_t> datagram,
                                    std::function<bool(UdpVideoClientReceiver&)> stillWanted) {
    std::weak_ptr<UdpVideoClientReceiver> weak = weak_from_this();
    ctrlSendQueue_.asyncAt(
        deadline, [weak, datagram = std::move(datagram), stillWanted = std::move(stillWanted)] {
            auto self = weak.lock();
            // Checked when the time comes, not when the send is queued, so delayed copies die with
            // a stop.
            if (!self || self->isStopped())
                return;
            // Also asked at the deadline, so that the answer reflects what was sent in between.
            if (stillWanted && !stillWanted(*self))
                return;
            self->sendControl(datagram);
        });
}

// True means the packet was queued, not that it was sent: sealing or sending can still fail later,
// and a stop can still discard it. False means there is no key or the receiver is stopped.
bool UdpVideoClientReceiver::sendControlPayload(std::span<const uint8_t> packet,
                                                int redundantCopies, bool orderedDiscrete) {
    if (!key_)
        return false;
    bool batched = false;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || !socket_)
            return false;
        // Only small ordered events are batched, and only for a host known to read batches; a
        // packet of 257 bytes goes as a plain control datagram.
        batched = hostSupportsUdpBatch_ && orderedDiscrete && packet.size() <= kMaxBatchedPacket;
    }
    std::weak_ptr<UdpVideoClientReceiver> weak = weak_from_this();
    // The packet is copied because the caller's span may be gone by the time the task runs.
    ctrlSendQueue_.async([weak, batched, redundantCopies,
                          packet = std::vector<uint8_t>(packet.begin(), packet.end())] {
        auto self = weak.lock();
        if (!self || self->isStopped())
            return;
        if (batched)
            self->sendBatch(packet, redundantCopies);
        else
            self->sendControlDatagram(packet, redundantCopies);
    });
    return true;
}

void UdpVideoClientReceiver::sendControlDatagram(const std::vector<uint8_t>& packet,
                                                 int redundantCopies) {
    uint32_t seq = 0;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || !socket_)
            return;
        // Taken and advanced under one lock, so no two packets share a number. A number is used up
        // even when sealing then fails, which leaves a gap.
        seq = nextControlSeq_;
        nextControlSeq_ = P::nextSeq(seq);
    }
    // key_ may be dereferenced because sendControlPayload turned the packet away if it was unset.
    auto datagram = P::buildControl(sessionId_, seq, packet, *key_);
    if (!datagram)
        return;
    // redundantCopies counts the first send too: 0 or 1 adds nothing, 2 adds a copy after 4 ms,
    // and 3 or more add copies after 4 and 8 ms. All are timed from here, so delays do not add up.
    const auto sentAt = clock_.now();
    sendControl(*datagram);
    // The copies share the sequence number, so the host applies the packet once.
    for (int copy = 1; copy < std::min(redundantCopies, 3); ++copy)
        sendAt(sentAt + copy * kCopyInterval, *datagram);
}

void UdpVideoClientReceiver::sendBatch(const std::vector<uint8_t>& packet, int redundantCopies) {
    uint32_t seq = 0;
    {
        std::lock_guard guard(lock_);
        seq = nextDiscreteSeq_;
        nextDiscreteSeq_ = P::nextSeq(seq);
    }
    // batches_ is used without lock_. Both its uses, here and in the check below, run on
    // ctrlSendQueue_, and a new one would have to as well.
    auto datagram = P::buildDiscreteBatch(sessionId_, batches_.add(seq, packet), *key_);
    if (!datagram)
        return;
    // One repeat at most, however many copies were asked for. If event 7 goes out and event 8
    // follows 1 ms later, newestSeq() is 8 when the copy of 7 falls due, and the copy is dropped.
    const auto sentAt = clock_.now();
    sendControl(*datagram);
    // A newer batch repeats this event anyway.
    if (redundantCopies >= 2)
        sendAt(sentAt + kCopyInterval, std::move(*datagram),
               [seq](UdpVideoClientReceiver& self) { return self.batches_.newestSeq() == seq; });
}

}  // namespace transport
