// The stream window of this build against the test host on loopback: it connects when it first
// shows, carries its choices into the relaunch record and, once closed, tells its registry. Its
// input against a recording bridge: a click and a key over it reach the host, losing the focus
// tells the host to let go, and the next window of the device opens where the last one was.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QQuickWindow>

#include "BridgeStreamWindow.h"
#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "TestDesktop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "app/PlainStreamWindow.h"
#include "platform/AudioSystem.h"
#include "stream/StreamPacketType.h"
#include "viewer/StreamInputTranslator.h"
#include "viewer/StreamVideoItem.h"

namespace shelltest {

// Two tests take a stream window through its life on the shared desktop's X screen. The first
// starts a real host process, gives the window a resolver that hands over the host's route, and
// counts how often the resolver and the close callback run. The second puts an in-process bridge
// in the host's place, sends one encoded picture so that the session counts as connected, then
// drives pointer and keys with xdotool and reads back the packets the bridge recorded. Connecting,
// input and closing finish on later turns of the main loop, so the tests run the loop between an
// action and its check. A live desktop must stand behind desktop() before either test starts.
TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;

const QString kSecret = QStringLiteral("window test passphrase");
const QString kSlug = QStringLiteral("window-host");

TEST(PlainStreamWindow, ConnectsOnFirstShowAndReportsItsCloseOnce) {
    support::ScratchFolder folder;
    const std::string log = folder.file("host.log");
    // Port 0 lets the system pick free ports, so runs side by side do not collide. The port really
    // taken comes back in the ready line and is read from there for the route.
    auto host = support::startTestHost(
        {{QStringLiteral("DISPLAY"), QString::fromStdString(desktop().display())},
         {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
         {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
         {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
        log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    // The route below dereferences the ready line, so the test has to stop here without one. The
    // host's log becomes the failure message.
    ASSERT_TRUE(ready) << support::fileContents(log);
    const network::ResolvedStreamRoute route =
        support::testHostRoute(ready->value("bridgePort").toInt(), kSecret, kSlug,
                               QStringLiteral("LAN"), support::TestHostDatagrams::none);

    app::StreamViewerRequest request;
    request.device.slug = kSlug;
    request.device.name = QStringLiteral("Window Host");
    request.initialTransport = model::StreamTransportMode::lan;
    int resolves = 0;
    // Answers on the caller's own turn. It captures the counter and the route by reference, which
    // holds because both are declared before the window and so outlive it.
    request.resolveRoute = [&](model::StreamTransportMode,
                               std::function<void(network::ResolvedStreamRoute)> done) {
        ++resolves;
        done(route);
    };
    int closes = 0;
    request.onClosed = [&] { ++closes; };
    viewer::StreamViewerController::Environment environment;
    // The system's, as the application gives it: this desktop has no sound server.
    environment.audio = platform::makeSystemAudio();
    app::PlainStreamWindow window(std::move(request), std::move(environment),
                                  model::ConfigPaths(QString::fromStdString(folder.file("home"))));
    // Building the object neither makes a window nor asks for a route; both wait for show().
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_EQ(resolves, 0);

    window.show();
    ASSERT_NE(window.window(), nullptr);
    EXPECT_EQ(window.window()->title(), QStringLiteral("Window Host · Quorix Stream"));
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return window.controller().isConnected(); }))
        << support::fileContents(log);
    // Showing a connected window again must not start a second connection, so the resolver's count
    // stays at 1.
    window.show();
    EXPECT_EQ(resolves, 1);

    const viewer::RestoredStreamSession saved = window.snapshotForUpdateRelaunch();
    EXPECT_EQ(saved.slug, kSlug);
    EXPECT_EQ(saved.transport, QStringLiteral("lan"));
    EXPECT_EQ(saved.targetFps, window.controller().targetFps());
    EXPECT_FALSE(saved.wasFullScreen);

    // The count is still 0 right after close() and must be 1 after 100 ms of main loop. A second
    // report within that time would make it 2 and fail the test.
    window.window()->close();
    EXPECT_EQ(closes, 0);  // on a later turn of the main loop
    support::runMainQueueFor(100ms);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window.controller().closed());

    host->terminate();
    host->waitForFinished(15000);
}

uint8_t type(stream::StreamPacketType packet) {
    return stream::rawValue(packet);
}

TEST(PlainStreamWindow, PassesInputToTheHostAndReopensWhereItWas) {
    support::ScratchFolder folder;
    const model::ConfigPaths paths(QString::fromStdString(folder.file("home")));
    support::LoopbackBridge bridge;
    // Both windows get the same slug and the same configuration paths, which is what lets the
    // second one find the size the first one left.
    auto makeWindow = [&] {
        return support::makeBridgeStreamWindow(bridge, kSlug, QStringLiteral("Input Host"),
                                               paths);
    };
    const QString stream = QStringLiteral("/stream");
    // Input goes on the control connection, or on the stream's where there is none.
    const auto received = [&](stream::StreamPacketType packetType) {
        return bridge.receivedOfType(QStringLiteral("/control"), type(packetType)).size() +
               bridge.receivedOfType(stream, type(packetType)).size();
    };

    auto window = makeWindow();
    window->show();
    // The session counts as connected once the first picture is shown.
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return bridge.isOpen(stream) && bridge.isOpen(QStringLiteral("/control")); }));
    // The bridge makes no picture of its own, so one is encoded here. The configuration goes out
    // before the frame because an H.264 decoder needs its parameter sets before the first picture.
    viewer::test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
    ASSERT_TRUE(encoder.ready());
    const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
    ASSERT_TRUE(sample);
    bridge.send(stream, viewer::test::configPacketOf(*sample));
    bridge.send(stream, viewer::test::framePacketOf(*sample, 0));
    // Being active matters as much as being connected: xdotool sends the key to whichever window
    // has the focus.
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return window->controller().isConnected() && window->window()->isActive(); }));
    EXPECT_GE(window->window()->width(), 720);
    EXPECT_GE(window->window()->height(), 460);
    const QString id = QString::number(window->window()->winId());
    // With --window the point 200,200 counts from the window's own corner, so the click lands
    // inside it wherever the window manager placed it.
    desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                       QStringLiteral("200"), QStringLiteral("200")});
    desktop().xdotool({QStringLiteral("click"), QStringLiteral("1")});
    desktop().xdotool({QStringLiteral("key"), QStringLiteral("a")});
    // A click and a key stroke are each a press and a release, hence at least two packets of both
    // types.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return received(stream::StreamPacketType::mouseButton) >= 2 &&
               received(stream::StreamPacketType::keyEvent) >= 2;
    }));

    // Forgets what was recorded so far, so that a release packet found below comes from the loss
    // of focus and not from the click or the key.
    bridge.clearReceived();
    QWindow other;
    other.setTitle(QStringLiteral("Other"));
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    EXPECT_TRUE(support::runMainQueueUntil(
        5s, [&] { return received(stream::StreamPacketType::releaseAllInputs) >= 1; }));
    EXPECT_FALSE(window->controller().isWindowKey());
    other.hide();

    window->window()->resize(900, 600);
    // The new width has to reach the window before it closes, or the old size could be the one
    // remembered.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return window->window()->width() == 900; }));
    window->window()->close();
    support::runMainQueueFor(100ms);
    // The first window is gone before the second is built, so the second cannot take its size from
    // the live object.
    window.reset();

    auto next = makeWindow();
    next->show();
    support::runMainQueueFor(200ms);
    EXPECT_EQ(next->window()->size(), QSize(900, 600));
    next->window()->close();
    support::runMainQueueFor(100ms);
}

}  // namespace
}  // namespace shelltest
