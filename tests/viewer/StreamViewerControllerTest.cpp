/*
 * Drives a StreamViewerController against a loopback bridge that plays the host, then checks the
 * controller's state and the packets the bridge received on the stream and control sockets. A
 * typical test makes a controller through the fixture, connects, sends a real key frame if it
 * needs a live session, and then acts. Two kinds of time are in play: silence and round trips
 * follow the manual clock, while waits and reconnection delays pass in real time on the main
 * queue. Several tests show that something was not sent by sending a marker behind it on the same
 * socket, where order is kept.
 */
#include <gtest/gtest.h>

#include <deque>

#include <QBuffer>

#include "../fakes/FakeAudioSystem.h"
#include "../fakes/FakeClipboard.h"
#include "../stream/OpusTestSound.h"
#include "../support/MainLoop.h"
#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "base/Clock.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerWindow/StreamWindowState.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// The bridge tells the two sockets apart by these paths, and received packets are filtered by
// their first byte, the type. Several tests depend on which socket a packet took.
const QString kStream = QStringLiteral("/stream");
const QString kControl = QStringLiteral("/control");

// A stream session against a loopback bridge, on a clock that moves only when the test says.
class StreamViewerControllerTest : public ::testing::Test {
protected:
    StreamViewerControllerTest() {
        // The slug is what a saved login is looked up by, and the name appears in the messages the
        // tests compare.
        device_.slug = QStringLiteral("studio");
        device_.name = QStringLiteral("Studio");
    }

    // What the sessions gave to deleteLater() goes before the next test.
    void TearDown() override {
        // Runs them while the fixture's bridge, clock and clipboard are still there for them to
        // use.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    network::ResolvedStreamRoute lanRoute() {
        network::ResolvedStreamRoute route;
        // The URL is what makes the route usable; a route without one counts as a failed resolve.
        route.wsURL = bridge_.streamURL();
        route.routeLabel = QStringLiteral("LAN");
        return route;
    }

    // Each connect takes the next route; the last one stays.
    std::unique_ptr<StreamViewerController> makeController(
        std::vector<network::ResolvedStreamRoute> routes) {
        // At least one route is needed, because the resolver below reads front() without a check.
        // A second call replaces the list for earlier controllers as well.
        routes_.assign(routes.begin(), routes.end());
        StreamViewerController::Environment environment;
        environment.audio = audio_;
        environment.clipboard = &clipboard_;
        environment.clock = &clock_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        // Reads the list at the moment of the question, so a test can add a login after the
        // controller was made.
        environment.hasDeviceCredential = [this](const QString& slug) {
            return savedCredentialSlugs_.contains(slug);
        };
        return std::make_unique<StreamViewerController>(
            device_, model::StreamTransportMode::lan,
            [this](model::StreamTransportMode,
                   std::function<void(network::ResolvedStreamRoute)> done) {
                // Counts reconnections as well as connects by hand, which lets tests tell whether
                // another attempt was started.
                ++resolves_;
                network::ResolvedStreamRoute route = routes_.front();
                // With a single route the list never runs empty, so it can serve a whole series of
                // reconnections.
                if (routes_.size() > 1)
                    routes_.pop_front();
                done(route);
            },
            nullptr, [] {}, [this] { ++vncFallbacks_; }, [] {}, environment);
    }

    bool waitFor(const std::function<bool()>& done) {
        // Real time, and long enough for the 1.5 s reconnection delay to pass inside one wait.
        return support::runMainQueueUntil(8000ms, done);
    }

    // Connects and waits until the host's bridge holds both sockets and has the set-up packets.
    void connectAndWait(StreamViewerController& controller) {
        controller.connect(false);
        // The key frame request, type 21, is what is waited for on the stream socket. Callers then
        // read packets 27 and 24 without a further wait, so this relies on 21 being sent after
        // them.
        ASSERT_TRUE(waitFor([&] {
            return bridge_.isOpen(kStream) && bridge_.isOpen(kControl) &&
                   !bridge_.receivedOfType(kStream, 21).empty();
        }));
    }

    // A real H.264 key frame with its parameter sets, as the host sends them.
    void sendKeyFrame() {
        test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        ASSERT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        // Without this stop, reading *sample below would be undefined when the encoder gave
        // nothing.
        ASSERT_TRUE(sample);
        bridge_.send(kStream, test::configPacketOf(*sample));
        bridge_.send(kStream, test::framePacketOf(*sample, 0));
    }

    // A fatal failure in one of the helpers returns only from that helper, so the steps after it
    // still run and the last wait then fails too.
    void goLive(StreamViewerController& controller) {
        connectAndWait(controller);
        sendKeyFrame();
        ASSERT_TRUE(waitFor([&] { return controller.isConnected(); }));
    }

    model::DeviceInfo device_;
    // Controllers keep a pointer to this clock and to the clipboard. They are locals of the tests,
    // so they are gone before the fixture's members.
    base::ManualClock clock_;
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
    FakeClipboard clipboard_;
    support::LoopbackBridge bridge_;
    std::deque<network::ResolvedStreamRoute> routes_;
    int resolves_ = 0;
    QStringList savedCredentialSlugs_;
    int vncFallbacks_ = 0;
};

