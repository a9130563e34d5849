#pragma once

#include <memory>

#include "platform/VideoEncoder.h"

namespace platform {

// H.264 through libx264 and HEVC through libx265, both in software.
class SoftwareVideoEncoderSystem final : public VideoEncoderSystem {
public:
    std::unique_ptr<VideoEncoderSession> createSession(int width, int height, VideoCodec codec,
                                                       int expectedFps) override;
    bool keepsUpWith(VideoCodec codec, int width, int height, int fps) const override;
};

std::shared_ptr<VideoEncoderSystem> makeSoftwareVideoEncoders();

}  // namespace platform
