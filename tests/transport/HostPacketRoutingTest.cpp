// Where the datagram server sends the engine's packets, and how it cuts large frames into
// blocks: the edges of both.

#include <gtest/gtest.h>

#include <vector>

#include "transport/HostPacketRouting.h"
#include "transport/UdpFecProto.h"

namespace transport {
namespace {

namespace P = UdpFecProto;
using R = HostPacketRoute;

// Builds a packet whose first byte is its type and, for video, whose second byte carries the frame
// bits; the rest is 0x5A filler. The size checks let a case ask for no bytes at all, or for the
// type byte alone as in "bare video type".
std::vector<uint8_t> packet(uint8_t type, uint8_t second, size_t size) {
    std::vector<uint8_t> p(size, 0x5A);
    if (size > 0)
        p[0] = type;
    if (size > 1)
        p[1] = second;
    return p;
}

// A long queue or a lack of droppable ids holds back droppable video but not key or reference
// frames: those still go with 9 queued and no id left, while a droppable frame passes with 3
// queued and is dropped at 4. In the second byte 0x01 wins over 0x04, so 0x05 routes as a key
// frame.
TEST(HostPacketRouting, EachPacketGoesAsControlAsAFrameOrNotAtAll) {
    const HostPacketRouting key{R::frame, FrameClass::keyVideo, P::kFlagKeyFrame, true, false};
    const HostPacketRouting reference{R::frame, FrameClass::referenceVideo, 0, true, false};
    const HostPacketRouting droppable{R::frame, FrameClass::droppableVideo, P::kFlagDroppable, true,
                                      true};
    // Same class as the parameter sets, but without their config flag. Clipboard data takes this
    // route from 1101 bytes, one more than still goes as redundant control; diagnostics have no
    // such fallback and are dropped at that size.
    const HostPacketRouting auxiliary{R::frame, FrameClass::config, 0};
    const HostPacketRouting redundant{R::redundantControl};
    const HostPacketRouting dropped{};
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        int queuedVideoFrames;
        bool droppableIdFree;
        HostPacketRouting expected;
    };
    const Case cases[] = {
        {"key frame", packet(2, 0x01, 5000), 9, false, key},
        {"key frame also marked droppable", packet(2, 0x05, 5000), 9, false, key},
        {"reference frame", packet(2, 0x00, 5000), 9, false, reference},
        {"bare video type", packet(2, 0, 1), 0, true, reference},
        {"droppable frame, 3 queued", packet(2, 0x04, 5000), 3, true, droppable},
        {"droppable frame, 4 queued", packet(2, 0x04, 5000), 4, true, dropped},
        {"droppable frame, no id left", packet(2, 0x04, 5000), 0, false, dropped},
        {"H.264 parameter sets",
         packet(1, 0, 40),
         0,
         true,
         {R::frame, FrameClass::config, P::kFlagConfig, false, false, true}},
        {"HEVC parameter sets",
         packet(9, 0, 80),
         0,
         true,
         {R::frame, FrameClass::config, P::kFlagConfig, false, false, true}},
        {"sound", packet(5, 0, 300), 0, true, {R::frame, FrameClass::sound, P::kFlagAudio}},
        {"clipboard of 1100 bytes", packet(12, 0, 1100), 0, true, redundant},
        {"clipboard of 1101 bytes", packet(12, 0, 1101), 0, true, auxiliary},
        {"cursor image of 1101 bytes", packet(4, 0, 1101), 0, true, auxiliary},
        {"cursor update", packet(10, 0, 12), 0, true, redundant},
        {"diagnostics of 1100 bytes", packet(11, 0, 1100), 0, true, {R::control}},
        {"diagnostics of 1101 bytes", packet(11, 0, 1101), 0, true, dropped},
        {"pong", packet(3, 0, 9), 0, true, dropped},
        {"lock state", packet(7, 0, 4), 0, true, dropped},
        {"a viewer's type", packet(17, 0, 8), 0, true, dropped},
        {"empty", {}, 0, true, dropped},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routeHostPacket(c.packet, c.queuedVideoFrames, c.droppableIdFree), c.expected)
            << c.name;
}

// Up to 136,800 bytes, which is 120 shards of 1140, a frame keeps the default FrameBlocks. Beyond
// that the count is the size over 100,000, rounded up: 136,801 gives 2, 300,000 gives 3, 300,001
// gives 4. The second value follows the key and droppable flags, not the sealed one. Needing 256
// blocks gives nullopt, a refusal distinct from the default.
TEST(HostPacketRouting, LargeFramesGoAsUpTo255Blocks) {
    const uint8_t sealed = P::kFlagSealed;
    struct Case {
        const char* name;
        size_t payloadSize;
        uint8_t frameFlags;
        std::optional<FrameBlocks> expected;
    };
    const Case cases[] = {
        {"120 full shards", 136'800, sealed | P::kFlagKeyFrame, FrameBlocks{}},
        {"one byte more", 136'801, sealed | P::kFlagKeyFrame, FrameBlocks{2, 0x21}},
        {"a droppable frame", 300'000, sealed | P::kFlagDroppable, FrameBlocks{3, 0x30}},
        {"a reference frame", 300'001, sealed, FrameBlocks{4, 0x20}},
        {"unsealed", 200'000, P::kFlagKeyFrame, FrameBlocks{2, 0x21}},
        {"255 blocks", 25'500'000, sealed, FrameBlocks{255, 0x20}},
        {"256 blocks", 25'500'001, sealed, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameBlocks(c.payloadSize, c.frameFlags), c.expected) << c.name;
}

}  // namespace
}  // namespace transport
