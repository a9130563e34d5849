/*
 * Chooses a route, frame class and shard flags from a packet's type byte, its size and, for video,
 * its flag byte. A droppable frame is then checked against the sender's backlog and the ids left.
 * Separately, frameBlocks works out whether a payload must be cut and into how many blocks.
 * Nothing is remembered between calls, so the caller supplies the queue length and id
 * availability.
 */
#include "transport/HostPacketRouting.h"

#include "stream/StreamPacketType.h"
#include "transport/UdpFecProto.h"

namespace transport {

namespace P = UdpFecProto;

namespace {

constexpr size_t kMaxControlPacket = 1100;
constexpr size_t kMaxCodedPayload = 136'800;  // 120 shards of 1140 bytes
constexpr size_t kMaxBlocks = 255;            // the block count is one byte
constexpr int kMaxQueuedForDroppable = 4;

// Reads packet[0] unchecked, so the caller must rule out an empty packet first.
HostPacketRouting routeByType(std::span<const uint8_t> packet) {
    using stream::StreamPacketType;
    using R = HostPacketRoute;
    switch (static_cast<StreamPacketType>(packet[0])) {
        case StreamPacketType::videoFrame: {
            const uint8_t videoFlags = packet.size() > 1 ? packet[1] : 0;
            const bool key = videoFlags & stream::kVideoFlagKeyFrame;
            // The key flag wins when both are set, so a key frame is never dropped for lag.
            const bool droppable = !key && (videoFlags & stream::kVideoFlagDroppable);
            if (key)
                return {R::frame, FrameClass::keyVideo, P::kFlagKeyFrame, true, false};
            if (droppable)
                return {R::frame, FrameClass::droppableVideo, P::kFlagDroppable, true, true};
            return {R::frame, FrameClass::referenceVideo, 0, true, false};
        }
        case StreamPacketType::h264Config:
        case StreamPacketType::hevcConfig:
            return {R::frame, FrameClass::config, P::kFlagConfig, false, false, true};
        case StreamPacketType::audioPacket:
            return {R::frame, FrameClass::sound, P::kFlagAudio};
        case StreamPacketType::cursorImage:
        case StreamPacketType::cursorUpdate:
        case StreamPacketType::hostClipboard:
            // A packet of 1100 bytes still goes as a control datagram; one of 1101 goes as a
            // frame.
            if (packet.size() <= kMaxControlPacket)
                return {R::redundantControl};
            return {R::frame, FrameClass::config, 0};
        case StreamPacketType::hostDiagnostics:
            if (packet.size() <= kMaxControlPacket)
                return {R::control};
            return {};
        default:
            return {};
    }
}

}  // namespace

HostPacketRouting routeHostPacket(std::span<const uint8_t> packet, int queuedVideoFrames,
                                  bool droppableIdFree) {
    if (packet.empty())
        return {};
    const HostPacketRouting routing = routeByType(packet);
    // With three video frames waiting a droppable one still goes if an id is free; with four it is
    // dropped.
    if (routing.droppable && (queuedVideoFrames >= kMaxQueuedForDroppable || !droppableIdFree))
        return {};
    return routing;
}

std::optional<FrameBlocks> frameBlocks(size_t payloadSize, uint8_t frameFlags) {
    if (payloadSize <= kMaxCodedPayload)
        return FrameBlocks{};
    // Rounds up, so a partly filled last slice gets its own block.
    const size_t count = (payloadSize + P::kBlockSliceLength - 1) / P::kBlockSliceLength;
    if (count > kMaxBlocks)
        return std::nullopt;
    // The sealed box spans all blocks; each block frame on its own is not one.
    return FrameBlocks{count, static_cast<uint8_t>((frameFlags & ~P::kFlagSealed) | P::kFlagBlock)};
}

}  // namespace transport
