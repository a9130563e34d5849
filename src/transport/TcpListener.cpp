/*
 * Accepts TCP connections on one port and hands each, wrapped but not yet started, to a handler
 * through the executor. start() opens the socket, reports the outcome and begins watching; the
 * reactor then calls the event method, which accepts in batches. The state, the descriptor and the
 * handlers sit under one mutex shared by callers, the reactor and the pause timer. Reports and
 * connections travel through one outbox, and the state is checked again just before a connection
 * is handed over, so that a cancel in between holds it back.
 */
#include "transport/TcpListener.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/DispatchQueue.h"
#include "transport/TcpReactor.h"

namespace transport {

namespace {

// DSCP AF41 (34) in the upper six bits of the traffic-class byte: interactive video.
constexpr int kInteractiveVideoClass = 0x88;

// Accepts per reactor wake-up, so a flood of connections does not starve other sockets.
constexpr int kAcceptBatch = 64;

// Every listener's pause, unless its owner times it.
void pauseOnSystemClock(std::chrono::milliseconds delay, std::function<void()> task) {
    // Leaked on purpose, as the reactor is: a pause may end after main.
    static auto* queue = new base::DispatchQueue(QStringLiteral("com.quor.remote.tcp.pause"));
    queue->asyncAfter(delay, std::move(task));
}

// Filling in the default here lets pauseAccepting() call the timer without a check.
TcpListener::Parameters withSystemTimer(TcpListener::Parameters parameters) {
    if (!parameters.timer)
        parameters.timer = pauseOnSystemClock;
    return parameters;
}

// Errors where the waiting connection stays in the backlog and a retry at once would likely fail
// again. EAGAIN is not among them: it is the normal end of a batch.
bool isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// A listening socket on every local address, or -1 with errno set.
int openListeningSocket(uint16_t port, bool reuseAddress, int& family) {
    // IPv4 is tried only when the system lacks IPv6; another failure, such as EMFILE, returns at
    // once with its errno.
    family = AF_INET6;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    if (reuseAddress)
        setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    int result;
    if (family == AF_INET6) {
        // Must come before bind. The system default can be IPv6 only, which would shut out IPv4
        // peers.
        setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result == 0)
        result = ::listen(fd, SOMAXCONN);
    if (result != 0) {
        // close() may change errno, and start() reads it as the reason for the failure.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// With a requested port of 0 the kernel chooses one at bind, so the number has to be asked for.
uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

// Moves from setup to ready or failed in start(), and from setup or ready to cancelled in
// cancel(); failed and cancelled are final. Pauses and posted connections hold it weakly, so
// neither keeps a destroyed listener alive.
struct TcpListener::Impl final : TcpReactor::Watcher,
                                 std::enable_shared_from_this<TcpListener::Impl> {
    Impl(uint16_t requestedPort, Parameters parameters)
        : requestedPort(requestedPort), parameters(withSystemTimer(std::move(parameters))) {}

    void onEvents(uint32_t events) override;

    // Under `mutex`.
    void report(State newState);
    void close();
    void pauseAccepting();
    void resumeAccepting();

    const uint16_t requestedPort;
    const Parameters parameters;

    std::mutex mutex;
    State state = State::setup;
    int fd = -1;
    int family = AF_INET6;
    uint16_t port = 0;
    int failureError = 0;
    uint64_t id = 0;
    uint32_t registered = 0;
    StateHandler stateHandler;
    ConnectionHandler connectionHandler;
    TaskOutbox outbox;
};

void TcpListener::Impl::report(State newState) {
    state = newState;
    if (stateHandler)
        outbox.post([handler = stateHandler, newState] { handler(newState); });
}

void TcpListener::Impl::close() {
    if (fd < 0)
        return;
    TcpReactor::shared().setInterest(fd, id, registered, 0);
    ::close(fd);
    fd = -1;
}

// The socket stays open and listening, so new peers queue in its backlog meanwhile. The timer is
// called with the mutex held and its task locks the same mutex: a timer that ran the task inline
// would deadlock.
void TcpListener::Impl::pauseAccepting() {
    TcpReactor::shared().setInterest(fd, id, registered, 0);
    parameters.timer(kAcceptPause, [self = weak_from_this()] {
        if (auto impl = self.lock()) {
            std::lock_guard guard(impl->mutex);
            impl->resumeAccepting();
        }
    });
}

// A cancel during the pause leaves fd at -1, and the end of the pause must then do nothing.
void TcpListener::Impl::resumeAccepting() {
    if (fd >= 0 && state == State::ready)
        TcpReactor::shared().setInterest(fd, id, registered, EPOLLIN);
}

void TcpListener::Impl::onEvents(uint32_t) {
    std::unique_lock lock(mutex);
    if (fd < 0)
        return;
    for (int i = 0; i < kAcceptBatch; ++i) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            // A connection that died in the backlog only costs that one connection.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (isShortage(errno))
                pauseAccepting();
            break;
        }
        if (!connectionHandler) {
            ::close(client);
            continue;
        }
        if (parameters.noDelay)
            setIntOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
        if (parameters.interactiveVideo) {
            // IPv4 peers of a dual-stack socket are marked through IP_TOS, IPv6 ones through
            // the traffic class.
            setIntOption(client, IPPROTO_IP, IP_TOS, kInteractiveVideoClass);
            if (family == AF_INET6) {
                setIntOption(client, IPPROTO_IPV6, IPV6_TCLASS, kInteractiveVideoClass);
            }
        }
        // adopt() takes ownership right away, so a task that returns early closes the socket when
        // it lets go of the connection.
        outbox.post([self = weak_from_this(), handler = connectionHandler,
                     connection = TcpConnection::adopt(client)] {
            // A connection accepted just before a cancel is not handed out after it.
            auto impl = self.lock();
            if (!impl)
                return;
            {
                // The lock ends with this block, before the handler runs, which lets the handler
                // call cancel() or port() on the listener without deadlock.
                std::lock_guard guard(impl->mutex);
                if (impl->state != State::ready)
                    return;
            }
            handler(connection);
        });
    }
    outbox.flush(lock);
}

std::shared_ptr<TcpListener> TcpListener::create(uint16_t port, Parameters parameters) {
    return std::shared_ptr<TcpListener>(new TcpListener(port, std::move(parameters)));
}

TcpListener::TcpListener(uint16_t port, Parameters parameters)
    : impl_(std::make_shared<Impl>(port, std::move(parameters))) {
    impl_->id = TcpReactor::shared().enroll(impl_);
}

TcpListener::~TcpListener() {
    {
        std::unique_lock lock(impl_->mutex);
        impl_->close();
        impl_->outbox.drain(lock);
    }
    TcpReactor::shared().withdraw(impl_->id);
}

void TcpListener::setStateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->stateHandler = std::move(handler);
}

void TcpListener::setNewConnectionHandler(ConnectionHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->connectionHandler = std::move(handler);
}

void TcpListener::start(TcpExecutor executor) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    impl.outbox.setExecutor(std::move(executor));
    // A cancel before start() has already left setup, so nothing is opened then; a second start()
    // only replaces the executor.
    if (impl.state == State::setup) {
        impl.fd =
            openListeningSocket(impl.requestedPort, impl.parameters.reuseLocalAddress, impl.family);
        if (impl.fd < 0) {
            impl.failureError = errno;
            impl.report(State::failed);
        } else {
            // Set before the report, so a ready handler that calls port() gets the number.
            impl.port = boundPort(impl.fd);
            // Reported before the socket is watched, so ready reaches the executor ahead of
            // the first connection.
            impl.report(State::ready);
            // Relies on the state that report() has just set, as it does nothing unless ready.
            impl.resumeAccepting();
        }
    }
    impl.outbox.flush(lock);
}

void TcpListener::cancel() {
    std::unique_lock lock(impl_->mutex);
    // A failed listener stays failed, which keeps failureError() readable after a cancel.
    if (impl_->state == State::failed || impl_->state == State::cancelled)
        return;
    impl_->close();
    impl_->report(State::cancelled);
    impl_->outbox.flush(lock);
}

uint16_t TcpListener::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == State::ready ? impl_->port : 0;
}

int TcpListener::failureError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == State::failed ? impl_->failureError : 0;
}

}  // namespace transport
