// The sending side of the datagram server: routing of the engine's packets, frames and their
// protection, large frames in blocks, pacing, control datagrams and statistics.

#include <cmath>
#include <thread>

#include "base/Crypto.h"
#include "transport/HostPacketRouting.h"
#include "transport/ShardPacer.h"
#include "transport/UdpVideoHostServer.h"

namespace transport {

namespace P = UdpFecProto;

namespace {

// Turns each packet from the engine into datagrams for one session. The packet is routed under
// lock_ on the caller's thread, then either sealed as a control datagram or copied into a job for
// a send queue. There the job is sealed, split into blocks if it is large, encoded with parity,
// stored in the session's ring of sent frames and sent, video at a planned pace. Counters, rings
// and spare buffers are shared between the threads and guarded by lock_, which is released for
// encoding, sleeping and sending. Frame jobs carry the generation they were queued under, so work
// left over from before a stop ends early.
constexpr auto kRedundantControlDelay = std::chrono::milliseconds(3);
// Buffers of frames that left their ring slots, waiting for the next frames.
constexpr size_t kMaxSpareShardBuffers = 8;

}  // namespace

// Routing, the frame id and the queue count are settled under one hold of lock_, so two callers
// cannot get the same id or decide on the same queue depth. Copying the packet comes after the
// lock is released. Without a running server, a socket or a known session the packet is dropped.
void UdpVideoHostServer::handleHostPacket(uint32_t sessionId, std::span<const uint8_t> packet) {
    HostPacketRouting r;
    FrameJob job;
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(sessionId);
        if (!running_ || !socket_ || it == clients_.end())
            return;
        UdpClient& client = it->second;
        r = routeHostPacket(packet, queuedVideoCount_, client.frameIds.droppableAvailable());
        if (r.route == HostPacketRoute::drop)
            return;
        job.addr = client.addr;
        job.key = aesKey_;
        if (r.route == HostPacketRoute::frame) {
            if (r.isVideo) {
                // Dereferencing is sound because the router was told whether a droppable id was
                // available under this same hold of lock_; releasing the lock in between would let
                // another caller take the id.
                job.frameId = r.droppable ? *client.frameIds.nextDroppable()
                                          : client.frameIds.nextReference();
                // Counted when queued, not when sent, so the very next packet is routed with this
                // frame in view. Whichever way sendFrame ends for a video job, it has to take the
                // count down once.
                ++queuedVideoCount_;
                diagMaxQueueDepth_ = std::max(diagMaxQueueDepth_, queuedVideoCount_);
            } else {
                job.frameId = client.frameIds.nextAuxiliary();
            }
            // The job keeps its own reference to the socket and the number of the run it belongs
            // to. The socket therefore outlives a stop until the job is done, while the generation
            // tells the job that it is stale.
            job.generation = generation_;
            job.socket = socket_;
            job.lossPermille = client.adaptiveLossPermille;
            job.maxBurst = client.adaptiveMaxBurst;
            job.hasFeedback = client.hasFeedback;
            job.burstLossPacing = client.burstLossPacing;
        }
    }
    // Control packets are sent only sealed: without a key they are dropped here, whereas frames go
    // on and are sent open.
    if (r.route != HostPacketRoute::frame) {
        if (!job.key)
            return;
        sendEncryptedControl(job.addr, sessionId, *job.key, packet,
                             r.route == HostPacketRoute::redundantControl);
        return;
    }
    job.sessionId = sessionId;
    job.isVideo = r.isVideo;
    job.flags = r.flags;
    job.frameClass = r.frameClass;
    // The one copy of the packet, into a buffer of an earlier frame: the caller's thread pays
    // for no allocation of its own.
    const size_t front = job.key ? base::kBoxNonceSize : 0;
    // With a key the buffer is laid out as nonce, packet, tag, so sealing later needs neither a
    // second buffer nor a shift of the data. Without a key both margins are zero and the packet
    // starts at the first byte.
    const size_t length = front + packet.size() + (job.key ? base::kBoxTagSize : 0);
    job.payload = takeShardBuffer(length);
    job.payload.resize(length);
    std::copy(packet.begin(), packet.end(), job.payload.begin() + front);

    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    // Video goes out paced, one frame after another, and the parameter sets in their place
    // among the frames; everything else at once.
    auto& queue = r.isVideo || r.videoOrder ? sendQueue_ : ctrlSendQueue_;
    queue.async([weak, job = std::move(job)]() mutable {
        if (auto self = weak.lock())
            self->sendFrame(std::move(job));
    });
}

