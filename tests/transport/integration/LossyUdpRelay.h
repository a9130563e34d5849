/*
 * Forwards datagrams both ways between a viewer and the host on one thread, dropping some of the
 * host's shards on the way down. The viewer talks to the front socket and the host sees only the
 * back socket, so neither needs to know of the relay beyond a port number. The viewer's address is
 * learned from its own datagrams, so it must send first. Counters and the frame list are shared
 * with the test's thread under a mutex and can be read while the relay runs.
 */
#pragma once

// A datagram relay on 127.0.0.1 between a viewer and the host that loses the host's shard
// datagrams in a seeded pattern: single losses at random, or runs of several in a row as a
// congested link loses them. Upstream datagrams pass untouched and are counted by kind; the
// protection the host chose for each frame is recorded as its first shard passes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transport/UdpFecProto.h"

class LossyUdpRelay {
public:
    struct Loss {
        // Counts lost shards, not loss events: the chance of starting a run is this divided by
        // `burst`.
        double rate = 0;  // share of shard datagrams lost
        int burst = 1;    // shards lost in a row per loss
        uint32_t seed = 1;
    };
    // Drops a shard beyond the pattern when it returns true. Runs on the relay's thread.
    using ShardFilter = std::function<bool(const transport::UdpFecProto::ShardHeader&)>;

    struct FrameSeen {
        uint32_t frameId = 0;
        uint8_t flags = 0;
        int dataShards = 0;
        int parityShards = 0;
    };

    // The seed fixes the random draws, so the same shards in the same order meet the same losses.
    LossyUdpRelay(uint16_t hostPort, Loss loss, ShardFilter filter = {})
        : loss_(loss), filter_(std::move(filter)), random_(loss.seed) {
        front_ = bindLoopback();
        back_ = bindLoopback();
        host_ = loopback(hostPort);
        thread_ = std::thread([this] { run(); });
    }

    ~LossyUdpRelay() {
        // Set before the shutdowns so the loop ends on its next check, at the latest after one
        // poll timeout. The sockets are closed only once the thread that uses them has gone.
        stopping_ = true;
        ::shutdown(front_, SHUT_RDWR);
        ::shutdown(back_, SHUT_RDWR);
        thread_.join();
        ::close(front_);
        ::close(back_);
    }

    LossyUdpRelay(const LossyUdpRelay&) = delete;
    LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

    // Where the viewer sends.
    uint16_t port() const {
        // The socket was bound to port 0, so the kernel is asked which port it chose.
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    int shardsSeen() const {
        std::lock_guard guard(mutex_);
        return shardsSeen_;
    }
    int shardsDropped() const {
        std::lock_guard guard(mutex_);
        return shardsDropped_;
    }
    int upstreamOfKind(uint8_t kind) const {
        std::lock_guard guard(mutex_);
        // A lookup with find() leaves the map unchanged, and a kind never seen counts as 0.
        auto it = upstream_.find(kind);
        return it == upstream_.end() ? 0 : it->second;
    }
    std::vector<FrameSeen> frames() const {
        // The caller gets a copy, which the relay thread cannot change afterwards.
        std::lock_guard guard(mutex_);
        return frames_;
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    static int bindLoopback() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("relay socket");
        // A frame's shards arrive in one burst; the relay must not be where they are lost.
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        return fd;
    }

    void run() {
        std::array<uint8_t, 65536> buffer;
        sockaddr_in viewer{};
        bool viewerKnown = false;
        while (!stopping_) {
            std::array<pollfd, 2> fds{{{front_, POLLIN, 0}, {back_, POLLIN, 0}}};
            // The 50 ms limit bounds how long a stop request can go unnoticed when no traffic
            // comes.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                // The kind is the second byte, so anything shorter is neither counted nor
                // forwarded.
                if (n > 1) {
                    // The latest sender becomes the viewer, so a client that comes back on a new
                    // port gets the downstream from then on.
                    viewer = from;
                    viewerKnown = true;
                    {
                        std::lock_guard guard(mutex_);
                        ++upstream_[buffer[1]];
                    }
                    ::sendto(back_, buffer.data(), n, 0, reinterpret_cast<const sockaddr*>(&host_),
                             sizeof host_);
                }
            }
            if (fds[1].revents & POLLIN) {
                // Empties the back socket in one go, since shards come in bursts; the non-blocking
                // recv ends the loop when nothing is left.
                for (;;) {
                    const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    const std::span<const uint8_t> d(buffer.data(), static_cast<size_t>(n));
                    // The order matters: before a viewer is known, shards are discarded without
                    // being counted or using up a random draw.
                    if (!viewerKnown || dropped(d))
                        continue;
                    ::sendto(front_, d.data(), d.size(), 0,
                             reinterpret_cast<const sockaddr*>(&viewer), sizeof viewer);
                }
            }
        }
    }

    bool dropped(std::span<const uint8_t> d) {
        const auto header = transport::UdpFecProto::ShardHeader::parse(d);
        // Whatever does not parse as a shard is passed on and stays out of the counts.
        if (!header)
            return false;
        std::lock_guard guard(mutex_);
        ++shardsSeen_;
        // insert() reports true only for a new id, so each frame is recorded once, in order of
        // first arrival, even if that shard is then dropped.
        if (seenFrames_.insert(header->frameId).second)
            frames_.push_back(
                {header->frameId, header->flags, header->dataShards, header->parityShards});
        // Called for every shard, also within a run, and with the mutex held: a filter that calls
        // this relay's counters or frames() would deadlock.
        bool drop = filter_ && filter_(*header);
        // A run in progress takes the next shard without a new draw. With rate 0.1 and burst 5, a
        // shard outside a run starts one with chance 0.1 / 5 = 0.02; that shard is lost and
        // burstLeft_ becomes 4, so five go in a row. A shard dropped by the filter still counts
        // towards the run.
        if (burstLeft_ > 0) {
            --burstLeft_;
            drop = true;
        } else if (loss_.rate > 0 && chance_(random_) < loss_.rate / loss_.burst) {
            burstLeft_ = loss_.burst - 1;
            drop = true;
        }
        if (drop)
            ++shardsDropped_;
        return drop;
    }

    const Loss loss_;
    const ShardFilter filter_;
    int front_ = -1;
    int back_ = -1;
    sockaddr_in host_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Guards the counters, the map and the frame records; mutable so that the const getters can
    // lock it.
    mutable std::mutex mutex_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    int burstLeft_ = 0;
    int shardsSeen_ = 0;
    int shardsDropped_ = 0;
    std::map<uint8_t, int> upstream_;
    // Serves only to spot repeated ids, while the vector keeps arrival order.
    std::set<uint32_t> seenFrames_;
    std::vector<FrameSeen> frames_;
};
