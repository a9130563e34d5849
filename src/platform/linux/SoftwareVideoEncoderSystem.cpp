#include "platform/linux/SoftwareVideoEncoderSystem.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/linux/X264VideoEncoder.h"
#include "platform/linux/X265VideoEncoder.h"

namespace platform {

namespace {

// What x265 keeps up with on the 15-core 2 GHz class of machine Quorix is developed on, as
// bench/capture_encode_bench measures it (ultrafast, zero latency, 8 pool threads, 16-pixel
// trees up to 1080p, a desktop scene that scrolls text and moves a window; encode time per
// picture p50/p99, other builds running): 1920x1080 12-16/27-36 ms, and fed by capture at 60 fps
// 50 to 62 fps sustained, with a p99 from grab to encoded near 50 ms; 2560x1440 16/37 ms, 41 fps.
// Only at 30 fps does 1080p's slowest picture fit within its frame, so the budget is 1080p at
// 30 fps; above it H.264 serves instead, which x264 keeps at 1080p60 and 1440p60 in a few
// milliseconds a picture. A machine with fewer cores gets a smaller budget; one with more keeps
// this one, since more pool threads do not make x265 faster (see X265VideoEncoder).
constexpr double kMeasuredHevcPixelsPerSecond = 1920.0 * 1080 * 30;
constexpr int kMeasuredOnCores = 15;

}  // namespace

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double hevcPixelRateBudget(int cores) {
    return kMeasuredHevcPixelsPerSecond * std::clamp(cores, 1, kMeasuredOnCores) / kMeasuredOnCores;
}

SoftwareVideoEncoderSystem::SoftwareVideoEncoderSystem(int cores)
    : hevcPixelRateBudget_(hevcPixelRateBudget(cores)) {}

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
           static_cast<double>(width) * height * fps <= hevcPixelRateBudget_;
}

std::shared_ptr<VideoEncoderSystem> makeSoftwareVideoEncoders() {
    return std::make_shared<SoftwareVideoEncoderSystem>();
}

}  // namespace platform