// Runs on a send queue. The order matters: sealing sets a flag and fixes the final size, both of
// which the split into blocks depends on, and parity is computed over the sealed bytes.
void UdpVideoHostServer::sendFrame(FrameJob job) {
    // Queued before a stop: it lets go of the socket unsent.
    if (!isCurrent(job.generation)) {
        std::lock_guard guard(lock_);
        // The count is lowered for unsent video too, or the router would go on seeing a queue that
        // no longer exists. The floor of zero keeps a late job from driving it negative.
        if (job.isVideo)
            queuedVideoCount_ = std::max(queuedVideoCount_ - 1, 0);
        keepShardBufferLocked(std::move(job.payload));
        return;
    }
    // Sealed where it lies, in the buffer the shards go out of.
    ReedSolomonFEC::ShardBuffer payload = std::move(job.payload);
    if (job.key) {
        if (P::sealInPlace(*job.key, payload)) {
            job.flags |= P::kFlagSealed;
        } else {
            // Sent open, as a host without a key sends.
            const size_t length = payload.size() - base::kBoxOverhead;
            // Moves the packet down over the unused nonce space and cuts off the rest, so the
            // payload looks just as if no room had been left. The sealed flag stays unset.
            std::copy_n(payload.begin() + base::kBoxNonceSize, length, payload.begin());
            payload.resize(length);
        }
    }
    // Works from the loss figures copied when the packet was queued, so feedback that arrives
    // while the job waits counts from later packets on.
    const Redundancy red =
        redundancyFor(job.frameClass, job.hasFeedback, job.lossPermille, job.maxBurst);

    // There are three outcomes: no value means the frame cannot be described in blocks, a count of
    // zero means it goes out whole, and a positive count is the number of blocks. The first two
    // differ, so test the optional before the count.
    const std::optional<FrameBlocks> blocks = frameBlocks(payload.size(), job.flags);
    if (!blocks || blocks->count > 0) {
        sendBlocks(job, payload, blocks, red.ratio, red.minParity);
        keepShardBuffer(std::move(payload));
        return;
    }
    auto encoded = std::make_shared<ReedSolomonFEC::EncodedFrame>(
        ReedSolomonFEC::encode(std::move(payload), red.ratio, red.minParity));
    // Stored before the first shard leaves, so the ring already holds the frame while its paced
    // sending is still under way. The local reference keeps the shards alive even if the slot is
    // overwritten meanwhile.
    storeSent(job.sessionId, {job.frameId, job.flags, encoded}, job.isVideo);
    if (job.isVideo) {
        sendVideoFrameShards(*job.socket, job.addr, job.frameId, job.flags, *encoded,
                             job.generation, job.burstLossPacing);
        std::lock_guard guard(lock_);
        queuedVideoCount_ = std::max(queuedVideoCount_ - 1, 0);
    } else {
        sendShardRange(*job.socket, job.addr, job.frameId, job.flags, *encoded, 0,
                       encoded->dataShards + encoded->parityShards);
    }
}

