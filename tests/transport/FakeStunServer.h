#pragma once

// A STUN server played by the test on a loopback address: it answers every binding request as
// told (with the requester's own address, with a fixed one, or not at all) and records what it
// was sent, so that tests can see who asked, when and from which port.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StunTestMessages.h"
#include "transport/StunHelper.h"

namespace transport::test {

class FakeStunServer {
public:
    enum class Mode { mirror, fixed, silent };

    struct Request {
        sockaddr_in from{};
        std::vector<uint8_t> bytes;
    };

    // `address` is a loopback address such as "127.0.0.2"; every one of 127.0.0.0/8 is local.
    explicit FakeStunServer(const std::string& address, Mode mode = Mode::mirror,
                            std::string fixedIp = {}, uint16_t fixedPort = 0)
        : mode_(mode), fixedIp_(std::move(fixedIp)), fixedPort_(fixedPort) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        address_ = local;
        reader_ = std::thread([this] { serve(); });
    }

    ~FakeStunServer() {
        stopping_ = true;
        reader_.join();
        close(fd_);
    }
    FakeStunServer(const FakeStunServer&) = delete;
    FakeStunServer& operator=(const FakeStunServer&) = delete;

    StunServer server() const {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address_.sin_addr, text, sizeof text);
        return {QString::fromLatin1(text), ntohs(address_.sin_port)};
    }
    const sockaddr_in& address() const { return address_; }
    int fd() const { return fd_; }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t requestCount() const { return requests().size(); }
    bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0)
                continue;
            uint8_t buffer[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20)
                continue;
            const std::vector<uint8_t> request(buffer, buffer + n);
            // Recorded before the answer leaves, so whoever the answer wakes sees the request.
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({from, request});
            }
            arrived_.notify_all();
            if (mode_ != Mode::silent) {
                char ip[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                const auto answer =
                    mode_ == Mode::mirror
                        ? bindingResponse(request, {xorMappedAddress(ip, ntohs(from.sin_port))})
                        : bindingResponse(request, {xorMappedAddress(fixedIp_, fixedPort_)});
                sendto(fd_, answer.data(), answer.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        }
    }

    const Mode mode_;
    const std::string fixedIp_;
    const uint16_t fixedPort_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
};

}  // namespace transport::test
