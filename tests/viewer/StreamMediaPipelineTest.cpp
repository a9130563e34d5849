/*
 * Feeds packets made by a real encoder into a StreamMediaPipeline and checks what comes out: the
 * pictures a recording sink receives and the callbacks, which the fixture gathers in one Events
 * record. Packets are offered on the test's thread and handled later on the media queue, so a test
 * drains that queue before it reads the results. Time comes from a manual clock, which lets the
 * limits on acknowledgements, requests and reports be hit to the millisecond. The backlog tests go
 * further and block the queue inside a callback, so that packets pile up while the test offers
 * more.
 */
#include "viewer/StreamMediaPipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>

#include "EncodedTestStream.h"
#include "FakeAudioSystem.h"
#include "RecordingPictureSink.h"
#include "platform/OpusCodec.h"
#include "stream/OpusAudioPlayer.h"

namespace platform {
// Googletest finds PrintTo() by argument-dependent lookup, so it has to stand in the namespace of
// VideoCodec; without it a failed parameterised test would print the raw bytes of the value.
void PrintTo(VideoCodec codec, std::ostream* out) {
    *out << (codec == VideoCodec::h264 ? "H.264" : "HEVC");
}
}  // namespace platform

namespace viewer::test {
namespace {

using namespace std::chrono_literals;
using platform::VideoCodec;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Compared member by member, so a whole list of reports can be checked with one EXPECT_EQ, which
// covers their number and order as well.
struct FormatChange {
    int width;
    int height;
    QString label;
    bool operator==(const FormatChange&) const = default;
};

void PrintTo(const FormatChange& change, std::ostream* out) {
    *out << change.width << "x" << change.height << " " << change.label.toStdString();
}

// What the pipeline told the session, in order.
struct Events {
    // The callbacks append here without a lock. Reading is sound only once drain() has returned,
    // and no packet may be offered between the drain and the reads.
    std::vector<FormatChange> formats;
    int firstFrames = 0;
    int keyFrameRequests = 0;
    std::vector<uint32_t> acks;
    std::vector<std::pair<double, QString>> metrics;
};

class StreamMediaPipelineTest : public ::testing::Test {
protected:
    void SetUp() override { pipeline = makePipeline(&sink); }

    // The callbacks capture the fixture, so the pipeline must not outlive it. Tests that need
    // another sink, or none, build a second pipeline here and assign it over the one from SetUp().
    std::unique_ptr<StreamMediaPipeline> makePipeline(VideoPictureSink* to) {
        auto made = std::make_unique<StreamMediaPipeline>(player, to, clock);
        made->setCallbacks({
            .onFormatChanged =
                [this](int w, int h, QString label) {
                    // Recorded before the wait, so the report that holds the queue is already in
                    // the list while the queue stands still.
                    events.formats.push_back({w, h, label});
                    // A default-constructed shared_future is not valid, and waiting on one is
                    // undefined; hence the test. Once the promise is fulfilled, later waits return
                    // at once, although the gate stays valid.
                    if (gate.valid())
                        gate.wait();
                },
            .onFirstFrameRendered = [this] { ++events.firstFrames; },
            .onNeedKeyFrame = [this] { ++events.keyFrameRequests; },
            .onSendTcpVideoAck = [this](uint32_t pts) { events.acks.push_back(pts); },
            .onDecodeMetrics =
                [this](double ms, QString label) {
                    events.metrics.push_back({ms, label});
                },
            .onRenderFps = [](int) {},
        });
        return made;
    }

    // onRenderFps() is read on the media queue, so it returns after every step queued before.
    void drain() { pipeline->onRenderFps(); }

    // True means that the pipeline consumed the packet, which includes dropping it; false leaves
    // it to the session. Without a generation the packet skips the admission test, so most tests
    // can ignore generations.
    bool offer(const std::vector<uint8_t>& packet, bool isUdp = false,
               std::optional<uint64_t> generation = std::nullopt) {
        return pipeline->tryHandleMediaPacket(packet, isUdp, generation);
    }

    // Sends a sample as the host does: a key frame with its parameter sets in front. Unless the
    // queue is held on the gate, the next one goes once this one is handled, as a host paced by
    // the viewer's acknowledgements sends, so that a loaded machine never makes the queue drop.
    void send(const platform::EncodedSample& sample, bool isUdp = false,
              std::optional<uint64_t> generation = std::nullopt) {
        // The parameter sets have no time stamp and use up no pts; only the frame packet below
        // advances nextPts.
        if (sample.keyFrame)
            offer(configPacketOf(sample), isUdp, generation);
        offer(framePacketOf(sample, nextPts++), isUdp, generation);
        // Waiting for an idle queue while it is blocked on the gate would hang the test, as the
        // same thread has to open the gate later.
        if (!gate.valid())
            pipeline->waitUntilIdle();
    }

