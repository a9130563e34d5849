// A stream session's teardown, its first connect and its delayed work, against a loopback bridge
// and the real datagram host server, on a clock that moves only when the test says.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include <QTemporaryDir>

#include "../fakes/FakeAudioSystem.h"
#include "../fakes/FakeHostStreamEngine.h"
#include "../support/MainLoop.h"
#include "../transport/integration/LossyUdpRelay.h"
#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "base/Clock.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "transport/UdpSocket.h"
#include "transport/UdpVideoHostServer.h"
#include "viewer/StreamViewerController.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

const QString kStream = QStringLiteral("/stream");
const QString kControl = QStringLiteral("/control");
const QString kSecret = QStringLiteral("team pass");

class StreamViewerSessionLifecycleTest : public ::testing::Test {
protected:
    StreamViewerSessionLifecycleTest() {
        device_.slug = QStringLiteral("studio");
        device_.name = QStringLiteral("Studio");
    }

    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    network::ResolvedStreamRoute lanRoute() {
        network::ResolvedStreamRoute route;
        route.wsURL = bridge_.streamURL();
        route.routeLabel = QStringLiteral("LAN");
        return route;
    }

    // A route that names the datagram host: the stream comes by datagrams, input goes by them.
    network::ResolvedStreamRoute datagramRoute() {
        network::ResolvedStreamRoute route = lanRoute();
        route.udpHost = QStringLiteral("127.0.0.1");
        route.udpSecret = kSecret;
        return route;
    }

    void startDatagramHost() {
        server_ = transport::UdpVideoHostServer::create(engine_, {0, dir_.path() + "/punch.log"});
        ASSERT_TRUE(server_->start(kSecret, device_.slug));
    }

    StreamViewerController::Environment environment() {
        StreamViewerController::Environment environment;
        environment.audio = audio_;
        environment.clock = &clock_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        if (server_)
            environment.datagramPort = server_->boundPort();
        environment.datagramReceiveBufferBytes = 212992;
        return environment;
    }

    // Each connect takes the next route; the last one stays.
    std::unique_ptr<StreamViewerController> makeController(
        std::vector<network::ResolvedStreamRoute> routes,
        std::optional<StreamViewerController::Environment> env = std::nullopt,
        model::StreamTransportMode mode = model::StreamTransportMode::lan) {
        routes_.assign(routes.begin(), routes.end());
        return std::make_unique<StreamViewerController>(
            device_, mode,
            [this](model::StreamTransportMode,
                   std::function<void(network::ResolvedStreamRoute)> done) {
                ++resolves_;
                network::ResolvedStreamRoute route = routes_.front();
                if (routes_.size() > 1)
                    routes_.pop_front();
                done(route);
            },
            nullptr, [] {}, [] {}, [] {}, env.value_or(environment()));
    }

    bool waitFor(const std::function<bool()>& done) {
        return support::runMainQueueUntil(8000ms, done);
    }

    std::vector<Packet> keyFramePackets() {
        test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        EXPECT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        EXPECT_TRUE(sample);
        if (!sample)
            return {};
        return {test::configPacketOf(*sample), test::framePacketOf(*sample, 0)};
    }

    // Live over the stream WebSocket.
    void goLiveOnWebSocket(StreamViewerController& controller) {
        controller.connect(false);
        ASSERT_TRUE(waitFor([&] {
            return bridge_.isOpen(kStream) && bridge_.isOpen(kControl) &&
                   !bridge_.receivedOfType(kStream, 21).empty();
        }));
        for (const Packet& packet : keyFrame_)
            bridge_.send(kStream, packet);
        ASSERT_TRUE(waitFor([&] { return controller.isConnected(); }));
    }

