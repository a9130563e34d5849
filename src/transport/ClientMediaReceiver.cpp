#include "transport/ClientMediaReceiver.h"

#include <algorithm>
#include <set>

#include "base/Bytes.h"
#include "stream/StreamPacketType.h"
#include "transport/LossRepairPolicy.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/VideoFrameIds.h"

namespace transport {

namespace P = UdpFecProto;
namespace Ids = VideoFrameIds;
namespace Policy = LossRepairPolicy;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMinDatagram = 10;
constexpr size_t kMinControl = 39;  // header, box overhead and at least one byte
constexpr int kMaxDataShards = 120;
// Older shards than this belong to frames long given up or delivered.
constexpr int64_t kStaleReferenceDistance = 32;
constexpr int64_t kStaleDroppableDistance = 4;
constexpr auto kKeepAliveInterval = 1s;

bool isReferenceClass(Policy::FrameClass c) {
    return c == Policy::FrameClass::reference || c == Policy::FrameClass::referenceKey;
}

}  // namespace

ClientMediaReceiver::ClientMediaReceiver(uint32_t sessionId, std::optional<SessionKey> key,
                                         std::vector<uint8_t> keepAliveHello, Callbacks callbacks,
                                         base::Clock::TimePoint now)
    : sessionId_(sessionId),
      key_(key),
      keepAliveHello_(std::move(keepAliveHello)),
      callbacks_(std::move(callbacks)),
      pending_(kCandidatesPerId, kFrameCandidates,
               [this](uint32_t id, const PendingFrame&) { noteCandidateDropped(id); }),
      // A large frame given up lets go of its rebuilt blocks, so that their shards, sent
      // again, rebuild them for the next candidate instead of counting as late.
      pendingMultiBlocks_(kCandidatesPerId, kLargeFrameCandidates,
                          [this](uint32_t id, const PendingMultiBlock& entry) {
                              forgetRebuiltBlocks(entry);
                              noteCandidateDropped(id);
                          }),
      lastKeepalive_(now),
      stats_(now),
      feedback_(now),
      ordered_(
          [this](std::span<const uint8_t> packet) {
              stats_.videoFrameDelivered();
              callbacks_.onPayload(packet);
          },
          [this](bool firstTime) {
              if (firstTime)
                  stats_.unrecoverable();
              callbacks_.onUnrecoverableVideoDrop();
          },
          now) {}

bool ClientMediaReceiver::hasWorkInFlight() const {
    return !pending_.empty() || !pendingMultiBlocks_.empty() || ordered_.hasBufferedFrames() ||
           ordered_.waitingForKeyFrame();
}

// ---- receiving ----

void ClientMediaReceiver::handleDatagram(std::span<const uint8_t> d, base::Clock::TimePoint now) {
    if (d.size() < kMinDatagram || d[0] != P::kMagic)
        return;
    if (d[1] == P::kControl) {
        handleControl(d);
        return;
    }
    auto header = P::ShardHeader::parse(d);
    if (!header)
        return;
    if (header->dataShards < 1 || header->dataShards > kMaxDataShards)
        return;
    if (header->index >= header->dataShards + header->parityShards)
        return;
    if (d.size() < P::kShardHeaderLength + header->shardLen)
        return;
    // A block is only a slice of a sealed box; the whole frame is judged once joined.
    const bool sealed = header->flags & P::kFlagSealed;
    if (!(header->flags & P::kFlagBlock) && sealed != key_.has_value())
        return;
    // The host never uses 0, so it cannot stand for "no frame" in the late-shard ring.
    if (header->frameId == 0)
        return;
    stats_.shardReceived(d.size());
    handleShard(*header, d, now);
}