    // Encodes pattern pictures `first`..`last - 1` and sends them.
    void sendFrames(TestStreamEncoder& encoder, int first, int last, bool isUdp = false,
                    std::optional<uint64_t> generation = std::nullopt) {
        // The encoder carries state from picture to picture, so the ranges of one test must follow
        // each other without gaps, unless a gap is the point. A failed ASSERT leaves only this
        // helper; the calling test runs on.
        for (int frame = first; frame < last; ++frame) {
            const auto sample = encoder.encode(frame);
            ASSERT_TRUE(sample) << "frame " << frame;
            send(*sample, isUdp, generation);
        }
    }

    // A video frame that is never decoded: only its flags and time matter.
    static std::vector<uint8_t> bareFrame(uint32_t pts, uint8_t flags = 0) {
        // One unit in the layout of the encoder's samples: a four-byte big-endian length, here 2,
        // and then that many bytes.
        const uint8_t unit[] = {0, 0, 0, 2, 0x41, 0x9a};
        return stream::buildVideoFrame(flags, pts, unit);
    }

    // The order of these members matters: the player is built on the audio system and the sink on
    // the clock, so each of those must exist first and go last.
    FakeAudioSystem audio;
    stream::OpusAudioPlayer player{std::nullopt, audio};
    base::ManualClock clock;
    // It shares the clock with the pipeline, so a decodeCost set on the sink shows up as an exact
    // decode time.
    RecordingPictureSink sink{&clock};
    Events events;
    // While set, the media queue stops in the next format report until it is fulfilled: the
    // packets offered meanwhile pile up as they do behind a slow decoder.
    std::shared_future<void> gate;
    // Declared after the events and the gate, so it is destroyed before them and no callback can
    // reach a member that is already gone.
    std::unique_ptr<StreamMediaPipeline> pipeline;
    uint32_t nextPts = 1000;
};

// The encoder is a member and is therefore built before the test body runs; a constructor cannot
// fail an ASSERT, so these tests check ready() themselves first.
class StreamMediaPipelineCodecTest : public StreamMediaPipelineTest,
                                     public ::testing::WithParamInterface<VideoCodec> {
protected:
    TestStreamEncoder encoder{GetParam(), kWidth, kHeight};
};

// Googletest allows only letters, digits and underscores in these names, so the "H.264" that
// PrintTo() writes would be refused because of its dot.
std::string codecName(const ::testing::TestParamInfo<VideoCodec>& info) {
    return info.param == VideoCodec::h264 ? "H264" : "Hevc";
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamMediaPipelineCodecTest,
                         ::testing::Values(VideoCodec::h264, VideoCodec::hevc), codecName);

// The plain case on which the others build: 20 pictures go in and 20 come out, in order, with one
// format report, one first frame and no request.
TEST_P(StreamMediaPipelineCodecTest, DecodedPicturesMatchTheSourcePattern) {
    ASSERT_TRUE(encoder.ready());
    sendFrames(encoder, 0, 20);
    drain();
    ASSERT_EQ(sink.pictures.size(), 20u);
    for (int frame = 0; frame < 20; ++frame) {
        SCOPED_TRACE(frame);
        const VideoPicture& picture = *sink.pictures[frame];
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        EXPECT_EQ(picture.chroma, VideoPicture::Chroma::subsampled420);
        EXPECT_TRUE(picture.fullRange);
        // Both codecs lose detail, so the pictures cannot be compared byte by byte; a
        // signal-to-noise ratio of 35 dB against the source pattern is demanded instead.
        EXPECT_GE(psnr(*movingPattern(frame, kWidth, kHeight), picture), 35.0);
    }
    const QString label = GetParam() == VideoCodec::h264 ? "H.264" : "HEVC";
    EXPECT_EQ(events.formats, (std::vector<FormatChange>{{kWidth, kHeight, label}}));
    EXPECT_EQ(events.firstFrames, 1);
    EXPECT_EQ(events.keyFrameRequests, 0);
}

// libavcodec conceals a lost reference frame by itself; the pipeline must notice all the same,
// ask once, drop what follows and pick up again at the key frame the host makes on request.
TEST_P(StreamMediaPipelineCodecTest, LostReferenceFrameAsksForAKeyFrameAndResumesThere) {
    ASSERT_TRUE(encoder.ready());
    sendFrames(encoder, 0, 10);
    // Encoding without sending makes the gap: the encoder goes on from picture 10, which the
    // decoder never receives, so frame 11 lacks its reference.
    ASSERT_TRUE(encoder.encode(10));  // lost on the way
    sendFrames(encoder, 11, 12);
    drain();
    EXPECT_EQ(events.keyFrameRequests, 1);
    // Pictures 0 to 9. Frame 11 must not be shown, even if the decoder has made up something for
    // it.
    EXPECT_EQ(sink.pictures.size(), 10u);

    // Frames already on the way when the request left.
    sendFrames(encoder, 12, 14);
    // It has to be forced, since the encoder knows nothing of the request; the test plays the part
    // of the host here.
    const auto key = encoder.encode(14, /*forceKeyFrame=*/true);
    ASSERT_TRUE(key && key->keyFrame);
    send(*key);
    sendFrames(encoder, 15, 60);
    drain();
    EXPECT_EQ(events.keyFrameRequests, 1);
    // The 46 pictures are frames 14 to 59, resumed at the key frame; 11, 12 and 13 are gone for
    // good.
    ASSERT_EQ(sink.pictures.size(), 10u + 46u);
    for (size_t at = 10; at < sink.pictures.size(); ++at) {
        SCOPED_TRACE(at);
        // Frames 10 to 13 are missing from the list, so index 10 holds frame 14 and the last
        // index, 55, holds frame 59.
        const int frame = static_cast<int>(at) + 4;
        EXPECT_GE(psnr(*movingPattern(frame, kWidth, kHeight), *sink.pictures[at]), 35.0);
    }
    // Resuming after a loss is not a new start, so the first frame is not reported a second time.
    EXPECT_EQ(events.firstFrames, 1);
}

// A frame that libavcodec cannot make whole: its NAL units cut short, or its lengths wrong.
TEST_P(StreamMediaPipelineCodecTest, DamagedFramesAskForAKeyFrameOncePerFrame) {
    ASSERT_TRUE(encoder.ready());
    // Shortens each unit to a third, but to no less than 8 bytes or its own length, and rewrites
    // the prefix to match. The framing stays valid and only the contents end early: a unit of 3000
    // bytes becomes 1000 with the prefix 0, 0, 3, 232, one of 10 becomes 8, and one of 5 stays
    // whole.
    const auto cutShort = [](platform::EncodedSample sample) {
        std::vector<uint8_t> data;
        size_t at = 0;
        while (at + 4 <= sample.data.size()) {
            const size_t length = (size_t{sample.data[at]} << 24) |
                                  (size_t{sample.data[at + 1]} << 16) |
                                  (size_t{sample.data[at + 2]} << 8) | sample.data[at + 3];
            const size_t kept = std::min(length, std::max<size_t>(8, length / 3));
            // Only the low 16 bits of the length are written, so a kept part must stay below 65536
            // bytes.
            data.insert(data.end(), {0, 0, uint8_t(kept >> 8), uint8_t(kept)});
            data.insert(data.end(), sample.data.begin() + at + 4,
                        sample.data.begin() + at + 4 + kept);
            // Steps by the original length, not the kept one, as it walks the untouched sample.
            at += 4 + length;
        }
        sample.data = data;
        return sample;
    };
    // The opposite damage: the contents are whole, but the second length byte makes the first unit
    // claim at least 0x7f0000 bytes, about 8 million, far past the end of the sample.
    const auto lengthPastTheEnd = [](platform::EncodedSample sample) {
        sample.data[1] = 0x7f;
        return sample;
    };
    sendFrames(encoder, 0, 3);
    const auto damagedKey = encoder.encode(3, /*forceKeyFrame=*/true);
    const auto damagedAgain = encoder.encode(4, /*forceKeyFrame=*/true);
    ASSERT_TRUE(damagedKey && damagedAgain);
    // Each damaged key frame is tried, as the pipeline takes a key frame even while it waits for
    // one, and each failure asks anew: two requests. Frames 5 and 6 are ordinary ones, dropped
    // during the wait without a further request.
    send(cutShort(*damagedKey));
    send(lengthPastTheEnd(*damagedAgain));
    sendFrames(encoder, 5, 7);
    drain();
    EXPECT_EQ(events.keyFrameRequests, 2);
    EXPECT_EQ(sink.pictures.size(), 3u);

    const auto key = encoder.encode(7, /*forceKeyFrame=*/true);
    ASSERT_TRUE(key);
    send(*key);
    sendFrames(encoder, 8, 10);
    drain();
    // Pictures 0 to 2 from before the damage, and 7 to 9 from the intact key frame on.
    EXPECT_EQ(sink.pictures.size(), 6u);
    EXPECT_EQ(events.keyFrameRequests, 2);
}

// Repeated parameter sets must be harmless, as a host sends them with each key frame, while
// different ones must end the old stream at once.
TEST_P(StreamMediaPipelineCodecTest, SameSetsTwiceKeepTheDecoderAndNewSetsWaitForAKeyFrame) {
    ASSERT_TRUE(encoder.ready());
    const auto first = encoder.encode(0);
    ASSERT_TRUE(first && first->keyFrame);
    send(*first);
    sendFrames(encoder, 1, 3);
    // The sets come alone, without a key frame. Frames 3 and 4 build on earlier pictures, so they
    // can be shown only if the decoder was kept; the format is nevertheless reported a second
    // time.
    offer(configPacketOf(*first));
    sendFrames(encoder, 3, 5);
    drain();
    EXPECT_EQ(sink.pictures.size(), 5u);
    EXPECT_EQ(events.formats.size(), 2u);
    EXPECT_EQ(events.keyFrameRequests, 0);

    TestStreamEncoder other(GetParam(), kWidth * 2, kHeight * 2);
    const auto otherKey = other.encode(0);
    ASSERT_TRUE(otherKey && otherKey->keyFrame);
    // Only the sets of the larger stream, with its key frame held back. The old stream's frames 5
    // and 6 then have no decoder that fits them and must be dropped, without a request.
    offer(configPacketOf(*otherKey));
    sendFrames(encoder, 5, 7);
    drain();
    EXPECT_EQ(sink.pictures.size(), 5u) << "frames of the old stream after new sets";
    // Offered without its sets, which have already arrived; send() would repeat them.
    offer(framePacketOf(*otherKey, nextPts++));
    drain();
    ASSERT_EQ(sink.pictures.size(), 6u);
    EXPECT_EQ(sink.pictures.back()->width, kWidth * 2);
    EXPECT_EQ(events.keyFrameRequests, 0);
}

// The parameter sets still describe 320x240, so a report of 1x1 shows that the size comes from the
// packet itself and is raised to at least 1.
TEST_P(StreamMediaPipelineCodecTest, SizeZeroIsReportedAsOne) {
    ASSERT_TRUE(encoder.ready());
    auto key = encoder.encode(0);
    ASSERT_TRUE(key);
    key->width = 0;
    key->height = 0;
    offer(configPacketOf(*key));
    drain();
    ASSERT_EQ(events.formats.size(), 1u);
    EXPECT_EQ(events.formats[0].width, 1);
    EXPECT_EQ(events.formats[0].height, 1);
}

// The same parameter sets are offered over and over. Each admitted packet adds one format report,
// so the count tells whether a packet got through.
TEST_F(StreamMediaPipelineTest, AdmitsByGenerationAndTransport) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    const auto key = encoder.encode(0);
    ASSERT_TRUE(key);
    const auto config = configPacketOf(*key);
    // The offer returns true even for a packet that is refused here: it is consumed and dropped,
    // and the session does not see it. Only the number of reports tells the two apart.
    const auto formatsAfter = [&](const std::vector<uint8_t>& packet, bool isUdp,
                                  std::optional<uint64_t> generation) {
        EXPECT_TRUE(offer(packet, isUdp, generation));
        drain();
        return events.formats.size();
    };

