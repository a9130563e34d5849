/*
 * Collects everything the server sends to one loopback UDP socket and builds the datagrams a
 * viewer would send back. A reader thread started by the constructor moves each non-empty datagram
 * from the socket into a queue under a mutex, and receive() and drain() take them out in arrival
 * order on the test's thread. The static builders need no socket, so a test can make a hello or a
 * sealed datagram, alter it, and pass it to send().
 */
#pragma once

// A viewer's end of the media datagrams, written from the wire format alone, for tests of the
// host server: a UDP socket on 127.0.0.1 whose received datagrams a thread collects.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "base/Crypto.h"

class DatagramTestClient {
public:
    using Bytes = std::vector<uint8_t>;

    explicit DatagramTestClient(uint16_t serverPort) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        // The forced form ignores the system's buffer limit but needs a privilege; without it the
        // plain option is used, and the kernel may cap the size.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // The bind asked for port 0, so the kernel chose one, and only reading the address back
        // reveals it.
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        port_ = ntohs(local.sin_port);
        server_.sin_family = AF_INET;
        server_.sin_port = htons(serverPort);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Started last, since the loop uses the socket at once.
        reader_ = std::thread([this] { readLoop(); });
    }

    ~DatagramTestClient() {
        // The flag goes first so that the reader, woken from its blocking recv by the shutdown,
        // sees it and returns. Closing waits for the join, so the descriptor number cannot be
        // reused while the thread still reads it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }

    void send(std::span<const uint8_t> datagram) const {
        ::sendto(fd_, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }

    // The next datagram, waiting at most `limit`.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        std::unique_lock lock(mutex_);
        // Returns at once if something is already queued; the predicate also absorbs spurious
        // wakeups.
        if (!arrived_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
        Bytes d = std::move(queue_.front());
        queue_.pop_front();
        return d;
    }

    // Every datagram that arrives until none has come for `quiet`.
    std::vector<Bytes> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        // The quiet period restarts with each datagram, so this takes at least `quiet` and has no
        // upper bound while traffic continues.
        std::vector<Bytes> all;
        while (auto d = receive(quiet)) all.push_back(std::move(*d));
        return all;
    }

    // A hello or bye from the formulas: HMAC-SHA256(passphrase, "QXH1" + slug + ":" + id).
    static Bytes hello(uint32_t sessionId, std::string_view secret, std::string_view slug,
                       uint8_t kind = 1) {
        // The id is decimal text here but four big-endian bytes in the datagram: slug "abc" and id
        // 7 authenticate "QXH1abc:7".
        const std::string message = "QXH1" + std::string(slug) + ":" + std::to_string(sessionId);
        const auto mac = base::hmacSha256(asSpan(secret), asSpan(message));
        Bytes d{0x51, kind};
        base::appendU32BE(d, sessionId);
        // Only the first 8 bytes of the MAC are sent, making 2 + 4 + 8 = 14 bytes.
        d.insert(d.end(), mac.begin(), mac.begin() + 8);
        return d;
    }

    // The session key from the formula: SHA-256 of "QuorixMediaKey1" and the passphrase.
    static std::array<uint8_t, 32> key(std::string_view secret) {
        return base::sha256(asSpan("QuorixMediaKey1" + std::string(secret)));
    }

    // The header stays in plaintext before the box: 6 bytes without a sequence number, 10 with
    // one.
    static Bytes sealed(uint8_t kind, uint32_t sessionId, std::optional<uint32_t> seq,
                        std::span<const uint8_t> plain, std::string_view secret) {
        Bytes d{0x51, kind};
        base::appendU32BE(d, sessionId);
        if (seq) base::appendU32BE(d, *seq);
        const auto k = key(secret);
        const auto box = base::sealBox(k, plain);
        d.insert(d.end(), box.begin(), box.end());
        return d;
    }

    // The span borrows the characters, so the string must outlive its use.
    static std::span<const uint8_t> asSpan(std::string_view s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }

private:
    void readLoop() {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // An empty datagram also gives 0, so it is skipped and never queued.
            if (n <= 0) {
                if (stopping_) return;
                continue;
            }
            {
                // The lock covers only the push, never the blocking recv, so receive() is not held
                // up by an idle socket.
                std::lock_guard lock(mutex_);
                queue_.emplace_back(buffer.begin(), buffer.begin() + n);
            }
            arrived_.notify_all();
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Bytes> queue_;
};
