/*
 * Moves bytes between callers and one non-blocking stream socket, with at most one pending receive
 * and an ordered queue of sends. Callers first try to write from their own thread; what the kernel
 * does not take is queued, and the reactor's event call drains it later. Reads happen only in that
 * event call, while a receive is pending. Both sides share one state under one mutex. Callbacks
 * are not run in place but posted to an outbox, flushed once the work is done, so start() has to
 * supply the executor. Read and write errors are remembered, so later calls fail the same way.
 */
#include "transport/TcpConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "transport/TcpReactor.h"

namespace transport {

namespace {

// Upper bound of one read's buffer growth, so a receive with a huge maximum does not allocate
// all of it up front.
constexpr std::size_t kReadChunk = 256 * 1024;
// How many queued messages one sendmsg may gather.
constexpr int kMaxGather = 64;

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which ends the
// process by default. MSG_DONTWAIT matters because sends run with the mutex held, where blocking
// would hold up the reactor too.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

}  // namespace

struct TcpConnection::State final : TcpReactor::Watcher {
    struct PendingSend {
        QByteArray data;
        std::size_t offset = 0;  // bytes of data already in the kernel
        SendCompletion completion;
    };

    explicit State(int socket) : fd(socket) {}

    void onEvents(uint32_t events) override;

    // Everything below runs with `mutex` held.
    void updateInterest();
    void readAvailable(bool peerHungUp);
    void deliverReceive(bool isComplete, int error);
    // Writes what the kernel takes of the queue; false with `error` set when the socket failed.
    bool writeQueued(int& error);
    void completeWritten(std::size_t written);
    void failSends(int error);
    void postCompletion(SendCompletion completion, int error);
    void close();
    void cancelLocked();
    // Publishes whether messages wait, for senders that look before they take the lock.
    void noteQueue() { hasQueue.store(!sends.empty(), std::memory_order_relaxed); }

    std::mutex mutex;
    int fd;
    uint64_t id = 0;
    uint32_t registered = 0;
    TaskOutbox outbox;
    bool cancelled = false;

    ReceiveHandler receiveHandler;
    std::size_t receiveMinimum = 0;
    std::size_t receiveMaximum = 0;
    QByteArray received;
    bool peerFinished = false;
    int readError = 0;