    EXPECT_EQ(formatsAfter(config, false, 1), 1u);
    EXPECT_EQ(formatsAfter(config, false, 7), 1u) << "a generation the pipeline never had";

    // The upgrade starts generation 2 and changes the transport too: from now on a packet needs
    // the current generation and must have come as a datagram.
    const uint64_t upgraded = pipeline->beginUdpUpgrade();
    EXPECT_EQ(upgraded, 2u);
    EXPECT_EQ(formatsAfter(config, false, 1), 1u) << "the generation before the upgrade";
    EXPECT_EQ(formatsAfter(config, false, upgraded), 1u) << "the stream WebSocket after it";
    EXPECT_TRUE(offer({3, 0, 0, 0, 0, 0, 0, 0}, false, upgraded)) << "any type is dropped";
    EXPECT_EQ(formatsAfter(config, true, upgraded), 2u) << "datagrams after the upgrade";
    EXPECT_EQ(formatsAfter(config, false, std::nullopt), 3u) << "no generation: no test";

    // A reset starts generation 3 and admits the WebSocket again, while late datagrams of
    // generation 2 stay out.
    const uint64_t reconnected = pipeline->resetForReconnect();
    EXPECT_EQ(reconnected, 3u);
    EXPECT_EQ(formatsAfter(config, false, reconnected), 4u) << "the WebSocket after a reset";
    EXPECT_EQ(formatsAfter(config, true, upgraded), 4u);
}

// The first byte alone decides, so each type is tried with a payload and as a single byte, and
// over both transports. An empty packet has no type to pass on and is consumed.
TEST_F(StreamMediaPipelineTest, LeavesOtherTypesToTheSessionAndConsumesEmptyPackets) {
    for (const uint8_t type : {3, 4, 6, 7, 8, 10, 11, 12, 32}) {
        EXPECT_FALSE(offer({type, 0, 0, 0, 0, 0, 0, 0, 0}, false, 1)) << int(type);
        EXPECT_FALSE(offer({type}, true, 1)) << int(type);
    }
    EXPECT_TRUE(offer({}, false, 1));
    EXPECT_TRUE(offer({}, true, std::nullopt));
    for (const uint8_t type : {1, 2, 5, 9})
        EXPECT_TRUE(offer({type}, false, 1)) << int(type);
}

// Three audio packets are offered: one while muted, one without a payload and one that should be
// heard. Each is consumed, but just one may reach the output.
TEST_F(StreamMediaPipelineTest, SoundGoesToThePlayerUnlessMutedOrEmpty) {
    std::vector<float> tone(platform::kOpusFramesPerPacket);
    // One packet's worth of a 440 Hz tone at 48000 samples a second, at half amplitude.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    const auto encoder =
        platform::OpusPacketEncoder::create(96000, platform::OpusPacketEncoder::Content::music);
    ASSERT_TRUE(encoder);
    const auto opus = encoder->encode(tone, tone);
    ASSERT_FALSE(opus.empty());
    const auto packet = stream::buildAudioPacket(opus);

    player.start();
    // The player starts its output on its own time; the test goes on only when it runs, so that a
    // missing sound cannot be blamed on a late start.
    ASSERT_TRUE(audio.output->waitFor([](const auto& calls) { return calls.running; }));
    pipeline->setAudioMutedFlag(true);
    EXPECT_TRUE(pipeline->audioMutedFlag());
    EXPECT_TRUE(offer(packet, false, 1));
    EXPECT_TRUE(offer({5}, false, 1));
    pipeline->setAudioMutedFlag(false);
    EXPECT_TRUE(offer(packet, true, 1));
    // The player works in order: once this volume change is through, so is every packet.
    player.setMuted(false);
    ASSERT_TRUE(audio.output->waitFor([](const auto& calls) { return calls.volumeChanges == 1; }));
    EXPECT_EQ(audio.output->calls().scheduled.size(), 1u);
}

TEST_F(StreamMediaPipelineTest, FrameBeforeAnyParameterSetsIsNeitherDecodedNorAcknowledged) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    const auto key = encoder.encode(0);
    const auto next = encoder.encode(1);
    ASSERT_TRUE(key && next);
    offer(framePacketOf(*key, 1));
    offer(framePacketOf(*next, 2));
    drain();
    EXPECT_TRUE(sink.pictures.empty());
    EXPECT_TRUE(events.acks.empty());

