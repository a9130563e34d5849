#pragma once

// Streams for the viewer's tests and benchmarks, made by the project's own software encoders
// from a moving pattern and packed into the packets a host sends.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/VideoEncoder.h"
#include "platform/linux/SoftwareVideoEncoderSystem.h"
#include "stream/StreamPacketsFromHost.h"
#include "viewer/VideoPicture.h"

namespace viewer::test {

// A gradient with a bright square that moves and a band of stripes that scrolls, in colour.
inline platform::SharedImage movingPattern(int frame, int width, int height) {
    auto image = std::make_shared<platform::I420Image>(width, height);
    auto y = image->y();
    const int squareSize = std::max(16, height / 5);
    const int squareX = (frame * 4) % std::max(1, width - squareSize);
    const int squareY = (frame * 2) % std::max(1, height - squareSize);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            uint8_t value = static_cast<uint8_t>(40 + (row + column) * 120 / (width + height));
            if (row >= height / 2 && row < height / 2 + height / 10 &&
                ((column + frame * 2) / 6) % 2 == 0)
                value = 220;
            if (row >= squareY && row < squareY + squareSize && column >= squareX &&
                column < squareX + squareSize)
                value = 235;
            y[static_cast<size_t>(row) * width + column] = value;
        }
    }
    auto u = image->u();
    auto v = image->v();
    for (int row = 0; row < image->chromaHeight(); ++row) {
        for (int column = 0; column < image->chromaWidth(); ++column) {
            const size_t at = static_cast<size_t>(row) * image->chromaWidth() + column;
            u[at] = static_cast<uint8_t>(96 + column * 64 / image->chromaWidth());
            v[at] = static_cast<uint8_t>(160 - row * 64 / image->chromaHeight());
        }
    }
    return image;
}

// One encoder session, driven one picture at a time so that none is dropped for a full queue.
class TestStreamEncoder {
public:
    // From the encoder system, as the host picks its encoders.
    TestStreamEncoder(platform::VideoCodec codec, int width, int height, int bitRate = 1'500'000)
        : TestStreamEncoder(
              platform::makeSoftwareVideoEncoders()->createSession(width, height, codec, kFps),
              codec, width, height, bitRate) {}
    // From a session made by the caller, for sizes the system keeps a codec away from.
    TestStreamEncoder(std::unique_ptr<platform::VideoEncoderSession> session,
                      platform::VideoCodec codec, int width, int height, int bitRate)
        : session_(std::move(session)), codec_(codec), width_(width), height_(height) {
        if (!session_)
            return;
        platform::VideoEncoderProperties properties;
        properties.profile = codec == platform::VideoCodec::h264
                                 ? platform::EncoderProfile::h264High
                                 : platform::EncoderProfile::hevcMain;
        properties.expectedFrameRate = kFps;
        properties.baseLayerFrameRate = kFps;
        properties.maxKeyFrameInterval = kFps * 60;
        properties.averageBitRate = bitRate;
        properties.dataRateLimitBytes = bitRate * 1.5 / 8;
        session_->configure(properties);
        if (!session_->prepare())
            session_.reset();
    }
    ~TestStreamEncoder() {
        if (session_)
            session_->invalidate();
    }

    bool ready() const { return session_ != nullptr; }
    platform::VideoCodec codec() const { return codec_; }

    // The sample of pattern picture `frame`; none when the encoder failed or dropped it.
    std::optional<platform::EncodedSample> encode(int frame, bool forceKeyFrame = false) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<platform::EncodeResult> result;
        session_->encode(movingPattern(frame, width_, height_), double(frame) / kFps, 1.0 / kFps,
                         forceKeyFrame, [&](platform::EncodeResult r) {
                             std::lock_guard lock(mutex);
                             result = std::move(r);
                             done.notify_all();
                         });
        std::unique_lock lock(mutex);
        done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
        if (!result || !result->ok || result->dropped)
            return std::nullopt;
        return std::move(result->sample);
    }

    static constexpr int kFps = 30;

private:
    std::unique_ptr<platform::VideoEncoderSession> session_;
    platform::VideoCodec codec_;
    int width_;
    int height_;
};

// The h264Config or hevcConfig that goes in front of a key frame.
inline std::vector<uint8_t> configPacketOf(const platform::EncodedSample& sample) {
    const auto width = static_cast<uint16_t>(sample.width);
    const auto height = static_cast<uint16_t>(sample.height);
    const auto& sets = sample.parameterSets;
    std::optional<std::vector<uint8_t>> packet;
    if (sample.codec == platform::VideoCodec::hevc && sets.size() == 3)
        packet = stream::buildHevcConfig({width, height, sets[0], sets[1], sets[2]});
    else if (sample.codec == platform::VideoCodec::h264 && sets.size() == 2)
        packet = stream::buildH264Config({width, height, sets[0], sets[1]});
    return packet.value_or(std::vector<uint8_t>{});
}

inline std::vector<uint8_t> framePacketOf(const platform::EncodedSample& sample, uint32_t ptsMs) {
    const bool droppable = !sample.keyFrame && !sample.dependedOnByOthers;
    const uint8_t flags =
        (sample.keyFrame ? stream::kVideoFlagKeyFrame : 0) |
        (sample.codec == platform::VideoCodec::hevc ? stream::kVideoFlagHevc : 0) |
        (droppable ? stream::kVideoFlagDroppable : 0);
    return stream::buildVideoFrame(flags, ptsMs, sample.data);
}

// Peak signal-to-noise ratio of a decoded 4:2:0 picture against its source, over all planes.
inline double psnr(const platform::I420Image& source, const VideoPicture& decoded) {
    double squaredError = 0;
    size_t samples = 0;
    const auto addPlane = [&](std::span<const uint8_t> plane, int width, int height, int index) {
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const double difference =
                    double(plane[static_cast<size_t>(row) * width + column]) -
                    decoded.planes[index]
                                  [static_cast<ptrdiff_t>(row) * decoded.strides[index] + column];
                squaredError += difference * difference;
            }
        }
        samples += static_cast<size_t>(width) * height;
    };
    addPlane(source.y(), source.width(), source.height(), 0);
    addPlane(source.u(), source.chromaWidth(), source.chromaHeight(), 1);
    addPlane(source.v(), source.chromaWidth(), source.chromaHeight(), 2);
    const double meanSquaredError = squaredError / static_cast<double>(samples);
    return meanSquaredError == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / meanSquaredError);
}

}  // namespace viewer::test