TEST_F(StreamViewerControllerTest, AFirstConnectWithoutRouteShowsRouteUnavailable) {
    // No URL and no error text: the controller has to make up the message itself, from the
    // device's name and the transport's name rather than the route's label.
    network::ResolvedStreamRoute failed;
    failed.routeLabel = QStringLiteral("LAN");
    auto controller = makeController({failed});
    controller->connect(false);
    ASSERT_TRUE(waitFor([&] { return controller->errorMessage().has_value(); }));
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Route unavailable"));
    EXPECT_EQ(*controller->errorMessage(),
              QStringLiteral("Unable to reach Studio via LAN Direct. Try switching connection "
                             "mode above."));

    // A reason given by the resolver is shown as it is, in place of the general text.
    failed.errorMessage = QStringLiteral("The host did not answer.");
    controller = makeController({failed});
    controller->connect(false);
    ASSERT_TRUE(waitFor([&] { return controller->errorMessage().has_value(); }));
    EXPECT_EQ(*controller->errorMessage(), QStringLiteral("The host did not answer."));
    // Longer than the 1.5 s reconnection delay, so a wrongly scheduled attempt would have resolved
    // a third time. The two resolves are one for each controller.
    support::runMainQueueFor(2500ms);
    EXPECT_FALSE(controller->isAutoReconnecting());
    EXPECT_EQ(resolves_, 2);
}

TEST_F(StreamViewerControllerTest, ConnectAnnouncesItselfAndEachPacketTakesItsSocket) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    // A LAN route starts at 12000 kbit/s and may use 4:4:4.
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 33).empty(); }));
    // Packet 33 travels on the control socket, whose arrival connectAndWait does not cover, hence
    // the separate wait above.
    EXPECT_EQ(bridge_.receivedOfType(kControl, 33).front(), (Packet{33, 0x3F}));
    EXPECT_EQ(bridge_.receivedOfType(kStream, 27).front(),
              stream::buildQualitySettings({12000, 60, 100}));
    EXPECT_EQ(bridge_.receivedOfType(kStream, 24).front(), (Packet{24, 1}));
    EXPECT_EQ(controller->effectiveAutoKbps(), 12000);

    bridge_.clearReceived();
    // The expected split is keys and pings on the control socket and microphone sound on the
    // stream socket.
    const Packet key = stream::buildKeyEvent({0, true, 0});
    const Packet mic = stream::buildMicPacket(Packet{1, 2, 3});
    controller->sendBinary(key);
    controller->sendBinary(mic);
    controller->sendPing();
    ASSERT_TRUE(waitFor([&] { return bridge_.received(kControl).size() == 2; }));
    // Until a picture shows, the tick asks for a key frame too.
    ASSERT_TRUE(waitFor([&] { return bridge_.received(kStream).size() == 2; }));
    EXPECT_EQ(bridge_.received(kControl)[0], key);
    // Only the type is compared, because a ping also carries a stamp that the test does not know.
    EXPECT_EQ(bridge_.received(kControl)[1][0], 22);
    EXPECT_EQ(bridge_.received(kStream), (std::vector<Packet>{mic, {21}}));
}

TEST_F(StreamViewerControllerTest, PongsGiveTheRoundTripAndTheHostsRates) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    controller->sendPing();
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 22).empty(); }));
    const std::optional<stream::Ping> ping =
        stream::readPing(bridge_.receivedOfType(kControl, 22).back());
    ASSERT_TRUE(ping);

    // The clock stands still otherwise, so the round trip is exactly 12 ms however long the
    // sockets really take.
    clock_.advance(12ms);
    bridge_.send(kControl, stream::buildPong(ping->stamp, 30, 2000));
    ASSERT_TRUE(waitFor([&] { return controller->perfStats()->rttMs() > 0; }));
    EXPECT_EQ(controller->perfStats()->rttMs(), 12);
    EXPECT_EQ(controller->perfStats()->hostFps(), 30);
    EXPECT_EQ(controller->perfStats()->hostKbps(), 2000);

    // An echo of another ping keeps the round trip and still brings the rates.
    clock_.advance(50ms);
    // The stamp matches no ping sent. Had it been accepted, the round trip would have moved from
    // 12 towards 12 + 50 = 62 ms.
    bridge_.send(kControl, stream::buildPong(ping->stamp + 1, 24, 900));
    ASSERT_TRUE(waitFor([&] { return controller->perfStats()->hostFps() == 24; }));
    EXPECT_EQ(controller->perfStats()->rttMs(), 12);
    EXPECT_EQ(controller->perfStats()->hostKbps(), 900);
}