    // The sets alone must not bring back the first key frame: it was given up when frame 2
    // arrived, since showing it would leave a gap before whatever follows. So the one picture and
    // the one acknowledgement belong to this sending.
    send(*key);
    drain();
    EXPECT_EQ(sink.pictures.size(), 1u) << "the key frame kept meanwhile went with the next frame";
    EXPECT_EQ(events.acks.size(), 1u);
}

// Over datagrams the parameter sets and the key frame behind them can pass each other, and a
// still screen sends nothing more: the key frame waits for them rather than a second for the
// next one the session asks for.
TEST_P(StreamMediaPipelineCodecTest, AKeyFrameThatOvertookItsParameterSetsIsShownWhenTheyCome) {
    ASSERT_TRUE(encoder.ready());
    const auto key = encoder.encode(0);
    ASSERT_TRUE(key && key->keyFrame);
    // send() would put the sets in front, so the two packets are offered by hand in the wrong
    // order.
    offer(framePacketOf(*key, nextPts++), true);
    offer(configPacketOf(*key), true);
    sendFrames(encoder, 1, 5, true);
    drain();
    // Picture 0 is the key frame that waited. Frames 1 to 4 build on it, so they could not be
    // shown if it had been lost.
    ASSERT_EQ(sink.pictures.size(), 5u);
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_GE(psnr(*movingPattern(frame, kWidth, kHeight), *sink.pictures[frame]), 35.0)
            << frame;
    EXPECT_EQ(events.firstFrames, 1);
    // Asked at once, in case the sets had been lost.
    EXPECT_EQ(events.keyFrameRequests, 1);
}

