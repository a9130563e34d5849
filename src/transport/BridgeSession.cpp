/*
 * Relays between a browser's WebSocket and a VNC server on loopback, optionally completing the
 * server's login first. start() takes a slot and queues run(), which connects and then starts the
 * read loops that suit the case. Server bytes go from recv through sendWSFrame(); browser bytes go
 * from received() through drain() and handleDecodedPayload() to the server socket. closeLock_
 * guards what both directions share: the closed flag, the socket, the unsent byte count and the
 * pong queue. Failures on either side end in shutdown(), whose effects happen once.
 */
#include "transport/BridgeSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/Bytes.h"
#include "host/ArdLogin.h"
#include "transport/WebSocketFrame.h"

namespace transport {

namespace {

constexpr std::size_t kReceiveMaximum = 65536;
// The length of an RFB version message such as kProtocolVersion, including its newline.
constexpr qsizetype kClientVersionLength = 12;
const QByteArray kProtocolVersion("RFB 003.008\n");
// An RFB list of one security type: the count 1, then type 1, None.
const QByteArray kSecurityTypesNoneOnly("\x01\x01", 2);
// RFB's SecurityResult is a four-byte number, and zero means success.
const QByteArray kSecurityResultOk(4, '\0');

// A blocking TCP socket to the loopback server, or -1 when it cannot be reached in time.
int connectToLoopback(uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking for the connect alone, so that poll() can bound the wait. The flag is cleared
    // again before returning, because the relay threads rely on blocking reads and writes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Key presses and pointer moves are small writes; without this option the kernel could hold
    // them back to merge them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        // The socket turns writable when the connect ends, whether it succeeded or failed, so
        // SO_ERROR must be read to tell which. A poll result of 0 is the timeout.
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// Sole owner of the descriptor, shared through shared_ptr. Ending the traffic is kept apart from
// closing the number: shutdownBoth() may come from another thread while a read is blocked, and
// close() waits for the last reference. Copying is disabled because a second owner would close the
// same number twice.
class BridgeSession::VncSocket {
public:
    explicit VncSocket(int fd) : fd_(fd) {}
    ~VncSocket() { ::close(fd_); }
    VncSocket(const VncSocket&) = delete;
    VncSocket& operator=(const VncSocket&) = delete;

    int fd() const { return fd_; }
    // Wakes every thread blocked on the socket; the descriptor stays valid until the last user
    // lets go.
    void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

private:
    const int fd_;
};

// std::make_shared cannot reach the private constructor. The session must be owned by a shared_ptr
// before start(), since its callbacks rely on weak_from_this().
std::shared_ptr<BridgeSession> BridgeSession::create(Params params) {
    return std::shared_ptr<BridgeSession>(new BridgeSession(std::move(params)));
}

BridgeSession::BridgeSession(Params params) : params_(std::move(params)) {}

BridgeSession::Slot::~Slot() {
    // Null when start() found no free slot; releasing then would add a slot nobody had taken.
    if (relaySlots)
        relaySlots->release();
}

BridgeSession::~BridgeSession() = default;

void BridgeSession::start() {
    if (!params_.relaySlots->try_acquire()) {
        // The close code goes out high byte first: 1013 is 0x03F5, so the payload is 0x03, 0xF5.
        const uint8_t code[2] = {kCloseTryAgainLater >> 8, kCloseTryAgainLater & 0xFF};
        // The shutdown waits for the send to complete, because cancelling the connection right
        // away could drop the close frame.
        params_.wsConn->send(websocket::encodeServerFrame(websocket::kOpcodeClose, code),
                             [weak = weak_from_this()](int) {
                                 if (auto self = weak.lock())
                                     self->shutdown();
                             });
        return;
    }
    // Stored only after the acquire succeeded, as ~Slot() gives back whatever is stored here. Both
    // queues must exist before run() is queued, since run() uses them.
    slot_.relaySlots = params_.relaySlots;
    serverQueue_.emplace(QStringLiteral("com.quorix.vnc.relay.server"));
    browserQueue_.emplace(QStringLiteral("com.quorix.vnc.relay.browser"));
    serverQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->run();
    });
}

// Runs on the server queue. A server read loop started from here shares that queue's thread, so it
// begins once run() has returned.
void BridgeSession::run() {
    const int fd = connectToLoopback(
        params_.vncPort, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
    if (fd < 0) {
        shutdown();
        return;
    }
    auto socket = std::make_shared<VncSocket>(fd);
    {
        // shutdown() may have come during the connect. Checking and storing under one lock leaves
        // two outcomes: shutdown() finds the stored socket, or closed_ is seen here and the local
        // reference closes the descriptor on return.
        std::lock_guard guard(closeLock_);
        if (closed_)
            return;
        vncSocket_ = socket;
    }

    std::optional<model::DeviceCredential> credential;
    if (params_.loadHostCredential)
        credential = params_.loadHostCredential();
    // A missing loader, no credential, or an empty user name or password all lead to plain
    // relaying, where the browser negotiates with the server itself.
    if (!credential || credential->username.isEmpty() || credential->password.isEmpty()) {
        startVncReadLoop(socket);
        startWebSocketReadLoop(ClientHandshakeState::relay, params_.initialWsData);
        return;
    }

    // A server that stops answering mid-login would hold this thread for good.
    auto loginDone = std::make_shared<std::atomic<bool>>(false);
    // The ten seconds start here, after the connect, which has its own five. Shutting the socket
    // down makes the blocked read or write fail, so run() leaves by its ordinary failure path. The
    // weak reference keeps a waiting timer from holding the descriptor open.
    params_.timerQueue->asyncAfter(kLoginTimeout, [watched = std::weak_ptr(socket), loginDone] {
        if (loginDone->load())
            return;
        if (auto socket = watched.lock())
            socket->shutdownBoth();
    });
    const auto serverVersion = host::readExact(socket->fd(), host::kServerVersionSize);
    if (!serverVersion) {
        loginDone->store(true);
        shutdown();
        return;
    }
    if (!host::isTrustedLoopbackServer(socket->fd())) {
        // Relayed as if no credential were saved: the browser gets the version as it came.
        loginDone->store(true);
        // The version has already been taken off the socket, so the read loop will not see it
        // again. It must be sent before that loop starts, to stay ahead of the server's later
        // bytes.
        sendWSFrame(websocket::kOpcodeBinary, base::asBytes(*serverVersion));
        startVncReadLoop(socket);
        startWebSocketReadLoop(ClientHandshakeState::relay, params_.initialWsData);
        return;
    }
    bool loggedIn = false;
    try {
        loggedIn = host::performUpstreamARDHandshake(socket->fd(), *credential) ==
                   host::ArdLoginResult::accepted;
    } catch (const std::runtime_error&) {
        // No secure random bytes for the key exchange: no login, as for a refused one.
    }
    loginDone->store(true);
    if (!loggedIn) {
        shutdown();
        return;
    }
    // The browser now begins a handshake of its own with the relay. The server is not read yet:
    // its next bytes belong after that handshake, so handleDecodedPayload() starts the read loop
    // when the browser has chosen a security type.
    sendWSFrame(websocket::kOpcodeBinary, base::asBytes(kProtocolVersion));
    startWebSocketReadLoop(ClientHandshakeState::awaitClientVersion, params_.initialWsData);
}

// The returned copy keeps the descriptor open while the caller uses it, even if shutdown() empties
// the field meanwhile. Null before the connect and after the close.
std::shared_ptr<BridgeSession::VncSocket> BridgeSession::currentSocket() const {
    std::lock_guard guard(closeLock_);
    return vncSocket_;
}

bool BridgeSession::isClosed() const {
    std::lock_guard guard(closeLock_);
    return closed_;
}

void BridgeSession::answerPing(QByteArray payload) {
    std::optional<QByteArray> answer;
    {
        // The lock covers the queue alone: sendWSFrame() takes closeLock_ itself, and locking a
        // std::mutex twice on one thread is undefined.
        std::lock_guard guard(closeLock_);
        answer = pongs_.ping(std::move(payload));
    }
    if (answer)
        sendWSFrame(websocket::kOpcodePong, base::asBytes(*answer), true);
}

// Runs when a pong has left, and sends the next one the queue yields. A closed session drops that
// pong, which ends the chain.
void BridgeSession::pongSent() {
    std::optional<QByteArray> next;
    {
        std::lock_guard guard(closeLock_);
        next = pongs_.sent();
        if (closed_)
            next.reset();
    }
    if (next)
        sendWSFrame(websocket::kOpcodePong, base::asBytes(*next), true);
}

void BridgeSession::sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload, bool isPong) {
    uint8_t header[websocket::kMaxServerFrameHeader];
    const std::size_t headerLength =
        websocket::encodeServerFrameHeader(opcode, payload.size(), header);
    const std::size_t frameLength = headerLength + payload.size();
    // Counted first, so that a completion that comes before the count never takes it below zero.
    {
        std::lock_guard guard(closeLock_);
        unsentToBrowser_ += frameLength;
    }
    const auto outcome =
        params_.wsConn->sendNow(std::span<const uint8_t>(header, headerLength), payload,
                                [weak = weak_from_this(), frameLength, isPong](int error) {
                                    auto self = weak.lock();
                                    if (!self)
                                        return;
                                    // The count is lowered on failure too, so each frame's bytes
                                    // are taken off again whatever became of it.
                                    self->noteSentToBrowser(frameLength);
                                    if (error != 0)
                                        self->shutdown();
                                    else if (isPong)
                                        self->pongSent();
                                });
    // A frame the kernel took at once is settled here instead of in the completion. pongSent() may
    // call back into this method for the next pong.
    if (outcome == TcpConnection::SendOutcome::inKernel) {
        noteSentToBrowser(frameLength);
        if (isPong)
            pongSent();
    }
}

void BridgeSession::noteSentToBrowser(std::size_t bytes) {
    {
        std::lock_guard guard(closeLock_);
        unsentToBrowser_ -= bytes;
    }
    browserCaughtUp_.notify_all();
}

// Exactly 8388608 waiting bytes still pass; one more blocks. The limit is checked before reading,
// not per frame, so the count can go past it by what is then sent. closed_ is part of the
// condition so that a shutdown frees a waiting thread.
bool BridgeSession::waitForBrowserToCatchUp() {
    std::unique_lock lock(closeLock_);
    browserCaughtUp_.wait(lock,
                          [this] { return closed_ || unsentToBrowser_ <= kMaxUnsentToBrowser; });
    return !closed_;
}

void BridgeSession::startWebSocketReadLoop(ClientHandshakeState state, QByteArray buffer) {
    // The fields are set inside the task because they belong to the browser queue. Bytes that came
    // along with the upgrade are drained before the first receive, which keeps the browser's data
    // in order.
    browserQueue_->async([self = shared_from_this(), state, buffer = std::move(buffer)]() mutable {
        self->state_ = state;
        self->wsBuffer_ = std::move(buffer);
        if (!self->drain())
            return;
        self->receiveWebSocket();
    });
}

// Asks for one block. The next request is made by received() after this block is handled, so a
// slow server or a full backlog also holds back reading from the browser.
void BridgeSession::receiveWebSocket() {
    params_.wsConn->receive(
        1, kReceiveMaximum, [weak = weak_from_this()](QByteArray data, bool isComplete, int error) {
            auto self = weak.lock();
            if (!self)
                return;
            // The completion runs on the front's threads, which must never wait for the server.
            self->browserQueue_->async([self, data = std::move(data), isComplete, error] {
                self->received(data, isComplete, error);
            });
        });
}

void BridgeSession::received(const QByteArray& data, bool isComplete, int error) {
    // Data is handled before the end flags, since one completion can carry both a last block and
    // the end of the stream.
    if (!data.isEmpty()) {
        // Acted on only once the browser has caught up: its pings are answered, and its input
        // makes the server send more.
        if (!waitForBrowserToCatchUp())
            return;
        wsBuffer_.append(data);
        if (!drain())
            return;
    }
    if (error != 0 || isComplete) {
        shutdown();
        return;
    }
    if (isClosed())
        return;
    receiveWebSocket();
}

// Handles the complete frames in wsBuffer_ and keeps an unfinished one for the next block. With
// two 10-byte frames and 3 bytes of a third, offset goes to 10, then 20; 20 bytes are removed and
// 3 stay.
bool BridgeSession::drain() {
    using websocket::ParsedFrame;
    // Frames are read at an offset and the buffer is compacted once at the end: taking each
    // frame off the front would move all the rest every time, quadratic in a burst of small
    // frames.
    qsizetype offset = 0;
    for (;;) {
        ParsedFrame frame = websocket::parseFrame(
            wsBuffer_.constData() + offset, static_cast<std::size_t>(wsBuffer_.size() - offset),
            websocket::kMaxSessionFramePayload);
        if (frame.status == ParsedFrame::Status::incomplete) {
            wsBuffer_.remove(0, offset);
            return true;
        }
        if (frame.status == ParsedFrame::Status::tooLarge) {
            shutdown();
            return false;
        }
        offset += static_cast<qsizetype>(frame.frameLength);
        switch (frame.opcode) {
            case websocket::kOpcodePing:
                answerPing(std::move(frame.payload));
                break;
            case websocket::kOpcodePong:
                break;
            case websocket::kOpcodeClose:
                shutdown();
                return false;
            // Text, binary and continuation frames are treated alike: their payloads form one byte
            // stream, so message boundaries do not matter.
            default:
                handleDecodedPayload(std::move(frame.payload));
                // handleDecodedPayload() returns nothing, so a failed write to the server shows up
                // as the closed flag. Stopping here avoids handling the remaining frames of an
                // ended session.
                if (isClosed())
                    return false;
                break;
        }
    }
}

void BridgeSession::handleDecodedPayload(QByteArray payload) {
    switch (state_) {
        case ClientHandshakeState::awaitClientVersion: {
            // Frames need not match RFB messages, so bytes are gathered until the version is
            // complete. Payloads of 5 and 9 bytes make 14: 12 are removed and 2 are passed on to
            // the next state.
            pendingHandshake_.append(payload);
            if (pendingHandshake_.size() < kClientVersionLength)
                return;
            pendingHandshake_.remove(0, kClientVersionLength);
            state_ = ClientHandshakeState::awaitClientSecType;
            sendWSFrame(websocket::kOpcodeBinary, base::asBytes(kSecurityTypesNoneOnly));
            if (!pendingHandshake_.isEmpty()) {
                // Moved out and cleared first, because the nested call appends to
                // pendingHandshake_ again and would otherwise see these bytes twice.
                QByteArray rest = std::move(pendingHandshake_);
                pendingHandshake_.clear();
                handleDecodedPayload(std::move(rest));
            }
            return;
        }
        case ClientHandshakeState::awaitClientSecType: {
            pendingHandshake_.append(payload);
            if (pendingHandshake_.isEmpty())
                return;
            // Just the one-byte choice is dropped; anything behind it is already meant for the
            // server.
            pendingHandshake_.remove(0, 1);
            state_ = ClientHandshakeState::relay;
            // Must be sent before the read loop starts, or server bytes could reach the browser
            // ahead of the security result.
            sendWSFrame(websocket::kOpcodeBinary, base::asBytes(kSecurityResultOk));
            auto socket = currentSocket();
            if (!socket)
                return;
            startVncReadLoop(socket);
            if (!pendingHandshake_.isEmpty()) {
                const QByteArray rest = std::move(pendingHandshake_);
                pendingHandshake_.clear();
                if (!host::writeAll(socket->fd(), base::asBytes(rest)))
                    shutdown();
            }
            return;
        }
        case ClientHandshakeState::relay: {
            auto socket = currentSocket();
            if (!socket)
                return;
            // Blocks while the server is slow to read. The local reference keeps the descriptor
            // valid even if another thread shuts the session down.
            if (!host::writeAll(socket->fd(), base::asBytes(payload)))
                shutdown();
            return;
        }
    }
}

void BridgeSession::startVncReadLoop(std::shared_ptr<VncSocket> socket) {
    // The task owns the socket but holds the session weakly, so a blocked recv() does not keep the
    // session alive.
    serverQueue_->async([weak = weak_from_this(), socket = std::move(socket)] {
        std::vector<uint8_t> buffer(kReceiveMaximum);
        for (;;) {
            // This strong reference ends with the if statement, before recv() blocks. It is taken
            // anew once bytes have arrived.
            if (auto self = weak.lock(); !self || !self->waitForBrowserToCatchUp())
                return;
            ssize_t received;
            do {
                received = ::recv(socket->fd(), buffer.data(), buffer.size(), 0);
            } while (received < 0 && errno == EINTR);
            auto self = weak.lock();
            if (!self)
                return;
            // Zero means the server closed its side or shutdownBoth() woke the read; a negative
            // result is an error. Both end the session.
            if (received <= 0) {
                self->shutdown();
                return;
            }
            self->sendWSFrame(websocket::kOpcodeBinary,
                              std::span(buffer).first(static_cast<std::size_t>(received)));
        }
    });
}

// May be called from either queue or from a connection's completion, and repeatedly: the first
// call sets closed_ and later ones return at once.
void BridgeSession::shutdown() {
    std::shared_ptr<VncSocket> socket;
    {
        std::lock_guard guard(closeLock_);
        if (closed_)
            return;
        closed_ = true;
        // Taken out of the field, so currentSocket() yields null from now on and later payloads
        // are dropped.
        socket = std::move(vncSocket_);
    }
    // The rest runs without the lock, because woken threads need it and a callback may call into
    // the session again. Waiters for the browser wake here; a thread blocked on the server wakes
    // through shutdownBoth().
    browserCaughtUp_.notify_all();
    if (socket)
        socket->shutdownBoth();
    params_.wsConn->cancel();
    if (params_.onClose)
        params_.onClose();
}

}  // namespace transport
