/*
 * Carries one viewer's WebSocket both ways between a TCP connection and the stream engine.
 * Incoming bytes hop from the receive callback onto the session queue, where they are cut into
 * frames and handed to the engine. Outgoing packets may come from engine threads, so
 * back-pressure, pongs and the closed flag share one lock, which is released before the engine or
 * the connection is called. start() needs the object to be held by a shared_ptr already, and
 * shutdown() takes effect once, whoever calls it first.
 */
#include "transport/StreamBridgeSession.h"

#include <cerrno>

#include "base/Bytes.h"
#include "stream/StreamPacketType.h"
#include "transport/WebSocketFrame.h"

namespace transport {

namespace {

constexpr std::size_t kReceiveMaximum = 65536;
// The receive buffer is compacted once this much of it has been consumed.
constexpr qsizetype kCompactAfter = 8192;

}  // namespace

std::shared_ptr<StreamBridgeSession> StreamBridgeSession::create(
    host::HostStreamEngineInterface& engine, base::Clock& clock, Params params) {
    return std::shared_ptr<StreamBridgeSession>(
        new StreamBridgeSession(engine, clock, std::move(params)));
}

StreamBridgeSession::StreamBridgeSession(host::HostStreamEngineInterface& engine,
                                         base::Clock& clock, Params params)
    : engine_(engine),
      clock_(clock),
      wsConn_(std::move(params.connection)),
      isControlOnly_(params.controlOnly),
      remotePublicIP_(std::move(params.remotePublicIP)),
      onClose_(std::move(params.onClose)),
      wsBuf_(std::move(params.initialData)),
      sessionQueue_(QStringLiteral("com.quorix.ws.session"), clock) {}

StreamBridgeSession::~StreamBridgeSession() = default;

void StreamBridgeSession::start() {
    // Ended during the hand-off: a subscriber now would keep capture running for no viewer.
    if (isClosed())
        return;
    // A strong pointer in the subscriber callback would let the engine keep the session alive.
    std::weak_ptr<StreamBridgeSession> weak = weak_from_this();
    auto send = [weak](std::span<const uint8_t> packet) {
        if (auto self = weak.lock())
            self->sendVideoPacket(packet);
    };
    if (isControlOnly_) {
        engine_.addControlSubscriber(subId_, send);
    } else {
        engine_.addSubscriber(subId_, false, send);
    }
    // A shutdown() that ran meanwhile found nothing to remove yet.
    if (isClosed()) {
        // If shutdown() ran after the registration it has already removed the id, so the removal
        // may run twice.
        if (isControlOnly_) {
            engine_.removeControlSubscriber(subId_);
        } else {
            engine_.removeSubscriber(subId_);
        }
        return;
    }
    // Frames that came in with the upgrade request are handled before the first receive, and on
    // the queue because wsBuf_ belongs to it.
    sessionQueue_.async([self = shared_from_this()] {
        self->drainFrames();
        self->pump();
    });
}

bool StreamBridgeSession::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

void StreamBridgeSession::pump() {
    std::weak_ptr<StreamBridgeSession> weak = weak_from_this();
    // The weak pointer lets the session go while a receive is pending; the queued task then holds
    // it until the bytes are handled.
    wsConn_->receive(1, kReceiveMaximum, [weak](QByteArray data, bool isComplete, int error) {
        auto self = weak.lock();
        if (!self)
            return;
        self->sessionQueue_.async([self, data = std::move(data), isComplete, error] {
            self->received(data, isComplete, error);
        });
    });
}

void StreamBridgeSession::received(const QByteArray& data, bool isComplete, int error) {
    // Bytes that were still on their way when the session ended reach no one.
    if (isClosed())
        return;
    // Data is handled before the error or end is looked at, since the last receive may bring both.
    if (!data.isEmpty()) {
        wsBuf_.append(data);
        drainFrames();
    }
    if (error != 0 || isComplete) {
        shutdown();
        return;
    }
    // A close frame or an oversized one in these bytes may have ended the session. Otherwise the
    // next receive starts only now, so one is outstanding at a time.
    if (isClosed())
        return;
    pump();
}

void StreamBridgeSession::drainFrames() {
    using websocket::ParsedFrame;
    // Two bytes is the shortest WebSocket header. A partial frame stays in the buffer until more
    // bytes arrive.
    while (wsBuf_.size() - wsReadPos_ >= 2) {
        ParsedFrame frame = websocket::parseFrame(
            wsBuf_.constData() + wsReadPos_, static_cast<std::size_t>(wsBuf_.size() - wsReadPos_),
            websocket::kMaxSessionFramePayload);
        if (frame.status == ParsedFrame::Status::incomplete)
            break;
        if (frame.status == ParsedFrame::Status::tooLarge) {
            shutdown();
            return;
        }
        wsReadPos_ += static_cast<qsizetype>(frame.frameLength);

        switch (frame.opcode) {
            case websocket::kOpcodePing:
                answerPing(std::move(frame.payload));
                continue;
            case websocket::kOpcodePong:
                continue;
            case websocket::kOpcodeClose:
                shutdown();
                return;
            default:
                break;
        }

        const QByteArray& packet = frame.payload;
        if (!packet.isEmpty() && static_cast<uint8_t>(packet[0]) ==
                                     stream::rawValue(stream::StreamPacketType::pointerMove)) {
            // Held back so that a newer move can replace it: moves A and B, a click C and a move D
            // reach the engine as B, C, D.
            pendingPointerMove_ = packet;
            continue;
        }
        // The held move goes first, so that a click lands where the pointer was when it was made.
        if (pendingPointerMove_) {
            dispatchCommandPayload(*pendingPointerMove_);
            pendingPointerMove_.reset();
        }
        dispatchCommandPayload(packet);
    }
    // Nothing is held past the end of the buffered frames, so a lone move does not wait for the
    // next receive.
    if (pendingPointerMove_) {
        dispatchCommandPayload(*pendingPointerMove_);
        pendingPointerMove_.reset();
    }

    // With 5000 of 5100 bytes read the position just stays; with 9000 of 9100 the last 100 move to
    // the front. This spares shifting the remainder on each pass.
    if (wsReadPos_ >= wsBuf_.size()) {
        wsBuf_.clear();
        wsReadPos_ = 0;
    } else if (wsReadPos_ >= kCompactAfter) {
        wsBuf_.remove(0, wsReadPos_);
        wsReadPos_ = 0;
    }
}

void StreamBridgeSession::dispatchCommandPayload(const QByteArray& packet) {
    std::weak_ptr<StreamBridgeSession> weak = weak_from_this();
    auto reply = [weak](std::span<const uint8_t> packet) {
        auto self = weak.lock();
        if (!self)
            return;
        // An 8-byte pong gains a ninth byte holding the drops since the last one. Taking the count
        // resets it, so the next pong counts afresh.
        if (packet.size() == 8 && packet[0] == stream::rawValue(stream::StreamPacketType::pong)) {
            uint8_t dropped = 0;
            {
                std::lock_guard guard(self->lock_);
                dropped = self->backPressure_.takeDroppedCount();
            }
            self->engine_.resetPacingDrops();
            QByteArray lengthened = base::toByteArray(packet);
            lengthened.append(static_cast<char>(dropped));
            self->sendVideoPacket(base::asBytes(lengthened));
            return;
        }
        self->sendVideoPacket(packet);
    };
    engine_.handleClientCommand(base::asBytes(packet), remotePublicIP_, reply);
}

void StreamBridgeSession::sendVideoPacket(std::span<const uint8_t> packet) {
    const OutgoingPacketClass packetClass = classifyOutgoingPacket(packet);
    StreamBackPressure::Verdict verdict;
    {
        // The closed check and the admission share one locking, and the lock is gone before the
        // send, whose completion paths take it again.
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        verdict = backPressure_.admit(packetClass, clock_.now());
    }
    switch (verdict) {
        case StreamBackPressure::Verdict::send:
            sendWSFrame(websocket::kOpcodeBinary, packet);
            return;
        case StreamBackPressure::Verdict::dropAndRequestKeyFrame:
            engine_.requestKeyFrame();
            return;
        case StreamBackPressure::Verdict::drop:
            return;
    }
}

// A pong counts as a send in flight like any packet, so the drops behind it see it.
void StreamBridgeSession::answerPing(QByteArray payload) {
    std::optional<QByteArray> answer;
    {
        std::lock_guard guard(lock_);
        answer = pongs_.ping(std::move(payload));
        // Pongs skip admit(), so the send is counted by hand.
        if (answer)
            backPressure_.noteSendStarted();
    }
    if (answer)
        sendWSFrame(websocket::kOpcodePong, base::asBytes(*answer), true);
}

void StreamBridgeSession::pongSent() {
    std::optional<QByteArray> next;
    {
        std::lock_guard guard(lock_);
        // Each finished pong asks for the next waiting one, so they leave one after another; once
        // the session is closed the chain stops.
        next = pongs_.sent();
        if (next && closed_)
            next.reset();
        if (next)
            backPressure_.noteSendStarted();
    }
    if (next)
        sendWSFrame(websocket::kOpcodePong, base::asBytes(*next), true);
}

void StreamBridgeSession::sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload,
                                      bool isPong) {
    std::weak_ptr<StreamBridgeSession> weak = weak_from_this();
    uint8_t header[websocket::kMaxServerFrameHeader];
    const std::size_t headerLength =
        websocket::encodeServerFrameHeader(opcode, payload.size(), header);
    // Header and payload are counted together: 1000 payload bytes under a 4-byte header queue
    // 1004, and the same 1004 come off later.
    const std::size_t frameLength = headerLength + payload.size();
    {
        std::lock_guard guard(lock_);
        backPressure_.noteBytesQueued(frameLength, clock_.now());
    }
    const auto outcome = wsConn_->sendNow(std::span<const uint8_t>(header, headerLength), payload,
                                          [weak, frameLength, isPong](int error) {
                                              auto self = weak.lock();
                                              if (!self)
                                                  return;
                                              {
                                                  std::lock_guard guard(self->lock_);
                                                  self->backPressure_.noteSendCompleted();
                                                  self->backPressure_.noteBytesSent(frameLength);
                                              }
                                              if (error != 0)
                                                  self->shutdown();
                                              else if (isPong)
                                                  self->pongSent();
                                          });
    bool backlogExceeded = false;
    {
        std::lock_guard guard(lock_);
        // A frame already in the kernel is settled here and a queued one in the callback; settling
        // it in both places would count it twice.
        if (outcome == TcpConnection::SendOutcome::inKernel) {
            backPressure_.noteSendCompleted();
            backPressure_.noteBytesSent(frameLength);
        } else {
            // Checked as frames are queued, not on a timer, so a stalled viewer is given up at a
            // later send.
            backlogExceeded = backPressure_.backlogExceeded(clock_.now());
        }
    }
    // The cancel ends the session through the receive it completes: not from here, which may be
    // a thread of the engine that the end of the last subscriber would wait for.
    if (backlogExceeded)
        wsConn_->cancel();
    else if (isPong && outcome == TcpConnection::SendOutcome::inKernel)
        pongSent();
}

void StreamBridgeSession::shutdown() {
    {
        std::lock_guard guard(lock_);
        // The first caller does the teardown, so onClose_ runs at most once.
        if (closed_)
            return;
        closed_ = true;
    }
    // Done without the lock: removing the last subscriber may wait for an engine thread that is
    // itself inside sendVideoPacket() wanting lock_.
    if (isControlOnly_) {
        engine_.removeControlSubscriber(subId_);
    } else {
        engine_.removeSubscriber(subId_);
    }
    wsConn_->cancel();
    if (onClose_)
        onClose_();
}

}  // namespace transport