// The sets were lost: the host sends them with each key frame, so one is asked for at once, and
// again at most twice a second while frames keep coming without them.
TEST_F(StreamMediaPipelineTest, FramesWithoutParameterSetsAskForAKeyFrameAtMostTwiceASecond) {
    // Each row gives the time since the previous frame and the total of requests after it. The
    // frames fall at 0, 16, 499, 500, 700 and 1000 ms: those at 0, 500 and 1000 ask, and the one
    // at 499 is a millisecond too early.
    const struct {
        std::chrono::milliseconds after;
        uint8_t flags;
        int requests;
    } frames[] = {{0ms, stream::kVideoFlagKeyFrame, 1},
                  {16ms, 0, 1},
                  {483ms, 0, 1},
                  {1ms, 0, 2},
                  {200ms, 0, 2},
                  {300ms, 0, 3}};
    uint32_t pts = 1;
    for (const auto& frame : frames) {
        clock.advance(frame.after);
        offer(bareFrame(pts++, frame.flags), true);
        drain();
        EXPECT_EQ(events.keyFrameRequests, frame.requests) << "frame " << pts - 1;
    }
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    // The sets come with this key frame, so decoding starts and the requests stop at 3.
    sendFrames(encoder, 0, 3, true);
    drain();
    EXPECT_EQ(sink.pictures.size(), 3u);
    EXPECT_EQ(events.keyFrameRequests, 3);

    // A new connection asks at once again.
    const uint64_t generation = pipeline->resetForReconnect();
    // The clock has not moved since the last request, so a fourth one shows that the reset also
    // cleared the half-second limit.
    offer(bareFrame(pts++), true, generation);
    drain();
    EXPECT_EQ(events.keyFrameRequests, 4);
}