TEST_F(StreamViewerControllerTest, TheFirstFrameGoesLiveAndASilentHostIsReconnected) {
    auto controller = makeController({lanRoute()});
    goLive(*controller);
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Live"));
    EXPECT_EQ(controller->streamResolutionLabel(), QStringLiteral("320×240"));
    EXPECT_FALSE(controller->errorMessage());

    bridge_.clearReceived();
    // The limit for silence is 6 s on the manual clock: 5.9 s is still live, and the 100 ms added
    // below reaches it. sendPing makes the check itself, so the state can be read right after it
    // without a wait.
    clock_.advance(5900ms);
    controller->sendPing();
    EXPECT_TRUE(controller->isConnected());

    clock_.advance(100ms);
    controller->sendPing();
    EXPECT_FALSE(controller->isConnected());
    EXPECT_TRUE(controller->isAutoReconnecting());
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Reconnecting to Studio… (attempt 1)"));
    // The live session let go of every input before its sockets closed.
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 37).empty(); }));
    EXPECT_EQ(bridge_.receivedOfType(kControl, 37).front(), (Packet{37}));

    // The next attempt comes 1.5 s later; one that does not go live within 8 s is given up.
    ASSERT_TRUE(waitFor([&] { return resolves_ == 2; }));
    ASSERT_TRUE(waitFor([&] { return bridge_.openedCount(kStream) == 2; }));
    // Here the limit is on the manual clock again. The socket did open, but without video the
    // attempt still counts as failed at the next tick.
    clock_.advance(8s);
    controller->sendPing();
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Reconnecting to Studio… (attempt 2)"));
    EXPECT_FALSE(controller->errorMessage());

    // Video on the next connection ends the series.
    ASSERT_TRUE(
        waitFor([&] { return bridge_.openedCount(kStream) == 3 && bridge_.isOpen(kStream); }));
    sendKeyFrame();
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));
    EXPECT_FALSE(controller->isAutoReconnecting());
    EXPECT_EQ(controller->autoReconnectAttempt(), 0);
}

TEST_F(StreamViewerControllerTest, EveryTickAsksForAKeyFrameUntilAPictureShows) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    // The set-up already asked for a key frame, so that request must go before the tick's own can
    // be seen.
    bridge_.clearReceived();
    controller->sendPing();
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kStream, 21).empty(); }));

    sendKeyFrame();
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));
    bridge_.clearReceived();
    controller->sendPing();
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 22).empty(); }));
    // The ping shows that the tick ran, but it took the control socket. Nothing orders it against
    // the stream socket, so a stray request gets a little time to arrive.
    support::runMainQueueFor(200ms);
    EXPECT_TRUE(bridge_.receivedOfType(kStream, 21).empty());
}

TEST_F(StreamViewerControllerTest, ALockedHostStaysConnectedHoweverLongItIsSilent) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    // No frame is sent in this test: the lock state alone makes the session count as connected.
    bridge_.send(kControl, stream::buildLockState({true, true, stream::UnlockStatus::none}));
    ASSERT_TRUE(waitFor([&] { return controller->remoteScreenLocked(); }));
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Screen Locked"));
    EXPECT_TRUE(controller->hasEverConnectedInSession());
    // Ten times the 6 s of silence that would end an unlocked live session.
    clock_.advance(60s);
    controller->sendPing();
    EXPECT_FALSE(controller->isAutoReconnecting());
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Screen Locked"));
}

TEST_F(StreamViewerControllerTest, AStreamSocketFailureBeforeVideoShowsDisconnected) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    bridge_.dropAll();
    ASSERT_TRUE(waitFor([&] { return controller->errorMessage().has_value(); }));
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Disconnected"));
    // The middle of the message holds the socket's own error text, which is not fixed, so only the
    // two ends are compared.
    EXPECT_TRUE(controller->errorMessage()->startsWith(QStringLiteral("Stream error: ")));
    EXPECT_TRUE(controller->errorMessage()->endsWith(
        QStringLiteral("Ensure Quorix is running on Studio with Screen Recording permission "
                       "enabled.")));
    // A session that never showed video is not retried by itself, unlike a live one that falls
    // silent.
    EXPECT_FALSE(controller->isAutoReconnecting());
}

