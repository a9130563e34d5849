#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ScreenCapture.h"

namespace host {

struct CaptureSize {
    int width = 0;
    int height = 0;

    bool operator==(const CaptureSize&) const = default;
};

// The encoded picture size for a display: the larger of its points and its pixels, at most
// kMaxCaptureWidth wide, scaled, kept even and never below 640 x 360.
CaptureSize captureSize(const platform::CaptureDisplay& display, int scalePercent);
inline constexpr int kMaxCaptureWidth = 2880;

// Capture is asked for a few percent more frames than the encoder's target.
std::chrono::nanoseconds captureMinimumFrameInterval(int fps);

// The encoder's hard cap: one and a half times the average rate, never below 80,000 bytes a
// second.
double dataRateLimitBytesPerSecond(int bitsPerSecond);

// Speed over quality only for pictures of more than 4,100,000 pixels above 60 fps.
bool prioritizesSpeedOverQuality(int fps, int width, int height);

// A host-clock time in seconds as the wire carries it: milliseconds modulo 2^32.
uint32_t wireTimeMs(double seconds);

// The encoder never sees capture times, only this time line, which starts at 0 with every new
// encoder and advances by the real capture interval within 1 … 120 ms (a refinement passes
// its own step, within 5 … 400 ms).
class SyntheticEncoderTimeline {
public:
    struct Times {
        double presentationSec = 0;  // on a 1/10000 s grid
        double durationSec = 0;      // one frame at the target rate (15 … 120 fps)
    };

    Times next(double rawSec, int fps, std::optional<double> overrideStepSec = std::nullopt);
    void reset();

private:
    bool started_ = false;
    double synthSec_ = 0;
    double lastRawSec_ = 0;
};

// Whether a captured frame is left out because a viewer that only has WebSocket connections
// trails behind: its acknowledged picture lags the newest encoded one by more than its round
// trip allows.
struct PacingInputs {
    bool hasClientAck = false;
    bool forcedKeyFrame = false;
    std::size_t streamSubscribers = 0;
    std::size_t datagramSubscribers = 0;
    double ackAgeSec = 0;
    int clientRttMs = 150;
    uint32_t lastEncodedPtsMs = 0;
    uint32_t lastClientAckPtsMs = 0;
    double sinceLastEncodedSec = 0;
};
bool pacingSkipsFrame(const PacingInputs& in);
int pacingThresholdMs(int clientRttMs);

}  // namespace host
