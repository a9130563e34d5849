/*
 * Runs the software H.264 and HEVC encoders on generated pictures and judges the streams by
 * decoding them again. Pictures go into a session, results come back through handlers on the
 * session's worker thread, and Outputs gathers them under a lock for the test thread to wait on.
 * The parameterized tests run once per codec and cover picture quality, key frames, rate changes,
 * a full queue and shutdown. The others cover which sizes and rates are offered. Patterns depend
 * only on the frame number and size, so the expected picture can be made again after encoding.
 */
#include <cstdint>

// x264.h uses the fixed-width integer types without including their header.
#include <x264.h>

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "EncodedStreamDecoder.h"
#include "platform/linux/SoftwareVideoEncoderSystem.h"

namespace {

using namespace platform;
using encodertest::EncodedStreamDecoder;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

// A gradient with a bright square moving across it and a band of stripes that scrolls: enough
// motion and edges to exercise prediction, smooth enough to look good at a modest rate.
SharedImage movingPattern(int frame, int width = kWidth, int height = kHeight) {
    auto image = std::make_shared<I420Image>(width, height);
    auto y = image->y();
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The gradient runs from 40 to at most 159, darker than both the stripes at 220 and
            // the square at 235.
            uint8_t value = static_cast<uint8_t>(40 + (row + column) * 120 / (width + height));
            // The stripes are 6 pixels wide in a band of 24 rows that starts at half height, and
            // move left by 2 pixels a frame.
            if (row >= height / 2 && row < height / 2 + 24 && ((column + frame * 2) / 6) % 2 == 0) {
                value = 220;
            }
            y[static_cast<size_t>(row) * width + column] = value;
        }
    }
    // The remainders keep the square inside the picture and above the stripes. At 320x240, x stays
    // within 0 to 271 and y within 16 to 71, so the last row touched is 118 and the stripes start
    // at 120. The width must be more than 48 and the height at least 130, or a divisor would be
    // zero or negative.
    const int squareX = (frame * 4) % (width - 48);
    const int squareY = 16 + (frame * 2) % (height / 2 - 64);
    for (int row = squareY; row < squareY + 48; ++row) {
        for (int column = squareX; column < squareX + 48; ++column) {
            y[static_cast<size_t>(row) * width + column] = 235;
        }
    }
    auto u = image->u();
    auto v = image->v();
    for (int row = 0; row < image->chromaHeight(); ++row) {
        for (int column = 0; column < image->chromaWidth(); ++column) {
            const size_t at = static_cast<size_t>(row) * image->chromaWidth() + column;
            // U rises from 96 to 159 across the picture and V falls from 160 to 97 down it, so
            // swapped or shifted chroma planes would show in the comparison.
            u[at] = static_cast<uint8_t>(96 + column * 64 / image->chromaWidth());
            v[at] = static_cast<uint8_t>(160 - row * 64 / image->chromaHeight());
        }
    }
    return image;
}

// Fine noise that moves every frame: more detail than any rate here can carry, so the encoder
// spends what its rate control allows.
SharedImage busyPattern(int frame) {
    auto image = std::make_shared<I420Image>(kWidth, kHeight);
    // Each frame gets its own seed, so consecutive pictures have nothing in common to predict
    // from, yet the same frame number gives the same noise.
    uint32_t state = 2463534242u + static_cast<uint32_t>(frame) * 7919u;
    auto fill = [&](std::span<uint8_t> plane) {
        for (auto& sample : plane) {
            // A xorshift generator. Its state runs on from one plane to the next, so the planes
            // differ. It must not start at zero, since it would stay there.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            sample = static_cast<uint8_t>(state);
        }
    };
    fill(image->y());
    fill(image->u());
    fill(image->v());
    return image;
}

VideoEncoderProperties propertiesFor(VideoCodec codec, int averageBitRate = 1'500'000) {
    VideoEncoderProperties properties;
    properties.profile =
        codec == VideoCodec::h264 ? EncoderProfile::h264High : EncoderProfile::hevcMain;
    properties.expectedFrameRate = kFps;
    properties.baseLayerFrameRate = kFps;
    // One key frame in 1800 pictures at most: the tests encode far fewer, so a key frame after the
    // first comes from a request or a rebuild.
    properties.maxKeyFrameInterval = kFps * 60;
    properties.averageBitRate = averageBitRate;
    // One and a half times the average, in bytes: 1,500,000 bits a second allow 281,250 bytes in
    // the window of one second.
    properties.dataRateLimitBytes = averageBitRate * 1.5 / 8;
    properties.dataRateLimitSeconds = 1;
    return properties;
}

