#pragma once

#include <cstdint>
#include <set>

namespace transport {

// Which of a client's upstream packets to apply. Control datagrams may arrive twice (the client
// sends some redundantly) or out of order: pointer moves count only when newer than the last,
// other packets once each. Discrete batches repeat their entries until acknowledged by newer
// batches, so an entry applies only when it is newer than the last applied one.
class ControlSequenceFilter {
public:
    static constexpr uint8_t kPointerMove = 16;
    static constexpr uint8_t kMouseButton = 17;
    static constexpr uint8_t kRelativeMove = 34;

    // Whether a control datagram with this sequence number and stream packet type applies;
    // records it when it does. Sequence number 0 takes no part in ordering.
    bool acceptControl(uint32_t seq, uint8_t packetType);
    // Whether a discrete batch entry applies; records it when it does.
    bool acceptDiscrete(uint32_t seq);

    const std::set<uint32_t>& recentControlSeqs() const { return recentControlSeqs_; }

private:
    std::set<uint32_t> recentControlSeqs_;
    uint32_t highestControlSeq_ = 0;
    uint32_t lastMouseSeq_ = 0;
    uint32_t lastAppliedDiscreteSeq_ = 0;
};

}  // namespace transport
