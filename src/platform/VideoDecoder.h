#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/VideoPicture.h"

namespace platform {

// One decoder for one stream format, fed whole frames the way the host sends them.
// The decoder gets the parameter sets at opening and every frame in Annex B form (a start code
// in front of each NAL unit). It decodes with slice threads only and low delay, so that each
// frame gives its picture before decode() returns, and it reports damage instead of hiding it:
// a frame that libavcodec refuses, marks as damaged or leaves without a picture, a frame for
// which it logs a missing reference or unreadable slice data, and an H.264 frame whose frame
// number skips one all count as failed. (For a lost reference frame libavcodec conceals
// silently: H.264 repeats the previous picture in its place, HEVC makes one up and only logs
// it.) Its other log lines are no verdict on a frame. A stream that does not state its colour range is video range.
//
// Not thread-safe: one thread at a time. Installs its own libavcodec log printer, which passes
// on every line except those of its decode calls.
class VideoDecoder {
public:
    enum class Codec { h264, hevc };

    // Bare NAL units: VPS, SPS and PPS for HEVC, SPS and PPS for H.264. None when libavcodec
    // has no decoder for the codec or cannot open it with these sets.
    static std::unique_ptr<VideoDecoder> create(Codec codec,
                                                const std::vector<std::vector<uint8_t>>& sets);
    virtual ~VideoDecoder() = default;

    // Decodes one frame of NAL units, each after its 4-byte big-endian length. None when the
    // frame failed; the damaged references are then forgotten, so that only a key frame
    // decodes again. A picture in a layout other than 8-bit 4:2:0 or 4:4:4 decodes to null.
    virtual std::optional<SharedVideoPicture> decode(
        std::span<const uint8_t> lengthPrefixedUnits) = 0;
};

}  // namespace platform