// Keeps what the handlers hand back, in the order they come.
class Outputs {
public:
    // The handler keeps a pointer to this object and runs on another thread, so the object must
    // outlive each call still to come.
    VideoEncoderSession::OutputFn handler(int index) {
        return [this, index](EncodeResult result) {
            std::lock_guard lock(mutex_);
            results_.push_back({index, std::move(result)});
            changed_.notify_all();
        };
    }

    // Waits (bounded, so that a fault fails instead of hanging) for `count` results.
    std::vector<std::pair<int, EncodeResult>> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // On a timeout the results so far are returned, so the vector can be shorter than `count`;
        // callers that index it check its size first.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.size() >= count; });
        return results_;
    }

    size_t count() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, EncodeResult>> results_;
};

// Encodes picture 0 and keeps the worker inside its handler until release(), so that pictures
// 1 to `waiting`, encoded next, wait in the queue.
class HeldWorker {
public:
    HeldWorker(VideoEncoderSession& session, Outputs& outputs, int waiting) {
        session.encode(movingPattern(0), 0, 1.0 / kFps, false,
                       [this, handler = outputs.handler(0)](EncodeResult result) {
                           entered_.set_value();
                           released_.wait();
                           handler(std::move(result));
                       });
        // Once the handler has been entered, picture 0 no longer takes up a place in the queue.
        // Without this wait the number of waiting pictures would depend on timing.
        entered_.get_future().wait();
        for (int index = 1; index <= waiting; ++index) {
            session.encode(movingPattern(index), index / double(kFps), 1.0 / kFps, false,
                           outputs.handler(index));
        }
    }
    // The handler holds `this`.
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

    // May be called once; a second set_value() on the same promise throws.
    void release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    // Initialised from release_, so it has to be declared after it.
    std::shared_future<void> released_ = release_.get_future().share();
};

// What differs between the two codecs, so that the tests themselves need few branches.
struct CodecCase {
    const char* name;
    VideoCodec codec;
    // NAL unit types in the order a key frame must carry them: 7 and 8 are the H.264 SPS and PPS;
    // 32, 33 and 34 are the HEVC VPS, SPS and PPS.
    std::vector<int> parameterSetTypes;
    // x264 has a faster preset to go to at this size; x265 runs its fastest already.
    bool speedSwitchRebuilds;
    // libx265 3.5 does not apply reconfigured rates, so its session rebuilds for them.
    bool rateChangeRebuilds;
};

// GoogleTest finds this by its name and argument type, and shows the codec's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const CodecCase& codecCase, std::ostream* out) {
    *out << codecCase.name;
}

class SoftwareVideoEncoderTest : public ::testing::TestWithParam<CodecCase> {
protected:
    std::unique_ptr<VideoEncoderSession> makeSession(int averageBitRate = 1'500'000) {
        // The pointer is null when the system does not offer the session, so tests assert it
        // before use.
        auto session = system_->createSession(kWidth, kHeight, GetParam().codec, kFps);
        if (session) {
            session->configure(propertiesFor(GetParam().codec, averageBitRate));
            session->prepare();
        }
        return session;
    }

