#include "platform/linux/X264VideoEncoder.h"

#include <algorithm>
#include <cstdint>

// x264.h uses the fixed-width integer types without including their header.
#include <x264.h>

namespace platform {

namespace {

// Slice threads: each picture is cut into this many slices encoded at once, which adds no
// delay. At 1080p and 1440p ultrafast on the 15-core development machine, 6 and 8 threads were
// no faster than 4, and the host also captures, sends and serves viewers.
constexpr int kThreads = 4;

// H.264 colour description codes.
constexpr int kBt709 = 1;

}  // namespace

X264VideoEncoder::X264VideoEncoder(int width, int height, int expectedFps)
    : SoftwareEncoderSession(width, height, VideoCodec::h264, expectedFps, libraryID()) {}

X264VideoEncoder::~X264VideoEncoder() {
    invalidate();
}

QString X264VideoEncoder::libraryID() {
    return QStringLiteral("libx264 core %1").arg(X264_BUILD);
}

const char* X264VideoEncoder::presetFor(double pixelsPerSecond, bool speedOverQuality) const {
    // The slowest preset that keeps the rate with room, from encode times of scrolling text
    // with a moving rectangle on the 15-core development machine (4 slice threads, p50/p99,
    // lightly loaded; other builds running add up to half again):
    // veryfast 720p 7.8/15 ms, 1080p 16/30 ms; superfast 720p 5.1/10 ms, 1080p 11/20 ms;
    // ultrafast 1080p 8/15 ms, 1440p 15/26 ms. So veryfast up to 720p30, superfast up to
    // 720p60, ultrafast above. Speed over quality takes the next faster one; ultrafast has none.
    static constexpr const char* kFastestFirst[] = {"ultrafast", "superfast", "veryfast"};
    const int normal = pixelsPerSecond <= 1280.0 * 720 * 30   ? 2
                       : pixelsPerSecond <= 1280.0 * 720 * 60 ? 1
                                                              : 0;
    return kFastestFirst[speedOverQuality ? std::max(0, normal - 1) : normal];
}

bool X264VideoEncoder::openEncoder(const SoftwareEncoderSettings& settings) {
    x264_param_t param;
    if (x264_param_default_preset(&param, settings.preset, "zerolatency") < 0) {
        return false;
    }
    param.i_log_level = X264_LOG_ERROR;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(settings.frameRate);
    param.i_fps_den = 1;
    param.i_threads = kThreads;
    param.b_sliced_threads = 1;
    param.i_bframe = 0;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.b_intra_refresh = 0;
    param.b_open_gop = 0;
    param.i_keyint_max = settings.keyFrameInterval;
    // Key frames come when asked for or at the interval, never from a guess at a scene cut:
    // on a desktop a cut is a window switch, and a surprise key frame is a burst on the wire.
    param.i_scenecut_threshold = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = settings.averageKbps;
    param.rc.i_vbv_max_bitrate = settings.maxKbps;
    param.rc.i_vbv_buffer_size = settings.bufferKbits;
    param.vui.b_fullrange = 1;
    param.vui.i_colorprim = kBt709;
    param.vui.i_transfer = kBt709;
    param.vui.i_colmatrix = kBt709;
    param.b_annexb = 0;
    param.b_repeat_headers = 0;
    param.b_aud = 0;
    if (x264_param_apply_profile(&param, "high") < 0) {
        return false;
    }
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) {
        return false;
    }
    // x264's version SEI that comes with the headers is left out: decoders do not need it.
    x264_nal_t* nals = nullptr;
    int count = 0;
    parameterSets_.clear();
    if (x264_encoder_headers(encoder_, &nals, &count) >= 0) {
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
                parameterSets_.push_back(
                    bareNalUnit(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload)));
            }
        }
    }
    return true;
}

bool X264VideoEncoder::changeRates(const SoftwareEncoderSettings& settings) {
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    param.rc.i_bitrate = settings.averageKbps;
    param.rc.i_vbv_max_bitrate = settings.maxKbps;
    param.rc.i_vbv_buffer_size = settings.bufferKbits;
    return x264_encoder_reconfig(encoder_, &param) == 0;
}

EncodeResult X264VideoEncoder::encodePicture(const I420Image& image, int64_t frameNumber,
                                             bool keyFrame) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // x264 copies the picture in and never writes to it.
    in.img.plane[0] = const_cast<uint8_t*>(image.y().data());
    in.img.plane[1] = const_cast<uint8_t*>(image.u().data());
    in.img.plane[2] = const_cast<uint8_t*>(image.v().data());
    in.img.i_stride[0] = image.width();
    in.img.i_stride[1] = image.chromaWidth();
    in.img.i_stride[2] = image.chromaWidth();
    in.i_pts = frameNumber;
    in.i_type = keyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) {
        return {};
    }
    if (size == 0) {
        return EncodeResult{.ok = true, .dropped = true, .sample = std::nullopt};
    }
    EncodedSample sample;
    sample.codec = VideoCodec::h264;
    sample.width = image.width();
    sample.height = image.height();
    sample.keyFrame = out.b_keyframe != 0;
    // Only slices go out: whatever else the library adds (SEI, delimiters, filler) is left out.
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) {
            appendNalUnit(sample.data, nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
        }
    }
    if (sample.keyFrame) {
        sample.parameterSets = parameterSets_;
    }
    return EncodeResult{.ok = true, .dropped = false, .sample = std::move(sample)};
}

void X264VideoEncoder::closeEncoder() {
    if (encoder_) {
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
}

}  // namespace platform
