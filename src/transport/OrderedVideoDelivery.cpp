/*
 * Puts completed frames into decoding order around lastDeliveredVideoId_. The next reference frame
 * goes straight out, followed by the droppable frames waiting for it and then by the buffered
 * reference frames that now connect. Others wait in the two maps until their turn, a time limit or
 * a recovery. Recovery empties both maps and refuses everything but a key frame. The receive loop
 * has to call pruneDroppables and maintainRecovery regularly, since the time limits are checked
 * only there.
 */
#include "transport/OrderedVideoDelivery.h"

#include <algorithm>

#include "transport/LossRepairPolicy.h"
#include "transport/VideoFrameIds.h"

namespace transport {

namespace Ids = VideoFrameIds;
namespace Policy = LossRepairPolicy;

namespace {
// At most this many droppable frames hang off one reference frame (sub-indices 1 … 3).
constexpr size_t kMaxDroppablesPerReference = 3;
// A droppable frame waits for a reference frame at most this far ahead of the last delivered.
constexpr int64_t kMaxDroppableLead = 3;
}  // namespace

// The object starts out waiting for a key frame, so maintainRecovery first asks for one a full
// repeat interval after this time.
OrderedVideoDelivery::OrderedVideoDelivery(Deliver deliver, NeedKeyFrame needKeyFrame,
                                           base::Clock::TimePoint now)
    : deliver_(std::move(deliver)), needKeyFrame_(std::move(needKeyFrame)), waitingKeySince_(now) {}

void OrderedVideoDelivery::referenceFrame(uint32_t frameId, bool isKey,
                                          std::vector<uint8_t> payload, base::Clock::TimePoint now,
                                          bool nearLink) {
    if (isKey) {
        // A key frame depends on nothing, so it restarts the order whatever its id.
        readyVideo_.clear();
        readyDroppables_.clear();
        // Cleared before delivery, so that a recovery started from within deliver_ stays in force.
        waitingForCleanKeyframe_ = false;
        deliverReference(frameId, payload);
        drain();
        return;
    }
    if (waitingForCleanKeyframe_)
        return;
    const uint32_t next = Ids::successor(lastDeliveredVideoId_);
    if (frameId == next) {
        deliverReference(frameId, payload);
        drain();
        return;
    }
    // Counted from the expected frame, not from the last delivered: with one frame missing, the
    // frame after it has ahead 1. Negative values are repeats or frames already passed.
    const int64_t ahead = Ids::distance(frameId, next);
    if (ahead < 1)
        return;
    readyVideo_[frameId] = {std::move(payload), now};
    // Recovery also discards the frame just stored, as it cannot be decoded without those before
    // it.
    if (ahead >= Policy::recoveryDistance(nearLink))
        startRecovery(now);
}

void OrderedVideoDelivery::droppableFrame(uint32_t frameId, std::vector<uint8_t> payload,
                                          base::Clock::TimePoint now) {
    // An id of 0 stands for nothing delivered yet, so there is no reference frame to measure from.
    if (waitingForCleanKeyframe_ || lastDeliveredVideoId_ == 0)
        return;
    const uint32_t reference = Ids::referenceOf(frameId);
    const int64_t lead = Ids::distance(reference, lastDeliveredVideoId_);
    // Lead 0 means the reference frame was the last one out, so the frame can follow at once.
    // Leads 1 to 3 wait for theirs; a negative or larger lead drops the frame.
    if (lead == 0) {
        deliver_(payload);
    } else if (lead >= 1 && lead <= kMaxDroppableLead) {
        auto& waiting = readyDroppables_[reference];
        if (waiting.size() < kMaxDroppablesPerReference)
            waiting.push_back({Ids::subIndexOf(frameId), std::move(payload), now});
    }
}

// The id is set before the callback runs, and the droppable frames go out before drain can move on
// to the next reference frame.
void OrderedVideoDelivery::deliverReference(uint32_t frameId, std::span<const uint8_t> payload) {
    lastDeliveredVideoId_ = frameId;
    deliver_(payload);
    flushDroppables(frameId);
}

void OrderedVideoDelivery::drain() {
    for (;;) {
        auto it = readyVideo_.find(Ids::successor(lastDeliveredVideoId_));
        if (it == readyVideo_.end())
            return;
        const uint32_t frameId = it->first;
        // The payload is moved out and the entry erased before delivery, so the span stays valid
        // even if the callback leads to readyVideo_ being cleared.
        const std::vector<uint8_t> payload = std::move(it->second.payload);
        readyVideo_.erase(it);
        deliverReference(frameId, payload);
    }
}

void OrderedVideoDelivery::flushDroppables(uint32_t referenceId) {
    // Extracting takes the list out of the map, so each one is delivered once and a callback that
    // changes the map cannot disturb the loop.
    auto node = readyDroppables_.extract(referenceId);
    if (node.empty())
        return;
    auto& list = node.mapped();
    // Droppable frames may have completed in any order; the sub-index restores theirs.
    std::stable_sort(
        list.begin(), list.end(),
        [](const ReadyDroppable& a, const ReadyDroppable& b) { return a.subIdx < b.subIdx; });
    for (const ReadyDroppable& d : list)
        deliver_(d.payload);
}

bool OrderedVideoDelivery::stillNeeds(uint32_t referenceId) const {
    return lastDeliveredVideoId_ == 0 || Ids::distance(referenceId, lastDeliveredVideoId_) > 0;
}

void OrderedVideoDelivery::startRecovery(base::Clock::TimePoint now) {
    readyVideo_.clear();
    readyDroppables_.clear();
    waitingForCleanKeyframe_ = true;
    // The repeat interval runs from this request, so maintainRecovery does not ask again right
    // away.
    waitingKeySince_ = now;
    needKeyFrame_(true);
}

void OrderedVideoDelivery::pruneDroppables(base::Clock::TimePoint now, bool nearLink) {
    const auto limit = Policy::droppableWaitLimit(nearLink);
    std::erase_if(readyDroppables_, [&](const auto& entry) {
        const auto& [reference, list] = entry;
        if (lastDeliveredVideoId_ != 0 && Ids::distance(reference, lastDeliveredVideoId_) < 0)
            return true;
        // One recent frame keeps the whole list, older ones included: the reference frame may
        // still come for all of them.
        return std::all_of(list.begin(), list.end(),
                           [&](const ReadyDroppable& d) { return now - d.arrival > limit; });
    });
}

void OrderedVideoDelivery::maintainRecovery(base::Clock::TimePoint now, int rttMs,
                                            bool referenceLost) {
    if (waitingForCleanKeyframe_) {
        // The request or the key frame itself may have been lost on the way.
        if (now - waitingKeySince_ >= Policy::recoveryRepeatInterval(rttMs)) {
            waitingKeySince_ = now;
            needKeyFrame_(false);
        }
        // A further loss changes nothing while a key frame is awaited, since that frame restarts
        // the order anyway.
        return;
    }
    bool stuck = false;
    if (!readyVideo_.empty()) {
        // The map is sorted by id, not by arrival, so the first entry need not be the one that has
        // waited longest.
        auto oldest = readyVideo_.begin()->second.arrival;
        for (const auto& [id, ready] : readyVideo_)
            oldest = std::min(oldest, ready.arrival);
        stuck = now - oldest > Policy::earlyReferenceWaitLimit(Policy::isNearLink(rttMs));
    }
    if (referenceLost || stuck)
        startRecovery(now);
}

}  // namespace transport