    // Encodes pictures `first`..`last - 1` one after the other and returns their results.
    std::vector<EncodeResult> encodeRange(VideoEncoderSession& session, int first, int last,
                                          SharedImage (*picture)(int, int, int),
                                          int forceKeyAt = -1) {
        // Local to this call, which is sound because the function waits for each picture's handler
        // before it goes on.
        Outputs outputs;
        for (int frame = first; frame < last; ++frame) {
            session.encode(picture(frame, kWidth, kHeight), double(frame) / kFps, 1.0 / kFps,
                           frame == forceKeyAt, outputs.handler(frame));
            // One at a time, so that none is dropped for a full queue.
            outputs.waitFor(static_cast<size_t>(frame - first + 1));
        }
        std::vector<EncodeResult> results;
        // Results come in the order of encoding, so the index can be dropped here.
        for (auto& [index, result] : outputs.waitFor(static_cast<size_t>(last - first))) {
            results.push_back(std::move(result));
        }
        return results;
    }

    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
    // assert the sample again before they dereference it.
    void expectWellFormed(const EncodeResult& result) {
        ASSERT_TRUE(result.ok);
        ASSERT_FALSE(result.dropped);
        ASSERT_TRUE(result.sample);
        const EncodedSample& sample = *result.sample;
        EXPECT_EQ(sample.codec, GetParam().codec);
        EXPECT_EQ(sample.width, kWidth);
        EXPECT_EQ(sample.height, kHeight);
        EXPECT_TRUE(sample.dependedOnByOthers);
        const auto units = encodertest::lengthPrefixedUnits(sample.data);
        ASSERT_TRUE(units) << "not a run of length-prefixed NAL units";
        ASSERT_FALSE(units->empty());
        // Only slices may be in the data. Parameter sets travel apart in parameterSets, so one
        // found here would be a unit of the wrong type.
        for (const auto unit : *units) {
            EXPECT_TRUE(encodertest::isSliceUnit(GetParam().codec,
                                                 encodertest::nalType(GetParam().codec, unit)))
                << "unit of type " << encodertest::nalType(GetParam().codec, unit);
        }
        if (sample.keyFrame) {
            // Comparing the whole list checks the number and order of the sets as well as their
            // types.
            std::vector<int> types;
            for (const auto& set : sample.parameterSets) {
                ASSERT_FALSE(set.empty());
                // Bare units: no start code, no length in front.
                EXPECT_NE(set[0], 0);
                types.push_back(encodertest::nalType(GetParam().codec, set));
            }
            EXPECT_EQ(types, GetParam().parameterSetTypes);
        } else {
            EXPECT_TRUE(sample.parameterSets.empty());
        }
    }

    std::shared_ptr<VideoEncoderSystem> system_ = makeSoftwareVideoEncoders();
};

SharedImage moving(int frame, int width, int height) {
    return movingPattern(frame, width, height);
}

// Takes the size only to fit the signature encodeRange() wants; the noise is always kWidth by
// kHeight, which is what encodeRange() passes.
SharedImage busy(int frame, int, int) {
    return busyPattern(frame);
}

TEST_P(SoftwareVideoEncoderTest, MovingPatternDecodesFaithfullyInFullRangeBt709) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    // The request in the middle shows that a key frame can be had on demand and that prediction
    // carries on after it.
    const auto results = encodeRange(*session, 0, 24, moving, /*forceKeyAt=*/12);
    ASSERT_EQ(results.size(), 24u);
    EncodedStreamDecoder decoder(GetParam().codec);
    for (int frame = 0; frame < 24; ++frame) {
        SCOPED_TRACE(frame);
        expectWellFormed(results[frame]);
        ASSERT_TRUE(results[frame].sample);
        EXPECT_EQ(results[frame].sample->keyFrame, frame == 0 || frame == 12);
        // Pictures refer to earlier ones, so one decoder has to see them in order, from the key
        // frame on.
        const AVFrame* decoded = decoder.decode(*results[frame].sample);
        ASSERT_NE(decoded, nullptr);
        EXPECT_GE(encodertest::psnr(*movingPattern(frame), *decoded), 35.0);
        // FFmpeg's JPEG range means full range, 0 to 255. The decoder learns this from the stream,
        // so these lines check what the encoder signals, not the pixels.
        EXPECT_EQ(decoded->color_range, AVCOL_RANGE_JPEG);
        EXPECT_EQ(decoded->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(decoded->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(decoded->color_trc, AVCOL_TRC_BT709);
    }
}

// As the host starts a stream: its first picture asks for the key frame it gets anyway.
TEST_P(SoftwareVideoEncoderTest, AFirstPictureThatAsksForAKeyFrameIsTheOnlyKeyFrame) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    const auto results = encodeRange(*session, 0, 4, moving, /*forceKeyAt=*/0);
    ASSERT_EQ(results.size(), 4u);
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(results[frame].sample);
        // If the request outlived the picture that met it, picture 1 would be a key frame as well.
        EXPECT_EQ(results[frame].sample->keyFrame, frame == 0);
    }
}