    // Live over datagrams: the host's engine sends the picture to the new datagram subscriber.
    void goLiveOnDatagrams(StreamViewerController& controller) {
        const std::vector<QUuid> before = engine_.subscriberIds();
        QUuid id;
        controller.connect(false);
        ASSERT_TRUE(waitFor([&] {
            for (const QUuid& candidate : engine_.subscriberIds())
                if (std::find(before.begin(), before.end(), candidate) == before.end())
                    id = candidate;
            return !id.isNull();
        }));
        ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kControl); }));
        // As a host answers key-frame requests: the parameter sets and the frame travel apart
        // and may cross, so they go again until a picture shows.
        for (int tries = 0; tries < 40 && !controller.isConnected(); ++tries) {
            for (const Packet& packet : keyFrame_)
                engine_.sendTo(id, packet);
            support::runMainQueueUntil(200ms, [&] { return controller.isConnected(); });
        }
        ASSERT_TRUE(controller.isConnected());
        EXPECT_TRUE(controller.udpActive());
    }

    // Moves the clock in steps the keep-alive allows, with a pong from the host over datagrams
    // (the reply to the viewer's latest command there) before each, so that a live datagram
    // session stays live.
    void advanceWithHostAnswering(StreamViewerController& controller,
                                  std::chrono::milliseconds span) {
        while (span > 0ms) {
            const std::chrono::milliseconds step = std::min<std::chrono::milliseconds>(span, 2s);
            const auto marker = static_cast<uint8_t>(++pongs_);
            const std::vector<FakeHostStreamEngine::Command> commands = engine_.commands();
            ASSERT_FALSE(commands.empty());
            commands.back().reply(stream::buildPong(0, marker, 1000));
            ASSERT_TRUE(waitFor([&] { return controller.perfStats()->hostFps() == marker; }));
            clock_.advance(step);
            span -= step;
        }
    }

    // True once a timer of the session waits for exactly `deadline`: armed, and not yet fired.
    // The main thread keeps running meanwhile, since that is where timers are armed.
    bool armed(base::Clock::TimePoint deadline) {
        for (int i = 0; i < 500; ++i) {
            if (clock_.waitForWaiterUntil(deadline, 10ms))
                return true;
            support::runMainQueueFor(10ms);
        }
        return false;
    }

    // Release packets that reached the host's engine by datagram.
    size_t releasesAtHost() {
        size_t count = 0;
        for (const FakeHostStreamEngine::Command& command : engine_.commands())
            if (command.packet == Packet{37})
                ++count;
        return count;
    }

    model::DeviceInfo device_;
    base::ManualClock clock_;
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
    support::LoopbackBridge bridge_;
    QTemporaryDir dir_;
    FakeHostStreamEngine engine_;
    std::shared_ptr<transport::UdpVideoHostServer> server_;
    std::deque<network::ResolvedStreamRoute> routes_;
    int resolves_ = 0;
    int pongs_ = 0;
    std::vector<Packet> keyFrame_ = keyFramePackets();
};

// Frames lost on the way make the viewer ask for a key frame, but not again within 0.18 s: the
// host is already sending one.
TEST_F(StreamViewerSessionLifecycleTest, LostFramesAskForAKeyFrameAtMostOnceIn180Milliseconds) {
    startDatagramHost();
    // Between the host and the viewer: loses nothing but the shards sent while told to.
    std::atomic<bool> dropping{false};
    std::atomic<size_t> dropped{0};
    LossyUdpRelay relay(server_->boundPort(), {}, [&](const transport::UdpFecProto::ShardHeader&) {
        if (!dropping)
            return false;
        ++dropped;
        return true;
    });
    StreamViewerController::Environment env = environment();
    env.datagramPort = relay.port();
    auto controller = makeController({datagramRoute()}, env);
    goLiveOnDatagrams(*controller);
    const QUuid id = engine_.subscriberIds().back();

    test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
    ASSERT_TRUE(encoder.ready());
    ASSERT_TRUE(encoder.encode(0, true));
    uint32_t pts = 100;
    const auto sendFrames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::optional<platform::EncodedSample> sample = encoder.encode(pts);
            ASSERT_TRUE(sample);
            engine_.sendTo(id, test::framePacketOf(*sample, pts++));
        }
    };
    const Packet request = stream::buildKeyFrameRequest();
    const auto requests = [&] {
        const std::vector<FakeHostStreamEngine::Command> commands = engine_.commands();
        return std::count_if(commands.begin(), commands.end(),
                             [&](const auto& command) { return command.packet == request; });
    };
    // Ten frames lost, then one that needs them: once it has waited longer than a reference
    // may wait for the one before it, the viewer gives the lost ones up. A key frame afterwards
    // ends the wait for one, so that the next loss starts anew.
    const auto loseFrames = [&] {
        dropping = true;
        const size_t before = dropped;
        sendFrames(10);
        ASSERT_TRUE(waitFor([&] { return dropped >= before + 10; }));
        support::runMainQueueFor(50ms);
        dropping = false;
        sendFrames(1);
        support::runMainQueueFor(50ms);
        clock_.advance(90ms);
    };
    const auto keyFrame = [&] {
        for (const Packet& packet : keyFrame_)
            engine_.sendTo(id, packet);
    };

    const auto atStart = requests();
    loseFrames();
    ASSERT_TRUE(engine_.waitFor([&] { return requests() > atStart; }, 5s)) << "no request";
    const auto afterFirst = requests();
    keyFrame();
    support::runMainQueueFor(100ms);

    // A second loss 90 ms later asks for nothing more.
    loseFrames();
    support::runMainQueueFor(300ms);
    EXPECT_EQ(requests(), afterFirst);

    // One 0.2 s after that asks again.
    keyFrame();
    support::runMainQueueFor(100ms);
    clock_.advance(200ms);
    loseFrames();
    EXPECT_TRUE(engine_.waitFor([&] { return requests() > afterFirst; }, 5s));
    controller->disconnectSocket();
}

