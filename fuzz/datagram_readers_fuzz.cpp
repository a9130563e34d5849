// Every reader of datagrams from the network, fed arbitrary bytes: none may crash, read out of
// bounds or hand back more than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/ControlSequenceFilter.h"
#include "transport/StunHelper.h"
#include "transport/UdpFecProto.h"

namespace P = transport::UdpFecProto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> d(data, size);

    if (auto header = P::ShardHeader::parse(d)) {
        if (size < P::kShardHeaderLength) std::abort();
    }
    if (auto block = P::BlockHeader::parse(d)) {
        if (size < P::kBlockHeaderLength) std::abort();
    }
    if (auto entries = P::parseDiscreteBatch(d)) {
        size_t total = 1;
        for (const auto& entry : *entries) {
            if (entry.packet.empty() || entry.packet.data() < d.data() ||
                entry.packet.data() + entry.packet.size() > d.data() + d.size())
                std::abort();
            total += 6 + entry.packet.size();
        }
        if (total > size || entries->size() > 16) std::abort();
    }
    static const transport::SessionKey key = P::deriveAesKey("fuzz");
    if (auto plain = P::decrypt(d, key)) {
        if (plain->size() + 28 != size) std::abort();
    }
    (void)transport::StunHelper::parseBindingResponse(d);

    // The sequence rules on the stream of numbers the input spells out.
    transport::ControlSequenceFilter filter;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        const uint32_t seq = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) |
                             (uint32_t{data[i + 2]} << 8) | data[i + 3];
        filter.acceptControl(seq, data[i + 4]);
        filter.acceptDiscrete(seq);
        if (filter.recentControlSeqs().size() > 256) std::abort();
    }
    return 0;
}
