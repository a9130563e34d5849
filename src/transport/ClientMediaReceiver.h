#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/Clock.h"
#include "transport/FrameCandidates.h"
#include "transport/LossFeedback.h"
#include "transport/OrderedVideoDelivery.h"
#include "transport/ReceiverStatistics.h"
#include "transport/UdpFecProto.h"

namespace transport {

// What the viewer makes of the host's media datagrams, without socket or thread: shards are
// gathered into frames and rebuilt with the erasure code, large frames joined from their
// blocks, sealed frames and control datagrams opened, and the stream packets handed on in the
// order the decoder needs. Its maintenance pass asks for missing shards, gives up frames that
// cannot arrive in time, reports loss to the host and keeps the session alive.
//
// Shards carry no session id and no MAC. Holding a key, only sealed frames count, so a
// stranger who guesses the port can inject nothing; and nothing a frame says moves the
// receiver's notion of the newest frame until it has been opened. A frame is bound to the
// header of its first shard and a large frame to its first block's count and flags: a forged
// datagram under the same id starts a rival candidate and cannot spoil the host's frame; only
// the candidate that opens marks its id done, moves the newest id and counts in the loss
// report (a large frame marks the ids of all its blocks when it opens).
//
// Single-threaded: the receive loop calls everything; every callback runs inside the call.
class ClientMediaReceiver {
public:
    struct Callbacks {
        std::function<void(std::span<const uint8_t> packet)> onPayload;
        std::function<void()> onUnrecoverableVideoDrop;
        std::function<void(const ReceiverStats&)> onStats;
        // Retransmission requests, loss reports and keep-alive hellos to the host.
        std::function<void(std::span<const uint8_t> datagram)> send;
        // A frame in reassembly (a shard frame's id, or a large frame's) was given up to make
        // room for a rival or another frame: at most kCandidatesPerId are kept under one id,
        // kFrameCandidates frames and kLargeFrameCandidates large frames in all.
        std::function<void(uint32_t frameId)> onCandidateDropped = nullptr;
    };

    static constexpr size_t kCandidatesPerId = 4;
    static constexpr size_t kFrameCandidates = 512;
    static constexpr size_t kLargeFrameCandidates = 16;

    // keepAliveHello: the hello that tells the host once a second that the session lives.
    ClientMediaReceiver(uint32_t sessionId, std::optional<SessionKey> key,
                        std::vector<uint8_t> keepAliveHello, Callbacks callbacks,
                        base::Clock::TimePoint now);

    // One datagram from the host, starting at its magic byte.
    void handleDatagram(std::span<const uint8_t> datagram, base::Clock::TimePoint now);
    void runMaintenance(base::Clock::TimePoint now);
    void flushStatsIfNeeded(base::Clock::TimePoint now, bool force);

    // The round trip in whole milliseconds, 0 while unknown.
    void setMeasuredRttMs(int rttMs) { rttMs_ = rttMs; }
    // Frames under reassembly or waiting for their turn, or a key frame awaited: the loop then
    // wakes often enough for the repair deadlines.
    bool hasWorkInFlight() const;

private:
    // What every shard of one frame carries alike; a shard that differs belongs to another.
    struct FrameShape {
        uint8_t flags = 0;
        uint8_t dataShards = 0;
        uint8_t parityShards = 0;
        uint16_t shardLen = 0;
        uint32_t totalLen = 0;
        bool operator==(const FrameShape&) const = default;
    };
    // What every block of one large frame carries alike.
    struct BlockShape {
        uint8_t blockCount = 0;
        uint8_t origFlags = 0;
        bool operator==(const BlockShape&) const = default;
    };
    struct PendingFrame {
        explicit PendingFrame(base::Clock::TimePoint at) : firstArrival(at) {}
        base::Clock::TimePoint firstArrival;
        // Once a block frame is rebuilt its bytes have gone into the large frame, and the
        // indices alone stay: which shards came, until the large frame opens.
        std::map<int, std::vector<uint8_t>> shards;
        bool nackSent = false;
        bool rebuiltBlock = false;
        int held() const { return static_cast<int>(shards.size()); }
    };
    struct HeldBlock {
        uint32_t frameId = 0;  // the block frame's own id
        FrameShape shape;
        std::vector<uint8_t> slice;
    };
    struct PendingMultiBlock {
        explicit PendingMultiBlock(base::Clock::TimePoint at) : firstArrival(at) {}
        base::Clock::TimePoint firstArrival;
        std::map<int, HeldBlock> blocks;
        bool usedFec = false;
        int held() const { return static_cast<int>(blocks.size()); }
    };

    void handleControl(std::span<const uint8_t> datagram);
    void handleShard(const UdpFecProto::ShardHeader& header, std::span<const uint8_t> datagram,
                     base::Clock::TimePoint now);
    void completeFrame(uint32_t frameId, const FrameShape& shape, PendingFrame& frame,
                       base::Clock::TimePoint now);
    void handleDecodedBlock(uint32_t blockId, const FrameShape& blockFrame,
                            const UdpFecProto::BlockHeader& header, std::span<const uint8_t> slice,
                            bool usedFec, base::Clock::TimePoint now);
    // A frame has opened: its id is marked done and its shards count in the statistics.
    void noteOpened(uint32_t frameId, const FrameShape& shape,
                    const std::map<int, std::vector<uint8_t>>& shards, base::Clock::TimePoint now);
    // A large frame that opened or was given up takes its rebuilt block frames along.
    void forgetRebuiltBlocks(const PendingMultiBlock& entry);
    void noteCandidateDropped(uint32_t frameId);
    // Opens a whole frame; none when it is not sealed the way this receiver requires.
    std::optional<std::vector<uint8_t>> openFrame(uint8_t flags, std::vector<uint8_t> data) const;
    void noteCompletedReference(uint32_t frameId);
    void dispatch(uint32_t frameId, uint8_t flags, std::vector<uint8_t> packet,
                  base::Clock::TimePoint firstArrival, base::Clock::TimePoint now);
    bool pruneStalePending(base::Clock::TimePoint now);
    void maybeNack(uint32_t frameId, const FrameShape& shape, PendingFrame& frame);
    void sendFeedbackIfDue(base::Clock::TimePoint now);
    std::optional<int64_t> behind(uint32_t frameId) const;

    const uint32_t sessionId_;
    const std::optional<SessionKey> key_;
    const std::vector<uint8_t> keepAliveHello_;
    Callbacks callbacks_;
    int rttMs_ = 0;

    uint32_t lastDownstreamCtrlSeq_ = 0;
    uint32_t lastDownstreamCursorCtrlSeq_ = 0;
    FrameCandidates<FrameShape, PendingFrame> pending_;
    FrameCandidates<BlockShape, PendingMultiBlock> pendingMultiBlocks_;
    // Slot (id & 0xFF) holds the last frame id completed there, to recognise late shards.
    std::array<uint32_t, 256> completedRing_{};
    uint32_t latestCompletedVideoId_ = 0;
    base::Clock::TimePoint lastKeepalive_;

    ReceiverStatistics stats_;
    LossFeedback feedback_;
    OrderedVideoDelivery ordered_;
};

}  // namespace transport
