#pragma once

// How the datagram server sends one of the engine's stream packets to a session: as a sealed
// control datagram (some twice, in case one is lost), as an erasure-coded frame, or not at all;
// and how a frame too large for one erasure-coded frame is cut into blocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/RedundancyPolicy.h"

namespace transport {

enum class HostPacketRoute { drop, control, redundantControl, frame };

struct HostPacketRouting {
    HostPacketRoute route = HostPacketRoute::drop;
    FrameClass frameClass = FrameClass::config;
    uint8_t flags = 0;       // the frame's shard flags, before sealing
    bool isVideo = false;    // a video frame: it takes a reference or droppable id and is paced
    bool droppable = false;  // may be left out when the sender lags
    // Leaves in order with the video frames, though not paced: the parameter sets, without
    // which the key frame the encoder put behind them cannot be decoded.
    bool videoOrder = false;
    bool operator==(const HostPacketRouting&) const = default;
};

// `queuedVideoFrames`: the video frames handed to the sender and not yet sent. `droppableIdFree`:
// whether the session has a droppable id left after its latest reference frame. Both matter
// only to a droppable frame, which is dropped when the sender lags or no id is left.
HostPacketRouting routeHostPacket(std::span<const uint8_t> packet, int queuedVideoFrames,
                                  bool droppableIdFree);

struct FrameBlocks {
    size_t count = 0;
    uint8_t flags = 0;  // the block frames' shard flags
    bool operator==(const FrameBlocks&) const = default;
};

// A frame payload (sealed when `frameFlags` says so) of more than one erasure-coded frame can
// carry goes as blocks, each its own frame. Zero blocks: it goes whole. None: more blocks than
// the block header can count.
std::optional<FrameBlocks> frameBlocks(size_t payloadSize, uint8_t frameFlags);

}  // namespace transport
