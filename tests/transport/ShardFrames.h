#pragma once

// The least a viewer does with shard datagrams, written from the wire format: read them off a
// socket (unwrapping the SOCKS5 relay's header when they come through one) and put each frame
// back together with the erasure code.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "base/Bytes.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/Socks5UdpRelay.h"

namespace transport::test {

struct ShardFrame {
    uint8_t flags = 0;
    std::vector<uint8_t> payload;  // still sealed when the flags say so
};

// Every datagram that arrives on `fd` until none has come for `quiet`, or `limit` has passed.
inline std::vector<std::vector<uint8_t>> receiveDatagrams(int fd, std::chrono::milliseconds quiet,
                                                          std::chrono::milliseconds limit,
                                                          bool viaRelay = false) {
    std::vector<std::vector<uint8_t>> all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd readable{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline &&
           poll(&readable, 1, static_cast<int>(quiet.count())) > 0) {
        uint8_t buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        std::span<const uint8_t> d(buffer, static_cast<size_t>(n));
        if (viaRelay) {
            const auto header = Socks5UdpRelay::unwrapHeader(d);
            if (!header)
                continue;
            d = d.subspan(header->length);
        }
        all.emplace_back(d.begin(), d.end());
    }
    return all;
}

inline std::map<uint32_t, ShardFrame> rebuildFrames(
    const std::vector<std::vector<uint8_t>>& datagrams) {
    struct Gathered {
        uint8_t flags = 0, k = 0, m = 0;
        int shardLen = 0, totalLen = 0;
        std::map<int, std::vector<uint8_t>> shards;
    };
    std::map<uint32_t, Gathered> gathered;
    for (const auto& d : datagrams) {
        if (d.size() < 16 || d[0] != 0x51 || d[1] != 16)
            continue;
        Gathered& g = gathered[base::readU32BE(d, 2)];
        g.flags = d[6];
        g.k = d[7];
        g.m = d[8];
        g.shardLen = base::readU16BE(d, 10);
        g.totalLen = static_cast<int>(base::readU32BE(d, 12));
        g.shards[d[9]] = std::vector<uint8_t>(d.begin() + 16, d.end());
    }
    std::map<uint32_t, ShardFrame> frames;
    for (auto& [id, g] : gathered)
        if (auto decoded = ReedSolomonFEC::decode(g.k, g.m, g.shardLen, g.totalLen, g.shards))
            frames[id] = {g.flags, std::move(decoded->data)};
    return frames;
}

}  // namespace transport::test