TEST_F(StreamMediaPipelineTest, AcknowledgesTcpFramesAtMostEvery25MsAlsoWhileWaiting) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    const auto key = encoder.encode(0);
    ASSERT_TRUE(key);
    offer(configPacketOf(*key));
    // (pts, time since the previous frame, over datagrams)
    const struct {
        uint32_t pts;
        std::chrono::milliseconds after;
        bool isUdp;
    } frames[] = {{1, 0ms, false}, {2, 10ms, false}, {3, 15ms, false}, {4, 24ms, false},
                  {5, 1ms, false}, {6, 30ms, true},  {7, 0ms, false},  {8, 25ms, false}};
    for (const auto& frame : frames) {
        clock.advance(frame.after);
        offer(bareFrame(frame.pts), frame.isUdp);
        drain();
    }
    EXPECT_EQ(events.acks, (std::vector<uint32_t>{1, 3, 5, 7, 8}));
    EXPECT_TRUE(sink.pictures.empty());
    EXPECT_EQ(events.keyFrameRequests, 0);
}

TEST_F(StreamMediaPipelineTest, TruncatedParameterSetsAreIgnored) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    const auto key = encoder.encode(0);
    ASSERT_TRUE(key);
    send(*key);
    const auto config = configPacketOf(*key);
    // Each variant breaks the packet in another place: cut after 8 bytes, a length that runs past
    // the end, the last byte missing, and both sets empty. All are consumed, but none may be
    // reported or touch the decoder.
    const std::vector<uint8_t> eightBytes(config.begin(), config.begin() + 8);
    std::vector<uint8_t> spsPastTheEnd = config;
    spsPastTheEnd[5] = 0xff;
    std::vector<uint8_t> noPps(config.begin(), config.end() - 1);
    const std::vector<uint8_t> emptySets = {1, 0, 16, 0, 16, 0, 0, 0, 0};
    for (const auto& packet : {eightBytes, spsPastTheEnd, noPps, emptySets})
        EXPECT_TRUE(offer(packet));
    // An ordinary frame that builds on the first one, so it is shown only if the decoder has
    // survived the four bad packets.
    const auto next = encoder.encode(1);
    ASSERT_TRUE(next);
    send(*next);
    drain();
    EXPECT_EQ(events.formats.size(), 1u);
    EXPECT_EQ(sink.pictures.size(), 2u) << "the decoder of the earlier sets goes on";
}

