/*
 * Judges pointer moves and discrete entries against a newest-number mark of their own, but other
 * control packets against a set of recent numbers, so one that was overtaken can still apply.
 */
#include "transport/ControlSequenceFilter.h"

#include <iterator>

#include "transport/UdpFecProto.h"

namespace transport {

using UdpFecProto::isNewer;

bool ControlSequenceFilter::acceptControl(uint32_t seq, uint8_t type) {
    if (seq == 0) return true;
    if (type == kPointerMove || type == kRelativeMove) {
        // Only the newest pointer position counts, so moves are never remembered one by one.
        if (lastMouseSeq_ != 0 && !isNewer(seq, lastMouseSeq_)) return false;
        lastMouseSeq_ = seq;
        return true;
    }
    if (!recentControlSeqs_.insert(seq).second) return false;
    if (isNewer(seq, highestControlSeq_)) highestControlSeq_ = seq;
    // A button also advances the pointer mark, so a move numbered before it but arriving later is
    // dropped.
    if (type == kMouseButton && (lastMouseSeq_ == 0 || isNewer(seq, lastMouseSeq_)))
        lastMouseSeq_ = seq;
    if (recentControlSeqs_.size() > 256) {
        // Unsigned subtraction measures distance across the wrap: with highest 5, 4294967290 is 11
        // behind and stays.
        for (auto it = recentControlSeqs_.begin(); it != recentControlSeqs_.end();)
            it = highestControlSeq_ - *it < 128 ? std::next(it) : recentControlSeqs_.erase(it);
    }
    return true;
}

bool ControlSequenceFilter::acceptDiscrete(uint32_t seq) {
    if (seq == 0) return true;
    if (lastAppliedDiscreteSeq_ != 0 && !isNewer(seq, lastAppliedDiscreteSeq_)) return false;
    lastAppliedDiscreteSeq_ = seq;
    return true;
}

}  // namespace transport
