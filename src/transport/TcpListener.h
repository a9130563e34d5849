#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "transport/TcpConnection.h"

namespace transport {

// Runs a task once `delay` has passed, on some thread, never inline (for example a queue's
// asyncAfter).
using TcpTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// A listening TCP socket on every local address (IPv6 with IPv4 mapped, or IPv4 alone where the
// system has no IPv6), driven by the process's epoll thread. When accepting fails for want of
// descriptors or kernel memory, the listener stops watching its socket for kAcceptPause: the
// waiting connection would otherwise wake it again at once, for as long as the shortage lasts.
class TcpListener {
public:
    enum class State { setup, ready, failed, cancelled };

    static constexpr std::chrono::milliseconds kAcceptPause{100};

    struct Parameters {
        bool noDelay = true;            // TCP_NODELAY on every accepted connection
        bool reuseLocalAddress = true;  // SO_REUSEADDR on the listening socket
        bool interactiveVideo = false;  // DSCP AF41 on accepted connections
        // Times the pause; a timer of the process on the system clock when not set.
        TcpTimer timer = nullptr;
    };

    using StateHandler = std::function<void(State)>;
    // Gets each accepted connection, not yet started.
    using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

    // `port` 0 picks a free port (see port()). Nothing is opened until start().
    static std::shared_ptr<TcpListener> create(uint16_t port, Parameters parameters);
    // Closes the socket without a report; once it returns nothing more reaches the executor.
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Set both handlers before start(); they run through the executor.
    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(ConnectionHandler handler);

    // Binds and listens; reports ready, or failed when the port cannot be had.
    void start(TcpExecutor executor);
    // Closes the socket and reports cancelled (once). Harmless when repeated.
    void cancel();

    // The bound port once ready, else 0.
    uint16_t port() const;
    // Why the socket could not be had (an errno value) once failed, else 0.
    int failureError() const;

private:
    struct Impl;
    TcpListener(uint16_t port, Parameters parameters);

    std::shared_ptr<Impl> impl_;
};

}  // namespace transport
