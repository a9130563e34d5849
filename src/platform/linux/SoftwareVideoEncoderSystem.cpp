#include "platform/linux/SoftwareVideoEncoderSystem.h"

#include "platform/linux/X264VideoEncoder.h"
#include "platform/linux/X265VideoEncoder.h"

namespace platform {

namespace {

// The most pixels per second (width x height x frame rate) that x265 keeps up with here. Measured
// with ultrafast, zero latency, 4 pool threads, on scrolling text with a moving rectangle on the
// 15-core development machine while it also ran other builds: p50/p99 encode time per picture
// 960x540 15/29 ms, 1280x720 21/42 ms, 1920x1080 37/71 ms, 2560x1440 62/154 ms. p99 stays under
// one frame interval up to 960x540 at 30 fps (33 ms); 720p30 and 1080p60 do not.
constexpr double kMaxHevcPixelsPerSecond = 960.0 * 540 * 30;

}  // namespace

std::unique_ptr<VideoEncoderSession> SoftwareVideoEncoderSystem::createSession(int width,
                                                                               int height,
                                                                               VideoCodec codec,
                                                                               int expectedFps) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || expectedFps <= 0) {
        return nullptr;
    }
    // Every viewer asks for HEVC, and a software HEVC encoder that cannot keep the frame rate
    // makes the whole stream lag: above the limit there is no HEVC session, and the host falls
    // back to H.264.
    if (codec == VideoCodec::hevc &&
        static_cast<double>(width) * height * expectedFps > kMaxHevcPixelsPerSecond) {
        return nullptr;
    }
    std::unique_ptr<VideoEncoderSession> session;
    VideoEncoderProperties properties;
    properties.expectedFrameRate = expectedFps;
    if (codec == VideoCodec::h264) {
        session = std::make_unique<X264VideoEncoder>(width, height, expectedFps);
        properties.profile = EncoderProfile::h264High;
    } else {
        session = std::make_unique<X265VideoEncoder>(width, height, expectedFps);
        properties.profile = EncoderProfile::hevcMain;
    }
    // Opening the encoder is the one test of whether the library takes this size.
    session->configure(properties);
    if (!session->prepare()) {
        return nullptr;
    }
    return session;
}

std::shared_ptr<VideoEncoderSystem> makeSoftwareVideoEncoders() {
    return std::make_shared<SoftwareVideoEncoderSystem>();
}

}  // namespace platform
