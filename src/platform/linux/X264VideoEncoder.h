#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/SoftwareEncoderSession.h"

struct x264_t;

namespace platform {

// An H.264 session on libx264: zero latency, no B-frames, slice threads, NAL units with 4-byte
// lengths, and the parameter sets handed out with each key frame instead of in the stream.
class X264VideoEncoder final : public SoftwareEncoderSession {
public:
    X264VideoEncoder(int width, int height, int expectedFps);
    ~X264VideoEncoder() override;

    static QString libraryID();

private:
    const char* presetFor(double pixelsPerSecond, bool speedOverQuality) const override;
    bool openEncoder(const SoftwareEncoderSettings& settings) override;
    bool changeRates(const SoftwareEncoderSettings& settings) override;
    EncodeResult encodePicture(const I420Image& image, int64_t frameNumber, bool keyFrame) override;
    void closeEncoder() override;

    x264_t* encoder_ = nullptr;
    std::vector<std::vector<uint8_t>> parameterSets_;
};

}  // namespace platform