// Works in two passes: all blocks are encoded and stored first, then sent in order. The payload is
// only a view, so the caller must keep its buffer until this returns, and may reuse it afterwards
// because each block has its own copy.
void UdpVideoHostServer::sendBlocks(FrameJob& job, std::span<const uint8_t> payload,
                                    std::optional<FrameBlocks> split, double ratio, int minParity) {
    if (!split) {
        // Too large for the block header to describe. A smaller key frame lets the viewer go on.
        {
            std::lock_guard guard(lock_);
            ++diagOversizeDropped_;
            if (job.isVideo)
                queuedVideoCount_ = std::max(queuedVideoCount_ - 1, 0);
        }
        // Called after lock_ has been released, so the engine does not run under the server's
        // lock.
        engine_.requestKeyFrame();
        return;
    }
    const size_t blockCount = split->count;
    const uint8_t blockFlags = split->flags;
    std::vector<RecentSentFrame> blocks;
    for (size_t i = 0; i < blockCount && isCurrent(job.generation); ++i) {
        const size_t from = i * P::kBlockSliceLength;
        // The last block takes what is left: a payload of two and a half slices in three blocks
        // gives two full slices and one half.
        const size_t to = std::min(from + P::kBlockSliceLength, payload.size());
        std::vector<uint8_t> header;
        // The frame's own id and flags travel in this header, inside the protected data. The
        // shards carry the block's auxiliary id and the block flags instead, so each block is
        // encoded and stored like a frame of its own.
        P::BlockHeader{job.frameId, static_cast<uint8_t>(i), static_cast<uint8_t>(blockCount),
                       job.flags}
            .appendTo(header);
        ReedSolomonFEC::ShardBuffer block = takeShardBuffer(header.size() + (to - from));
        block.resize(header.size() + (to - from));
        std::copy(header.begin(), header.end(), block.begin());
        std::copy(payload.begin() + from, payload.begin() + to, block.begin() + header.size());
        uint32_t blockId = FrameIdAllocator::kFirstAuxId;
        {
            std::lock_guard guard(lock_);
            auto it = clients_.find(job.sessionId);
            if (it != clients_.end())
                blockId = it->second.frameIds.nextAuxiliary();
        }
        auto encoded = std::make_shared<ReedSolomonFEC::EncodedFrame>(
            ReedSolomonFEC::encode(std::move(block), ratio, minParity));
        // This list holds a reference to every encoded block until the second pass is over, which
        // also keeps storeSent from recycling a buffer that is still to be sent.
        blocks.push_back({blockId, blockFlags, encoded});
        storeSent(job.sessionId, blocks.back(), true);
    }
    for (const RecentSentFrame& b : blocks) {
        if (!isCurrent(job.generation))
            break;
        if (job.isVideo)
            sendVideoFrameShards(*job.socket, job.addr, b.frameId, b.flags, *b.encoded,
                                 job.generation, job.burstLossPacing);
        else
            sendShardRange(*job.socket, job.addr, b.frameId, b.flags, *b.encoded, 0,
                           b.encoded->dataShards + b.encoded->parityShards);
    }
    // Lowered once for the whole frame, however many blocks it had, and also when a stop cut the
    // loops short.
    if (job.isVideo) {
        std::lock_guard guard(lock_);
        queuedVideoCount_ = std::max(queuedVideoCount_ - 1, 0);
    }
}

void UdpVideoHostServer::storeSent(uint32_t sessionId, const RecentSentFrame& frame,
                                   bool countForDiag) {
    std::lock_guard guard(lock_);
    auto it = clients_.find(sessionId);
    const bool isBlock = frame.flags & P::kFlagBlock;
    if (it != clients_.end()) {
        UdpClient& client = it->second;
        // The top bit of the id picks the ring and the low bits the slot, so a new frame replaces
        // the one 64 auxiliary or 256 video ids earlier. Video id 0x105 lands in slot 5, over id
        // 5. A replaced frame gives up its buffer only if the ring held the last reference; one
        // still being sent holds a second.
        auto& slot = (frame.frameId & 0x80000000u) ? client.auxSentRing[frame.frameId & 0x3F]
                                                   : client.videoSentRing[frame.frameId & 0xFF];
        // Copies of a stored frame are only taken under the lock: a last reference stays last.
        if (slot && slot->encoded.use_count() == 1)
            keepShardBufferLocked(std::move(slot->encoded->flatBuffer));
        slot = frame;
    } else if (!isBlock) {
        return;
    }
    // Blocks count whether or not their session is still there; whole frames only while it is.
    if (countForDiag) {
        diagDataShards_ += frame.encoded->dataShards;
        diagParityShards_ += frame.encoded->parityShards;
    }
}

// Picks the smallest spare that is large enough. With spares of 4000 and 9000 bytes, a request for
// 3000 gets the first; a request for 10000 gets an empty buffer and both spares stay. The result
// has length zero, so callers must resize it.
ReedSolomonFEC::ShardBuffer UdpVideoHostServer::takeShardBuffer(size_t bytes) {
    std::lock_guard guard(lock_);
    // A buffer that has to grow is copied into fresh memory: one that fits is left for a frame
    // it does fit.
    auto best = spareShardBuffers_.end();
    for (auto it = spareShardBuffers_.begin(); it != spareShardBuffers_.end(); ++it) {
        if (it->capacity() >= bytes &&
            (best == spareShardBuffers_.end() || it->capacity() < best->capacity()))
            best = it;
    }
    if (best == spareShardBuffers_.end())
        return {};
    ReedSolomonFEC::ShardBuffer buffer = std::move(*best);
    spareShardBuffers_.erase(best);
    buffer.clear();
    return buffer;
}

