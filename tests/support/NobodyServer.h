#pragma once

// A TCP server on 127.0.0.1 that the user nobody runs, for the tests of who owns a loopback
// server: a child process drops to nobody, listens on a port of its own choice, sends its
// greeting to the one connection it takes and then keeps what comes until that connection
// closes. Only root can start it. The child forks without exec, so until it ends it makes no
// call that is not safe to make there.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>

namespace support {

class NobodyServer {
public:
    static constexpr uid_t kNobody = 65534;

    explicit NobodyServer(const QByteArray& greeting) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(fds[0]);
            serve(greeting, fds[1]);
        }
        ::close(fds[1]);
        pipe_ = fds[0];
        uint16_t port = 0;
        if (child_ > 0 && readInto(&port, sizeof port, std::chrono::seconds(5)))
            port_ = port;
    }

    ~NobodyServer() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (pipe_ >= 0)
            ::close(pipe_);
    }

    NobodyServer(const NobodyServer&) = delete;
    NobodyServer& operator=(const NobodyServer&) = delete;

    // 0 when the server could not start.
    uint16_t port() const { return port_; }

    // What the connection sent before it closed, or none when it is still open after `limit`.
    std::optional<QByteArray> received(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        QByteArray all;
        char chunk[4096];
        for (;;) {
            const ssize_t n = readSome(chunk, sizeof chunk, limit);
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                return all;
            all.append(chunk, n);
        }
    }

private:
    [[noreturn]] static void serve(const QByteArray& greeting, int out) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(30);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(1);
        const uint16_t port = ntohs(address.sin_port);
        if (::write(out, &port, sizeof port) != sizeof port)
            ::_exit(1);
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0 ||
            ::send(connection, greeting.constData(), static_cast<size_t>(greeting.size()),
                   MSG_NOSIGNAL) != greeting.size())
            ::_exit(1);
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(connection, chunk, sizeof chunk, 0)) > 0) {
            if (::write(out, chunk, static_cast<size_t>(n)) != n)
                ::_exit(1);
        }
        ::_exit(0);
    }

    // Bytes read, 0 at the end of the pipe, -1 after the limit.
    ssize_t readSome(void* into, size_t size, std::chrono::milliseconds limit) {
        pollfd readable{pipe_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        return ::read(pipe_, into, size);
    }

    bool readInto(void* into, size_t size, std::chrono::milliseconds limit) {
        auto* bytes = static_cast<char*>(into);
        for (size_t have = 0; have < size;) {
            const ssize_t n = readSome(bytes + have, size - have, limit);
            if (n <= 0)
                return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t child_ = -1;
    int pipe_ = -1;
    uint16_t port_ = 0;
};

}  // namespace support
