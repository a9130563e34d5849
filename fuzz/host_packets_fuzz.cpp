// The packets a host sends, as the viewer reads them: every reader of a host packet, fed
// arbitrary bytes. None may crash, read out of bounds or hand back bytes from outside its packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stream/StreamPacketsFromHost.h"

namespace {

// An empty part passes wherever its pointer lies, because a default span holds a null pointer that
// the range test would reject. Any other part must start and end inside the packet, and ending
// exactly at its end is allowed.
void requireWithin(std::span<const uint8_t> part, std::span<const uint8_t> packet) {
    if (!part.empty() &&
        (part.data() < packet.data() || part.data() + part.size() > packet.data() + packet.size()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);

    // The same bytes go to each reader in turn, with no choice by packet type.
    if (const auto config = stream::readH264Config(packet)) {
        requireWithin(config->sps, packet);
        requireWithin(config->pps, packet);
        // The sum catches parts that overlap: in a 10-byte packet, two parts of 6 bytes can each
        // lie within it, yet 12 is more than 10.
        if (config->sps.size() + config->pps.size() > size)
            std::abort();
    }
    if (const auto config = stream::readHevcConfig(packet)) {
        requireWithin(config->vps, packet);
        requireWithin(config->sps, packet);
        requireWithin(config->pps, packet);
        if (config->vps.size() + config->sps.size() + config->pps.size() > size)
            std::abort();
    }
    if (const auto frame = stream::readVideoFrame(packet)) {
        // requireWithin lets an empty span through, so emptiness needs its own check here.
        if (frame->frame.empty())
            std::abort();
        requireWithin(frame->frame, packet);
    }
    (void)stream::readPong(packet);
    if (const auto picture = stream::readCursorImage(packet)) {
        if (picture->png.empty())
            std::abort();
        requireWithin(picture->png, packet);
    }
    if (const auto audio = stream::readAudioPacket(packet))
        requireWithin(audio->opus, packet);
    (void)stream::readVirtualDisplayState(packet);
    (void)stream::readLockState(packet);
    (void)stream::readDisplayList(packet);
    // An update may come without a picture, so both are tested before the PNG is reached.
    if (const auto update = stream::readCursorUpdate(packet); update && update->picture)
        requireWithin(update->picture->png, packet);
    (void)stream::readHostDiagnostics(packet);
    (void)stream::readHostClipboard(packet);
    (void)stream::readPunchReply(packet);
    return 0;
}