TEST_F(StreamMediaPipelineTest, WaitsForAKeyFrameWhenToldForTheCurrentGeneration) {
    TestStreamEncoder encoder(VideoCodec::hevc, kWidth, kHeight);
    sendFrames(encoder, 0, 2, false, 1);
    // The current generation is still 1, so this call must be ignored and frame 2 is shown.
    pipeline->markWaitingForKeyFrame(5);
    sendFrames(encoder, 2, 3, false, 1);
    drain();
    EXPECT_EQ(sink.pictures.size(), 3u) << "a stale generation changes nothing";

    pipeline->markWaitingForKeyFrame(1);
    sendFrames(encoder, 3, 4, false, 1);
    // Without an argument the call applies to whatever generation is current; frame 4 stays hidden
    // as frame 3 did.
    pipeline->markWaitingForKeyFrame();
    sendFrames(encoder, 4, 5, false, 1);
    drain();
    EXPECT_EQ(sink.pictures.size(), 3u);

    const uint64_t upgraded = pipeline->beginUdpUpgrade();
    const auto key = encoder.encode(5, /*forceKeyFrame=*/true);
    ASSERT_TRUE(key);
    // The wait outlasts the upgrade and ends at this key frame, so frames 5 to 7 bring the
    // pictures from 3 to 6.
    send(*key, true, upgraded);
    sendFrames(encoder, 6, 8, true, upgraded);
    drain();
    EXPECT_EQ(sink.pictures.size(), 6u);
    EXPECT_EQ(events.keyFrameRequests, 0) << "the callers ask the host themselves";
}

TEST_F(StreamMediaPipelineTest, ResetForgetsTheFormatAndReportsTheFirstFrameAgain) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    sendFrames(encoder, 0, 3, false, 1);
    drain();
    EXPECT_EQ(events.firstFrames, 1);

    const uint64_t generation = pipeline->resetForReconnect();
    // An ordinary frame of the new connection. The reset has discarded the parameter sets, so
    // there is nothing to decode it with.
    sendFrames(encoder, 3, 4, false, generation);
    drain();
    EXPECT_EQ(sink.resets, 1);
    EXPECT_EQ(sink.pictures.size(), 3u) << "no format since the reset";
    // The clock stands still, so the first three frames shared one acknowledgement; the frame
    // after the reset adds none.
    EXPECT_EQ(events.acks.size(), 1u) << "nor an acknowledgement";

    const auto key = encoder.encode(4, /*forceKeyFrame=*/true);
    ASSERT_TRUE(key);
    send(*key, false, generation);
    drain();
    EXPECT_EQ(sink.pictures.size(), 4u);
    EXPECT_EQ(events.firstFrames, 2);
}

// The average takes the first sample as it is, instead of rising from zero, and then gives each
// new one a weight of 0.15: 4, then 4.9, then 5.665 ms. The value 4.9 falls within half a second
// of the first report and is not reported, but it still counts in the third.
TEST_F(StreamMediaPipelineTest, DecodeTimeStartsWithTheFirstSampleAndIsReportedTwiceASecond) {
    TestStreamEncoder encoder(VideoCodec::h264, kWidth, kHeight);
    sink.decodeCost = 4ms;
    sendFrames(encoder, 0, 1);
    drain();
    sink.decodeCost = 10ms;
    sendFrames(encoder, 1, 2);
    drain();
    clock.advance(500ms);
    sendFrames(encoder, 2, 3);
    drain();
    ASSERT_EQ(events.metrics.size(), 2u);
    EXPECT_DOUBLE_EQ(events.metrics[0].first, 4);
    EXPECT_EQ(events.metrics[0].second, "OpenGL");
    EXPECT_DOUBLE_EQ(events.metrics[1].first, (4 * 0.85 + 10 * 0.15) * 0.85 + 10 * 0.15);
}