void ClientMediaReceiver::handleControl(std::span<const uint8_t> d) {
    if (d.size() < kMinControl || !key_)
        return;
    const uint32_t seq = base::readU32BE(d, 6);
    auto packet = P::decrypt(d.subspan(P::kControlHeaderLength), *key_);
    if (!packet || packet->empty())
        return;
    if (seq != 0) {
        const uint8_t type = (*packet)[0];
        if (type == stream::rawValue(stream::StreamPacketType::cursorImage) ||
            type == stream::rawValue(stream::StreamPacketType::cursorUpdate)) {
            // Only the newest cursor counts: an older one would put back a stale image.
            if (lastDownstreamCursorCtrlSeq_ != 0 && !P::isNewer(seq, lastDownstreamCursorCtrlSeq_))
                return;
            lastDownstreamCursorCtrlSeq_ = seq;
        } else if (lastDownstreamCtrlSeq_ == 0) {
            lastDownstreamCtrlSeq_ = seq;
        } else {
            // The host repeats some packets; a repeat of the last one is dropped, while an older
            // one that was merely overtaken still counts.
            if (seq == lastDownstreamCtrlSeq_)
                return;
            if (P::isNewer(seq, lastDownstreamCtrlSeq_))
                lastDownstreamCtrlSeq_ = seq;
        }
    }
    callbacks_.onPayload(*packet);
}