TEST_F(StreamViewerControllerTest, ReconnectionsCountOnAndShowTheReasonFromTheEighth) {
    auto controller = makeController({lanRoute()});
    for (int attempt = 1; attempt <= 8; ++attempt) {
        // The main queue does not run between these calls, so no attempt starts and only the
        // counting is tested.
        controller->scheduleAutoReconnect(QStringLiteral("gone"));
        EXPECT_EQ(controller->connectionState(),
                  QStringLiteral("Reconnecting to Studio… (attempt %1)").arg(attempt));
        // Attempts 1 to 7 keep the reason back; from attempt 8 it is shown beside the reconnecting
        // state.
        EXPECT_EQ(controller->errorMessage().has_value(), attempt >= 8) << attempt;
    }
    // A connect by hand starts the count again.
    controller->connect(false);
    EXPECT_FALSE(controller->isAutoReconnecting());
    controller->scheduleAutoReconnect(QStringLiteral("gone"));
    EXPECT_EQ(controller->autoReconnectAttempt(), 1);

    // A closed window reconnects no more, and takes no route that arrives late. A second
    // session, whose first reconnection is due just after this one's was, shows when that was.
    controller->closeSession();
    int laterResolves = 0;
    StreamViewerController::Environment environment;
    environment.audio = audio_;
    environment.clock = &clock_;
    StreamViewerController later(
        device_, model::StreamTransportMode::lan,
        [&](model::StreamTransportMode, std::function<void(network::ResolvedStreamRoute)>) {
            ++laterResolves;
        },
        nullptr, [] {}, [] {}, [] {}, environment);
    later.scheduleAutoReconnect(QStringLiteral("gone"));
    ASSERT_TRUE(waitFor([&] { return laterResolves == 1; }));
    EXPECT_EQ(resolves_, 1);  // the connect by hand's
    EXPECT_FALSE(controller->isAutoReconnecting());
    // The connect by hand did resolve a route, yet no stream socket reached the bridge.
    EXPECT_EQ(bridge_.openedCount(kStream), 0);
}

TEST_F(StreamViewerControllerTest, ALateRouteOfAnEarlierConnectIsDropped) {
    // Holds the answers back, so that the test can give them after a newer connect has begun.
    std::vector<std::function<void(network::ResolvedStreamRoute)>> pending;
    StreamViewerController::Environment environment;
    environment.audio = audio_;
    environment.clock = &clock_;
    StreamViewerController controller(
        device_, model::StreamTransportMode::lan,
        [&](model::StreamTransportMode, std::function<void(network::ResolvedStreamRoute)> done) {
            pending.push_back(std::move(done));
        },
        nullptr, [] {}, [] {}, [] {}, environment);
    controller.connect(false);
    ASSERT_TRUE(waitFor([&] { return pending.size() == 1; }));
    controller.connect(false);
    ASSERT_TRUE(waitFor([&] { return pending.size() == 2; }));
    network::ResolvedStreamRoute first = lanRoute();
    // A label of its own makes it visible if the outdated route were taken.
    first.routeLabel = QStringLiteral("LAN (first)");
    pending[0](first);
    EXPECT_EQ(controller.routeLabel(), QStringLiteral("LAN"));
    pending[1](lanRoute());
    EXPECT_EQ(controller.routeLabel(), QStringLiteral("LAN"));
    ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kStream); }));
    // One socket in total: the first route opened none, not even one that was closed again.
    EXPECT_EQ(bridge_.openedCount(kStream), 1);
}

