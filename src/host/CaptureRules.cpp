/*
 * Turns display sizes, frame rates, clock readings and viewer acknowledgements into the settings
 * and decisions that capture and encoding go by. The free functions keep no state.
 * SyntheticEncoderTimeline remembers its previous call, so next() has to see the frames in capture
 * order until reset() starts a new time line.
 */
#include "host/CaptureRules.h"

#include <algorithm>
#include <cmath>

namespace host {

namespace {

constexpr int kMinCaptureWidth = 640;
constexpr int kMinCaptureHeight = 360;

int evenAtLeast(int value, int minimum) {
    return value < minimum ? minimum : value & ~1;
}

}  // namespace

// Only the width is capped, and the height follows in proportion: a 5120 x 1440 display at 50
// percent becomes 2880 x 810, then 1440 x 405, and 404 once made even. The minimums apply to each
// side separately, so a small result can change its aspect ratio.
CaptureSize captureSize(const platform::CaptureDisplay& display, int scalePercent) {
    double width = std::max(display.bounds.width, static_cast<double>(display.pixelWidth));
    double height = std::max(display.bounds.height, static_cast<double>(display.pixelHeight));
    if (width > kMaxCaptureWidth) {
        const double factor = kMaxCaptureWidth / width;
        width *= factor;
        height *= factor;
    }
    const double scale = scalePercent / 100.0;
    return {evenAtLeast(static_cast<int>(width * scale), kMinCaptureWidth),
            evenAtLeast(static_cast<int>(height * scale), kMinCaptureHeight)};
}

std::chrono::nanoseconds captureMinimumFrameInterval(int fps) {
    // The fixed 2 outweighs the 8 percent at low rates: 10 fps asks for 12 frames, 60 fps for 65.
    const auto framesPerSecond =
        std::max<long long>(fps + 2, std::llround(static_cast<double>(fps) * 1.08));
    return std::chrono::nanoseconds(1'000'000'000LL / framesPerSecond);
}

double dataRateLimitBytesPerSecond(int bitsPerSecond) {
    return std::max(bitsPerSecond / 8.0 * 1.5, 80000.0);
}

bool prioritizesSpeedOverQuality(int fps, int width, int height) {
    return fps > 60 && static_cast<long long>(width) * height > 4'100'000;
}

uint32_t wireTimeMs(double seconds) {
    const double ms = seconds * 1000;
    // Negated so that NaN gives 0 too.
    if (!(ms > 0))
        return 0;
    // The remainder is taken before the cast, because converting a double beyond the range of
    // uint32_t is undefined.
    return static_cast<uint32_t>(std::fmod(std::trunc(ms), 4294967296.0));
}

SyntheticEncoderTimeline::Times SyntheticEncoderTimeline::next(
    double rawSec, int fps, std::optional<double> overrideStepSec) {
    double time = 0;
    if (!started_) {
        started_ = true;
    } else {
        double step;
        if (overrideStepSec) {
            step = std::clamp(*overrideStepSec, 0.005, 0.4);
        } else {
            step = rawSec - lastRawSec_;
            // std::clamp would let NaN through, and it would then stay in synthSec_ for every
            // later frame.
            step = std::isnan(step) ? 0.001 : std::clamp(step, 0.001, 0.12);
        }
        time = synthSec_ + step;
    }
    // The sum is kept unrounded, so the rounding of the returned time does not add up over many
    // frames.
    synthSec_ = time;
    lastRawSec_ = rawSec;
    return {std::round(time * 10000) / 10000, 1.0 / std::clamp(fps, 15, 120)};
}

void SyntheticEncoderTimeline::reset() {
    *this = {};
}

int pacingThresholdMs(int clientRttMs) {
    return std::clamp(clientRttMs + 80, 140, 480);
}

bool pacingSkipsFrame(const PacingInputs& in) {
    constexpr double kAckFreshSec = 2.5;
    constexpr int32_t kStaleLagMs = 15000;
    constexpr int kSlowLagAboveThresholdMs = 220;
    if (!in.hasClientAck || in.forcedKeyFrame || in.streamSubscribers == 0 ||
        in.datagramSubscribers > 0 || in.ackAgeSec >= kAckFreshSec) {
        return false;
    }
    const int threshold = pacingThresholdMs(in.clientRttMs);
    // Unsigned subtraction survives the wrap of the wire clock: 100 encoded against 4294967196
    // acknowledged is a lag of 200 ms. An acknowledgement ahead of the encoder comes out negative
    // and skips nothing.
    const auto lag = static_cast<int32_t>(in.lastEncodedPtsMs - in.lastClientAckPtsMs);
    if (lag >= kStaleLagMs || lag <= threshold)
        return false;
    // With a round trip of 150 ms the threshold is 230: a lag of 300 ms spaces frames 33 ms apart,
    // one above 450 ms spaces them 50 ms apart.
    const double spacing = lag > threshold + kSlowLagAboveThresholdMs ? 0.05 : 0.033;
    return in.sinceLastEncodedSec < spacing;
}

}  // namespace host
