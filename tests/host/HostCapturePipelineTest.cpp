/*
 * Runs the real capture pipeline and the real stream engine against fake screens, encoders and
 * sound, with time moved by hand. A test subscribes a viewer, which makes the engine start
 * capture; frame() then pushes a picture from the fake screen through the encoder to the viewer's
 * recorder, and advance() lets timers fall due. Both wait for the pipeline's queues, so the counts
 * read next have settled. The fake encoder's answers can be scripted or held back, which is how
 * drops, refinements and a busy encoder are brought about.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "EngineFakes.h"
#include "FakeAudioSystem.h"
#include "FakeScreenCapture.h"
#include "FakeVideoEncoder.h"
#include "host/HostCapturePipeline.h"
#include "host/HostStreamEngine.h"
#include "host/VirtualDisplayIDStore.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"

using namespace host;
using namespace stream;
using namespace host::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLeft = 7;
constexpr uint32_t kMain = 9;

platform::CaptureDisplay display(uint32_t id, double x, double width, double height) {
    // Points and pixels are equal here, a scale of 1, so the expected capture size can be read off
    // the bounds.
    return {.id = id,
            .name = QStringLiteral("Display %1").arg(id),
            .bounds = {x, 0, width, height},
            .pixelWidth = static_cast<int>(width),
            .pixelHeight = static_cast<int>(height)};
}

uint8_t flagsOf(const std::vector<uint8_t>& videoFrame) {
    // Byte 0 is the packet type and byte 1 the flags; at() throws on a packet too short to have
    // them.
    return videoFrame.at(1);
}

class HostCapturePipelineTest : public ::testing::Test {
protected:
    // Queues and timers of the pipeline and engine may still look at the clock while they
    // drain, so it outlives every test.
    static base::ManualClock& clock() {
        // One clock serves all tests in the process and is not set back, so a test can rely on
        // time differences but not on a starting value.
        static base::ManualClock manual;
        return manual;
    }

    void SetUp() override {
        screens->setContent(platform::ShareableContent{
            {display(kLeft, 0, 1920, 1080), display(kMain, 1920, 2560, 1440)}, kMain});
        // The pipeline is built first because the engine takes a reference to it; attach then
        // closes the circle by giving the pipeline its engine.
        pipeline = std::make_unique<HostCapturePipeline>(
            HostCapturePipeline::Dependencies{.screens = screens,
                                              .encoders = encoders,
                                              .audio = audio,
                                              .virtualDisplayIds = &virtualIds,
                                              .declareUserActivity = [this] { ++activityDeclared; },
                                              .clock = &clock()});
        engine = std::make_unique<HostStreamEngine>(
            HostStreamEngine::Dependencies{.capture = *pipeline,
                                           .viewers = viewers,
                                           .lockState = nullptr,
                                           .hasHostCredential = [] { return false; },
                                           .datagramServer = &pacing,
                                           .updateVirtualDisplayRefreshRate = {},
                                           .diagLogPath = logDir.filePath("stream-diag.log"),
                                           .clock = &clock()});
        pipeline->attach(*engine, &pacing);
    }

    void TearDown() override {
        // Taken apart in reverse: the pipeline lets go of the engine, then the engine goes while
        // the pipeline it refers to still exists.
        pipeline->detach();
        engine.reset();
        pipeline.reset();
    }

    QUuid subscribe(bool udp = false, RecordingSubscriber* to = nullptr) {
        const QUuid id = QUuid::createUuid();
        engine->addSubscriber(id, udp, (to ? *to : viewer).send());
        settle();
        return id;
    }

    void settle() {
        // The engine hands work to the pipeline, so it is drained first; the other way round the
        // pipeline could be found idle before that work reached it.
        engine->waitUntilIdle();
        pipeline->waitUntilIdle();
    }

    void advance(std::chrono::milliseconds by) {
        clock().advance(by);
        pipeline->waitUntilIdle();
    }

    double now() const { return platform::hostSeconds(clock().now()); }

    // A captured picture, stamped now, through the newest stream.
    platform::SharedImage frame() {
        auto image = std::make_shared<platform::I420Image>(640, 360);
        // The picture is 640 x 360 whatever size the stream was set up for. Returning the shared
        // image lets a test check by pointer which picture was encoded.
        EXPECT_TRUE(screens->deliver(image, now()));
        pipeline->waitUntilIdle();
        return image;
    }

    std::shared_ptr<FakeVideoEncoders::SessionRecord> session() const { return encoders->newest(); }

    std::size_t encodeCount() const {
        std::lock_guard guard(encoders->mutex());
        return session() ? session()->encodes.size() : 0;
    }

    FakeVideoEncoders::EncodeCall lastEncode() const {
        std::lock_guard guard(encoders->mutex());
        return session()->encodes.back();
    }

    // The next answers of the newest session.
    void script(std::vector<platform::EncodeResult> results) {
        // Appended to answers still unused and taken by encodes in order, refinements included, so
        // an answer left over would go to a later encode.
        encoders->update(*session(), [&](auto& record) {
            for (auto& result : results)
                record.scripted.push_back(std::move(result));
        });
    }

    platform::EncodeResult sized(std::size_t bytes) const {
        return FakeVideoEncoders::sample(false, bytes, platform::VideoCodec::h264, 640, 360);
    }

    std::shared_ptr<FakeScreenCapture> screens = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeVideoEncoders> encoders = std::make_shared<FakeVideoEncoders>();
    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    VirtualDisplayIDStore virtualIds;
    FakeViewerServices viewers;
    FakeDatagramServer pacing;
    QTemporaryDir logDir;
    // The recorder and the fakes above it are declared before the pipeline and the engine, so they
    // are destroyed after them and calls made during shutdown still have a target.
    RecordingSubscriber viewer;
    int activityDeclared = 0;
    std::unique_ptr<HostCapturePipeline> pipeline;
    std::unique_ptr<HostStreamEngine> engine;
};

TEST_F(HostCapturePipelineTest, TheFirstViewerStartsCaptureAndGetsParameterSetsBeforeAKeyFrame) {
    subscribe();
    ASSERT_TRUE(pipeline->hasStream());
    ASSERT_TRUE(pipeline->hasEncoder());
    EXPECT_EQ(activityDeclared, 1);
    const auto stream = screens->newest();
    EXPECT_EQ(stream->displayId, kMain);
    EXPECT_EQ(stream->configs.front(),
              (platform::ScreenCaptureConfig{2560, 1440, captureMinimumFrameInterval(60)}));
    EXPECT_EQ(session()->codec, platform::VideoCodec::h264);
    EXPECT_EQ(session()->width, 2560);
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{1920, 0, 2560, 1440}));
    ASSERT_EQ(viewer.ofType(StreamPacketType::displayList).size(), 1u);

    // Cleared so that index 0 below is the first packet caused by a picture, not one from the
    // start, such as the display list.
    viewer.clear();
    frame();
    frame();
    const std::vector<int> types = viewer.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], static_cast<int>(StreamPacketType::h264Config));
    EXPECT_EQ(types[1], static_cast<int>(StreamPacketType::videoFrame));
    const auto frames = viewer.ofType(StreamPacketType::videoFrame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(flagsOf(frames[0]), kVideoFlagKeyFrame);
    EXPECT_EQ(flagsOf(frames[1]), 0);
    {
        std::lock_guard guard(encoders->mutex());
        EXPECT_TRUE(session()->encodes[0].forceKeyFrame);
        EXPECT_FALSE(session()->encodes[1].forceKeyFrame);
    }

    // A viewer that joins later is replayed the parameter sets and the key frame.
    RecordingSubscriber late;
    subscribe(false, &late);
    const std::vector<int> replayed = late.types();
    EXPECT_NE(
        std::find(replayed.begin(), replayed.end(), static_cast<int>(StreamPacketType::h264Config)),
        replayed.end());
}

TEST_F(HostCapturePipelineTest, CaptureChoosesTheSelectedThenTheVirtualThenTheMainDisplay) {
    struct Case {
        uint32_t selected;
        uint32_t virtualDisplay;
        uint32_t main;
        uint32_t expected;
    };
    // The columns are selected, virtual, main and expected, with 0 for none. With no choice at
    // all, capture falls to kLeft, the first in the list.
    const Case cases[] = {
        {kLeft, kMain, kMain, kLeft}, {0, kLeft, kMain, kLeft},
        {0, 0, kMain, kMain},         {0, 0, 0, kLeft},
        {3, 0, kMain, kMain},  // the selected display is too small to be offered
    };
    for (const Case& c : cases) {
        screens->setContent(
            platform::ShareableContent{{display(kLeft, 0, 1920, 1080),
                                        display(kMain, 1920, 2560, 1440), display(3, 4480, 8, 8)},
                                       c.main});
        virtualIds.setID(c.virtualDisplay);
        engine->selectDisplay(c.selected);
        const QUuid id = subscribe();
        EXPECT_EQ(screens->newest()->displayId, c.expected)
            << c.selected << "/" << c.virtualDisplay;
        // Capture has to end here, or the next viewer would join the running stream and the new
        // choice would not be tried.
        engine->removeSubscriber(id);
        settle();
        EXPECT_FALSE(pipeline->hasStream());
    }
}

TEST_F(HostCapturePipelineTest, TheCodecFollowsTheViewerAndFallsBackWhereTheEncoderCannot) {
    struct Case {
        const char* name;
        ClientSupport support;
        bool refuseHevc;
        bool hardware444;
        std::vector<platform::EncoderProfile> profiles;  // configured, in order
        bool hevc;
        bool is444;
    };
    using P = platform::EncoderProfile;
    // 4:4:4 is tried first and shows up in the list even when turned down: on software the same
    // start goes from hevcMain444 to hevcMain, not to H.264.
    const Case cases[] = {
        {"H.264 viewer", {}, false, false, {P::h264High}, false, false},
        {"HEVC viewer", {.hevc = true}, false, false, {P::hevcMain}, true, false},
        {"HEVC refused", {.hevc = true}, true, false, {P::h264High}, false, false},
        {"4:4:4 on software",
         {.hevc = true, .hevc444 = true},
         false,
         false,
         {P::hevcMain444, P::hevcMain},
         true,
         false},
        {"4:4:4 on hardware",
         {.hevc = true, .hevc444 = true},
         false,
         true,
         {P::hevcMain444},
         true,
         true},
    };
    for (const Case& c : cases) {
        encoders->refuse(platform::VideoCodec::hevc, c.refuseHevc);
        encoders->setHardware(c.hardware444);
        encoders->setAccepts444(c.hardware444);
        // Records of earlier cases stay in the list, so only sessions from this index on belong to
        // this case.
        const std::size_t before = encoders->sessions().size();
        engine->setClientSupport(c.support);
        const QUuid id = subscribe();
        std::vector<P> profiles;
        for (std::size_t i = before; i < encoders->sessions().size(); ++i) {
            std::lock_guard guard(encoders->mutex());
            for (const auto& properties : encoders->sessions()[i]->configured)
                profiles.push_back(properties.profile);
        }
        EXPECT_EQ(profiles, c.profiles) << c.name;
        const auto diagnostics =
            readHostDiagnostics(viewer.ofType(StreamPacketType::hostDiagnostics).back());
        ASSERT_TRUE(diagnostics) << c.name;
        EXPECT_EQ(diagnostics->codec, c.hevc ? QStringLiteral("HEVC") : QStringLiteral("H.264"))
            << c.name;
        EXPECT_EQ(diagnostics->is444, c.is444) << c.name;
        {
            std::lock_guard guard(pacing.mutex);
            // The LAN flag follows what the viewer supports, not what was achieved: it is 1 for
            // the 4:4:4 viewer on software too, though its picture ends up without 4:4:4.
            EXPECT_EQ(pacing.calls.back()[2], c.support.hevc444 ? 1 : 0) << c.name;
        }
        engine->removeSubscriber(id);
        settle();
    }
}

TEST_F(HostCapturePipelineTest, ALiveFrameRateChangeKeepsTheHevcEncoderWithinItsPixelRate) {
    // The main display is captured at 2560 x 1440; HEVC keeps up with it at 30 fps only.
    encoders->setHevcPixelRateLimit(2560.0 * 1440 * 30);
    engine->setClientSupport({.hevc = true});
    engine->updateQuality(2500, 30, 100);
    subscribe();
    ASSERT_EQ(encoders->sessions().size(), 1u);
    EXPECT_EQ(session()->codec, platform::VideoCodec::hevc);

    // Slower stays within the budget: the same encoder, told the new rate.
    engine->updateQuality(2500, 20, 100);
    settle();
    ASSERT_EQ(encoders->sessions().size(), 1u);
    {
        std::lock_guard guard(encoders->mutex());
        EXPECT_EQ(session()->expectedFrameRates, std::vector<int>{20});
    }

    // Faster is past it: H.264 takes over at the new rate, as a start at that rate would do.
    engine->updateQuality(2500, 60, 100);
    settle();
    ASSERT_EQ(encoders->sessions().size(), 2u);
    {
        std::lock_guard guard(encoders->mutex());
        EXPECT_TRUE(encoders->sessions()[0]->invalidated);
        EXPECT_EQ(session()->codec, platform::VideoCodec::h264);
        EXPECT_EQ(session()->expectedFps, 60);
    }
    const auto diagnostics =
        readHostDiagnostics(viewer.ofType(StreamPacketType::hostDiagnostics).back());
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->codec, QStringLiteral("H.264"));
    advance(20ms);
    frame();
    // The new encoder has no earlier frame to refer to, so its first output must be a key frame.
    EXPECT_TRUE(lastEncode().forceKeyFrame);
}

TEST_F(HostCapturePipelineTest, OnlyWebSocketViewersAtFortyFiveFramesAndMoreGetAHalfRateBaseLayer) {
    struct Case {
        bool udp;
        int fps;
        double baseLayer;
    };
    for (const Case c :
         {Case{false, 60, 30}, Case{true, 60, 60}, Case{false, 30, 30}, Case{false, 45, 22}}) {
        engine->updateQuality(2500, c.fps, 100);
        const QUuid id = subscribe(c.udp);
        {
            std::lock_guard guard(encoders->mutex());
            // Half is rounded down: 45 fps gives 22. At 30 fps, or over UDP, the base layer has
            // the full rate.
            EXPECT_EQ(session()->configured.back().baseLayerFrameRate, c.baseLayer)
                << c.fps << (c.udp ? " udp" : " ws");
            EXPECT_EQ(session()->configured.back().expectedFrameRate, c.fps);
            EXPECT_EQ(session()->configured.back().maxKeyFrameInterval, c.fps * 60);
            // 2,500 kbit/s are 312,500 bytes a second, and the limit is one and a half times that.
            // It does not depend on the frame rate.
            EXPECT_EQ(session()->configured.back().dataRateLimitBytes, 468'750);
        }
        engine->removeSubscriber(id);
        settle();
    }
}

TEST_F(HostCapturePipelineTest, AKeyFrameRequestSoonAfterAFrameWaitsForTheNextOrRetries) {
    subscribe();
    frame();
    advance(40ms);
    // Long enough after the last frame: the last picture at once.
    const platform::SharedImage last = frame();
    // 36 ms after the last encode is long enough for an immediate answer; further down, 30 ms is
    // not.
    advance(36ms);
    pipeline->requestKeyFrame();
    pipeline->waitUntilIdle();
    ASSERT_EQ(encodeCount(), 3u);
    EXPECT_TRUE(lastEncode().forceKeyFrame);
    EXPECT_EQ(lastEncode().image, last);

    // Too soon: a captured frame within 28 ms carries the key frame, and the retry finds
    // nothing left to do.
    pipeline->requestKeyFrame();
    pipeline->waitUntilIdle();
    EXPECT_EQ(encodeCount(), 3u);
    advance(10ms);
    // This comes 10 ms after the request, before the retry at 28 ms. The frame takes over the
    // pending request, so one request yields one key frame.
    frame();
    EXPECT_EQ(encodeCount(), 4u);
    EXPECT_TRUE(lastEncode().forceKeyFrame);
    advance(30ms);
    EXPECT_EQ(encodeCount(), 4u);

    // Too soon and no frame follows: the retry re-encodes the last picture.
    pipeline->requestKeyFrame();
    pipeline->waitUntilIdle();
    advance(27ms);
    EXPECT_EQ(encodeCount(), 4u);
    advance(1ms);
    EXPECT_EQ(encodeCount(), 5u);
    EXPECT_TRUE(lastEncode().forceKeyFrame);
}

TEST_F(HostCapturePipelineTest, ALargeChangeIsRefinedOnceTheScreenSettles) {
    subscribe();
    frame();  // key frame
    advance(20ms);
    // 3000 bytes count as a large change and arm the refinement; the two answers scripted after
    // this frame are for the refinement's passes.
    script({sized(3000)});
    frame();
    ASSERT_EQ(encodeCount(), 2u);
    const double lastPts = lastEncode().presentationSec;
    script({sized(5000), sized(3000)});
    advance(129ms);
    EXPECT_EQ(encodeCount(), 2u);
    advance(1ms);
    ASSERT_EQ(encodeCount(), 3u);
    EXPECT_FALSE(lastEncode().forceKeyFrame);
    // The refinement is stamped 280 ms after the frame although only 130 ms have passed on the
    // clock.
    EXPECT_NEAR(lastEncode().presentationSec - lastPts, 0.28, 1e-9);
    // A large refinement gets a second pass 210 ms later, a small one none.
    advance(209ms);
    EXPECT_EQ(encodeCount(), 3u);
    advance(1ms);
    EXPECT_EQ(encodeCount(), 4u);
    // The second pass answered with 3000 bytes, which brings no third, though a captured frame of
    // that size did arm a refinement.
    advance(1000ms);
    EXPECT_EQ(encodeCount(), 4u);
    EXPECT_EQ(viewer.ofType(StreamPacketType::videoFrame).size(), 4u);
}

TEST_F(HostCapturePipelineTest, MediumFramesPushAPendingRefinementBackAndSmallOnesDoNot) {
    subscribe();
    frame();
    advance(20ms);
    script({sized(3000)});
    frame();  // arms the refinement for 130 ms from now
    advance(100ms);
    script({sized(1500)});
    frame();  // pushes it to 130 ms after this frame
    // In ms from the first frame: armed at 20 for 150, pushed at 120 to 250. This step ends at
    // 150, so without the push the count below would already be 5.
    advance(30ms);
    script({sized(1000)});
    frame();  // leaves it alone
    ASSERT_EQ(encodeCount(), 4u);
    // Meant for the refinement itself, and small enough that no second pass disturbs the later
    // count of 6.
    script({sized(3000)});
    advance(99ms);
    EXPECT_EQ(encodeCount(), 4u);
    advance(1ms);
    EXPECT_EQ(encodeCount(), 5u);

    // A medium frame with nothing pending arms nothing.
    advance(500ms);
    script({sized(1500)});
    frame();
    advance(500ms);
    EXPECT_EQ(encodeCount(), 6u);
}

TEST_F(HostCapturePipelineTest, EncoderDropsSwitchToSpeedForTwentySeconds) {
    subscribe();
    frame();
    const platform::EncodeResult dropped{true, true, std::nullopt};
    script({dropped, dropped, dropped});
    for (int i = 0; i < 3; ++i) {
        advance(20ms);
        frame();
    }
    advance(1000ms);
    // Drops are judged only when a window closes, which takes a frame recorded at least a second
    // after the window began.
    frame();  // closes the window with three drops
    pipeline->waitUntilIdle();
    auto speed = [&] {
        std::lock_guard guard(encoders->mutex());
        return session()->speedOverQuality;
    };
    EXPECT_EQ(speed(), std::vector<bool>{true});

    // More drops during the fall-back do not extend it.
    script({dropped, dropped, dropped});
    for (int i = 0; i < 3; ++i) {
        advance(20ms);
        frame();
    }
    advance(1000ms);
    frame();
    EXPECT_EQ(speed(), std::vector<bool>{true});
    // The fall-back began 1.06 s earlier, so this step ends at 19.06 s, still inside the twenty,
    // and the next one at 21.06 s, past it.
    advance(18'000ms);
    EXPECT_EQ(speed(), std::vector<bool>{true});
    advance(2'000ms);
    EXPECT_EQ(speed(), (std::vector<bool>{true, false}));
    // Both bursts of three are in the total; a fall-back already under way does not stop the
    // counting.
    EXPECT_EQ(readHostDiagnostics(engine->buildHostDiagnosticsPacket())->vtDrop, 6);
}

TEST_F(HostCapturePipelineTest, ASlowSoftwareEncodeCountsAsADrop) {
    subscribe();
    encoders->update(*session(), [](auto& record) { record.holdOutputs = true; });
    frame();
    advance(20ms);  // longer than a frame at 60 fps
    encoders->releaseHeld(*session());
    // Still 0 because the diagnostics take over their count when a window closes, not when the
    // late output arrives.
    EXPECT_EQ(readHostDiagnostics(engine->buildHostDiagnosticsPacket())->vtDrop, 0);
    advance(1000ms);
    encoders->update(*session(), [](auto& record) { record.holdOutputs = false; });
    frame();  // closes the window
    EXPECT_EQ(readHostDiagnostics(engine->buildHostDiagnosticsPacket())->vtDrop, 1);
    EXPECT_EQ(viewer.ofType(StreamPacketType::videoFrame).size(), 2u);  // still sent
}

TEST_F(HostCapturePipelineTest, OnlyTheNewestPictureWaitsForABusyEncoder) {
    subscribe();
    frame();
    advance(20ms);
    encoders->update(*session(), [](auto& record) { record.holdOutputs = true; });
    frame();
    const double busyPts = lastEncode().presentationSec;
    advance(4ms);
    pipeline->requestKeyFrame();  // too soon after the last picture: the next one carries it
    pipeline->waitUntilIdle();
    frame();
    advance(4ms);
    const double newestCaptured = now();
    const platform::SharedImage newest = frame();
    ASSERT_EQ(encodeCount(), 2u);

    // The encoder answers: the newest picture goes in with the key frame the one it replaced
    // asked for, on a time line and with a wire time of its own capture.
    encoders->releaseHeld(*session());
    pipeline->waitUntilIdle();
    ASSERT_EQ(encodeCount(), 3u);
    EXPECT_EQ(lastEncode().image, newest);
    EXPECT_TRUE(lastEncode().forceKeyFrame);
    EXPECT_NEAR(lastEncode().presentationSec - busyPts, 0.008, 1e-9);
    encoders->releaseHeld(*session());
    const auto frames = viewer.ofType(StreamPacketType::videoFrame);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(readVideoFrame(frames.back())->ptsMs, wireTimeMs(newestCaptured));
    EXPECT_TRUE(readVideoFrame(frames.back())->isKeyFrame());

    // Nothing waits now: the key-frame retry finds nothing to do, and the next picture goes in
    // at once. The replaced picture counts as an encoder drop.
    advance(30ms);
    EXPECT_EQ(encodeCount(), 3u);
    encoders->update(*session(), [](auto& record) { record.holdOutputs = false; });
    advance(1000ms);
    frame();  // closes the window
    EXPECT_EQ(encodeCount(), 4u);
    // The held encode took 4 + 4 = 8 ms, within the 16.7 ms of a frame at 60 fps, so it is not
    // itself a drop and the 1 is the replaced picture.
    EXPECT_EQ(readHostDiagnostics(engine->buildHostDiagnosticsPacket())->vtDrop, 1);
}

TEST_F(HostCapturePipelineTest, APictureWaitingForTheOldEncoderDoesNotHoldUpTheNewOne) {
    subscribe();
    frame();
    advance(40ms);  // past the key-frame retry of the viewer's start
    encoders->update(*session(), [](auto& record) { record.holdOutputs = true; });
    frame();
    advance(5ms);
    frame();  // waits
    const auto old = session();
    bool changed = false;
    // The old encoder's output is still held, so both its busy state and the waiting picture are
    // there when the new encoder takes over.
    ASSERT_TRUE(pipeline->changeCodec(true, false, [&] { changed = true; }));
    pipeline->waitUntilIdle();
    ASSERT_TRUE(changed);
    ASSERT_NE(session(), old);
    // The waiting picture is not handed on; the new encoder starts with the next capture.
    EXPECT_EQ(encodeCount(), 0u);

    advance(5ms);
    const platform::SharedImage next = frame();
    ASSERT_EQ(encodeCount(), 1u);
    EXPECT_EQ(lastEncode().image, next);
    EXPECT_TRUE(lastEncode().forceKeyFrame);
}

TEST_F(HostCapturePipelineTest, AWebSocketViewerThatTrailsBehindGetsFewerFrames) {
    subscribe();
    frame();
    const uint32_t encodedPts = wireTimeMs(now());
    // The ack confirms a picture 300 ms older than the last one encoded, twice what the 150 ms
    // round trip accounts for.
    pipeline->noteVideoAck(encodedPts - 300, 150);
    advance(20ms);
    // 20 ms would do at 60 fps but is too early for a trailing viewer; 34 ms after the last encode
    // the next frame passes.
    frame();
    EXPECT_EQ(encodeCount(), 1u);
    EXPECT_EQ(engine->pacingDropsWindow(), 1);
    advance(14ms);
    frame();
    EXPECT_EQ(encodeCount(), 2u);
}

TEST_F(HostCapturePipelineTest, WhenTheSystemEndsTheStreamCaptureRestarts) {
    subscribe();
    const auto first = screens->newest();
    screens->endNewest();
    EXPECT_FALSE(pipeline->hasStream());
    // The restart comes later and from another thread: moved time makes it due, and the short real
    // sleep lets the thread act. After 50 rounds, 5 s of moved time, the loop gives up and the
    // check below fails.
    for (int i = 0; i < 50 && screens->streamCount() < 2; ++i) {
        clock().advance(100ms);
        std::this_thread::sleep_for(2ms);
    }
    settle();
    ASSERT_EQ(screens->streamCount(), 2u);
    EXPECT_TRUE(pipeline->hasStream());
    EXPECT_TRUE(pipeline->hasEncoder());

    // The end of a stream that is no longer current changes nothing.
    first->onStopped(first->stream, QStringLiteral("late"));
    clock().advance(2000ms);
    settle();
    EXPECT_EQ(screens->streamCount(), 2u);
    EXPECT_TRUE(pipeline->hasStream());
}

TEST_F(HostCapturePipelineTest, AStreamThatEndsDuringALiveFrameRateChangeOutlivesTheChange) {
    subscribe();
    const auto first = screens->newest();
    // The display goes away while the new frame interval is being applied: the system's stop
    // arrives inside the update, and the work it leaves on the capture queue runs at once.
    screens->onUpdate([&] {
        screens->onUpdate({});
        screens->endNewest();
        // Waiting here, inside the update call, gives the queued clean-up its chance to drop the
        // stream whose method is still running.
        pipeline->waitUntilIdle();
    });
    engine->updateQuality(2500, 30, 100);
    settle();
    // The stream has to be kept alive by whoever is calling it until the call returns.
    EXPECT_FALSE(first->destroyedDuringCall);
    for (int i = 0; i < 50 && screens->streamCount() < 2; ++i) {
        clock().advance(100ms);
        std::this_thread::sleep_for(2ms);
    }
    settle();
    EXPECT_EQ(screens->streamCount(), 2u);
    EXPECT_TRUE(pipeline->hasStream());
}

TEST_F(HostCapturePipelineTest, AViewerLeavingWhileCaptureStartsLeavesTheEngineIdle) {
    QUuid id;
    // Takes id by reference, and id is set before addSubscriber, because the hook may run while
    // that call is still going on.
    screens->onStart([&] { engine->removeSubscriber(id); });
    id = QUuid::createUuid();
    engine->addSubscriber(id, false, viewer.send());
    settle();
    EXPECT_TRUE(screens->newest()->stopped);
    EXPECT_FALSE(pipeline->hasStream());
    EXPECT_FALSE(pipeline->hasEncoder());
}

TEST_F(HostCapturePipelineTest, StoppingForgetsTheReplayAndTheEncoder) {
    const QUuid id = subscribe();
    frame();
    engine->removeSubscriber(id);
    settle();
    EXPECT_TRUE(screens->newest()->stopped);
    {
        std::lock_guard guard(encoders->mutex());
        EXPECT_TRUE(session()->invalidated);
    }
    RecordingSubscriber next;
    // With starts failing, no new encoder can produce packets, so parameter sets or frames
    // reaching this viewer could come only from a stored replay.
    screens->failStarts(true);
    subscribe(false, &next);
    for (int type : next.types()) {
        EXPECT_NE(type, static_cast<int>(StreamPacketType::h264Config));
        EXPECT_NE(type, static_cast<int>(StreamPacketType::videoFrame));
    }
    EXPECT_FALSE(pipeline->hasStream());
}

TEST_F(HostCapturePipelineTest, AFrameStillLeavingTheEncoderAtStopIsNotReplayedToTheNextViewer) {
    // The viewer's send of the parameter sets of a key frame in flight waits until the stop has
    // begun to end the encoder.
    std::promise<void> sending;
    // The two promises set the order: the output thread reports that it is inside the send, and
    // the stop reports that it ends the encoder. A promise can be fulfilled only once, hence
    // `holding` is cleared before the first is.
    std::promise<void> ending;
    std::atomic<bool> holding = false;
    const QUuid id = QUuid::createUuid();
    engine->addSubscriber(id, false, [&, record = viewer.send()](std::span<const uint8_t> packet) {
        if (holding && !packet.empty() &&
            packet[0] == static_cast<uint8_t>(StreamPacketType::h264Config)) {
            holding = false;
            sending.set_value();
            // Limited to 2 s, so that a stop which waited for the output before ending the encoder
            // would give a slow run, not a deadlock.
            ending.get_future().wait_for(2s);
        }
        record(packet);
    });
    settle();
    frame();
    encoders->update(*session(), [&](auto& record) {
        record.holdOutputs = true;
        record.onInvalidate = [&] { ending.set_value(); };
    });
    script({FakeVideoEncoders::sample(true, 20000, platform::VideoCodec::h264, 640, 360)});
    advance(20ms);
    frame();
    // Set only after both pictures went in, so the parameter sets of the first key frame passed
    // freely and those of the scripted one are caught.
    holding = true;
    // Needs a thread of its own, since releaseHeld leads into the viewer's send and blocks there
    // while the test goes on to the stop.
    std::thread output([&, record = session()] { encoders->releaseHeld(*record); });
    sending.get_future().wait();

    engine->removeSubscriber(id);
    settle();
    output.join();

    RecordingSubscriber next;
    screens->failStarts(true);
    subscribe(false, &next);
    EXPECT_TRUE(next.ofType(StreamPacketType::h264Config).empty());
    EXPECT_TRUE(next.ofType(StreamPacketType::videoFrame).empty());
}

TEST_F(HostCapturePipelineTest, ALiveBitRateChangeKeepsTheEncoder) {
    subscribe();
    frame();
    engine->updateQuality(4000, 60, 100);
    settle();
    EXPECT_EQ(encoders->sessions().size(), 1u);
    {
        std::lock_guard guard(encoders->mutex());
        // 4,000 kbit/s in bits a second; the limit is 500,000 bytes * 1.5 for each second. The
        // base layer stays at half of 60.
        EXPECT_EQ(session()->averageBitRates, std::vector<int>{4'000'000});
        ASSERT_EQ(session()->dataRateLimits.size(), 1u);
        EXPECT_EQ(session()->dataRateLimits[0], (std::pair<double, double>(750'000, 1)));
        EXPECT_EQ(session()->baseLayerFrameRates, std::vector<double>{30});
    }
    advance(20ms);
    frame();
    EXPECT_FALSE(lastEncode().forceKeyFrame);
}

TEST_F(HostCapturePipelineTest, SystemSoundBecomesAudioPacketsWhileTheViewerWantsIt) {
    subscribe();
    ASSERT_EQ(audio->inputSources(), std::vector{platform::AudioInputSource::defaultOutputMonitor});
    std::vector<float> samples(960 * 2, 0.25f);
    platform::AudioSampleBuffer buffer;
    buffer.channelCount = 2;
    buffer.frameCount = 960;
    // Stereo in one buffer: 960 * 2 floats, 7,680 bytes. Only a pointer is passed, so `samples`
    // must live through the deliveries.
    buffer.buffers[0] = {reinterpret_cast<const uint8_t*>(samples.data()),
                         samples.size() * sizeof(float)};
    ASSERT_TRUE(audio->input->deliver(buffer));
    ASSERT_TRUE(audio->input->deliver(buffer));
    pipeline->waitUntilIdle();
    const std::size_t sent = viewer.ofType(StreamPacketType::audioPacket).size();
    EXPECT_GE(sent, 1u);

    engine->setAudioEnabled(false);
    // The sound stream still runs here; its buffers are just not turned into packets.
    audio->input->deliver(buffer);
    pipeline->waitUntilIdle();
    EXPECT_EQ(viewer.ofType(StreamPacketType::audioPacket).size(), sent);

    // Turning sound off in the running capture ends the sound stream.
    EXPECT_TRUE(pipeline->reconfigureCapture(60, false, false));
    EXPECT_TRUE(audio->input->waitFor([](const auto& calls) { return !calls.running; }));
}

TEST_F(HostCapturePipelineTest, StatisticsReachTheLogAndTheDiagnostics) {
    subscribe();
    // 40 frames 30 ms apart span 1.17 s, enough to close one window: it ends at the 35th frame,
    // 1.02 s in, with 35 / 1.02 = 34 fps.
    for (int i = 0; i < 40; ++i) {
        frame();
        advance(30ms);
    }
    settle();
    QFile log(logDir.filePath("stream-diag.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(
        QRegularExpression(R"(^\[\d+\] fps=3\d/60 kbps=\d+/2500 maxF=19KB .* res=2560x1440$)",
                           QRegularExpression::MultilineOption)))
        << text.toStdString();
    const auto diagnostics = readHostDiagnostics(engine->buildHostDiagnosticsPacket());
    EXPECT_GE(diagnostics->fps.value_or(0), 30);
    EXPECT_NEAR(diagnostics->p99Ms.value_or(0), 30, 0.5);
}

TEST_F(HostCapturePipelineTest, ADisplayChangeUpdatesTheBoundsOfTheCapturedDisplay) {
    subscribe();
    ASSERT_TRUE(screens->hasReconfigurationHandler());
    screens->setContent(platform::ShareableContent{
        {display(kLeft, 0, 1920, 1080), display(kMain, 1920, 1280, 720)}, kMain});
    // No settle() follows, so the new bounds must be in place when the handler returns. The left
    // edge stays at 1920 while the size shrinks.
    screens->reconfigure(kMain);
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{1920, 0, 1280, 720}));
}

}  // namespace