    std::deque<PendingSend> sends;
    std::atomic<bool> hasQueue{false};
    int writeError = 0;
};

void TcpConnection::State::updateInterest() {
    // With no receive pending the socket is not watched for input, so unread bytes stay in the
    // kernel and TCP flow control slows the peer. EPOLLOUT is wanted only while messages wait,
    // because a socket with free buffer space is writable and would keep waking the reactor for
    // nothing.
    uint32_t wanted = 0;
    if (receiveHandler)
        wanted |= EPOLLIN | EPOLLRDHUP;
    if (!sends.empty())
        wanted |= EPOLLOUT;
    TcpReactor::shared().setInterest(fd, id, registered, wanted);
}

void TcpConnection::State::onEvents(uint32_t events) {
    std::unique_lock lock(mutex);
    if (fd < 0)
        return;
    // A hang-up or error counts as readable: recv then returns the last bytes, the end of the
    // stream or the errno, so the outcome reaches the receiver by the normal path.
    if (receiveHandler && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        readAvailable(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    }
    if (!sends.empty() && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        int error = 0;
        if (!writeQueued(error))
            failSends(error);
    }
    // Comes after both halves, since a delivery clears the handler and a drained queue no longer
    // needs EPOLLOUT.
    updateInterest();
    outbox.flush(lock);
}

void TcpConnection::State::readAvailable(bool peerHungUp) {
    // Bytes left from an earlier event count towards the minimum. With a minimum of 600000 and a
    // maximum of 1000000, three full chunks of 262144 give 786432 and are delivered; had the
    // kernel run dry after two, the 524288 would stay in `received` for the next event.
    std::size_t have = static_cast<std::size_t>(received.size());
    for (;;) {
        // Once the minimum is met another read only pays off when the peer has hung up: it may
        // then find the end of the stream and deliver it together with the last bytes.
        if (have >= receiveMaximum || (have >= receiveMinimum && !peerHungUp)) {
            deliverReceive(false, 0);
            return;
        }
        std::size_t want = std::min(receiveMaximum - have, kReadChunk);
        received.resize(static_cast<qsizetype>(have + want));
        ssize_t count = ::recv(fd, received.data() + have, want, 0);
        // Saved at once because the resize below could change errno.
        const int readErrno = errno;
        received.resize(static_cast<qsizetype>(have + std::max<ssize_t>(count, 0)));
        if (count > 0) {
            have += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) {
            peerFinished = true;
            deliverReceive(true, 0);
            return;
        }
        if (readErrno == EINTR)
            continue;
        // The kernel has no more for now. Short of the minimum, the handler stays in place and
        // reading resumes with the next event.
        if (readErrno == EAGAIN || readErrno == EWOULDBLOCK) {
            if (have >= receiveMinimum)
                deliverReceive(false, 0);
            return;
        }
        readError = readErrno;
        deliverReceive(false, readError);
        return;
    }
}

// Ends the pending receive. Moving the handler out frees the slot, so it can ask for the next
// receive from inside its own call. A 1000-byte delivery in a 262144-byte buffer is over the limit
// of 2 * 1000 + 4096 = 6096 and gets squeezed.
void TcpConnection::State::deliverReceive(bool isComplete, int error) {
    // The buffer grew by whole read chunks; a short delivery should not pin all of that memory
    // for as long as its receiver keeps the bytes.
    if (received.capacity() > 2 * received.size() + 4096)
        received.squeeze();
    outbox.post([handler = std::exchange(receiveHandler, {}), data = std::exchange(received, {}),
                 isComplete, error]() mutable { handler(std::move(data), isComplete, error); });
}

bool TcpConnection::State::writeQueued(int& error) {
    // Empty messages at the front are finished first, so the front entry below has bytes left and
    // sendmsg gets at least one part.
    completeWritten(0);
    while (!sends.empty()) {
        iovec parts[kMaxGather];
        int count = 0;
        for (auto it = sends.begin(); it != sends.end() && count < kMaxGather; ++it) {
            std::size_t left = static_cast<std::size_t>(it->data.size()) - it->offset;
            if (left == 0)
                continue;  // an empty message completes when the bytes before it do
            parts[count++] = {const_cast<char*>(it->data.constData()) + it->offset, left};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t written = ::sendmsg(fd, &message, kSendFlags);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            error = errno;
            return false;
        }
        completeWritten(static_cast<std::size_t>(written));
    }
    return true;
}

// Spreads the written bytes over the queue from the front. With 100, 0 and 50 bytes left and 120
// written, the first takes 100 and completes, the empty one completes at no cost, and the third
// moves on to offset 20.
void TcpConnection::State::completeWritten(std::size_t written) {
    while (!sends.empty()) {
        PendingSend& front = sends.front();
        std::size_t left = static_cast<std::size_t>(front.data.size()) - front.offset;
        if (written < left) {
            front.offset += written;
            return;
        }
        written -= left;
        postCompletion(std::move(front.completion), 0);
        sends.pop_front();
    }
    noteQueue();
}

// Stops the sending side only: the waiting messages complete in order with the error, while the
// descriptor and a pending receive are left alone.
void TcpConnection::State::failSends(int error) {
    writeError = error;
    for (auto& pending : sends)
        postCompletion(std::move(pending.completion), error);
    sends.clear();
    noteQueue();
}

void TcpConnection::State::postCompletion(SendCompletion completion, int error) {
    if (completion)
        outbox.post([completion = std::move(completion), error] { completion(error); });
}

void TcpConnection::State::close() {
    if (fd < 0)
        return;
    // The watch has to end before the descriptor closes: the kernel may give the same number to
    // the next file opened, and a late change would then hit that one.
    TcpReactor::shared().setInterest(fd, id, registered, 0);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
}

void TcpConnection::State::cancelLocked() {
    if (cancelled)
        return;
    cancelled = true;
    close();
    if (receiveHandler) {
        // Bytes gathered short of the minimum are dropped, so the handler gets ECANCELED with no
        // data.
        received.clear();
        deliverReceive(false, ECANCELED);
    }
    failSends(ECANCELED);
}

std::shared_ptr<TcpConnection> TcpConnection::adopt(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<TcpConnection>(new TcpConnection(fd));
}

TcpConnection::TcpConnection(int fd) : state_(std::make_shared<State>(fd)) {
    state_->id = TcpReactor::shared().enroll(state_);
}

TcpConnection::~TcpConnection() {
    {
        // Handlers still pending are owed their one call.
        std::unique_lock lock(state_->mutex);
        state_->cancelLocked();
        state_->outbox.drain(lock);
    }
    TcpReactor::shared().withdraw(state_->id);
}

// Registers no interest in the socket; that happens when a receive is accepted or a send has to
// wait.
void TcpConnection::start(TcpExecutor executor) {
    std::unique_lock lock(state_->mutex);
    state_->outbox.setExecutor(std::move(executor));
    state_->outbox.flush(lock);
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Completes a receive that is not accepted, through the outbox like a normal one, so the
    // handler does not run inside this call.
    auto refuse = [&](bool isComplete, int error) {
        s.outbox.post([handler = std::move(handler), isComplete, error] {
            handler(QByteArray(), isComplete, error);
        });
    };
    if (s.cancelled) {
        refuse(false, ECANCELED);
    } else if (s.receiveHandler) {
        refuse(false, EBUSY);
    } else if (maximum == 0) {
        refuse(false, EINVAL);
    } else if (s.readError != 0) {
        refuse(false, s.readError);
    } else if (s.peerFinished) {
        refuse(true, 0);
    } else {
        s.receiveHandler = std::move(handler);
        // The maximum is above 0 here, which std::clamp needs for valid bounds. A minimum of 0
        // becomes 1, and 500 with a maximum of 100 becomes 100, so the minimum can be reached.
        s.receiveMinimum = std::clamp<std::size_t>(minimum, 1, maximum);
        s.receiveMaximum = maximum;
        // Nothing is read here: bytes already waiting in the kernel raise an event once EPOLLIN is
        // wanted.
        s.updateInterest();
    }
    s.outbox.flush(lock);
}

void TcpConnection::send(QByteArray data, SendCompletion completion) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    int error = s.cancelled ? ECANCELED : s.writeError;
    if (error != 0) {
        s.postCompletion(std::move(completion), error);
    } else if (!s.sends.empty()) {
        // Behind other messages: the reactor writes it when their bytes have gone.
        s.sends.push_back({std::move(data), 0, std::move(completion)});
        // EPOLLOUT is already wanted while the queue holds something, so the interest needs no
        // change.
        s.noteQueue();
        return;
    } else {
        // Nothing queued: write from the caller's thread, which spares a hop to the reactor for
        // every message the kernel takes at once.
        std::size_t offset = 0;
        const std::size_t size = static_cast<std::size_t>(data.size());
        while (offset < size) {
            ssize_t written = ::send(s.fd, data.constData() + offset, size - offset, kSendFlags);
            if (written >= 0) {
                offset += static_cast<std::size_t>(written);
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            s.sends.push_back({std::move(data), offset, std::move(completion)});
            s.noteQueue();
            s.updateInterest();
            return;
        }
        if (error != 0)
            s.writeError = error;
        s.postCompletion(std::move(completion), error);
    }
    s.outbox.flush(lock);
}

TcpConnection::SendOutcome TcpConnection::sendNow(std::span<const uint8_t> head,
                                                  std::span<const uint8_t> body,
                                                  SendCompletion completion) {
    State& s = *state_;
    const std::size_t size = head.size() + body.size();
    // Behind messages that wait for the kernel this one waits too, whole. Its copy is made
    // before the lock is taken: the reactor needs that lock to write the messages ahead of it,
    // and copying while holding it left the socket idle.
    QByteArray copy;
    // Only a hint, hence the relaxed order: the queue itself is looked at again under the lock,
    // and a mismatch either way is handled below.
    const bool copied = s.hasQueue.load(std::memory_order_relaxed);
    if (copied) {
        copy.reserve(static_cast<qsizetype>(size));
        copy.append(reinterpret_cast<const char*>(head.data()),
                    static_cast<qsizetype>(head.size()));
        copy.append(reinterpret_cast<const char*>(body.data()),
                    static_cast<qsizetype>(body.size()));
    }
    std::unique_lock lock(s.mutex);
    int error = s.cancelled ? ECANCELED : s.writeError;
    std::size_t offset = 0;
    if (error == 0 && s.sends.empty()) {
        // Head and body count as one run of bytes. With a head of 10, a body of 100 and 30 bytes
        // sent, the head is left out and the body starts at 20 with 80 to go; with 4 sent, the
        // parts are 6 and 100.
        while (offset < size) {
            iovec parts[2];
            int count = 0;
            if (offset < head.size()) {
                parts[count++] = {const_cast<uint8_t*>(head.data()) + offset, head.size() - offset};
            }
            const std::size_t bodyOffset = offset > head.size() ? offset - head.size() : 0;
            if (bodyOffset < body.size()) {
                parts[count++] = {const_cast<uint8_t*>(body.data()) + bodyOffset,
                                  body.size() - bodyOffset};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t written = ::sendmsg(s.fd, &message, kSendFlags);
            if (written >= 0) {
                offset += static_cast<std::size_t>(written);
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (error == EAGAIN || error == EWOULDBLOCK)
            error = 0;
        else if (error != 0)
            s.writeError = error;
    }
    if (error == 0 && offset < size) {
        if (copied) {
            // The copy holds the whole message, so the bytes already sent are skipped through the
            // offset; `rest` below starts at the first unsent byte and needs none.
            s.sends.push_back({std::move(copy), offset, std::move(completion)});
        } else {
            // The kernel took only part, or messages came to wait after the look above: keep a
            // copy of the rest.
            QByteArray rest;
            rest.reserve(static_cast<qsizetype>(size - offset));
            if (offset < head.size()) {
                rest.append(reinterpret_cast<const char*>(head.data()) + offset,
                            static_cast<qsizetype>(head.size() - offset));
            }
            const std::size_t bodyOffset = offset > head.size() ? offset - head.size() : 0;
            rest.append(reinterpret_cast<const char*>(body.data()) + bodyOffset,
                        static_cast<qsizetype>(body.size() - bodyOffset));
            s.sends.push_back({std::move(rest), 0, std::move(completion)});
        }
        s.noteQueue();
        s.updateInterest();
        return SendOutcome::queued;
    }
    if (error == 0)
        return SendOutcome::inKernel;
    // An error is also returned as queued, since the completion will still run and carries it.
    s.postCompletion(std::move(completion), error);
    s.outbox.flush(lock);
    return SendOutcome::queued;
}

void TcpConnection::cancel() {
    std::unique_lock lock(state_->mutex);
    state_->cancelLocked();
    state_->outbox.flush(lock);
}

bool TcpConnection::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::optional<IpAddress> TcpConnection::peerAddress() const {
    std::lock_guard lock(state_->mutex);
    if (state_->fd < 0)
        return std::nullopt;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(state_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    IpAddress ip{};
    if (address.ss_family == AF_INET6) {
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
        return ip;
    }
    if (address.ss_family == AF_INET) {
        // Bytes 0 to 9 stay zero and the IPv4 address fills 12 to 15 in network order, the same
        // form in which a dual-stack socket reports its IPv4 peers.
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
        return ip;
    }
    return std::nullopt;
}

}  // namespace transport
