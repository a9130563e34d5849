#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/SoftwareEncoderSession.h"

struct x265_encoder;
struct x265_param;

namespace platform {

// An HEVC session on libx265: zero latency, no B-frames, one frame thread with wavefront rows,
// NAL units with 4-byte lengths, and the parameter sets handed out with each key frame instead
// of in the stream. Unlike H.264, a rate change rebuilds the encoder (see changeRates).
class X265VideoEncoder final : public SoftwareEncoderSession {
public:
    X265VideoEncoder(int width, int height, int expectedFps);
    ~X265VideoEncoder() override;

    static QString libraryID();

private:
    struct ParamFree {
        void operator()(x265_param* param) const;
    };

    const char* presetFor(double pixelsPerSecond, bool speedOverQuality) const override;
    bool openEncoder(const SoftwareEncoderSettings& settings) override;
    bool changeRates(const SoftwareEncoderSettings& settings) override;
    EncodeResult encodePicture(const I420Image& image, int64_t frameNumber, bool keyFrame) override;
    void closeEncoder() override;

    x265_encoder* encoder_ = nullptr;
    // The encoder's own parameters, read back after opening, to set pictures up with.
    std::unique_ptr<x265_param, ParamFree> param_;
    std::vector<std::vector<uint8_t>> parameterSets_;
};

}  // namespace platform
