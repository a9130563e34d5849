/*
 * Checks what HostStreamEngine does as viewers join, leave and change settings: which cached
 * packets a newcomer is sent, where broadcasts go, and when capture is started, adjusted or
 * restarted. The fixture joins the engine to a fake pipeline, fake viewer services and a manual
 * clock. Joins and broadcasts reach the recording subscribers, while capture work is queued as a
 * chain of steps, so tests call waitUntilIdle() before they look at the pipeline. Steps that pause
 * wait on the manual clock and need runChainFor() to get on. The last test runs several threads
 * against one engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <thread>

#include "EngineFakes.h"
#include "QtPrinters.h"
#include "host/HostStreamEngine.h"
#include "stream/StreamPacketsFromViewer.h"

using namespace host;
using namespace stream;
using namespace host::test;

namespace {

QJsonObject jsonBody(const std::vector<uint8_t>& packet) {
    return QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(packet.data()) + 1,
                                              static_cast<qsizetype>(packet.size()) - 1))
        .object();
}

// The first byte of these packets is the type, which is what the recorders' types() lists: 1 for
// the configuration, 2 for the key frame and 10 for the cursor. A replay must repeat the cached
// bytes exactly.
const std::vector<uint8_t> kConfig = {1, 0x07, 0x80, 0x04, 0x38, 0, 1, 0x67, 0, 1, 0x68};
const std::vector<uint8_t> kKeyFrame = {2, 0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0x65};
const std::vector<uint8_t> kCursor = {10, 18, 0, 0, 0, 1, 3};

// The lock state is shared with the engine, so a test can lock the screen after the engine is
// built. The clock moves only when a test advances it.
class HostStreamEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<HostStreamEngine>(HostStreamEngine::Dependencies{
            .capture = capture,
            .viewers = viewers,
            .lockState = lockState,
            .hasHostCredential = [] { return true; },
            .datagramServer = &pacing,
            .updateVirtualDisplayRefreshRate = {},
            .diagLogPath = logDir.filePath("stream-diag.log"),
            .clock = &clock,
            .onWatchedChanged =
                [this](bool watched) {
                    // The callback may run on a thread other than the test's, so the list is
                    // guarded here and where it is read.
                    std::lock_guard guard(watchedMutex);
                    watchedChanges.push_back(watched);
                },
        });
    }
    // The engine's callback uses watchedMutex and watchedChanges, which are declared after the
    // engine and would be destroyed before it. Ending the engine here keeps them alive for as long
    // as it can call.
    void TearDown() override { engine.reset(); }

    // Fills every cache a late joiner is replayed.
    void fillCaches() {
        // The tests call this before anyone has joined, so these broadcasts reach nobody and leave
        // only their cached copies behind.
        engine->broadcastVirtualDisplayState(true, false, model::VirtualDisplayPreset::fhd1080);
        engine->buildAndBroadcastDisplays({{69, "Built-in", 1512, 982}}, 0, 69);
        engine->setLatestConfigPacket(kConfig);
        engine->setLatestKeyFramePacket(kKeyFrame);
        engine->setLatestCursorPacket(kCursor);
    }

    // Lets paused lifecycle steps go on: the chain waits on the manual clock.
    void runChainFor(std::chrono::milliseconds total) {
        // Advances the clock in steps of 50 ms. The short real sleep gives the chain's thread time
        // to reach its next pause before the clock moves, so five seconds take 100 steps and about
        // 200 ms of real time.
        for (auto passed = std::chrono::milliseconds(0); passed < total;
             passed += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            clock.advance(std::chrono::milliseconds(50));
        }
        // The total has to cover the pauses of the chain. A step still waiting on the manual clock
        // would keep this call waiting too, since nothing moves the clock any more.
        engine->waitUntilIdle();
    }

    base::ManualClock clock;
    QTemporaryDir logDir;
    FakeCapturePipeline capture;
    FakeViewerServices viewers;
    std::shared_ptr<FakeSessionLockState> lockState = std::make_shared<FakeSessionLockState>();
    FakeDatagramServer pacing;
    std::unique_ptr<HostStreamEngine> engine;
    std::mutex watchedMutex;
    std::vector<bool> watchedChanges;
};

}  // namespace

TEST_F(HostStreamEngineTest, AWebSocketViewerGetsTheWholeStateThenVideo) {
    fillCaches();
    RecordingSubscriber viewer;
    engine->addSubscriber(QUuid::createUuid(), false, viewer.send());
    // In order: lock state, virtual display, display list, diagnostics, configuration, key frame,
    // cursor. The state comes before the video, and the configuration before the key frame that
    // needs it.
    EXPECT_EQ(viewer.types(), (std::vector<int>{7, 6, 8, 11, 1, 2, 10}));
    EXPECT_EQ(viewer.packets()[0], (std::vector<uint8_t>{7, 0, 1, 0}));
    EXPECT_EQ(viewer.packets()[4], kConfig);
    EXPECT_EQ(viewer.packets()[5], kKeyFrame);

    engine->waitUntilIdle();
    // Starting capture is a queued step, which is why the replay above can be checked before the
    // wait but the start only after it.
    EXPECT_EQ(capture.starts(), 1);
    EXPECT_GE(capture.keyFrames(), 1);
    EXPECT_EQ(viewers.calls(), (std::vector<std::string>{"resetCursorCache", "startCursorPoll"}));
}

TEST_F(HostStreamEngineTest, ADatagramViewerGetsOnlyDiagnosticsAndVideo) {
    fillCaches();
    // With capture already running, the join must make do with the existing stream, so the start
    // count below stays at 0.
    capture.setRunning(true);
    RecordingSubscriber viewer;
    engine->addSubscriber(QUuid::createUuid(), true, viewer.send());
    // Lock state, virtual display, display list and cursor are missing although they are cached. A
    // viewer of this kind gets such state over a control connection, as the control viewer test
    // shows.
    EXPECT_EQ(viewer.types(), (std::vector<int>{11, 1, 2}));
    // The running encoder is told the frame rate, and keeps running.
    EXPECT_EQ(capture.baseLayerFps(), std::vector{60});
    engine->waitUntilIdle();
    EXPECT_EQ(capture.starts(), 0);
    EXPECT_GE(capture.keyFrames(), 2);
}

TEST_F(HostStreamEngineTest, NoVideoStartsWhileTheScreenIsLocked) {
    fillCaches();
    lockState->locked = true;
    RecordingSubscriber webSocket, datagram;
    engine->addSubscriber(QUuid::createUuid(), false, webSocket.send());
    engine->addSubscriber(QUuid::createUuid(), true, datagram.send());
    // The configuration, key frame and cursor are cached as well but held back. The state packets
    // still go out, so the viewer learns that the screen is locked.
    EXPECT_EQ(webSocket.types(), (std::vector<int>{7, 6, 8, 11}));
    // The second byte is the lock flag: 1 here, and 0 in the unlocked test above.
    EXPECT_EQ(webSocket.packets()[0], (std::vector<uint8_t>{7, 1, 1, 0}));
    EXPECT_EQ(datagram.types(), std::vector{11});
    engine->waitUntilIdle();
    // A start would be queued, so its absence counts only after the chain has drained.
    EXPECT_EQ(capture.starts(), 0);
    EXPECT_EQ(capture.keyFrames(), 0);
}

TEST_F(HostStreamEngineTest, AControlViewerGetsTheCursorOnlyWhileSomeViewerUsesAWebSocket) {
    fillCaches();
    RecordingSubscriber datagram, controlBefore, webSocket, controlAfter;
    engine->addSubscriber(QUuid::createUuid(), true, datagram.send());
    engine->addControlSubscriber(QUuid::createUuid(), controlBefore.send());
    // The diagnostics come second here, ahead of the virtual display and the display list, unlike
    // the order a WebSocket viewer gets.
    EXPECT_EQ(controlBefore.types(), (std::vector<int>{7, 11, 6, 8}));

    engine->addSubscriber(QUuid::createUuid(), false, webSocket.send());
    // The datagram viewer is still connected, so the WebSocket viewer that joined in between is
    // what adds the cursor packet, type 10.
    engine->addControlSubscriber(QUuid::createUuid(), controlAfter.send());
    EXPECT_EQ(controlAfter.types(), (std::vector<int>{7, 11, 6, 8, 10}));
}

TEST_F(HostStreamEngineTest, BroadcastsGoWhereTheirRoutingClassSays) {
    const std::vector<uint8_t> lockPacket = {7, 0, 0, 0}, cursor = {10, 0, 1},
                               clipboard = {12, 'h', 'i'}, video = {2, 0, 0, 0, 0, 0};
    struct Viewers {
        RecordingSubscriber webSocket, datagram, control;
    };
    // Builds a new engine with the wanted kinds of viewer, sends one packet and returns a letter
    // for each kind that got it. A fresh engine keeps viewers and caches of one case out of the
    // next.
    auto received = [&](bool withWebSocket, bool withDatagram, bool withControl,
                        const std::vector<uint8_t>& packet) {
        // Declared before the engine, so the recorders outlive it.
        Viewers v;
        HostStreamEngine local({.capture = capture,
                                .viewers = viewers,
                                .lockState = lockState,
                                .hasHostCredential = {},
                                .datagramServer = nullptr,
                                .updateVirtualDisplayRefreshRate = {},
                                .diagLogPath = logDir.filePath("log"),
                                .clock = &clock});
        if (withWebSocket)
            local.addSubscriber(QUuid::createUuid(), false, v.webSocket.send());
        if (withDatagram)
            local.addSubscriber(QUuid::createUuid(), true, v.datagram.send());
        if (withControl)
            local.addControlSubscriber(QUuid::createUuid(), v.control.send());
        // Joining has already sent each viewer its replay, which would otherwise be counted as the
        // broadcast.
        v.webSocket.clear();
        v.datagram.clear();
        v.control.clear();
        local.broadcast(packet);
        local.waitUntilIdle();
        return std::string(v.webSocket.packets().empty() ? "" : "W") +
               (v.datagram.packets().empty() ? "" : "D") + (v.control.packets().empty() ? "" : "C");
    };
    struct Case {
        bool webSocket, datagram, control;
        std::vector<uint8_t> packet;
        std::string to;
    };
    // The lock state goes to every viewer, and video to stream viewers but not to control viewers.
    // The clipboard goes to control viewers if there are any, otherwise to the stream viewers. The
    // cursor goes to the control viewer when a WebSocket viewer is present too. With a datagram
    // and a control viewer alone it goes to the datagram one, hence "D".
    const Case cases[] = {
        {true, true, true, lockPacket, "WDC"}, {true, true, true, video, "WD"},
        {true, true, true, clipboard, "C"},    {true, true, false, clipboard, "WD"},
        {true, true, true, cursor, "C"},       {false, true, true, cursor, "D"},
        {true, false, false, cursor, "W"},     {false, false, true, lockPacket, "C"},
        {false, true, true, clipboard, "C"},   {false, false, true, video, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(received(c.webSocket, c.datagram, c.control, c.packet), c.to)
            << "type " << int(c.packet[0]) << " to W" << c.webSocket << " D" << c.datagram << " C"
            << c.control;
    }
}

TEST_F(HostStreamEngineTest, TheLastViewerToLeaveStopsCaptureAndThePerViewerWork) {
    const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
    RecordingSubscriber a, b;
    engine->addSubscriber(first, false, a.send());
    engine->addSubscriber(second, true, b.send());
    engine->waitUntilIdle();
    // Drops the calls made by the joins, so that what follows comes from the leaving viewers.
    viewers.clear();

    engine->removeSubscriber(first);
    engine->waitUntilIdle();
    // One viewer is left, so the inputs, the cursor poll and the microphone must stay as they are.
    EXPECT_TRUE(viewers.calls().empty());
    EXPECT_EQ(capture.stops(), 0);

    engine->removeSubscriber(second);
    engine->waitUntilIdle();
    // The order is checked too: the inputs are released first, so no key stays held down for a
    // viewer who has gone.
    EXPECT_EQ(viewers.calls(),
              (std::vector<std::string>{"releaseAllInputs", "stopCursorPoll", "stopMicSink"}));
    EXPECT_EQ(capture.stops(), 1);
    EXPECT_FALSE(capture.hasStream());

    // An id never registered runs the same work again, to no further effect.
    engine->removeSubscriber(QUuid::createUuid());
    // The second stop comes from an id that was never added: what counts is that no viewer is
    // left, not whether the call removed one.
    engine->waitUntilIdle();
    EXPECT_EQ(capture.stops(), 2);
}

TEST_F(HostStreamEngineTest, TellsWhenTheFirstViewerJoinsAndTheLastLeavesOnce) {
    RecordingSubscriber a, b, control;
    const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
    engine->addControlSubscriber(QUuid::createUuid(), control.send());  // watches no screen
    engine->addSubscriber(first, false, a.send());
    engine->addSubscriber(second, true, b.send());
    // The second viewer is still watching, so this adds no entry.
    engine->removeSubscriber(first);
    engine->removeSubscriber(second);
    engine->removeSubscriber(second);  // once more: nothing to tell
    engine->addSubscriber(first, true, a.send());
    engine->removeSubscriber(first);
    engine->waitUntilIdle();
    std::lock_guard guard(watchedMutex);
    // The first pair covers both viewers together, from the first join to the last leave. The
    // second pair is the later visit of one viewer.
    EXPECT_EQ(watchedChanges, (std::vector<bool>{true, false, true, false}));
}

TEST_F(HostStreamEngineTest, ARestartWhoseStartsAllFailTriesFiveTimes) {
    capture.setStartsSucceed(false);
    RecordingSubscriber viewer;
    const QUuid id = QUuid::createUuid();
    engine->addSubscriber(id, false, viewer.send());
    engine->waitUntilIdle();
    // A failed start after a join is not repeated. The retries belong to the restart below.
    ASSERT_EQ(capture.starts(), 1);

    engine->restartCaptureIfRunning();
    // The retries pause between attempts, and five seconds of manual time are enough for all of
    // them.
    runChainFor(std::chrono::seconds(5));
    EXPECT_EQ(capture.starts(), 1 + 5);

    // A restart that succeeds at once starts capture once.
    capture.setStartsSucceed(true);
    engine->restartCaptureIfRunning();
    runChainFor(std::chrono::seconds(2));
    EXPECT_EQ(capture.starts(), 1 + 5 + 1);

    // Without a viewer nothing is enqueued.
    engine->removeSubscriber(id);
    // Leaving queues a stop, which has to finish before the start count is read as the new
    // baseline.
    engine->waitUntilIdle();
    const int before = capture.starts();
    engine->restartCaptureIfRunning();
    runChainFor(std::chrono::seconds(2));
    EXPECT_EQ(capture.starts(), before);
}

TEST_F(HostStreamEngineTest, QualityIsClampedAndGivenToThePacing) {
    // Each value is held at its own limit: the bit rate at 40000, the frame rate at 120 and the
    // scale at 50, its lower end.
    engine->updateQuality(100000, 200, 10);
    EXPECT_EQ(engine->quality(), (QualityTargets{40000, 120, 50}));
    // Zeros are not taken to mean "unchanged". They are raised to the lower limits of 500, 15 and
    // 50.
    engine->updateQuality(0, 0, 0);
    EXPECT_EQ(engine->quality(), (QualityTargets{500, 15, 50}));
    std::lock_guard guard(pacing.mutex);
    // The pacing receives the clamped bit rate and frame rate, not the requested ones.
    EXPECT_EQ(pacing.calls, (std::vector<std::vector<int>>{{40000, 120, 0}, {500, 15, 0}}));
    // Without a viewer or an encoder nothing else happens.
    EXPECT_TRUE(capture.log().empty());
    EXPECT_TRUE(capture.rates().empty());
}

TEST_F(HostStreamEngineTest, QualityChangesTakeTheCheapestWay) {
    RecordingSubscriber viewer;
    engine->addSubscriber(QUuid::createUuid(), false, viewer.send());
    engine->waitUntilIdle();
    // Tells the engine what is being captured: 60 fps, scale 100, display 69. Later quality
    // changes are compared with this to see how much has to change.
    engine->setActiveCapture(60, 100, 69);
    // Starts and stops add to this log, so an unchanged length means that capture was not
    // restarted.
    const auto startsBefore = capture.log().size();

    // Bit rate only: the running encoder takes it; WebSocket viewers get half the frames as
    // base layer at 60 fps.
    engine->updateQuality(3000, 60, 100);
    engine->waitUntilIdle();
    // The base layer gets 30 of the 60 frames. The empty last value means that the encoder is
    // given no new frame rate.
    EXPECT_EQ(capture.rates().back(), (FakeCapturePipeline::Rates{3000, 30, std::nullopt}));
    EXPECT_EQ(capture.log().size(), startsBefore);

    // A new frame rate: the encoder, then the capture in place.
    engine->updateQuality(3000, 40, 100);
    engine->waitUntilIdle();
    // At 40 fps the base layer is not halved and holds all 40 frames. The last value is now filled
    // in, because the frame rate did change.
    EXPECT_EQ(capture.rates().back(), (FakeCapturePipeline::Rates{3000, 40, 40}));
    EXPECT_EQ(capture.reconfigured(), std::vector{40});
    EXPECT_EQ(capture.log().size(), startsBefore);

    // With a datagram viewer every frame is a base-layer frame.
    RecordingSubscriber datagram;
    engine->addSubscriber(QUuid::createUuid(), true, datagram.send());
    engine->waitUntilIdle();
    engine->updateQuality(3000, 60, 100);
    engine->waitUntilIdle();
    // The same 60 fps gave 30 base-layer frames while there were WebSocket viewers alone.
    EXPECT_EQ(capture.rates().back().baseLayerFps, 60);

    // A new scale needs a new capture.
    engine->updateQuality(3000, 40, 75);
    engine->waitUntilIdle();
    const auto log = capture.log();
    // Guards the step back by two entries from the end on the next line.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector(log.end() - 2, log.end()), (std::vector<std::string>{"stop", "start"}));
}

TEST_F(HostStreamEngineTest, AsksThePipelineWithoutHoldingItsOwnLock) {
    // The pipeline takes locks of its own, and calls the engine from its threads: asked while
    // the engine holds its lock, it could wait on the engine for ever. Each question here has
    // another thread take the engine's lock meanwhile.
    std::mutex helpersMutex;
    // A future from std::async waits for its thread when it is destroyed. Dropping one inside the
    // hook while the engine held its lock would hang the test, so the futures are kept until the
    // end.
    std::vector<std::future<void>> helpers;
    std::atomic<int> askedUnderTheLock = 0;
    // Runs at each question to the pipeline. Another thread calls quality(), which needs the
    // engine's lock. If it has not returned within 300 ms, the asking thread is taken to hold that
    // lock, and the case is counted instead of blocking.
    capture.onAsked([&] {
        auto helper = std::async(std::launch::async, [&] { engine->quality(); });
        if (helper.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready)
            ++askedUnderTheLock;
        std::lock_guard guard(helpersMutex);
        helpers.push_back(std::move(helper));
    });
    RecordingSubscriber viewer;
    engine->addSubscriber(QUuid::createUuid(), false, viewer.send());
    engine->waitUntilIdle();
    engine->setActiveCapture(60, 100, 69);
    engine->updateQuality(3000, 40, 75);  // a new scale: the restart step looks first
    engine->waitUntilIdle();
    // Switching the sound off while capture runs takes another path on which the engine has to ask
    // the pipeline.
    engine->handleClientCommand(buildAudioToggle(false), QString(), viewer.send());
    engine->waitUntilIdle();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    capture.onAsked(nullptr);
    EXPECT_EQ(askedUnderTheLock, 0);
    for (auto& helper : helpers)
        helper.wait();
}

TEST_F(HostStreamEngineTest, TheDisplayListLeavesOutSlivers) {
    RecordingSubscriber viewer;
    engine->addControlSubscriber(QUuid::createUuid(), viewer.send());
    // Removes the replay from the join, so that the display list is the one packet left to check.
    viewer.clear();
    // Display 2 is the selected one and display 1 the main one. The third is 10 wide and is left
    // out, and the one without a name is given "Display 2".
    engine->buildAndBroadcastDisplays(
        {{1, "Built-in", 1512, 982}, {2, "", 1920, 1080}, {3, "Sliver", 10, 800}}, 2, 1);
    ASSERT_EQ(viewer.types(), std::vector{8});
    const QJsonObject list = jsonBody(viewer.packets()[0]);
    EXPECT_EQ(list.value("selectedId").toInt(), 2);
    const QJsonArray displays = list.value("displays").toArray();
    ASSERT_EQ(displays.size(), 2);
    EXPECT_EQ(displays[0].toObject().value("name").toString(), QStringLiteral("Built-in"));
    EXPECT_TRUE(displays[0].toObject().value("isMain").toBool());
    EXPECT_EQ(displays[1].toObject().value("name").toString(), QStringLiteral("Display 2"));
    EXPECT_FALSE(displays[1].toObject().value("isMain").toBool());

    // Kept for viewers that come later.
    RecordingSubscriber late;
    engine->addControlSubscriber(QUuid::createUuid(), late.send());
    // The list is the last packet of a control viewer's replay here, because no cursor is cached.
    EXPECT_EQ(late.packets().back(), viewer.packets()[0]);
}

TEST_F(HostStreamEngineTest, DisplayBoundsFollowOnlyTheCapturedDisplay) {
    const DisplayRect initial = engine->displayBounds();
    capture.setBounds(69, {0, 0, 2560, 1440});
    capture.setBounds(70, {2560, 0, 1920, 1080});
    engine->handleDisplayReconfiguration(69);
    EXPECT_EQ(engine->displayBounds(), initial) << "nothing is captured yet";

    engine->setActiveCapture(60, 100, 69);
    engine->handleDisplayReconfiguration(70);
    // Display 70 has bounds of its own, but 69 is the one captured, so a change to 70 is ignored.
    EXPECT_EQ(engine->displayBounds(), initial);
    // Id 0 matches whatever is captured, so the bounds of 69 are read now.
    engine->handleDisplayReconfiguration(0);
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{0, 0, 2560, 1440}));
    // A width of 10 is too small to be taken as real. The earlier bounds stay in force instead of
    // squeezing the pointer into a sliver.
    capture.setBounds(69, {0, 0, 10, 1440});
    engine->handleDisplayReconfiguration(69);
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{0, 0, 2560, 1440}));
}

TEST_F(HostStreamEngineTest, SelectingADisplaySwitchesCaptureOnlyWithAViewer) {
    engine->selectDisplay(70);
    engine->waitUntilIdle();
    // The choice is kept even though nothing is started, so a viewer who joins later finds it in
    // place.
    EXPECT_EQ(engine->selectedDisplayId(), 70u);
    EXPECT_TRUE(capture.log().empty());

    RecordingSubscriber viewer;
    engine->addSubscriber(QUuid::createUuid(), false, viewer.send());
    engine->waitUntilIdle();
    engine->selectDisplay(71);
    engine->waitUntilIdle();
    // The first start comes from the join. Choosing display 71 then stops that capture and starts
    // a new one.
    EXPECT_EQ(capture.log(), (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(HostStreamEngineTest, TheDiagnosticsPacketReportsTheEncoder) {
    engine->setDiagnostics({.codecIsHevc = true,
                            .is444 = false,
                            .isHW = false,
                            .encoderID = "x265",
                            .encMs = 3.14159,
                            .p99Ms = 17.25,
                            .fps = 58,
                            .kbps = 6100,
                            .vtDrop = 2});
    const QJsonObject report = jsonBody(engine->buildHostDiagnosticsPacket());
    EXPECT_EQ(report.size(), 13);
    EXPECT_EQ(report.value("codec").toString(), QStringLiteral("HEVC"));
    EXPECT_EQ(report.value("encoderID").toString(), QStringLiteral("x265"));
    // Times are rounded to one decimal, so 3.14159 is reported as 3.1.
    EXPECT_DOUBLE_EQ(report.value("encMs").toDouble(), 3.1);
    EXPECT_EQ(report.value("kbps").toInt(), 6100);
    EXPECT_TRUE(report.value("udpBatch").toBool());
}

TEST_F(HostStreamEngineTest, ViewersComeAndGoWhileTheEngineBroadcasts) {
    fillCaches();
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Called from several threads at once, since broadcasts and joins both deliver packets, hence
    // the atomic counter.
    auto counting = [&](std::span<const uint8_t>) { ++delivered; };
    std::thread broadcaster([&] {
        const std::vector<uint8_t> video = {2, 0, 0, 0, 0, 0, 1};
        while (!stop)
            engine->broadcast(video);
    });
    std::thread tuner([&] {
        // Moves through bit rates from 1000 to 5999 and frame rates from 30 to 89 at a fixed
        // scale, so settings keep changing while viewers come and go.
        for (int i = 0; !stop; ++i)
            engine->updateQuality(1000 + i % 5000, 30 + i % 60, 100);
    });
    std::vector<std::thread> viewers;
    // Threads 0 and 2 add WebSocket viewers, thread 1 datagram viewers and thread 3 control
    // viewers. Each viewer leaves right after joining, so the first-join and last-leave steps
    // happen again and again.
    for (int t = 0; t < 4; ++t) {
        viewers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const QUuid id = QUuid::createUuid();
                if (t == 3) {
                    engine->addControlSubscriber(id, counting);
                    engine->removeControlSubscriber(id);
                } else {
                    engine->addSubscriber(id, t == 1, counting);
                    engine->removeSubscriber(id);
                }
            }
        });
    }
    // The viewer threads are joined before stop is set, so broadcasting and tuning go on for as
    // long as anyone joins or leaves.
    for (auto& viewer : viewers)
        viewer.join();
    stop = true;
    broadcaster.join();
    tuner.join();
    // The last leave queues the stop of capture, which must have run before the stream is checked.
    engine->waitUntilIdle();
    EXPECT_GT(delivered.load(), 0);
    // Every viewer left, so capture ended with the last one.
    EXPECT_FALSE(capture.hasStream());
}
