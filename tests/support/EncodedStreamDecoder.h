#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/VideoEncoder.h"

namespace encodertest {

// The NAL units of a sample's data, or none when the data is not exactly a run of units each
// preceded by a 4-byte big-endian length.
inline std::optional<std::vector<std::span<const uint8_t>>> lengthPrefixedUnits(
    const std::vector<uint8_t>& data) {
    std::vector<std::span<const uint8_t>> units;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) {
            return std::nullopt;
        }
        const size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) |
                              (size_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        if (length == 0 || length > data.size() - at) {
            return std::nullopt;
        }
        units.emplace_back(data.data() + at, length);
        at += length;
    }
    return units;
}

inline int nalType(platform::VideoCodec codec, std::span<const uint8_t> unit) {
    return codec == platform::VideoCodec::h264 ? unit[0] & 0x1f : (unit[0] >> 1) & 0x3f;
}

inline bool isSliceUnit(platform::VideoCodec codec, int type) {
    return codec == platform::VideoCodec::h264 ? type == 1 || type == 5 : type < 32;
}

// libavcodec's decoder for one stream, fed the way a viewer feeds it: a key frame's parameter
// sets first, every unit behind a start code.
class EncodedStreamDecoder {
public:
    explicit EncodedStreamDecoder(platform::VideoCodec codec) {
        const AVCodec* decoder = avcodec_find_decoder(
            codec == platform::VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(decoder);
        // One picture out for each picture in, as a viewer needs it.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        opened_ = avcodec_open2(context_, decoder, nullptr) == 0;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~EncodedStreamDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    EncodedStreamDecoder(const EncodedStreamDecoder&) = delete;
    EncodedStreamDecoder& operator=(const EncodedStreamDecoder&) = delete;

    // The decoded picture, or none when the decoder refused the sample or gave nothing back.
    const AVFrame* decode(const platform::EncodedSample& sample) {
        if (!opened_) {
            return nullptr;
        }
        std::vector<uint8_t> annexB;
        const auto appendUnit = [&](std::span<const uint8_t> unit) {
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), unit.begin(), unit.end());
        };
        if (sample.keyFrame) {
            for (const auto& set : sample.parameterSets) {
                appendUnit(set);
            }
        }
        const auto units = lengthPrefixedUnits(sample.data);
        if (!units) {
            return nullptr;
        }
        for (const auto unit : *units) {
            appendUnit(unit);
        }
        if (av_new_packet(packet_, static_cast<int>(annexB.size())) != 0) {
            return nullptr;
        }
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent != 0) {
            return nullptr;
        }
        return avcodec_receive_frame(context_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool opened_ = false;
};

// Peak signal-to-noise ratio of a decoded 4:2:0 picture against its source, over all planes.
inline double psnr(const platform::I420Image& source, const AVFrame& decoded) {
    double squaredError = 0;
    size_t samples = 0;
    const auto addPlane = [&](std::span<const uint8_t> plane, int width, int height,
                              const uint8_t* data, int stride) {
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const double difference =
                    static_cast<double>(plane[static_cast<size_t>(row) * width + column]) -
                    data[static_cast<ptrdiff_t>(row) * stride + column];
                squaredError += difference * difference;
            }
        }
        samples += static_cast<size_t>(width) * height;
    };
    addPlane(source.y(), source.width(), source.height(), decoded.data[0], decoded.linesize[0]);
    addPlane(source.u(), source.chromaWidth(), source.chromaHeight(), decoded.data[1],
             decoded.linesize[1]);
    addPlane(source.v(), source.chromaWidth(), source.chromaHeight(), decoded.data[2],
             decoded.linesize[2]);
    const double meanSquaredError = squaredError / static_cast<double>(samples);
    return meanSquaredError == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / meanSquaredError);
}

}  // namespace encodertest
