#include "transport/ClientMediaReceiver.h"

#include <algorithm>
#include <set>

#include "base/Bytes.h"
#include "host/StreamPacketType.h"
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
        if (type == host::rawValue(host::StreamPacketType::cursorImage) ||
            type == host::rawValue(host::StreamPacketType::cursorUpdate)) {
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
    auto [it, inserted] = pending_.try_emplace(id);
    PendingFrame& frame = it->second;
    if (inserted) {
        frame.flags = header.flags;
        frame.dataShards = header.dataShards;
        frame.parityShards = header.parityShards;
        frame.shardLen = header.shardLen;
        frame.totalLen = static_cast<int>(std::min<uint32_t>(header.totalLen, INT32_MAX));
        frame.firstArrival = now;
    }
    const auto bytes = d.subspan(P::kShardHeaderLength, header.shardLen);
    frame.shards.insert_or_assign(header.index, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // Decoded as soon as any dataShards shards are here; the rest of the parity is not awaited.
    if (static_cast<int>(frame.shards.size()) < frame.dataShards)
        return;
    PendingFrame complete = std::move(frame);
    pending_.erase(it);
    completeFrame(id, std::move(complete), now);
}

void ClientMediaReceiver::completeFrame(uint32_t id, PendingFrame frame,
                                        base::Clock::TimePoint now) {
    // An undecodable frame leaves no mark: its remaining shards gather again and are given up,
    // which counts the loss.
    auto decoded = ReedSolomonFEC::decode(frame.dataShards, frame.parityShards, frame.shardLen,
                                          frame.totalLen, frame.shards);
    if (!decoded)
        return;
    const bool isBlock = frame.flags & P::kFlagBlock;
    std::optional<std::vector<uint8_t>> packet;
    if (!isBlock) {
        // A forged frame must leave no trace: neither its id in the ring, where it would turn
        // the real frame of that id into a "late" one, nor a newest reference id far ahead.
        packet = openFrame(frame.flags, std::move(decoded->data));
        if (!packet)
            return;
        if (Ids::isReference(id))
            noteCompletedReference(id);
    }
    completedRing_[id & 0xFF] = id;

    std::set<int> heldData;
    for (const auto& [index, bytes] : frame.shards)
        if (index < frame.dataShards)
            heldData.insert(index);
    feedback_.frameCompleted(id, frame.dataShards, std::move(heldData), now);
    stats_.frameCompleted(frame.dataShards, frame.parityShards);

    if (isBlock) {
        handleDecodedMultiBlock(decoded->data, decoded->usedFec, now);
        return;
    }
    if (decoded->usedFec)
        stats_.fecRecovered();
    dispatch(id, frame.flags, std::move(*packet), frame.firstArrival, now);
}

void ClientMediaReceiver::handleDecodedMultiBlock(std::span<const uint8_t> block, bool usedFec,
                                                  base::Clock::TimePoint now) {
    const auto header = P::BlockHeader::parse(block);
    if (!header || header->blockCount == 0 || header->blockIndex >= header->blockCount)
        return;
    const auto slice = block.subspan(P::kBlockHeaderLength);
    if (slice.size() > P::kBlockSliceLength)
        return;
    auto [it, inserted] = pendingMultiBlocks_.try_emplace(header->origFrameId);
    PendingMultiBlock& entry = it->second;
    if (inserted) {
        entry.origFlags = header->origFlags;
        entry.blockCount = header->blockCount;
        entry.firstArrival = now;
    }
    entry.blocks.insert_or_assign(header->blockIndex,
                                  std::vector<uint8_t>(slice.begin(), slice.end()));
    entry.usedFec = entry.usedFec || usedFec;
    if (static_cast<int>(entry.blocks.size()) < entry.blockCount)
        return;

    const uint32_t origId = header->origFrameId;
    PendingMultiBlock whole = std::move(entry);
    pendingMultiBlocks_.erase(it);
    std::vector<uint8_t> joined;
    joined.reserve(whole.blocks.size() * P::kBlockSliceLength);
    for (int i = 0; i < whole.blockCount; ++i) {
        // A later block announced a larger count than the first: the frame cannot be whole.
        auto part = whole.blocks.find(i);
        if (part == whole.blocks.end())
            return;
        joined.insert(joined.end(), part->second.begin(), part->second.end());
    }
    auto packet = openFrame(whole.origFlags, std::move(joined));
    if (!packet)
        return;
    if (whole.usedFec)
        stats_.fecRecovered();
    if (Ids::isReference(origId))
        noteCompletedReference(origId);
    dispatch(origId, whole.origFlags, std::move(*packet), whole.firstArrival, now);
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
        packet[0] != host::rawValue(host::StreamPacketType::videoFrame)) {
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
    bool referenceLost = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& [id, frame] = *it;
        const auto cls = Policy::classify(id, frame.flags);
        const auto age = now - frame.firstArrival;
        const auto framesBehind = behind(id);
        const int held = static_cast<int>(frame.shards.size());
        if (Policy::shouldGiveUp(cls, age, framesBehind, near)) {
            feedback_.frameGivenUp(frame.dataShards, held);
            // A frame that a delivered key frame has made moot is no reason to ask for another.
            if (isReferenceClass(cls) && ordered_.stillNeeds(id))
                referenceLost = true;
            it = pending_.erase(it);
            continue;
        }
        if (!frame.nackSent &&
            Policy::nackDue(cls, age, framesBehind, rttMs_, frame.dataShards - held))
            maybeNack(id, frame);
        ++it;
    }

    ordered_.pruneDroppables(now, near);

    const auto largeLimit = Policy::largeFrameLimit(near);
    std::erase_if(pendingMultiBlocks_, [&](const auto& entry) {
        const auto& [origId, blocks] = entry;
        if (now - blocks.firstArrival <= largeLimit)
            return false;
        if (Ids::isReference(origId) && !(blocks.origFlags & P::kFlagDroppable) &&
            ordered_.stillNeeds(origId))
            referenceLost = true;
        return true;
    });
    return referenceLost;
}

void ClientMediaReceiver::maybeNack(uint32_t id, PendingFrame& frame) {
    if (!key_)
        return;
    std::vector<uint8_t> missing;
    for (int i = 0; i < frame.dataShards && missing.size() < P::kMaxNackIndices; ++i)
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