void ClientMediaReceiver::handleShard(const P::ShardHeader& header, std::span<const uint8_t> d,
                                      base::Clock::TimePoint now) {
    const uint32_t id = header.frameId;
    if (completedRing_[id & 0xFF] == id) {
        feedback_.lateShard(id, header.index);
        return;
    }
    if (latestCompletedVideoId_ != 0) {
        if (Ids::isReference(id) &&
            Ids::distance(id, latestCompletedVideoId_) < -kStaleReferenceDistance)
            return;
        if (Ids::isDroppable(id) &&
            Ids::distance(Ids::referenceOf(id), latestCompletedVideoId_) < -kStaleDroppableDistance)
            return;
    }
    const FrameShape shape{header.flags, header.dataShards, header.parityShards, header.shardLen,
                           header.totalLen};
    PendingFrame& frame = pending_.findOrAdd(id, shape, PendingFrame(now));
    if (frame.rebuiltBlock) {
        frame.shards.try_emplace(header.index);
        return;
    }
    const auto bytes = d.subspan(P::kShardHeaderLength, header.shardLen);
    frame.shards.insert_or_assign(header.index, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // Decoded as soon as any dataShards shards are here; the rest of the parity is not awaited.
    if (frame.held() < shape.dataShards)
        return;
    completeFrame(id, shape, frame, now);
}

void ClientMediaReceiver::completeFrame(uint32_t id, const FrameShape& shape, PendingFrame& frame,
                                        base::Clock::TimePoint now) {
    // An undecodable candidate leaves no mark: the shards still to come of its frame gather
    // again and are given up, which counts the loss.
    auto decoded = ReedSolomonFEC::decode(
        shape.dataShards, shape.parityShards, shape.shardLen,
        static_cast<int>(std::min<uint32_t>(shape.totalLen, INT32_MAX)), frame.shards);
    if (!decoded) {
        pending_.erase(id, shape);
        return;
    }
    if (shape.flags & P::kFlagBlock) {
        const auto block = P::BlockHeader::parse(decoded->data);
        const auto slice = std::span<const uint8_t>(decoded->data)
                               .subspan(std::min(decoded->data.size(), P::kBlockHeaderLength));
        if (!block || block->blockCount == 0 || block->blockIndex >= block->blockCount ||
            slice.size() > P::kBlockSliceLength) {
            pending_.erase(id, shape);
            return;
        }
        // A block is only a slice of a sealed box: nothing is known of it until its whole frame
        // opens. Its indices stay to tell late shards from new ones.
        frame.rebuiltBlock = true;
        frame.nackSent = true;
        for (auto& [index, bytes] : frame.shards)
            std::vector<uint8_t>().swap(bytes);
        handleDecodedBlock(id, shape, *block, slice, decoded->usedFec, now);
        return;
    }
    const PendingFrame complete = pending_.take(id, shape);
    // A forged frame must leave no trace: neither its id in the ring, where it would turn the
    // real frame of that id into a "late" one, nor a newest reference id far ahead.
    auto packet = openFrame(shape.flags, std::move(decoded->data));
    if (!packet)
        return;
    pending_.eraseId(id);
    noteOpened(id, shape, complete.shards, now);
    if (Ids::isReference(id))
        noteCompletedReference(id);
    if (decoded->usedFec)
        stats_.fecRecovered();
    dispatch(id, shape.flags, std::move(*packet), complete.firstArrival, now);
}

void ClientMediaReceiver::noteOpened(uint32_t id, const FrameShape& shape,
                                     const std::map<int, std::vector<uint8_t>>& shards,
                                     base::Clock::TimePoint now) {
    completedRing_[id & 0xFF] = id;
    std::set<int> heldData;
    for (const auto& [index, bytes] : shards)
        if (index < shape.dataShards)
            heldData.insert(index);
    feedback_.frameCompleted(id, shape.dataShards, std::move(heldData), now);
    stats_.frameCompleted(shape.dataShards, shape.parityShards);
}

void ClientMediaReceiver::handleDecodedBlock(uint32_t blockId, const FrameShape& blockFrame,
                                             const P::BlockHeader& header,
                                             std::span<const uint8_t> slice, bool usedFec,
                                             base::Clock::TimePoint now) {
    const uint32_t origId = header.origFrameId;
    const BlockShape shape{header.blockCount, header.origFlags};
    PendingMultiBlock& entry = pendingMultiBlocks_.findOrAdd(origId, shape, PendingMultiBlock(now));
    entry.blocks.insert_or_assign(header.blockIndex,
                                  HeldBlock{blockId, blockFrame, {slice.begin(), slice.end()}});
    entry.usedFec = entry.usedFec || usedFec;
    if (entry.held() < shape.blockCount)
        return;

    const PendingMultiBlock whole = pendingMultiBlocks_.take(origId, shape);
    size_t joinedSize = 0;
    for (const auto& [index, held] : whole.blocks)
        joinedSize += held.slice.size();
    std::vector<uint8_t> joined;
    joined.reserve(joinedSize);
    for (const auto& [index, held] : whole.blocks)
        joined.insert(joined.end(), held.slice.begin(), held.slice.end());
    auto packet = openFrame(shape.origFlags, std::move(joined));
    if (!packet) {
        forgetRebuiltBlocks(whole);
        return;
    }
    pendingMultiBlocks_.eraseIf([&](uint32_t id, const auto& rival) {
        if (id != origId)
            return false;
        forgetRebuiltBlocks(rival.entry);
        return true;
    });
    for (const auto& [index, held] : whole.blocks) {
        // What the rebuilt block frame still learnt of late shards; without it, none count.
        if (const PendingFrame* rebuilt = pending_.find(held.frameId, held.shape))
            noteOpened(held.frameId, held.shape, rebuilt->shards, now);
        else
            completedRing_[held.frameId & 0xFF] = held.frameId;
        pending_.eraseId(held.frameId);
    }
    if (whole.usedFec)
        stats_.fecRecovered();
    if (Ids::isReference(origId))
        noteCompletedReference(origId);
    dispatch(origId, shape.origFlags, std::move(*packet), whole.firstArrival, now);
}

void ClientMediaReceiver::noteCandidateDropped(uint32_t frameId) {
    if (callbacks_.onCandidateDropped)
        callbacks_.onCandidateDropped(frameId);
}

void ClientMediaReceiver::forgetRebuiltBlocks(const PendingMultiBlock& entry) {
    for (const auto& [index, held] : entry.blocks)
        pending_.erase(held.frameId, held.shape);
}

std::optional<std::vector<uint8_t>> ClientMediaReceiver::openFrame(
    uint8_t flags, std::vector<uint8_t> data) const {
    const bool sealed = flags & P::kFlagSealed;
    // Holding a key, the host seals every frame: an unsealed one is not the host's.
    if (sealed != key_.has_value())
        return std::nullopt;
    if (!sealed)
        return data;
    return P::decrypt(data, *key_);
}

void ClientMediaReceiver::noteCompletedReference(uint32_t id) {
    if (latestCompletedVideoId_ == 0 || Ids::distance(id, latestCompletedVideoId_) > 0)
        latestCompletedVideoId_ = id;
}

void ClientMediaReceiver::dispatch(uint32_t id, uint8_t flags, std::vector<uint8_t> packet,
                                   base::Clock::TimePoint firstArrival,
                                   base::Clock::TimePoint now) {
    if (Ids::isAuxiliary(id) || packet.empty() ||
        packet[0] != stream::rawValue(stream::StreamPacketType::videoFrame)) {
        callbacks_.onPayload(packet);
        return;
    }
    stats_.videoFrameReassembled(
        std::chrono::duration<double, std::milli>(now - firstArrival).count());
    if (Ids::isDroppable(id))
        ordered_.droppableFrame(id, std::move(packet), now);
    else
        ordered_.referenceFrame(id, flags & P::kFlagKeyFrame, std::move(packet), now,
                                Policy::isNearLink(rttMs_));
}

// ---- maintenance ----

void ClientMediaReceiver::runMaintenance(base::Clock::TimePoint now) {
    feedback_.expireTracks(now, false);
    if (hasWorkInFlight()) {
        const bool referenceLost = pruneStalePending(now);
        ordered_.maintainRecovery(now, rttMs_, referenceLost);
    }
    sendFeedbackIfDue(now);
    if (now - lastKeepalive_ >= kKeepAliveInterval) {
        lastKeepalive_ = now;
        callbacks_.send(keepAliveHello_);
        flushStatsIfNeeded(now, true);
    }
}

std::optional<int64_t> ClientMediaReceiver::behind(uint32_t id) const {
    if (latestCompletedVideoId_ == 0 || Ids::isAuxiliary(id))
        return std::nullopt;
    const uint32_t reference = Ids::isDroppable(id) ? Ids::referenceOf(id) : id;
    return Ids::distance(latestCompletedVideoId_, reference);
}

bool ClientMediaReceiver::pruneStalePending(base::Clock::TimePoint now) {
    const bool near = Policy::isNearLink(rttMs_);
    const auto largeLimit = Policy::largeFrameLimit(near);
    bool referenceLost = false;
    pending_.eraseIf([&](uint32_t id, auto& candidate) {
        PendingFrame& frame = candidate.entry;
        const FrameShape& shape = candidate.signature;
        const auto age = now - frame.firstArrival;
        // Its large frame opens or is given up, and takes it along, within that time.
        if (frame.rebuiltBlock)
            return age > largeLimit;
        const auto cls = Policy::classify(id, shape.flags);
        const auto framesBehind = behind(id);
        if (Policy::shouldGiveUp(cls, age, framesBehind, near)) {
            feedback_.frameGivenUp(shape.dataShards, frame.held());
            // A frame that a delivered key frame has made moot is no reason to ask for another.
            if (isReferenceClass(cls) && ordered_.stillNeeds(id))
                referenceLost = true;
            return true;
        }
        if (!frame.nackSent &&
            Policy::nackDue(cls, age, framesBehind, rttMs_, shape.dataShards - frame.held()))
            maybeNack(id, shape, frame);
        return false;
    });

    ordered_.pruneDroppables(now, near);

    pendingMultiBlocks_.eraseIf([&](uint32_t origId, const auto& candidate) {
        if (now - candidate.entry.firstArrival <= largeLimit)
            return false;
        if (Ids::isReference(origId) && !(candidate.signature.origFlags & P::kFlagDroppable) &&
            ordered_.stillNeeds(origId))
            referenceLost = true;
        forgetRebuiltBlocks(candidate.entry);
        return true;
    });
    return referenceLost;
}

void ClientMediaReceiver::maybeNack(uint32_t id, const FrameShape& shape, PendingFrame& frame) {
    if (!key_)
        return;
    std::vector<uint8_t> missing;
    for (int i = 0; i < shape.dataShards && missing.size() < P::kMaxNackIndices; ++i)
        if (!frame.shards.count(i))
            missing.push_back(static_cast<uint8_t>(i));
    if (missing.empty())
        return;
    auto nack = P::buildNack(sessionId_, id, missing, *key_);
    if (!nack)
        return;
    frame.nackSent = true;
    callbacks_.send(*nack);
}

void ClientMediaReceiver::sendFeedbackIfDue(base::Clock::TimePoint now) {
    const auto report = feedback_.takeReport(now);
    if (!report || !key_)
        return;
    if (auto datagram = P::buildFeedback(sessionId_, report->lossPermille, report->maxBurst, *key_))
        callbacks_.send(*datagram);
}

void ClientMediaReceiver::flushStatsIfNeeded(base::Clock::TimePoint now, bool force) {
    if (auto s = stats_.flushIfDue(now, force, feedback_.lastReportedLossPermille()))
        callbacks_.onStats(*s);
}

}  // namespace transport
