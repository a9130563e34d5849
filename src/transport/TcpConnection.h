#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace transport {

// Where a connection or listener runs its callbacks: a function that takes a task and runs it
// later on some thread, never inline (for example a queue's async).
using TcpExecutor = std::function<void(std::function<void()>)>;

// An IPv6 address, IPv4 ones mapped into it (::ffff:a.b.c.d).
using IpAddress = std::array<uint8_t, 16>;

// One TCP stream, driven by the process's epoll thread. Receives and sends are asynchronous;
// their callbacks run through the executor given to start(). Every call is thread-safe.
//
// Errors are errno values (0 for none). A cancelled connection completes every pending receive
// and send with ECANCELED, and later calls complete the same way.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // `data` holds the bytes received (possibly empty); `isComplete` says the peer has finished
    // sending and no bytes remain after these; `error` is set when the receive failed.
    using ReceiveHandler = std::function<void(QByteArray data, bool isComplete, int error)>;
    // Called once the whole message is in the kernel's send buffer, or with the error.
    using SendCompletion = std::function<void(int error)>;

    // Takes ownership of a connected stream socket (TCP or a Unix socket pair in tests). The
    // socket is made non-blocking.
    static std::shared_ptr<TcpConnection> adopt(int fd);
    // Cancels. Once it returns nothing more reaches the executor for this connection, so the
    // executor's queue may be destroyed right after it.
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Sets the executor and begins watching the socket. Call once, before receive and send.
    void start(TcpExecutor executor);

    // Delivers at least `minimum` (>= 1) and at most `maximum` bytes, or fewer when the peer
    // finished sending or an error came. One receive at a time: a second while one is pending
    // completes at once with EBUSY.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);

    // Queues one whole message; messages leave in the order of these calls. An empty message
    // completes once every message before it is in the kernel.
    void send(QByteArray data, SendCompletion completion = {});

    enum class SendOutcome {
        inKernel,  // all bytes are in the kernel already; the completion is not called
        queued,    // the completion runs through the executor once they are, or with the error
    };
    // For a message in two parts (a frame header and its payload) that the caller keeps only for
    // the call: what the kernel takes at once is never copied, the rest is. A message that goes
    // whole at once costs no hand-off to the executor, which matters at high message rates.
    SendOutcome sendNow(std::span<const uint8_t> head, std::span<const uint8_t> body,
                        SendCompletion completion);

    // Closes the socket; pending work completes with ECANCELED. Harmless when repeated.
    void cancel();

    bool isCancelled() const;

    // The address of the other end; none once cancelled, or for a socket without one.
    std::optional<IpAddress> peerAddress() const;

private:
    struct State;
    explicit TcpConnection(int fd);

    std::shared_ptr<State> state_;
};

}  // namespace transport