TEST_F(StreamViewerControllerTest, HostPacketsUpdateTheSessionsState) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    // The wait's result is returned rather than asserted here, so that a failure is reported at
    // the line of the step that caused it.
    const auto sendAndWait = [&](const Packet& packet, const std::function<bool()>& done) {
        bridge_.send(kControl, packet);
        return waitFor(done);
    };

    EXPECT_TRUE(sendAndWait(stream::buildDisplayList(
                                7, {{7, "Main", 1920, 1080, true}, {9, "Side", 1280, 1024, false}}),
                            [&] { return controller->remoteDisplays().size() == 2; }));
    // The list's first value names the selected display, here 7. Cycling below moves on to the
    // next entry, 9.
    EXPECT_EQ(controller->selectedRemoteDisplayID(), 7u);
    // What the window's interface reads through the property system.
    const QVariantList displays = controller->property("remoteDisplays").toList();
    ASSERT_EQ(displays.size(), 2);
    EXPECT_EQ(displays[1].toMap(), (QVariantMap{{"id", 9u},
                                                {"name", QStringLiteral("Side")},
                                                {"width", 1280},
                                                {"height", 1024},
                                                {"isMain", false}}));
    controller->cycleNextRemoteDisplay();
    EXPECT_EQ(controller->selectedRemoteDisplayID(), 9u);

    Packet state =
        stream::buildVirtualDisplayState(true, true, model::VirtualDisplayPreset::qhd1440);
    EXPECT_TRUE(sendAndWait(state, [&] { return controller->hasReceivedRemoteDisplayState(); }));
    EXPECT_EQ(controller->remoteVirtualDisplayPreset(), model::VirtualDisplayPreset::qhd1440);
    EXPECT_EQ(controller->property("remoteVirtualDisplayPreset").toString(),
              QStringLiteral("2560x1440"));
    // Byte 2 is the enabled flag and byte 3 the preset's index. Switching the flag off gives the
    // wait something to see, since the preset itself must not change.
    state[2] = 0;
    state[3] = 7;  // an index this viewer lacks keeps the preset
    EXPECT_TRUE(sendAndWait(state, [&] { return !controller->remoteVirtualDisplayEnabled(); }));
    EXPECT_EQ(controller->remoteVirtualDisplayPreset(), model::VirtualDisplayPreset::qhd1440);

    EXPECT_TRUE(sendAndWait(
        Packet{11, '{', '"', 'c', 'o', 'd', 'e', 'c', '"', ':', '"', 'H', 'E', 'V', 'C', '"', '}'},
        [&] { return !controller->perfStats()->hostCodecDetail().isEmpty(); }));
    EXPECT_EQ(controller->perfStats()->hostCodecDetail(), QStringLiteral("HEVC 4:2:0 HW"));

    // The host's clipboard is taken, and not sent back as the viewer's own.
    EXPECT_TRUE(sendAndWait(stream::buildHostClipboard(QStringLiteral("from the host")), [&] {
        return clipboard_.contents() == QStringLiteral("from the host");
    }));
    bridge_.clearReceived();
    // The clipboard still holds the host's text, so this must send nothing. Of the two calls after
    // the copy, the first sends "mine" and the second finds nothing new, which leaves one packet
    // of type 23.
    controller->sendLocalClipboard(false);
    clipboard_.copyElsewhere(QStringLiteral("mine"));
    controller->sendLocalClipboard(false);
    controller->sendLocalClipboard(false);
    // A marker behind them on the same socket: once it is in, so is any clipboard sent before.
    controller->sendBinary(stream::buildSelectDisplay(9));
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 30).empty(); }));
    EXPECT_EQ(bridge_.receivedOfType(kControl, 23),
              (std::vector<Packet>{stream::buildClientClipboard(QStringLiteral("mine"))}));

    // One unlock request until the host answers with its lock state.
    bridge_.clearReceived();
    controller->sendRemoteUnlock(QStringLiteral("secret"));
    // The first request is still unanswered, so this one is swallowed; one packet of type 29 is
    // expected. The host's answer, even a refusal, ends the wait for it.
    controller->sendRemoteUnlock(QStringLiteral("secret"));
    EXPECT_TRUE(
        sendAndWait(stream::buildLockState({true, false, stream::UnlockStatus::wrongPassword}),
                    [&] { return controller->unlockErrorMessage().has_value(); }));
    EXPECT_EQ(*controller->unlockErrorMessage(),
              QStringLiteral("Unlock failed — check your macOS login password and try again."));
    EXPECT_EQ(bridge_.receivedOfType(kControl, 29).size(), 1u);
    EXPECT_FALSE(controller->unlockInProgress());
    // A short lock state keeps the error text; an unlocked one clears it and asks for a key frame.
    EXPECT_TRUE(sendAndWait(Packet{7, 1, 1}, [&] { return controller->remoteHasSavedHostCred(); }));
    EXPECT_TRUE(controller->unlockErrorMessage().has_value());
    EXPECT_TRUE(sendAndWait(stream::buildLockState({false, false, stream::UnlockStatus::none}),
                            [&] { return !controller->remoteScreenLocked(); }));
    EXPECT_FALSE(controller->unlockErrorMessage());
    EXPECT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kStream, 21).empty(); }));
}

TEST_F(StreamViewerControllerTest, TheWindowReadsAndWritesThroughThePropertySystem) {
    auto controller = makeController({lanRoute()});
    EXPECT_EQ(controller->property("deviceName").toString(), QStringLiteral("Studio"));
    EXPECT_EQ(controller->property("selectedTransport").toString(), QStringLiteral("lan"));
    EXPECT_TRUE(controller->setProperty("selectedTransport", QStringLiteral("cloudflare")));
    EXPECT_EQ(controller->selectedTransport(), model::StreamTransportMode::cloudflare);
    // An unknown name is ignored and the last valid choice stays; it does not fall back to a
    // default.
    controller->setProperty("selectedTransport", QStringLiteral("carrier pigeon"));
    EXPECT_EQ(controller->selectedTransport(), model::StreamTransportMode::cloudflare);
    // The frame rate changes only through chooseTargetFps, which also tells the host.
    EXPECT_FALSE(controller->setProperty("targetFps", 30));
    EXPECT_EQ(controller->targetFps(), 60);
    EXPECT_NE(controller->property("tipState").value<ToolbarTipState*>(), nullptr);
    EXPECT_NE(controller->property("fileDropState").value<files::StreamFileDropState*>(), nullptr);
}

TEST_F(StreamViewerControllerTest, ChoosingTheFrameRateSendsTheQualitySettingsOnlyWhenItChanges) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    bridge_.clearReceived();
    // Called by name, the way the window's interface does it. 60 is already the rate, so a packet
    // for it would come first in the list below and break the comparison.
    QMetaObject::invokeMethod(controller.get(), "chooseTargetFps", Q_ARG(int, 60));
    QMetaObject::invokeMethod(controller.get(), "chooseTargetFps", Q_ARG(int, 30));
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kStream, 27).empty(); }));
    controller->chooseTargetFps(30);
    controller->sendAudioToggle();  // a marker behind anything the last choice might send
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kStream, 24).empty(); }));
    EXPECT_EQ(bridge_.receivedOfType(kStream, 27),
              (std::vector<Packet>{stream::buildQualitySettings({12000, 30, 100})}));
    EXPECT_EQ(controller->targetFps(), 30);
}