// The state must advance as usual without a sink: the first frame is reported and no key frame is
// asked for. The clock stands still, so three frames give a single decode time.
TEST_F(StreamMediaPipelineTest, WithoutASinkFramesAreDecodedAndDropped) {
    TestStreamEncoder encoder(VideoCodec::hevc, kWidth, kHeight);
    pipeline = makePipeline(nullptr);
    sendFrames(encoder, 0, 3);
    drain();
    EXPECT_EQ(events.firstFrames, 1);
    EXPECT_EQ(events.keyFrameRequests, 0);
    EXPECT_EQ(events.metrics.size(), 1u);
}

// Holds the queue at a known point, with two pictures decoded and a decoder that stays usable, so
// that a test decides exactly which packets wait together.
class StreamMediaPipelineBacklogTest : public StreamMediaPipelineTest {
protected:
    // Decodes a key frame and one more, then holds the media queue.
    void startAndHold() {
        ASSERT_TRUE(encoder.ready());
        const auto key = encoder.encode(0);
        ASSERT_TRUE(key && key->keyFrame);
        send(*key);
        sendFrames(encoder, 1, 2);
        drain();
        ASSERT_EQ(sink.pictures.size(), 2u);
        // Set only after drain(): the media queue reads the gate without a lock, so it must be
        // idle when the gate changes.
        gate = release.get_future().share();
        offer(configPacketOf(*key));  // the same sets: the decoder stays
    }
    void releaseAndDrain() {
        release.set_value();
        drain();
    }

    TestStreamEncoder encoder{VideoCodec::h264, kWidth, kHeight};
    // Destroyed before the pipeline of the base class. A promise that dies unfulfilled still wakes
    // its waiters, so a test that stops early does not leave the queue blocked.
    std::promise<void> release;
};

TEST_F(StreamMediaPipelineBacklogTest, MoreThanThreeQueuedFramesDropUpToTheNextKeyFrame) {
    startAndHold();
    const uint32_t firstDropped = nextPts;
    sendFrames(encoder, 2, 12);  // no key frame among them: all go, once more than 3 wait
    const auto key = encoder.encode(12, /*forceKeyFrame=*/true);
    ASSERT_TRUE(key && key->keyFrame);
    send(*key);
    // The key frame and frames 13 and 14 make three waiting frames, which is just within the
    // limit, so they are kept.
    sendFrames(encoder, 13, 15);
    // Advanced while the queue is held, so the first frame handled afterwards is due an
    // acknowledgement. The later ones fall at the same instant, within 25 ms, which is why the
    // last acknowledgement is that of the first dropped frame.
    clock.advance(1s);
    releaseAndDrain();

    // Frames 2..11 dropped, asked for a key frame once; 12..14 decoded from the key frame on.
    EXPECT_EQ(events.keyFrameRequests, 1);
    ASSERT_EQ(sink.pictures.size(), 5u);
    for (size_t at = 2; at < 5; ++at)
        EXPECT_GE(psnr(*movingPattern(int(at) + 10, kWidth, kHeight), *sink.pictures[at]), 35.0);
    // A dropped frame is still acknowledged: the host paces its sending by the acks.
    ASSERT_FALSE(events.acks.empty());
    EXPECT_EQ(events.acks.back(), firstDropped);

    // Another backlog in the same second drops again, without asking again.
    gate = {};
    // A promise can be fulfilled only once, so the second hold needs its own.
    std::promise<void> again;
    gate = again.get_future().share();
    offer(configPacketOf(*key));
    // Five frames without a key frame among them, again more than three, so none is shown and the
    // count stays at 5.
    sendFrames(encoder, 15, 20);
    again.set_value();
    drain();
    EXPECT_EQ(events.keyFrameRequests, 1);
    EXPECT_EQ(sink.pictures.size(), 5u);
}

// Four frames wait, one too many. Giving up the droppable one leaves three, so frames 2 to 4 are
// decoded and no key frame is needed. Had the bare frame reached the decoder instead, it would
// have failed and caused a request.
TEST_F(StreamMediaPipelineBacklogTest, DroppableFramesGoFirst) {
    startAndHold();
    sendFrames(encoder, 2, 3);
    // A frame nothing refers to (it would not even decode).
    offer(bareFrame(nextPts++, stream::kVideoFlagDroppable));
    sendFrames(encoder, 3, 5);
    releaseAndDrain();
    EXPECT_EQ(events.keyFrameRequests, 0);
    EXPECT_EQ(sink.pictures.size(), 5u);
}

}  // namespace
}  // namespace viewer::test