TEST_P(SoftwareVideoEncoderTest, BitRateChangeAppliesToTheRunningStream) {
    auto session = makeSession(2'000'000);
    ASSERT_TRUE(session);
    // Noise is used because the moving pattern might need less than the allowed rate, and then a
    // lower limit would not show.
    auto results = encodeRange(*session, 0, 30, busy);
    // encodeRange() has waited for picture 29, so the new rates take effect from picture 30
    // exactly.
    session->setAverageBitRate(200'000);
    session->setDataRateLimits(200'000 * 1.5 / 8, 1);
    auto after = encodeRange(*session, 30, 60, busy);
    // The stretches are joined because one decoder must follow the stream across the change, with
    // or without a new key frame.
    results.insert(results.end(), std::make_move_iterator(after.begin()),
                   std::make_move_iterator(after.end()));

    EncodedStreamDecoder decoder(GetParam().codec);
    size_t bytesBefore = 0;
    size_t bytesAfter = 0;
    for (int frame = 0; frame < 60; ++frame) {
        SCOPED_TRACE(frame);
        expectWellFormed(results[frame]);
        ASSERT_TRUE(results[frame].sample);
        EXPECT_EQ(results[frame].sample->keyFrame,
                  frame == 0 || (frame == 30 && GetParam().rateChangeRebuilds));
        EXPECT_NE(decoder.decode(*results[frame].sample), nullptr);
        // The second half of each stretch, once rate control has settled.
        if (frame >= 15 && frame < 30) {
            bytesBefore += results[frame].sample->data.size();
        } else if (frame >= 45) {
            bytesAfter += results[frame].sample->data.size();
        }
    }
    // Both sums cover 15 pictures, half a second. At the average rates that is 125,000 bytes and
    // then 12,500; asking for a third leaves wide room for rate control that misses its target.
    EXPECT_LT(bytesAfter * 3, bytesBefore) << bytesBefore << " then " << bytesAfter;
}

TEST_P(SoftwareVideoEncoderTest, RebuildsForSpeedAndFrameRateStartWithKeyFrames) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    auto results = encodeRange(*session, 0, 5, moving);
    // No picture is in flight between the stretches, so the switch falls on picture 5 and the
    // frame-rate change below on picture 10.
    session->setPrioritizeSpeedOverQuality(true);
    auto faster = encodeRange(*session, 5, 10, moving);
    // The library cannot change the frame rate of an open encoder.
    session->setExpectedFrameRate(kFps / 2);
    auto slower = encodeRange(*session, 10, 15, moving);
    for (auto* stretch : {&faster, &slower}) {
        results.insert(results.end(), std::make_move_iterator(stretch->begin()),
                       std::make_move_iterator(stretch->end()));
    }

    EncodedStreamDecoder decoder(GetParam().codec);
    for (int frame = 0; frame < 15; ++frame) {
        SCOPED_TRACE(frame);
        expectWellFormed(results[frame]);
        ASSERT_TRUE(results[frame].sample);
        // A rebuilt encoder has no earlier pictures to refer to, so it must begin with a key
        // frame. Where nothing is rebuilt, an extra key frame would be a failure too.
        const bool rebuilt =
            frame == 0 || (frame == 5 && GetParam().speedSwitchRebuilds) || frame == 10;
        EXPECT_EQ(results[frame].sample->keyFrame, rebuilt);
        const AVFrame* decoded = decoder.decode(*results[frame].sample);
        ASSERT_NE(decoded, nullptr);
        EXPECT_GE(encodertest::psnr(*movingPattern(frame), *decoded), 35.0);
    }
}

TEST_P(SoftwareVideoEncoderTest, ConfigureAcceptsOnlyTheCodecsOwn420Profile) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    // The other codec's profile and the 4:4:4 one must be turned down, and a refusal must not keep
    // a later valid profile from being accepted.
    const EncoderProfile own =
        GetParam().codec == VideoCodec::h264 ? EncoderProfile::h264High : EncoderProfile::hevcMain;
    for (const EncoderProfile profile :
         {EncoderProfile::h264High, EncoderProfile::hevcMain, EncoderProfile::hevcMain444}) {
        VideoEncoderProperties properties = propertiesFor(GetParam().codec);
        properties.profile = profile;
        EXPECT_EQ(session->configure(properties), profile == own) << static_cast<int>(profile);
    }
}