// Records what the session asks of the window's pointer and view, in order.
struct RecordingWindowInput : StreamViewerController::RelativePointer {
    // Both kinds of call go into one log, because the tests check their order against each other.
    void setPointerDetached(bool detached) override {
        log.push_back(detached ? "detach" : "attach");
    }
    void setCursorHidden(bool hidden) override { log.push_back(hidden ? "hide" : "show"); }
    // There is no real window, hence no centre to give and nothing to do in recentre().
    std::optional<QPointF> centre() const override { return std::nullopt; }
    void recentre() override {}
    std::vector<std::string> log;
};

TEST_F(StreamViewerControllerTest, RelativeLockNeedsALiveSessionAndTheActiveWindow) {
    auto controller = makeController({lanRoute()});
    RecordingWindowInput input;
    controller->setRelativePointer(&input);
    // The window is active but there is no session yet, so the lock is refused. Further down the
    // session is live but the window is not active, and it is refused again.
    controller->setWindowKey(true);
    controller->setRelativeMouseLock(true);
    EXPECT_FALSE(controller->relativeMouseLocked());

    goLive(*controller);
    controller->setWindowKey(false);
    controller->setRelativeMouseLock(true);
    EXPECT_FALSE(controller->relativeMouseLocked());
    // A refused lock must not touch the pointer, not even to undo something.
    EXPECT_TRUE(input.log.empty());

    controller->setWindowKey(true);
    controller->setRelativeMouseLock(true);
    // Repeats change nothing: two calls on and two calls off leave exactly four entries. The
    // pointer is detached before it is hidden, and attached before it is shown again.
    controller->setRelativeMouseLock(true);
    EXPECT_TRUE(controller->relativeMouseLocked());
    EXPECT_TRUE(controller->cursorHiddenForRelativeLock());
    controller->setRelativeMouseLock(false);
    controller->setRelativeMouseLock(false);
    EXPECT_FALSE(controller->relativeMouseLocked());
    EXPECT_FALSE(controller->cursorHiddenForRelativeLock());
    EXPECT_EQ(input.log, (std::vector<std::string>{"detach", "hide", "attach", "show"}));

    // The window losing focus ends the lock.
    controller->setRelativeMouseLock(true);
    controller->setWindowKey(false);
    EXPECT_FALSE(controller->relativeMouseLocked());
    EXPECT_EQ(input.log.back(), "show");
    // `input` was declared after the controller and is destroyed first, so the controller must let
    // go of it here.
    controller->setRelativePointer(nullptr);
}

TEST_F(StreamViewerControllerTest, TeardownEndsTheLockAndTheViewsInputBeforeReleasingTheHost) {
    auto controller = makeController({lanRoute()});
    RecordingWindowInput input;
    controller->setRelativePointer(&input);
    // Accepts the release packet, type 37, on either socket.
    const auto released = [&] {
        return !bridge_.receivedOfType(kStream, 37).empty() ||
               !bridge_.receivedOfType(kControl, 37).empty();
    };
    // Writes into the same log as the pointer calls, which makes the order of the whole teardown
    // comparable.
    controller->setResetViewInputState([&] { input.log.push_back("reset"); });
    std::vector<QSize> sizes;
    QObject::connect(controller.get(), &StreamViewerController::videoSizeChanged,
                     [&](int width, int height) { sizes.emplace_back(width, height); });
    goLive(*controller);
    // One entry only: the size is announced once for the first frame, not again while it stays the
    // same.
    EXPECT_EQ(sizes, (std::vector<QSize>{{320, 240}}));
    controller->setWindowKey(true);
    controller->setRelativeMouseLock(true);
    // Drops the entries from taking the lock, so that only the teardown's remain.
    input.log.clear();

    controller->disconnectSocket();
    EXPECT_EQ(input.log, (std::vector<std::string>{"attach", "show", "reset"}));
    EXPECT_FALSE(controller->relativeMouseLocked());
    ASSERT_TRUE(waitFor(released));
    // The session outlives the recording and tears down once more when it goes.
    controller->setResetViewInputState({});
    controller->setRelativePointer(nullptr);
}

TEST_F(StreamViewerControllerTest, RestoredSettingsTakeOnlyKnownFrameRatesAndSnapshotBack) {
    auto controller = makeController({lanRoute()});
    RestoredStreamSession restored;
    restored.slug = QStringLiteral("studio");
    restored.transport = QStringLiteral("lan");
    // Not a rate the viewer offers, so the 60 stays while the other restored settings still apply.
    restored.targetFps = 45;
    restored.audioMuted = true;
    restored.showPerfHud = true;
    restored.captureSystemShortcuts = false;
    controller->applyRestoredSettings(restored);
    EXPECT_EQ(controller->targetFps(), 60);
    EXPECT_TRUE(controller->hasEverConnectedInSession());
    EXPECT_TRUE(controller->audioMuted());
    EXPECT_TRUE(controller->perfStats()->showPerfHud());
    EXPECT_FALSE(controller->captureSystemShortcuts());

    restored.targetFps = 120;
    restored.wasFullScreen = true;
    controller->applyRestoredSettings(restored);
    EXPECT_EQ(controller->targetFps(), 120);
    // Compares the whole struct, so a setting that is restored but left out of the snapshot fails
    // here.
    EXPECT_EQ(controller->snapshotForUpdateRelaunch(true), restored);
}

