/*
 * Stateless rules for repairing a frame that is short of shards. classify derives a class from the
 * id and the flags, and that class then selects the limits on age, distance and missing shards in
 * shouldGiveUp and nackDue. The caller keeps the ages and must itself remember whether a request
 * was already made.
 */
#include "transport/LossRepairPolicy.h"

#include <algorithm>

#include "transport/UdpFecProto.h"
#include "transport/VideoFrameIds.h"

namespace transport::LossRepairPolicy {

namespace P = UdpFecProto;
using namespace std::chrono_literals;

// The kind of id outranks the flags, and the key flag outranks the droppable one: a block carrying
// both is a keyBlock.
FrameClass classify(uint32_t id, uint8_t flags) {
    if (VideoFrameIds::isReference(id))
        return flags & P::kFlagKeyFrame ? FrameClass::referenceKey : FrameClass::reference;
    if (VideoFrameIds::isDroppable(id))
        return FrameClass::droppable;
    if (!(flags & P::kFlagBlock))
        return FrameClass::auxiliary;
    if (flags & P::kFlagKeyFrame)
        return FrameClass::keyBlock;
    if (flags & P::kFlagDroppable)
        return FrameClass::droppableBlock;
    return FrameClass::otherBlock;
}

bool shouldGiveUp(FrameClass c, Duration age, std::optional<int64_t> behind, bool near) {
    // Key frames get longer: everything after them depends on them.
    Duration nearLimit = 65ms, farLimit = 105ms;
    bool tooFarBehind = false;
    switch (c) {
        // An empty behind never counts as too far, so the age alone decides then.
        case FrameClass::reference:
            tooFarBehind = behind && *behind >= (near ? 5 : 8);
            break;
        case FrameClass::referenceKey:
            nearLimit = 220ms, farLimit = 300ms;
            tooFarBehind = behind && *behind > 11;
            break;
        case FrameClass::droppable:
            nearLimit = 45ms, farLimit = 75ms;
            tooFarBehind = behind && *behind > 1;
            break;
        case FrameClass::keyBlock:
            nearLimit = 220ms, farLimit = 300ms;
            break;
        case FrameClass::droppableBlock:
            nearLimit = 45ms, farLimit = 75ms;
            break;
        case FrameClass::auxiliary:
        case FrameClass::otherBlock:
            break;
    }
    // The limit itself is still allowed: a near reference frame is given up after 65 ms, not at 65
    // ms.
    return tooFarBehind || age > (near ? nearLimit : farLimit);
}

bool nackDue(FrameClass c, Duration age, std::optional<int64_t> behind, int rtt, int stillNeeded) {
    // Sound and parameter sets are cheap to lose and carry plenty of parity of their own.
    if (c == FrameClass::auxiliary)
        return false;
    const bool smallFrame = c == FrameClass::reference || c == FrameClass::droppable;
    // Without a measured round trip there is no telling whether the answer would come in time, so
    // nothing is asked.
    if (rtt < 1 || rtt > (smallFrame ? 180 : 240))
        return false;
    if (stillNeeded < 1 || stillNeeded > (smallFrame ? 4 : 6))
        return false;

    const bool isReference = c == FrameClass::reference || c == FrameClass::referenceKey;
    // A newer reference frame already complete means these shards are lost, not late.
    if (isReference && behind && *behind > 0)
        return true;
    // Once its reference frame is no longer the newest completed one, a droppable frame is not
    // worth a request.
    if (c == FrameClass::droppable && behind && *behind != 0)
        return false;
    // Gives reordered shards time to arrive: a round trip of 2 ms waits 4 ms, one of 6 ms waits 9
    // ms.
    const Duration wait = rtt <= 15 ? std::max<Duration>(rtt * 1500us, 4ms) : 14ms;
    return age >= wait;
}

Duration recoveryRepeatInterval(int rtt) {
    if (rtt < 1)
        return 380ms;
    // A round trip of 50 ms gives 170, raised to 220 ms; 100 ms gives 260 ms; 250 ms gives 530,
    // cut to 450 ms.
    return std::clamp<Duration>(80ms + rtt * 1800us, 220ms, 450ms);
}

}  // namespace transport::LossRepairPolicy
