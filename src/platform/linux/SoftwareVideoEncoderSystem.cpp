#include "platform/linux/SoftwareVideoEncoderSystem.h"

#include "platform/linux/X264VideoEncoder.h"
#include "platform/linux/X265VideoEncoder.h"

namespace platform {

namespace {

// The most pixels per second (width x height x frame rate) that x265 keeps up with on the
// 15-core 2 GHz class of machine Quorix is developed on, as bench/capture_encode_bench measures
// it (ultrafast, zero latency, 4 pool threads, a desktop scene that scrolls text and moves a
// window; encode time per picture p50/p99): 960x540 13/21 ms, 1920x1080 33/62 ms, 2560x1440
// 46/99 ms. Fed by capture at 60 fps, 1080p comes out at 22 fps and 540p at 44 fps. p99 stays
// within one frame interval only up to 960x540 at 30 fps (33 ms). x264 keeps 1080p60 (7/16 ms)
// and 1440p60 (13/21 ms, 61 fps sustained), so above this limit H.264 serves instead.
constexpr double kMaxHevcPixelsPerSecond = 960.0 * 540 * 30;

}  // namespace

std::unique_ptr<VideoEncoderSession> SoftwareVideoEncoderSystem::createSession(int width,
                                                                               int height,
                                                                               VideoCodec codec,
                                                                               int expectedFps) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || expectedFps <= 0) {
        return nullptr;
    }
    if (!keepsUpWith(codec, width, height, expectedFps)) {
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

// Every viewer asks for HEVC, and a software HEVC encoder that cannot keep the frame rate makes
// the whole stream lag: above the limit there is no HEVC session, and the host falls back to
// H.264. x264 keeps every size and rate the host asks for.
bool SoftwareVideoEncoderSystem::keepsUpWith(VideoCodec codec, int width, int height,
                                             int fps) const {
    return codec != VideoCodec::hevc ||
           static_cast<double>(width) * height * fps <= kMaxHevcPixelsPerSecond;
}

std::shared_ptr<VideoEncoderSystem> makeSoftwareVideoEncoders() {
    return std::make_shared<SoftwareVideoEncoderSystem>();
}

}  // namespace platform