TEST_F(StreamViewerControllerTest, TitlebarMetricsFollowTheWindowsVisibility) {
    auto controller = makeController({lanRoute()});
    // With no explicit value the window's visibility decides, and a maximized window does not
    // count as full screen.
    controller->updateTitlebarMetrics(std::nullopt, QWindow::FullScreen);
    EXPECT_TRUE(controller->isFullScreen());
    controller->updateTitlebarMetrics(std::nullopt, QWindow::Maximized);
    EXPECT_FALSE(controller->isFullScreen());
    // An explicit value wins over the visibility: the window is reported as windowed and still
    // counts as full screen.
    controller->updateTitlebarMetrics(true, QWindow::Windowed);
    EXPECT_TRUE(controller->isFullScreen());
    EXPECT_EQ(controller->titlebarLeadingInset(), 12);
}

TEST_F(StreamViewerControllerTest, MicrophoneSoundReachesTheHostUntilItIsTurnedOff) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    controller->toggleMic();
    // The input may start after toggleMic() has returned, so sound is delivered only once it runs.
    ASSERT_TRUE(waitFor([&] { return audio_->input->calls().running; }));
    EXPECT_TRUE(controller->micEnabled());

    // The capture thread's packets are written from the main thread.
    const auto tone = stream::test::tone(440, 960 * 5);
    const auto frames = stream::test::interleave(tone, tone);
    std::thread capture(
        [&] { audio_->input->deliver(stream::test::interleavedBuffer(frames, 2)); });
    // The thread reads `frames` by reference, so it has to end first. The packets are then written
    // while the wait runs the main queue.
    capture.join();
    ASSERT_TRUE(waitFor([&] { return bridge_.receivedOfType(kStream, 26).size() >= 4; }));

    controller->toggleMic();
    EXPECT_FALSE(controller->micEnabled());
    // micEnabled() changes at once, but the input itself may stop later, so the fake is waited on.
    EXPECT_TRUE(
        audio_->input->waitFor([](const FakeAudioInput::Calls& calls) { return !calls.running; }));
}

TEST_F(StreamViewerControllerTest, CursorDefinitionsAreCachedAndMissingOnesRequested) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    bridge_.clearReceived();

    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    picture.save(&buffer, "PNG");
    // A view into `png`, which must stay alive and unchanged until the definition packet has been
    // built.
    const std::span<const uint8_t> pngBytes(reinterpret_cast<const uint8_t*>(png.constData()),
                                            static_cast<size_t>(png.size()));

    // A stale definition still fills the cache.
    bridge_.send(kControl, stream::buildStandardCursor(7, 2));
    // Number 5 comes after 7 and is therefore outdated as the current cursor, but shape 3 is still
    // worth keeping.
    bridge_.send(kControl, stream::buildCursorDefinition(5, 3, {1, 1, 16, 16, pngBytes}));
    ASSERT_TRUE(waitFor([&] { return controller->cursorCacheSize() == 1; }));

    // Shape 3 is in the cache and needs no request; shape 4 is not and does. Were 3 asked for too,
    // its packet would stand first in the list.
    bridge_.send(kControl, stream::buildCachedCursorRef(8, 3));
    bridge_.send(kControl, stream::buildCachedCursorRef(9, 4));
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 36).empty(); }));
    EXPECT_EQ(bridge_.receivedOfType(kControl, 36), (std::vector<Packet>{{36, 4}}));

    // A new connection forgets the cache.
    controller->connect(false);
    EXPECT_EQ(controller->cursorCacheSize(), 0u);
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

TEST_F(StreamViewerControllerTest, TheOneClickUnlockFollowsTheLockStateAndTheSavedLogins) {
    auto controller = makeController({lanRoute()});
    connectAndWait(*controller);
    const auto lockState = [&](bool hostCredential) {
        bridge_.send(kControl, stream::buildLockState({true, hostCredential}));
    };
    lockState(false);
    // Waits for the lock itself: before it arrives the one-click unlock would be off anyway, and
    // the check below would prove nothing.
    ASSERT_TRUE(waitFor([&] { return controller->remoteScreenLocked(); }));
    EXPECT_FALSE(controller->property("canUnlockWithSavedPassword").toBool());

    lockState(true);
    ASSERT_TRUE(waitFor([&] { return controller->canUnlockWithSavedPassword(); }));
    lockState(false);
    // The host can take its saved credential back, and the offer must go with it while the screen
    // stays locked.
    ASSERT_TRUE(waitFor([&] { return !controller->canUnlockWithSavedPassword(); }));

    // A login saved for the device shows only once the session is told the logins changed.
    savedCredentialSlugs_ = {QStringLiteral("studio")};
    // The controller keeps its earlier answer, so the new entry has no effect until
    // refreshSavedCredential() asks again.
    EXPECT_FALSE(controller->canUnlockWithSavedPassword());
    controller->refreshSavedCredential();
    EXPECT_TRUE(waitFor([&] { return controller->canUnlockWithSavedPassword(); }));
}

