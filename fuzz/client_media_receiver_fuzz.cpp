// The viewer's media receiver with a stranger on the path. The shards of real frames, built as the
// host builds them (the erasure code, a box sealed under the team key, large frames cut into
// blocks), arrive in an order the input chooses, and forged datagrams arrive among them: raw
// bytes, shards that copy a real shard's header with some of its fields changed, and forged
// block frames, whose block header may name a real large frame. Without the key a stranger can
// get nothing delivered, and can spoil only what it names exactly: every real frame must come
// out unless a forged shard copied one of its shard headers in full, or a forged block one of its
// block headers, or so many forged frames came that the receiver gave one of the real frame's
// ids up to make room (it keeps a few rivals an id and a bounded number in all, and says which).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "transport/ClientMediaReceiver.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/UdpFecProto.h"

namespace {

namespace P = transport::UdpFecProto;
namespace RS = transport::ReedSolomonFEC;
using Bytes = std::vector<uint8_t>;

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
    Bytes takeBytes(size_t n) {
        Bytes bytes(n, 0xA5);
        std::copy_n(rest.begin(), std::min(n, rest.size()), bytes.begin());
        rest = rest.subspan(std::min(n, rest.size()));
        return bytes;
    }
};

struct RealFrame {
    uint32_t id = 0;  // the frame's, or for a large frame the one its blocks name
    Bytes packet;     // what the viewer gets once the frame is whole
    std::vector<Bytes> shards;
    std::vector<Bytes> blockHeaders;  // for a large frame, the header in front of each block
    std::vector<size_t> unsent;       // indices into shards
};

void appendShards(std::vector<Bytes>& out, uint32_t frameId, uint8_t flags,
                  std::span<const uint8_t> payload, double ratio, int minParity) {
    const RS::EncodedFrame encoded = RS::encode(payload, ratio, minParity);
    for (int i = 0; i < encoded.dataShards + encoded.parityShards; ++i) {
        Bytes d(P::kShardHeaderLength + encoded.shardLen);
        P::ShardHeader{frameId,
                       flags,
                       static_cast<uint8_t>(encoded.dataShards),
                       static_cast<uint8_t>(encoded.parityShards),
                       static_cast<uint8_t>(i),
                       static_cast<uint16_t>(encoded.shardLen),
                       static_cast<uint32_t>(encoded.totalLen)}
            .writeTo(d);
        const auto shard = encoded.shard(i);
        std::copy(shard.begin(), shard.end(), d.begin() + P::kShardHeaderLength);
        out.push_back(std::move(d));
    }
}

// Real frame n (1 … 6): a key frame, a sound packet or a large key frame in up to 8 blocks.
// Key frames, since the receiver hands them on whatever came before; reference ids 1 … 6 and
// auxiliary ids 0x80000000 | n << 4 | block keep every frame in a ring slot of its own.
RealFrame realFrame(Input& in, uint32_t n, const transport::SessionKey& key) {
    const uint32_t kind = in.take(1) % 3;
    const size_t size = 6 + in.take(2) % 4000;
    const double ratio = (in.take(1) % 64) / 64.0;
    const int minParity = static_cast<int>(in.take(1) % 4);
    RealFrame frame;
    frame.id = kind == 1 ? 0x80000000u | n << 4 : n;
    frame.packet.assign(size, static_cast<uint8_t>(0x30 + n));
    frame.packet[0] = kind == 1 ? 5 : 2;
    frame.packet[1] = kind == 1 ? 0 : 0x01;
    frame.packet[2] = static_cast<uint8_t>(n);
    const Bytes sealed = *P::seal(frame.packet, key);
    const uint8_t keyFlags = P::kFlagKeyFrame | P::kFlagSealed;
    if (kind == 0) {
        appendShards(frame.shards, frame.id, keyFlags, sealed, ratio, minParity);
    } else if (kind == 1) {
        appendShards(frame.shards, frame.id, P::kFlagAudio | P::kFlagSealed, sealed, ratio,
                     minParity);
    } else {
        const size_t slice = std::max<size_t>((sealed.size() + 7) / 8, 1 + in.take(2) % 1500);
        const size_t count = (sealed.size() + slice - 1) / slice;
        for (size_t i = 0; i < count; ++i) {
            Bytes block;
            P::BlockHeader{n, static_cast<uint8_t>(i), static_cast<uint8_t>(count), keyFlags}
                .appendTo(block);
            frame.blockHeaders.push_back(block);
            const auto part = std::span(sealed).subspan(i * slice);
            block.insert(block.end(), part.begin(), part.begin() + std::min(slice, part.size()));
            appendShards(frame.shards, 0x80000000u | n << 4 | static_cast<uint32_t>(i + 1),
                         P::kFlagKeyFrame | P::kFlagBlock, block, ratio, minParity);
        }
    }
    for (size_t i = 0; i < frame.shards.size(); ++i)
        frame.unsent.push_back(i);
    return frame;
}

// Whether a forged datagram begins with the whole header of one of the frame's shards.
bool copiesAShardHeader(const std::vector<Bytes>& forged, const RealFrame& frame) {
    return std::any_of(forged.begin(), forged.end(), [&](const Bytes& d) {
        return d.size() >= P::kShardHeaderLength &&
               std::any_of(frame.shards.begin(), frame.shards.end(), [&](const Bytes& shard) {
                   return std::equal(d.begin(), d.begin() + P::kShardHeaderLength, shard.begin());
               });
    });
}