void UdpVideoHostServer::keepShardBuffer(ReedSolomonFEC::ShardBuffer buffer) {
    std::lock_guard guard(lock_);
    keepShardBufferLocked(std::move(buffer));
}

// The caller must hold lock_. Buffers without capacity, such as moved-from ones, are not kept, and
// once the list is full further ones are simply freed.
void UdpVideoHostServer::keepShardBufferLocked(ReedSolomonFEC::ShardBuffer buffer) {
    if (buffer.capacity() > 0 && spareShardBuffers_.size() < kMaxSpareShardBuffers)
        spareShardBuffers_.push_back(std::move(buffer));
}

void UdpVideoHostServer::sendVideoFrameShards(const UdpSocket& socket, const sockaddr_in& to,
                                              uint32_t frameId, uint8_t flags,
                                              const ReedSolomonFEC::EncodedFrame& encoded,
                                              uint64_t generation, bool burstLossPacing) {
    const int total = encoded.dataShards + encoded.parityShards;
    const int size = encoded.shardLen + static_cast<int>(P::kShardHeaderLength);
    PacingPlan plan;
    {
        std::lock_guard guard(lock_);
        // The plan is made once per frame or block from the settings of the moment. A change
        // through setPacing therefore takes effect with the next one, and the queue count used
        // here still includes the frame being sent.
        plan = planPacing(total, size, pacingBitrateKbps_, pacingFps_, pacingIsLan_,
                          queuedVideoCount_, flags, burstLossPacing);
    }
    using Seconds = std::chrono::duration<double>;
    switch (plan.mode) {
        case PacingPlan::Mode::allAtOnce:
            sendShardRange(socket, to, frameId, flags, encoded, 0, total);
            return;
        case PacingPlan::Mode::lanBursts:
            // Ranges are half open: 50 shards in groups of 20 go out as 0 to 20, 20 to 40 and 40
            // to 50, with two gaps. The group size must be positive, or the loop would not
            // advance.
            for (int start = 0; start < total; start += plan.groupSize) {
                if (start > 0) {
                    std::this_thread::sleep_for(Seconds(plan.burstGapSeconds));
                    // Checked after the sleep rather than before it, so a stop during the gap
                    // holds back the next burst.
                    if (!isCurrent(generation))
                        return;
                }
                sendShardRange(socket, to, frameId, flags, encoded, start,
                               std::min(start + plan.groupSize, total));
            }
            return;
        case PacingPlan::Mode::paced:
            break;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < total;) {
        const int end = std::min(sent + plan.groupSize, total);
        sendShardRange(socket, to, frameId, flags, encoded, sent, end);
        sent = end;
        if (sent == total)
            break;
        // Targets are measured from the start of the frame, not from the previous group, so a late
        // wake-up is made up for instead of adding up. With 100 shards and a window of 10 ms, the
        // group after shard 40 is due at 4 ms; if 3 ms have passed, the wait is 1 ms.
        const auto target = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        Seconds(plan.windowSeconds * sent / total));
        const double wait = Seconds(target - std::chrono::steady_clock::now()).count();
        if (wait > PacingPlan::kMinSleepSeconds)
            std::this_thread::sleep_for(Seconds(std::min(wait, PacingPlan::kMaxSleepSeconds)));
        if (!isCurrent(generation))
            return;
    }
    // Reached only by paced frames sent to the end; bursts, unpaced frames and stopped ones leave
    // the maximum alone.
    const double pacedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard guard(lock_);
    diagMaxPacedMs_ = std::max(diagMaxPacedMs_, pacedMs);
}

void UdpVideoHostServer::sendShardRange(const UdpSocket& socket, const sockaddr_in& to,
                                        uint32_t frameId, uint8_t flags,
                                        const ReedSolomonFEC::EncodedFrame& encoded, int startIdx,
                                        int endIdx) {
    // The headers differ in their index byte only; the shards go out of the frame's buffer.
    // Both arrays live on for the thread's next range.
    thread_local std::vector<uint8_t> headers;
    thread_local std::vector<UdpSocket::Datagram> datagrams;
    const size_t count = static_cast<size_t>(std::max(endIdx - startIdx, 0));
    // Sized in full before the loop, because the datagrams hold spans into this array and growing
    // it later would leave them dangling.
    headers.resize(count * P::kShardHeaderLength);
    datagrams.clear();
    // Index and both shard counts get one byte each and the shard length two, so the encoder's
    // values must stay within 255 and 65535 to survive these casts.
    P::ShardHeader header{frameId,
                          flags,
                          static_cast<uint8_t>(encoded.dataShards),
                          static_cast<uint8_t>(encoded.parityShards),
                          0,
                          static_cast<uint16_t>(encoded.shardLen),
                          static_cast<uint32_t>(encoded.totalLen)};
    for (size_t n = 0; n < count; ++n) {
        const int i = startIdx + static_cast<int>(n);
        header.index = static_cast<uint8_t>(i);
        const std::span<uint8_t> head =
            std::span(headers).subspan(n * P::kShardHeaderLength, P::kShardHeaderLength);
        header.writeTo(head);
        datagrams.push_back({head, encoded.shard(i)});
    }
    socket.sendBatch(to, datagrams);
}