TEST_F(StreamViewerControllerTest, TheWindowLosingTheFocusTakesTheToolbarTipAway) {
    auto controller = makeController({lanRoute()});
    controller->setWindowKey(true);
    controller->tipState()->handleHover("reconnect", true, "Reconnect Stream", "",
                                        QRectF(10, 6, 24, 22));
    EXPECT_TRUE(controller->tipState()->hoveredId());
    controller->setWindowKey(false);
    EXPECT_FALSE(controller->tipState()->hoveredId());
    // A tip still waiting to appear has to be cancelled as well, or it could show over a window
    // that is no longer active.
    EXPECT_FALSE(controller->tipState()->showPending());
}

TEST_F(StreamViewerControllerTest, MenuEntriesCallTheSession) {
    auto controller = makeController({lanRoute()});
    int maximized = 0;
    StreamWindowState window(controller.get(), [&] { ++maximized; });
    EXPECT_EQ(controller->titlebarLeadingInset(), 12);
    connectAndWait(*controller);
    bridge_.clearReceived();

    // The display menu without a display list: section, toggle, match, four presets,
    // divider, section, then 30, 60 and 120.
    window.choose("display", 10);  // 60, already set: nothing
    window.choose("display", 9);   // 30
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kStream, 27).empty(); }));
    EXPECT_EQ(controller->targetFps(), 30);
    EXPECT_EQ(bridge_.receivedOfType(kStream, 27),
              (std::vector<Packet>{stream::buildQualitySettings({12000, 30, 100})}));

    // The more menu: the overlay twice is back where it was, maximize and VNC go to the window
    // and the application; a heading does nothing.
    window.choose("more", 7);
    EXPECT_TRUE(controller->perfStats()->showPerfHud());
    window.choose("more", 7);
    EXPECT_FALSE(controller->perfStats()->showPerfHud());
    window.choose("more", 6);
    window.choose("more", 9);
    window.choose("more", 0);
    EXPECT_EQ(maximized, 1);
    EXPECT_EQ(vncFallbacks_, 1);

    // The transport already chosen still reconnects.
    const int resolvesBefore = resolves_;
    window.choose("telemetry", 4);  // LAN Direct
    EXPECT_EQ(controller->selectedTransport(), model::StreamTransportMode::lan);
    EXPECT_TRUE(waitFor([&] { return resolves_ == resolvesBefore + 1; }));
    window.pressStatusButton("systemVnc");
    EXPECT_EQ(vncFallbacks_, 2);
}

TEST_F(StreamViewerControllerTest, TheWindowStateNamesTheStatusButtonsAndTheToolbarsTips) {
    auto controller = makeController({lanRoute()});
    StreamWindowState window(controller.get(), [] {});
    const std::pair<const char*, const char*> buttons[] = {{"retry", "Retry"},
                                                           {"tryEasyTier", "Try EasyTier P2P"},
                                                           {"tryCloudflare", "Try Cloudflare 443"},
                                                           {"systemVnc", "System VNC"},
                                                           {"unknown", ""}};
    for (const auto& [name, text] : buttons)
        EXPECT_EQ(StreamWindowState::statusButtonText(name), text) << name;

    // Every control's tip by its id, following the state it names.
    const auto tips = [&] { return window.toolbarTips(); };
    for (const QString& id : tips().keys()) {
        const ToolbarTipText expected = toolbar::tip(id, window.inputs());
        EXPECT_FALSE(expected.title.isEmpty()) << id.toStdString();
        EXPECT_EQ(tips().value(id).toMap().value("title").toString(), expected.title);
        EXPECT_EQ(tips().value(id).toMap().value("subtitle").toString(), expected.subtitle);
    }
    // Also keeps the loop above honest, which would pass without checking anything if there were
    // no tips.
    EXPECT_EQ(tips().size(), 9);
    // Kept from before the toggle; only a difference is required, so the wording may change
    // freely.
    const QString playing = tips().value("audioMute").toMap().value("subtitle").toString();
    controller->toggleAudioMute();
    EXPECT_NE(tips().value("audioMute").toMap().value("subtitle").toString(), playing);

    // The capture button flips capture; no failure yet, so no message on the status panel.
    const bool capture = controller->captureSystemShortcuts();
    window.toggleSystemShortcutCapture();
    EXPECT_EQ(controller->captureSystemShortcuts(), !capture);
    EXPECT_FALSE(window.statusHasError());
    EXPECT_EQ(window.lockTitle(), controller->deviceName() + " is Locked");
}

}  // namespace
}  // namespace viewer
