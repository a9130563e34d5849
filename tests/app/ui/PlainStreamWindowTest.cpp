// The stream window of this build against the test host on loopback: it connects when it first
// shows, carries its choices into the relaunch record and, once closed, tells its registry.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QQuickWindow>

#include "MainLoop.h"
#include "TestDesktop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "app/PlainStreamWindow.h"
#include "platform/AudioSystem.h"

namespace shelltest {

TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;

const QString kSecret = QStringLiteral("window test passphrase");
const QString kSlug = QStringLiteral("window-host");

TEST(PlainStreamWindow, ConnectsOnFirstShowAndReportsItsCloseOnce) {
    support::ScratchFolder folder;
    const std::string log = folder.file("host.log");
    auto host = support::startTestHost(
        {{QStringLiteral("DISPLAY"), QString::fromStdString(desktop().display())},
         {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
         {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
         {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
        log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    ASSERT_TRUE(ready) << support::fileContents(log);
    const network::ResolvedStreamRoute route =
        support::testHostRoute(ready->value("bridgePort").toInt(), kSecret, kSlug,
                               QStringLiteral("LAN"), support::TestHostDatagrams::none);

    app::StreamViewerRequest request;
    request.device.slug = kSlug;
    request.device.name = QStringLiteral("Window Host");
    request.initialTransport = model::StreamTransportMode::lan;
    int resolves = 0;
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
    app::PlainStreamWindow window(std::move(request), std::move(environment));
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_EQ(resolves, 0);

    window.show();
    ASSERT_NE(window.window(), nullptr);
    EXPECT_EQ(window.window()->title(), QStringLiteral("Window Host · Quorix Stream"));
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return window.controller().isConnected(); }))
        << support::fileContents(log);
    window.show();
    EXPECT_EQ(resolves, 1);

    const viewer::RestoredStreamSession saved = window.snapshotForUpdateRelaunch();
    EXPECT_EQ(saved.slug, kSlug);
    EXPECT_EQ(saved.transport, QStringLiteral("lan"));
    EXPECT_EQ(saved.targetFps, window.controller().targetFps());
    EXPECT_FALSE(saved.wasFullScreen);

    window.window()->close();
    EXPECT_EQ(closes, 0);  // on a later turn of the main loop
    support::runMainQueueFor(100ms);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window.controller().closed());

    host->terminate();
    host->waitForFinished(15000);
}

}  // namespace
}  // namespace shelltest