TEST_P(SoftwareVideoEncoderTest, FullQueueDropsPicturesAndKeepsTheirKeyFrameRequest) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    Outputs outputs;
    // The worker is held in the first handler: two pictures wait, the next two are dropped,
    // and the dropped key frame request goes to the next picture encoded.
    HeldWorker held(*session, outputs, 2);
    // The queue is full with pictures 1 and 2, so this one is dropped together with its key frame
    // request.
    session->encode(movingPattern(3), 3.0 / kFps, 1.0 / kFps, true, outputs.handler(3));
    session->encode(movingPattern(4), 4.0 / kFps, 1.0 / kFps, false, outputs.handler(4));
    held.release();
    // Five results include the two drops, so the queue is empty again and picture 5 cannot be
    // dropped in turn.
    outputs.waitFor(5);
    session->encode(movingPattern(5), 5.0 / kFps, 1.0 / kFps, false, outputs.handler(5));
    const auto results = outputs.waitFor(6);

    ASSERT_EQ(results.size(), 6u);
    for (int index = 0; index < 6; ++index) {
        SCOPED_TRACE(index);
        const auto& [order, result] = results[index];
        // Dropped pictures report in their place: 3 and 4 were refused while the worker was held,
        // but their handlers run after those of 1 and 2.
        EXPECT_EQ(order, index);
        EXPECT_TRUE(result.ok);
        const bool dropped = index == 3 || index == 4;
        EXPECT_EQ(result.dropped, dropped);
        ASSERT_EQ(result.sample.has_value(), !dropped);
        if (!dropped) {
            // Picture 0 is a key frame as the first. Picture 1 is the next one encoded after the
            // drop, although it was queued before it, so it takes over the request of picture 3.
            EXPECT_EQ(result.sample->keyFrame, index <= 1);
        }
    }
    EncodedStreamDecoder decoder(GetParam().codec);
    // The dropped pictures never became part of the stream, so what remains must decode without a
    // gap.
    for (const int index : {0, 1, 2, 5}) {
        EXPECT_NE(decoder.decode(*results[index].second.sample), nullptr) << index;
    }
}

TEST_P(SoftwareVideoEncoderTest, InvalidateDropsWaitingPicturesAndEndsHandlers) {
    auto session = makeSession();
    ASSERT_TRUE(session);
    Outputs outputs;
    HeldWorker held(*session, outputs, 2);

    std::atomic<bool> returned = false;
    // invalidate() blocks until the running handler ends, and that handler waits for release()
    // below. Called on this thread, it would never return.
    std::thread invalidating([&] {
        session->invalidate();
        returned = true;
    });
    // Time for invalidate() to mark the session; it must still wait for the running handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    held.release();
    invalidating.join();

    // Only picture 0 reports. The handlers of the two waiting pictures are not called, not even
    // with a dropped result.
    EXPECT_EQ(outputs.count(), 1u);
    // After the end, a picture is ignored without a call to its handler, prepare() fails, and a
    // second invalidate() does nothing more.
    session->encode(movingPattern(3), 3.0 / kFps, 1.0 / kFps, true, outputs.handler(3));
    EXPECT_FALSE(session->prepare());
    session->invalidate();
    session.reset();
    EXPECT_EQ(outputs.count(), 1u);
}

// The last argument names each instance, so tests appear with the suffix H264 or HEVC. GoogleTest
// wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SoftwareVideoEncoderTest,
    ::testing::Values(CodecCase{"H264", VideoCodec::h264, {7, 8}, true, false},
                      CodecCase{"HEVC", VideoCodec::hevc, {32, 33, 34}, false, true}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

struct SizeCase {
    int width;
    int height;
    VideoCodec codec;
    int fps;
    bool offered;
};

TEST(SoftwareVideoEncoderSystemTest, OffersSessionsOnlyForSizesAndRatesTheEncodersKeep) {
    // As many cores as the machine the HEVC budget was measured on.
    SoftwareVideoEncoderSystem system(15);
    // Sizes must be positive and even, since 4:2:0 chroma is halved both ways, and the rate must
    // be above zero. For HEVC the number of pixels counts as well as the rate: 3840x2160 at 30 has
    // four times the pixels of 1920x1080 at 30 and is refused.
    const SizeCase cases[] = {
        {320, 240, VideoCodec::h264, 30, true},
        {320, 240, VideoCodec::hevc, 30, true},
        {0, 240, VideoCodec::h264, 30, false},
        {320, 0, VideoCodec::hevc, 30, false},
        {-320, 240, VideoCodec::h264, 30, false},
        {321, 240, VideoCodec::h264, 30, false},
        {320, 241, VideoCodec::hevc, 30, false},
        {320, 240, VideoCodec::h264, 0, false},
        {1920, 1080, VideoCodec::hevc, 30, true},
        // Software HEVC cannot keep these rates; the host falls back to H.264.
        {1920, 1080, VideoCodec::hevc, 31, false},
        {1920, 1080, VideoCodec::hevc, 60, false},
        {1920, 1080, VideoCodec::h264, 60, true},
        {2560, 1440, VideoCodec::hevc, 60, false},
        {3840, 2160, VideoCodec::hevc, 30, false},
    };
    for (const SizeCase& size : cases) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "@" << size.fps
                                        << (size.codec == VideoCodec::h264 ? " h264" : " hevc"));
        EXPECT_EQ(system.createSession(size.width, size.height, size.codec, size.fps) != nullptr,
                  size.offered);
    }
    // The budget a running session's frame-rate change is held to: the same as at creation.
    EXPECT_TRUE(system.keepsUpWith(VideoCodec::hevc, 1920, 1080, 30));
    EXPECT_FALSE(system.keepsUpWith(VideoCodec::hevc, 1920, 1080, 31));
    EXPECT_TRUE(system.keepsUpWith(VideoCodec::h264, 2560, 1440, 120));
}

