#include "platform/linux/X265VideoEncoder.h"

#include <x265.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/linux/SoftwareVideoEncoderSystem.h"

namespace platform {

namespace {

// Worker threads for wavefront rows, and the coding-tree size, which sets how many rows there
// are to share out. With one frame thread (no added delay) on the 15-core development machine,
// fed by capture at 60 fps, 1080p came out at 37 to 46 fps with 4 threads and 32-pixel trees,
// at 51 to 58 fps with 8 threads, and at about 62 fps with 8 threads and 16-pixel trees (the
// picture quality checks of the tests still pass). 12 or 14 threads were no faster than 8,
// 64-pixel trees slower, and the host's other work needs the remaining cores. The library's
// slices would add more parallel rows, but its 3.5 release writes streams with them that
// decode wrongly.
constexpr int kPoolThreads = 8;
// HEVC allows trees this small only up to level 4.1, whose largest picture this is (the pixel
// rate budget keeps sessions within its rate too); a larger picture keeps the preset's 32.
constexpr uint32_t kSmallCodingTreeSize = 16;
constexpr int kLargestPictureForSmallTrees = 2'228'224;

// HEVC colour description codes; 5 is "unspecified" video format.
constexpr int kBt709 = 1;
constexpr int kUnspecifiedVideoFormat = 5;

bool isVcl(uint32_t type) {
    return type < NAL_UNIT_VPS;
}

// With closed groups of pictures every random access point is an IDR.
bool isRandomAccessPoint(uint32_t type) {
    return type >= NAL_UNIT_CODED_SLICE_BLA_W_LP && type <= NAL_UNIT_CODED_SLICE_CRA;
}

}  // namespace

void X265VideoEncoder::ParamFree::operator()(x265_param* param) const {
    x265_param_free(param);
}

X265VideoEncoder::X265VideoEncoder(int width, int height, int expectedFps)
    : SoftwareEncoderSession(width, height, VideoCodec::hevc, expectedFps, libraryID()) {}

X265VideoEncoder::~X265VideoEncoder() {
    invalidate();
}

QString X265VideoEncoder::libraryID() {
    // The version string carries the commit after a '+' ("3.5+1-f0c1022b6").
    const std::string_view version(x265_version_str);
    const std::string_view release = version.substr(0, version.find('+'));
    return QStringLiteral("libx265 ") +
           QString::fromUtf8(release.data(), static_cast<qsizetype>(release.size()));
}

const char* X265VideoEncoder::presetFor(double, bool) const {
    // Even ultrafast takes most of a 60 fps frame at 1080p (see hevcPixelRateBudget), so it is
    // the preset at every size, and speed over quality has nothing faster to go to.
    return "ultrafast";
}

bool X265VideoEncoder::openEncoder(const SoftwareEncoderSettings& settings) {
    std::unique_ptr<x265_param, ParamFree> param(x265_param_alloc());
    if (!param || x265_param_default_preset(param.get(), settings.preset, "zerolatency") < 0) {
        return false;
    }
    x265_param* p = param.get();
    p->logLevel = X265_LOG_ERROR;
    p->sourceWidth = settings.width;
    p->sourceHeight = settings.height;
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = static_cast<uint32_t>(settings.frameRate);
    p->fpsDenom = 1;
    // The library may keep the text: it lives as long as the process.
    static const std::string poolThreads = std::to_string(std::min(kPoolThreads, availableCores()));
    p->numaPools = poolThreads.c_str();
    p->frameNumThreads = 1;
    p->bEnableWavefront = 1;
    if (settings.width * settings.height <= kLargestPictureForSmallTrees) {
        p->maxCUSize = kSmallCodingTreeSize;
    }
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->bIntraRefresh = 0;
    p->bOpenGOP = 0;
    p->keyframeMax = settings.keyFrameInterval;
    p->scenecutThreshold = 0;
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = settings.averageKbps;
    p->rc.vbvMaxBitrate = settings.maxKbps;
    p->rc.vbvBufferSize = settings.bufferKbits;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = kUnspecifiedVideoFormat;
    p->vui.bEnableVideoFullRangeFlag = 1;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = kBt709;
    p->vui.transferCharacteristics = kBt709;
    p->vui.matrixCoeffs = kBt709;
    p->bAnnexB = 0;
    p->bRepeatHeaders = 0;
    if (x265_param_apply_profile(p, "main") < 0) {
        return false;
    }
    encoder_ = x265_encoder_open(p);
    if (!encoder_) {
        return false;
    }
    x265_encoder_parameters(encoder_, p);
    param_ = std::move(param);

    // x265's version SEI that comes with the headers is left out: decoders do not need it.
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    parameterSets_.clear();
    if (x265_encoder_headers(encoder_, &nals, &count) >= 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS ||
                nals[i].type == NAL_UNIT_PPS) {
                parameterSets_.push_back(bareNalUnit(nals[i].payload, nals[i].sizeBytes));
            }
        }
    }
    return true;
}

bool X265VideoEncoder::changeRates(const SoftwareEncoderSettings&) {
    // libx265 3.5 takes new rates through x265_encoder_reconfig and reports success, but its
    // rate controller goes on reading the parameters it was opened with (and when the new rates
    // would change the level, it refuses them outright). A cap that must hold therefore
    // rebuilds the encoder, and the next picture is a key frame.
    return false;
}

EncodeResult X265VideoEncoder::encodePicture(const I420Image& image, int64_t frameNumber,
                                             bool keyFrame) {
    x265_picture in;
    x265_picture_init(param_.get(), &in);
    // x265 copies the picture in and never writes to it.
    in.planes[0] = const_cast<uint8_t*>(image.y().data());
    in.planes[1] = const_cast<uint8_t*>(image.u().data());
    in.planes[2] = const_cast<uint8_t*>(image.v().data());
    in.stride[0] = image.width();
    in.stride[1] = image.chromaWidth();
    in.stride[2] = image.chromaWidth();
    in.bitDepth = 8;
    in.colorSpace = X265_CSP_I420;
    in.pts = frameNumber;
    in.sliceType = keyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;

    x265_picture out;
    x265_picture_init(param_.get(), &out);
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int produced = x265_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (produced < 0) {
        return {};
    }
    if (produced == 0) {
        return EncodeResult{.ok = true, .dropped = true, .sample = std::nullopt};
    }
    EncodedSample sample;
    sample.codec = VideoCodec::hevc;
    sample.width = image.width();
    sample.height = image.height();
    // Only slices go out: whatever else the library adds (SEI, delimiters, filler) is left out.
    for (uint32_t i = 0; i < count; ++i) {
        if (isVcl(nals[i].type)) {
            sample.keyFrame = sample.keyFrame || isRandomAccessPoint(nals[i].type);
            appendNalUnit(sample.data, nals[i].payload, nals[i].sizeBytes);
        }
    }
    if (sample.keyFrame) {
        sample.parameterSets = parameterSets_;
    }
    return EncodeResult{.ok = true, .dropped = false, .sample = std::move(sample)};
}

void X265VideoEncoder::closeEncoder() {
    if (encoder_) {
        x265_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    param_.reset();
}

}  // namespace platform
