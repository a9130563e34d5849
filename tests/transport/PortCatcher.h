#pragma once

// Sockets on one address at chosen ports, counting what arrives at each: the far end of a punch
// spray. Ports that cannot be bound (below 1024 without root, or taken) are left out. Tests keep
// clear of the kernel's ephemeral range (32768 and up to 60999), where other tests' sockets
// live, or make the catcher inside a network namespace of their own.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace transport::test {

class PortCatcher {
public:
    PortCatcher(const char* ip, const std::vector<uint16_t>& ports) {
        for (uint16_t port : ports) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            inet_pton(AF_INET, ip, &local.sin_addr);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                close(fd);
                continue;
            }
            socklen_t length = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            fds_.push_back({fd, POLLIN, 0});
            ports_.push_back(ntohs(local.sin_port));
        }
        reader_ = std::thread([this] { read(); });
    }
    ~PortCatcher() {
        stopping_ = true;
        reader_.join();
        for (const pollfd& p : fds_)
            close(p.fd);
    }

    bool bound(uint16_t port) const {
        return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
    }
    int count(uint16_t port) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(port);
        return it == counts_.end() ? 0 : it->second;
    }
    int total() const {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [port, n] : counts_)
            sum += n;
        return sum;
    }
    // Every datagram that arrived was this one.
    bool allWere(const std::vector<uint8_t>& expected) const {
        std::lock_guard lock(mutex_);
        return !strange_ && (lastSeen_.empty() || lastSeen_ == expected);
    }
    uint16_t localPort(size_t i) const { return ports_[i]; }

private:
    void read() {
        while (!stopping_) {
            if (poll(fds_.data(), fds_.size(), 10) <= 0)
                continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!(fds_[i].revents & POLLIN))
                    continue;
                uint8_t buffer[512];
                const ssize_t n = recv(fds_[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                std::lock_guard lock(mutex_);
                ++counts_[ports_[i]];
                const std::vector<uint8_t> d(buffer, buffer + n);
                if (!lastSeen_.empty() && d != lastSeen_)
                    strange_ = true;
                lastSeen_ = d;
            }
        }
    }

    std::vector<pollfd> fds_;
    std::vector<uint16_t> ports_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::map<uint16_t, int> counts_;
    std::vector<uint8_t> lastSeen_;
    bool strange_ = false;
};

inline std::vector<uint16_t> portRange(int first, int last) {
    std::vector<uint16_t> ports;
    for (int p = first; p <= last; ++p)
        ports.push_back(static_cast<uint16_t>(p));
    return ports;
}

}  // namespace transport::test
