#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/DispatchQueue.h"
#include "platform/VideoEncoder.h"

namespace platform {

// What a software encoder is built with, worked out from the session's properties.
struct SoftwareEncoderSettings {
    int width = 0;
    int height = 0;
    int frameRate = 60;
    const char* preset = "";
    int keyFrameInterval = 3600;  // frames
    int averageKbps = 0;
    int maxKbps = 0;
    int bufferKbits = 0;

    // Neither x264_encoder_reconfig nor x265_encoder_reconfig changes the frame rate, the key
    // frame interval or the preset of an open encoder: a change to one of these rebuilds it.
    bool needsRebuildFor(const SoftwareEncoderSettings& other) const;
    bool sameRatesAs(const SoftwareEncoderSettings& other) const;
};

// What a software encoder session does whatever its codec library: the settings, the worker
// thread with its short queue, live changes and the end of the session. A subclass drives one
// library through the hooks, which run on the worker only.
//
// Subclasses call invalidate() first in their destructors, so that no hook runs on an object
// that is half gone.
class SoftwareEncoderSession : public VideoEncoderSession {
public:
    ~SoftwareEncoderSession() override;

    bool configure(const VideoEncoderProperties& properties) final;
    bool prepare() final;
    // After invalidate() this does nothing: no handler is called.
    void encode(SharedImage image, double presentationSec, double durationSec, bool forceKeyFrame,
                OutputFn onOutput) final;

    void setAverageBitRate(int bitsPerSecond) final;
    void setDataRateLimits(double bytes, double seconds) final;
    void setExpectedFrameRate(int fps) final;
    void setBaseLayerFrameRate(double fps) final;
    void setPrioritizeSpeedOverQuality(bool prioritize) final;

    void invalidate() final;

    QString encoderID() const final { return encoderID_; }
    std::optional<bool> usingHardwareEncoder() const final { return false; }

protected:
    SoftwareEncoderSession(int width, int height, VideoCodec codec, int expectedFps,
                           QString encoderID);

    // The codec's preset for this many pixels per second, with or without speed over quality.
    virtual const char* presetFor(double pixelsPerSecond, bool speedOverQuality) const = 0;
    virtual bool openEncoder(const SoftwareEncoderSettings& settings) = 0;
    // Applies new rates to the open encoder without rebuilding it.
    virtual bool changeRates(const SoftwareEncoderSettings& settings) = 0;
    virtual EncodeResult encodePicture(const I420Image& image, int64_t frameNumber,
                                       bool keyFrame) = 0;
    virtual void closeEncoder() = 0;

    // Both libraries hand out NAL units each already preceded by its 4-byte big-endian length.
    static void appendNalUnit(std::vector<uint8_t>& data, const uint8_t* prefixed, size_t size);
    static std::vector<uint8_t> bareNalUnit(const uint8_t* prefixed, size_t size);

    const int width_;
    const int height_;
    const VideoCodec codec_;

private:
    SoftwareEncoderSettings settingsFrom(const VideoEncoderProperties& properties) const;
    SoftwareEncoderSettings currentSettings();
    bool makeReady(const SoftwareEncoderSettings& wanted);
    void warmUp();
    void encodeQueued(const SharedImage& image, bool forceKeyFrame, const OutputFn& onOutput);
    void reportDropped(const OutputFn& onOutput);
    bool isInvalidated();
    void closeIfOpen();

    const QString encoderID_;

    std::mutex mutex_;
    VideoEncoderProperties properties_;
    int waitingPictures_ = 0;
    // A key frame asked for by a dropped picture, for the next picture that is encoded.
    bool keyFrameCarried_ = false;
    bool invalidated_ = false;

    // Worker only.
    std::optional<SoftwareEncoderSettings> applied_;
    int64_t nextFrameNumber_ = 0;
    bool warmedUp_ = false;  // the open encoder has had its first picture

    // Last, so that it goes first: its draining tasks still find the members above.
    base::DispatchQueue queue_;
};

}  // namespace platform