TEST_F(StreamViewerSessionLifecycleTest, ASessionWithoutASoundSystemPlaysAndRecordsNothing) {
    StreamViewerController::Environment env = environment();
    env.audio = nullptr;
    auto controller = makeController({lanRoute()}, env);
    goLiveOnWebSocket(*controller);
    // A microphone turned on records nothing and sends nothing.
    controller->toggleMic();
    ASSERT_TRUE(waitFor([&] { return controller->micEnabled(); }));
    controller->toggleMic();
    controller->sendAudioToggle();  // a marker behind anything the microphone might send
    ASSERT_TRUE(waitFor([&] { return bridge_.receivedOfType(kStream, 24).size() >= 2; }));
    EXPECT_TRUE(bridge_.receivedOfType(kStream, 26).empty());
    controller->disconnectSocket();
}

TEST_F(StreamViewerSessionLifecycleTest, TeardownOfALiveDatagramSessionReleasesTheHostsInputs) {
    startDatagramHost();
    auto controller = makeController({datagramRoute()});
    for (size_t round = 1; round <= 20; ++round) {
        goLiveOnDatagrams(*controller);
        controller->disconnectSocket();
        // Nothing of the receiver runs after stop(): what reached the host is already there.
        ASSERT_TRUE(engine_.waitFor([&] { return releasesAtHost() >= round; }, 2s))
            << "teardown " << round;
    }
}

TEST_F(StreamViewerSessionLifecycleTest, ClosingALiveWindowReleasesTheHostsInputsOnEitherPath) {
    startDatagramHost();
    auto controller = makeController({datagramRoute()});
    for (size_t round = 1; round <= 20; ++round) {
        goLiveOnDatagrams(*controller);
        controller->closeSession();
        ASSERT_TRUE(engine_.waitFor([&] { return releasesAtHost() >= round; }, 2s))
            << "close " << round;
    }

    controller = makeController({lanRoute()});
    for (size_t round = 1; round <= 20; ++round) {
        bridge_.clearReceived();
        goLiveOnWebSocket(*controller);
        controller->closeSession();
        ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 37).empty(); }))
            << "close " << round;
    }
}

TEST_F(StreamViewerSessionLifecycleTest, TheControlSocketDeliversWhatWasWrittenBeforeItCloses) {
#if defined(__SANITIZE_THREAD__)
    // The socket has 100 ms to write the burst, more than this build's slowdown leaves it.
    GTEST_SKIP() << "the burst does not leave within its time under ThreadSanitizer";
#endif
    auto controller = makeController({lanRoute()});
    for (size_t round = 1; round <= 20; ++round) {
        bridge_.clearReceived();
        goLiveOnWebSocket(*controller);
        // A burst the socket cannot write at once is still sent whole, release last.
        const Packet text = stream::buildTextInput(QString(100000, QLatin1Char('x')));
        for (int i = 0; i < 60; ++i)
            controller->sendBinary(text);
        controller->disconnectSocket();
        ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 37).empty(); }))
            << "teardown " << round;
        EXPECT_EQ(bridge_.receivedOfType(kControl, 25).size(), 60u);
    }
}