bool copiesABlockHeader(const std::vector<Bytes>& forgedHeaders, const RealFrame& frame) {
    return std::any_of(forgedHeaders.begin(), forgedHeaders.end(), [&](const Bytes& header) {
        return std::find(frame.blockHeaders.begin(), frame.blockHeaders.end(), header) !=
               frame.blockHeaders.end();
    });
}

// Whether the receiver gave up one of the frame's ids, or the large frame itself, to make room.
bool givenUpForRoom(const std::set<uint32_t>& dropped, const RealFrame& frame) {
    if (!frame.blockHeaders.empty() && dropped.count(frame.packet[2]))
        return true;
    return std::any_of(frame.shards.begin(), frame.shards.end(), [&](const Bytes& shard) {
        return dropped.count(static_cast<uint32_t>(shard[2]) << 24 | shard[3] << 16 |
                             shard[4] << 8 | shard[5]);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const transport::SessionKey key = P::deriveAesKey("fuzz team passphrase");
    Input in{std::span(data, size)};
    // The clock stands still: no frame is given up, so only what arrived decides.
    const auto now = base::Clock::TimePoint{} + std::chrono::hours(1);
    std::vector<Bytes> delivered;
    std::set<uint32_t> dropped;
    transport::ClientMediaReceiver receiver(
        7, key, P::buildHello(7, "fuzz team passphrase", "fuzz"),
        {[&](std::span<const uint8_t> p) { delivered.emplace_back(p.begin(), p.end()); }, [] {},
         [](const transport::ReceiverStats&) {}, [](std::span<const uint8_t>) {},
         [&](uint32_t id) { dropped.insert(id); }},
        now);

    std::vector<RealFrame> real;
    const uint32_t frames = 1 + in.take(1) % 6;
    for (uint32_t n = 1; n <= frames; ++n)
        real.push_back(realFrame(in, n, key));
    std::vector<Bytes> forged;
    std::vector<Bytes> forgedBlockHeaders;
    const auto feed = [&](const Bytes& d) { receiver.handleDatagram(d, now); };
    const auto sendReal = [&](RealFrame& frame, size_t pick) {
        if (frame.unsent.empty())
            return;
        const auto at =
            frame.unsent.begin() + static_cast<std::ptrdiff_t>(pick % frame.unsent.size());
        feed(frame.shards[*at]);
        frame.unsent.erase(at);
    };

    while (!in.rest.empty()) {
        RealFrame& target = real[in.take(1) % real.size()];
        switch (in.take(1) % 6) {
            case 0: {  // any bytes
                forged.push_back(in.takeBytes(in.take(2) % 1500));
                break;
            }
            case 1: {  // a real shard's header, some of its fields changed, any shard bytes
                const Bytes& shard = target.shards[in.take(1) % target.shards.size()];
                Bytes d(shard.begin(), shard.begin() + P::kShardHeaderLength);
                const uint32_t changed = in.take(2);
                for (size_t b = 2; b < P::kShardHeaderLength; ++b)
                    if (changed >> (b - 2) & 1)
                        d[b] ^= static_cast<uint8_t>(in.take(1));
                const Bytes rest = in.takeBytes(in.take(2) % 1500);
                d.insert(d.end(), rest.begin(), rest.end());
                forged.push_back(std::move(d));
                break;
            }
            case 2: {  // a whole block frame of the stranger's, naming the target or anything
                Bytes block;
                const uint32_t origId = in.take(1) & 1 ? in.take(4) : target.id;
                P::BlockHeader{origId, static_cast<uint8_t>(in.take(1)),
                               static_cast<uint8_t>(in.take(1)), static_cast<uint8_t>(in.take(1))}
                    .appendTo(block);
                forgedBlockHeaders.push_back(block);
                const Bytes slice = in.takeBytes(in.take(2) % 1500);
                block.insert(block.end(), slice.begin(), slice.end());
                const uint32_t frameId = in.take(1) & 1 ? in.take(4) : 0x80000000u | in.take(1);
                std::vector<Bytes> shards;
                appendShards(shards, frameId, static_cast<uint8_t>(in.take(1)) | P::kFlagBlock,
                             block, 0, 0);
                forged.insert(forged.end(), shards.begin(), shards.end());
                for (const Bytes& d : shards)
                    feed(d);
                continue;
            }
            default:
                sendReal(target, in.take(1));
                continue;
        }
        feed(forged.back());
    }
    for (RealFrame& frame : real)
        while (!frame.unsent.empty())
            sendReal(frame, 0);

    for (const Bytes& packet : delivered) {
        const bool isReal = std::any_of(real.begin(), real.end(),
                                        [&](const RealFrame& f) { return f.packet == packet; });
        if (!isReal) {
            std::fprintf(stderr, "a forged packet of %zu bytes was delivered\n", packet.size());
            std::abort();
        }
    }
    for (const RealFrame& frame : real) {
        const bool copied = copiesAShardHeader(forged, frame) ||
                            copiesABlockHeader(forgedBlockHeaders, frame) ||
                            givenUpForRoom(dropped, frame);
        const auto times = std::count(delivered.begin(), delivered.end(), frame.packet);
        if (times > 1 || (times == 0 && !copied)) {
            std::fprintf(stderr, "real frame %u was delivered %td times\n", frame.packet[2], times);
            std::abort();
        }
    }
    return 0;
}
