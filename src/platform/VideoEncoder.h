#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "platform/VideoFrame.h"

namespace platform {

enum class VideoCodec { h264, hevc };

enum class EncoderProfile { h264High, hevcMain, hevcMain444 };

// The settings of an encoder session. Colour is always BT.709 (primaries, transfer and matrix),
// full range, as the pictures are.
struct VideoEncoderProperties {
    bool realTime = true;
    bool prioritizeSpeedOverQuality = false;
    bool allowFrameReordering = false;
    int maxFrameDelayCount = 0;
    EncoderProfile profile = EncoderProfile::h264High;
    int expectedFrameRate = 60;
    // Below the expected rate, frames beyond it may be left out of the references, so that
    // they can be dropped on the way (an encoder that cannot do that keeps every frame).
    double baseLayerFrameRate = 60;
    int maxKeyFrameInterval = 3600;           // frames
    double maxKeyFrameIntervalDuration = 60;  // seconds
    int averageBitRate = 2'500'000;           // bit/s
    // Hard cap: at most `dataRateLimitBytes` in any `dataRateLimitSeconds`.
    double dataRateLimitBytes = 468'750;
    double dataRateLimitSeconds = 1;
};

// One encoded picture.
struct EncodedSample {
    // The picture's NAL units, each preceded by its length as 4 bytes, big-endian.
    std::vector<uint8_t> data;
    bool keyFrame = false;
    bool dependedOnByOthers = true;  // false: no later frame refers to it
    VideoCodec codec = VideoCodec::h264;
    int width = 0;
    int height = 0;
    // With every key frame: the parameter sets as bare NAL units, VPS, SPS, PPS for HEVC and
    // SPS, PPS for H.264. Empty when they cannot be read.
    std::vector<std::vector<uint8_t>> parameterSets;
};

struct EncodeResult {
    bool ok = false;       // false: the encoder failed on this picture
    bool dropped = false;  // the encoder left this picture out
    std::optional<EncodedSample> sample;
};

// An encoder for one picture size and codec. Every call is thread-safe.
class VideoEncoderSession {
public:
    // Called once per submitted picture, in order, on the session's own thread.
    using OutputFn = std::function<void(EncodeResult result)>;

    virtual ~VideoEncoderSession() = default;

    // Applies the settings; false when the profile is refused (the rest is applied anyway).
    virtual bool configure(const VideoEncoderProperties& properties) = 0;
    // Makes the encoder ready for the first picture; false when it cannot be.
    virtual bool prepare() = 0;
    // Queues a picture; times are seconds on the session's own time line.
    virtual void encode(SharedImage image, double presentationSec, double durationSec,
                        bool forceKeyFrame, OutputFn onOutput) = 0;

    // Live changes, for the pictures that follow.
    virtual void setAverageBitRate(int bitsPerSecond) = 0;
    virtual void setDataRateLimits(double bytes, double seconds) = 0;
    virtual void setExpectedFrameRate(int fps) = 0;
    virtual void setBaseLayerFrameRate(double fps) = 0;
    virtual void setPrioritizeSpeedOverQuality(bool prioritize) = 0;

    // Ends the session: pictures not yet encoded are dropped without their handlers; returns
    // once no handler runs. Never call it from an output handler. Harmless twice.
    virtual void invalidate() = 0;

    // Which encoder runs, and whether it runs in hardware (none when that cannot be told).
    virtual QString encoderID() const = 0;
    virtual std::optional<bool> usingHardwareEncoder() const = 0;
};

// Makes encoder sessions.
class VideoEncoderSystem {
public:
    virtual ~VideoEncoderSystem() = default;

    // None when no encoder for the codec can take this size at this frame rate.
    virtual std::unique_ptr<VideoEncoderSession> createSession(int width, int height,
                                                               VideoCodec codec,
                                                               int expectedFps) = 0;
    // Whether the codec's encoder keeps up with width x height pictures at this frame rate. A
    // session is made only within this budget; a live frame-rate change of a running session
    // must stay within it as well.
    virtual bool keepsUpWith(VideoCodec codec, int width, int height, int fps) const = 0;
};

}  // namespace platform