// A datagram host that never answers: the route names one, but nothing listens on its port.
class SilentDatagramHostTest : public StreamViewerSessionLifecycleTest {
protected:
    StreamViewerController::Environment silentHost() {
        StreamViewerController::Environment env = environment();
        env.datagramPort = silentPort_.port();
        return env;
    }

    // A bound socket that reads nothing, so no other program gets the port meanwhile.
    struct SilentPort {
        SilentPort() : socket(transport::UdpSocket::bindAny(0)) {}
        uint16_t port() const { return socket->localPort(); }
        std::shared_ptr<transport::UdpSocket> socket;
    } silentPort_;
};

TEST_F(SilentDatagramHostTest, AFirstConnectWithoutPictureOverDatagramsReopensOnTheStreamSocket) {
    auto controller = makeController({datagramRoute()}, silentHost());
    const base::Clock::TimePoint start = clock_.now();
    controller->connect(false);
    ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kControl); }));
    ASSERT_TRUE(armed(start + 8s));
    EXPECT_TRUE(controller->udpActive());
    EXPECT_EQ(bridge_.openedCount(kStream), 0);

    clock_.advance(8s);
    ASSERT_TRUE(waitFor(
        [&] { return bridge_.isOpen(kStream) && !bridge_.receivedOfType(kStream, 21).empty(); }));
    EXPECT_FALSE(controller->udpActive());
    EXPECT_EQ(resolves_, 1);
    EXPECT_EQ(bridge_.openedCount(kControl), 1);
    for (const Packet& packet : keyFrame_)
        bridge_.send(kStream, packet);
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Live"));
}

TEST_F(SilentDatagramHostTest, ASessionThatWasLiveReconnectsInsteadOfReopening) {
    auto controller = makeController({datagramRoute()}, silentHost());
    RestoredStreamSession restored;
    restored.targetFps = 60;
    controller->applyRestoredSettings(restored);  // live before the relaunch
    const base::Clock::TimePoint start = clock_.now();
    controller->connect(false);
    ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kControl); }));
    ASSERT_TRUE(armed(start + 8s));
    clock_.advance(8s);
    support::runMainQueueFor(200ms);
    EXPECT_EQ(bridge_.openedCount(kStream), 0);
    controller->sendPing();
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Reconnecting to Studio… (attempt 1)"));
}

TEST_F(StreamViewerSessionLifecycleTest,
       TheControlSocketReopensAfterPausesThatGrowUpToFifteenSeconds) {
    startDatagramHost();
    auto controller = makeController({datagramRoute()});
    const base::Clock::TimePoint start = clock_.now();
    goLiveOnDatagrams(*controller);
    // Past the connect's wait for a picture, so that the reopen is the session's next timer.
    ASSERT_TRUE(armed(start + 8s));
    advanceWithHostAnswering(*controller, 8s);
    // Each failure before any message waits 2 s longer than the last, at most 15 s.
    for (int failures = 1; failures <= 8; ++failures) {
        SCOPED_TRACE(failures);
        const int opened = bridge_.openedCount(kControl);
        ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kControl); }));
        bridge_.drop(kControl);
        const std::chrono::seconds pause(std::min(2 * failures, 15));
        ASSERT_TRUE(armed(clock_.now() + pause));
        EXPECT_EQ(bridge_.openedCount(kControl), opened);
        advanceWithHostAnswering(*controller, pause);
        ASSERT_TRUE(waitFor([&] { return bridge_.openedCount(kControl) == opened + 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kControl); }));
    EXPECT_TRUE(controller->isConnected());

    // A message on the reopened socket starts the count again.
    bridge_.send(kControl, stream::buildPong(0, 200, 1000));
    ASSERT_TRUE(waitFor([&] { return controller->perfStats()->hostFps() == 200; }));
    const int opened = bridge_.openedCount(kControl);
    bridge_.drop(kControl);
    ASSERT_TRUE(armed(clock_.now() + 2s));
    advanceWithHostAnswering(*controller, 2s);
    ASSERT_TRUE(waitFor([&] { return bridge_.openedCount(kControl) == opened + 1; }));
}