void UdpVideoHostServer::sendEncryptedControl(const sockaddr_in& to, uint32_t sessionId,
                                              const SessionKey& key,
                                              std::span<const uint8_t> payload, bool redundant) {
    uint32_t seq = 0;
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(sessionId);
        if (it != clients_.end()) {
            // The number is taken and advanced under lock_, so concurrent control packets of a
            // session get different ones. It is used up even if building the datagram then fails.
            seq = it->second.nextDownstreamCtrlSeq;
            it->second.nextDownstreamCtrlSeq = P::nextSeq(seq);
        }
    }
    auto datagram = P::buildControl(sessionId, seq, payload, key);
    if (!datagram)
        return;
    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    auto sendNow = [weak, to, datagram = std::move(*datagram)] {
        auto self = weak.lock();
        if (!self)
            return;
        // The socket is looked up at the moment of sending, unlike for frames, so a datagram still
        // queued when the socket has gone is dropped quietly.
        if (auto socket = self->currentSocket())
            socket->sendTo(to, datagram);
    };
    // Both sends use the same finished datagram, so the repeat carries the same sequence number
    // and the same bytes. The delay sets them apart, so that one short loss is less likely to take
    // both.
    ctrlSendQueue_.async(sendNow);
    if (redundant)
        ctrlSendQueue_.asyncAfter(kRedundantControlDelay, sendNow);
}

void UdpVideoHostServer::setPacing(int bitrateKbps, int fps, bool isLan) {
    std::lock_guard guard(lock_);
    // Out-of-range values are pulled to the nearest limit, not refused: 0 becomes 500 kbps and
    // 60000 becomes 40000. Neither rate can thus reach the pacing plan as zero through this call.
    pacingBitrateKbps_ = std::clamp(bitrateKbps, 500, 40000);
    pacingFps_ = std::clamp(fps, 15, 120);
    pacingIsLan_ = isLan;
}

// Reading also resets: the counters and maxima cover the time since the last call, so there should
// be one consumer. Loss, burst and session count describe the present clients and are not cleared.
host::DatagramDiagSnapshot UdpVideoHostServer::consumeDiagSnapshot() {
    std::shared_ptr<UdpSocket> socket;
    host::DatagramDiagSnapshot s;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, client] : clients_) {
            s.maxLossPermille = std::max(s.maxLossPermille, client.adaptiveLossPermille);
            s.maxBurst = std::max(s.maxBurst, client.adaptiveMaxBurst);
        }
        // Parity relative to data: 20 parity shards for 100 data shards give 20 percent. The zero
        // case avoids a division by zero when nothing was sent in the interval.
        s.fecOverheadPercent =
            diagDataShards_ == 0
                ? 0
                : static_cast<int>(std::round(diagParityShards_ * 100.0 / diagDataShards_));
        s.nackCount = diagNackCount_;
        s.maxPacedMs = diagMaxPacedMs_;
        s.maxQueueDepth = diagMaxQueueDepth_;
        s.sessionCount = static_cast<int>(clients_.size());
        s.oversizeFramesDropped = diagOversizeDropped_;
        diagNackCount_ = 0;
        diagMaxPacedMs_ = 0;
        diagMaxQueueDepth_ = 0;
        diagDataShards_ = 0;
        diagParityShards_ = 0;
        diagOversizeDropped_ = 0;
        socket = socket_;
    }
    // Asked outside the lock; the copied reference keeps the socket alive even if the server lets
    // go of it meanwhile.
    if (socket) {
        s.sendBufferBytes = socket->sendBufferBytes();
        s.receiveBufferBytes = socket->receiveBufferBytes();
    }
    return s;
}

}  // namespace transport