TEST(SoftwareVideoEncoderSystemTest, TheHevcBudgetShrinksWithFewerCoresAndNeverGrows) {
    struct CoresCase {
        int cores;
        int fps;  // the highest 1920x1080 rate that HEVC is offered for
    };
    // Below 15 cores the limit follows their number: 8 cores give 30 * 8 / 15 = 16, and 4 give 8.
    // More cores do not raise it above 30, and a count of 0 is treated like 1.
    const CoresCase cases[] = {{64, 30}, {15, 30}, {8, 16}, {4, 8}, {1, 2}, {0, 2}};
    for (const CoresCase& c : cases) {
        SCOPED_TRACE(c.cores);
        const SoftwareVideoEncoderSystem system(c.cores);
        EXPECT_TRUE(system.keepsUpWith(VideoCodec::hevc, 1920, 1080, c.fps));
        // One frame a second more must be refused, which pins the limit exactly.
        EXPECT_FALSE(system.keepsUpWith(VideoCodec::hevc, 1920, 1080, c.fps + 1));
        EXPECT_TRUE(system.keepsUpWith(VideoCodec::h264, 1920, 1080, 120));
    }
}

TEST(SoftwareVideoEncoderSystemTest, FullHdH264StreamDecodes) {
    const auto system = makeSoftwareVideoEncoders();
    auto session = system->createSession(1920, 1080, VideoCodec::h264, 60);
    ASSERT_TRUE(session);
    auto properties = propertiesFor(VideoCodec::h264, 8'000'000);
    // propertiesFor() sets 30, but this session was created for 60.
    properties.expectedFrameRate = 60;
    ASSERT_TRUE(session->configure(properties));
    ASSERT_TRUE(session->prepare());

    Outputs outputs;
    for (int frame = 0; frame < 3; ++frame) {
        session->encode(movingPattern(frame, 1920, 1080), frame / 60.0, 1 / 60.0, false,
                        outputs.handler(frame));
        outputs.waitFor(static_cast<size_t>(frame + 1));
    }
    const auto results = outputs.waitFor(3);
    ASSERT_EQ(results.size(), 3u);
    EncodedStreamDecoder decoder(VideoCodec::h264);
    for (int frame = 0; frame < 3; ++frame) {
        const auto& result = results[frame].second;
        ASSERT_TRUE(result.ok && result.sample) << frame;
        EXPECT_EQ(result.sample->width, 1920);
        const AVFrame* decoded = decoder.decode(*result.sample);
        ASSERT_NE(decoded, nullptr) << frame;
        EXPECT_EQ(decoded->width, 1920);
        // H.264 codes in blocks of 16, and 1080 is not a multiple of that. The stream holds 1088
        // rows and has to tell the decoder to crop them.
        EXPECT_EQ(decoded->height, 1080);
        EXPECT_GE(encodertest::psnr(*movingPattern(frame, 1920, 1080), *decoded), 35.0);
    }
}

TEST(SoftwareVideoEncoderSystemTest, SessionsNameTheirLibraryAsSoftware) {
    const auto system = makeSoftwareVideoEncoders();
    auto h264 = system->createSession(320, 240, VideoCodec::h264, 30);
    auto hevc = system->createSession(320, 240, VideoCodec::hevc, 30);
    ASSERT_TRUE(h264 && hevc);
    // X264_BUILD comes from the header these tests are compiled with, so the name must carry the
    // same build number.
    EXPECT_EQ(h264->encoderID(), QStringLiteral("libx264 core %1").arg(X264_BUILD));
    // For x265 only the form is checked, such as "libx265 3.5", so another version of the library
    // still passes.
    EXPECT_TRUE(hevc->encoderID().contains(QRegularExpression("^libx265 \\d+\\.\\d+$")))
        << hevc->encoderID().toStdString();
    EXPECT_EQ(h264->usingHardwareEncoder(), false);
    EXPECT_EQ(hevc->usingHardwareEncoder(), false);
}

}  // namespace
