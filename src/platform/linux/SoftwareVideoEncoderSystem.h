#pragma once

#include <memory>

#include "platform/VideoEncoder.h"

namespace platform {

// The processor cores this process may run on.
int availableCores();

// The most pixels per second (width x height x frame rate) that HEVC sessions are offered for on
// a machine with this many cores.
double hevcPixelRateBudget(int cores);

// H.264 through libx264 and HEVC through libx265, both in software.
class SoftwareVideoEncoderSystem final : public VideoEncoderSystem {
public:
    explicit SoftwareVideoEncoderSystem(int cores = availableCores());

    std::unique_ptr<VideoEncoderSession> createSession(int width, int height, VideoCodec codec,
                                                       int expectedFps) override;
    bool keepsUpWith(VideoCodec codec, int width, int height, int fps) const override;

private:
    const double hevcPixelRateBudget_;
};

std::shared_ptr<VideoEncoderSystem> makeSoftwareVideoEncoders();

}  // namespace platform
