// The erasure decoder fed what a shard datagram's sender controls: the four header values and
// any set of shards. It may refuse, but never crash, read past a shard or hand back more than the
// frame's data shards hold. Inputs with the low bit of the first byte set instead encode a
// payload, drop shards as the input says, and require the frame back whenever enough remain.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "transport/ReedSolomonFEC.h"

namespace {

namespace RS = transport::ReedSolomonFEC;

struct Input {
    std::span<const uint8_t> rest;

    uint32_t take(size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value = value << 8;
            if (!rest.empty()) {
                value |= rest.front();
                rest = rest.subspan(1);
            }
        }
        return value;
    }
    std::span<const uint8_t> takeBytes(size_t n) {
        const auto bytes = rest.first(std::min(n, rest.size()));
        rest = rest.subspan(bytes.size());
        return bytes;
    }
};

// Header fields as wide as on the wire: k, m and the index one byte, shardLen two, totalLen four
// (read as a signed length, as the receiver does).
void decodeForged(Input in) {
    const int k = static_cast<int>(in.take(1));
    const int m = static_cast<int>(in.take(1));
    const int shardLen = static_cast<int>(in.take(2));
    const int totalLen = static_cast<int32_t>(in.take(4));
    std::map<int, std::vector<uint8_t>> shards;
    while (!in.rest.empty()) {
        const int index = static_cast<int>(in.take(1));
        const auto bytes = in.takeBytes(in.take(2));
        shards[index].assign(bytes.begin(), bytes.end());
    }
    const auto decoded = RS::decode(k, m, shardLen, totalLen, shards);
    if (decoded && (decoded->data.size() > static_cast<size_t>(k) * shardLen ||
                    decoded->data.size() != static_cast<size_t>(totalLen)))
        std::abort();
}

void roundTrip(Input in) {
    const double ratio = in.take(1) / 128.0;
    const int minParity = static_cast<int>(in.take(1) % 8);
    // Up to 15 data shards keeps each run quick; the large geometries are the unit tests' part.
    const size_t length = in.take(2) % 16384;
    const uint64_t keep = (uint64_t{in.take(4)} << 32) | in.take(4);
    // The rest of the input, repeated, is the payload.
    std::vector<uint8_t> payload(length, 0x5A);
    for (size_t at = 0; !in.rest.empty() && at < length; at += in.rest.size())
        std::copy_n(in.rest.begin(), std::min(in.rest.size(), length - at), payload.begin() + at);

    const RS::EncodedFrame frame = RS::encode(payload, ratio, minParity);
    std::map<int, std::vector<uint8_t>> shards;
    bool dataMissing = false;
    for (int i = 0; i < frame.dataShards + frame.parityShards; ++i) {
        if (keep >> (i % 64) & 1) {
            const auto shard = frame.shard(i);
            shards[i].assign(shard.begin(), shard.end());
        } else if (i < frame.dataShards) {
            dataMissing = true;
        }
    }
    const auto decoded =
        RS::decode(frame.dataShards, frame.parityShards, frame.shardLen, frame.totalLen, shards);
    const bool enough = shards.size() >= static_cast<size_t>(frame.dataShards);
    if (decoded.has_value() != enough)
        std::abort();
    if (decoded &&
        (decoded->data != payload || (frame.totalLen > 0 && decoded->usedFec != dataMissing)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Input in{std::span(data, size).subspan(1)};
    if (data[0] & 1)
        roundTrip(in);
    else
        decodeForged(in);
    return 0;
}