struct PunchRetryCase {
    const char* label;
    model::StreamTransportMode mode;
    std::optional<int> socks5UdpProxyPort;
    std::chrono::milliseconds retryAfter;
};

TEST_F(StreamViewerSessionLifecycleTest, APunchThatFindsNoPathIsRetriedOnceWithoutTheProxy) {
    // A proxy port where nothing listens: the relay path fails at once.
    const auto closedPort = static_cast<int>(transport::UdpSocket::bindAny(0)->localPort());
    for (const PunchRetryCase& c :
         {PunchRetryCase{"LAN", model::StreamTransportMode::lan, closedPort, 5500ms},
          PunchRetryCase{"CF+Proxy", model::StreamTransportMode::auto_, closedPort, 3600ms}}) {
        SCOPED_TRACE(c.label);
        bridge_.clearReceived();
        network::ResolvedStreamRoute route = lanRoute();
        route.routeLabel = QString::fromLatin1(c.label);
        route.udpSecret = kSecret;
        route.socks5UdpProxyPort = c.socks5UdpProxyPort;
        auto controller = makeController({route}, std::nullopt, c.mode);
        const base::Clock::TimePoint start = clock_.now();
        controller->connect(false);
        ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 32).empty(); }));
        EXPECT_TRUE(controller->udpPunching());
        // No reply within 3 s ends the punching indicator; the retry comes later.
        ASSERT_TRUE(armed(start + 3s));
        clock_.advance(3s);
        ASSERT_TRUE(waitFor([&] { return !controller->udpPunching(); }));
        ASSERT_TRUE(armed(start + c.retryAfter));
        EXPECT_EQ(bridge_.receivedOfType(kControl, 32).size(), 1u);
        clock_.advance(c.retryAfter - 3s);
        ASSERT_TRUE(waitFor([&] { return bridge_.receivedOfType(kControl, 32).size() == 2; }));
        const auto first = stream::readPunchRequest(bridge_.receivedOfType(kControl, 32)[0]);
        const auto second = stream::readPunchRequest(bridge_.receivedOfType(kControl, 32)[1]);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->sessionId, second->sessionId);
        controller->closeSession();
        clock_.advance(10s);  // past every timer of this session
    }
}

TEST_F(StreamViewerSessionLifecycleTest, ACloudflareSessionReconnectsWhenTheMeshAnswersARecheck) {
    bool meshReady = false;
    std::vector<QString> probes;
    StreamViewerController::Environment env = environment();
    env.meshIsRunning = [&] { return meshReady; };
    env.mappedProxyIP = [](const QString&) { return QStringLiteral("10.145.1.2"); };
    env.connectViaSocks5 = [&](int, const QString& ip, int, int) {
        probes.push_back(ip);
        return network::UniqueFd(::dup(0));
    };
    network::ResolvedStreamRoute route = lanRoute();
    route.routeLabel = QStringLiteral("CF");
    auto controller = makeController({route}, env, model::StreamTransportMode::auto_);
    const base::Clock::TimePoint start = clock_.now();
    controller->connect(false);
    ASSERT_TRUE(waitFor([&] { return bridge_.isOpen(kStream); }));

    // Checks at 8 s and 20 s; the node is ready only for the second.
    ASSERT_TRUE(armed(start + 8s));
    clock_.advance(8s);
    ASSERT_TRUE(armed(start + 20s));
    EXPECT_TRUE(probes.empty());
    EXPECT_EQ(resolves_, 1);
    meshReady = true;
    clock_.advance(12s);
    ASSERT_TRUE(waitFor([&] { return resolves_ == 2; }));
    EXPECT_EQ(probes, (std::vector<QString>{QStringLiteral("10.145.1.2")}));
}

}  // namespace
}  // namespace viewer
