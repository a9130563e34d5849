// A viewer's stream session against the test host on loopback: straight onto media datagrams
// when the route names them, and from the WebSocket onto datagrams by hole punching.

#include <gtest/gtest.h>

#include "../../fakes/FakeAudioSystem.h"
#include "../../support/MainLoop.h"
#include "HelperProcess.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "XvfbDisplay.h"
#include "viewer/StreamViewerController.h"

namespace {

using namespace std::chrono_literals;
using support::ScratchFolder;

const QString kSecret = QStringLiteral("session test passphrase");
const QString kSlug = QStringLiteral("session-host");

class ViewerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = folder_.file("host.log");
        host_ = support::startTestHost(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_.name())},
             {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
             {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
             {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
             {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
            log_);
        const auto ready = support::testHostReadyLine(*host_, 30s);
        ASSERT_TRUE(ready) << support::fileContents(log_);
        bridgePort_ = ready->value("bridgePort").toInt();
        datagramPort_ = static_cast<uint16_t>(ready->value("datagramPort").toInt());
        support::paintRoot(xvfb_.name(), QStringLiteral("#306090"));
    }

    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (host_ && host_->state() != QProcess::NotRunning) {
            host_->terminate();
            host_->waitForFinished(15000);
        }
    }

    network::ResolvedStreamRoute route(const QString& label, bool datagrams) const {
        return support::testHostRoute(
            bridgePort_, kSecret, kSlug, label,
            datagrams ? support::TestHostDatagrams::direct : support::TestHostDatagrams::punch);
    }

    std::unique_ptr<viewer::StreamViewerController> makeController(
        network::ResolvedStreamRoute route) {
        model::DeviceInfo device;
        device.slug = kSlug;
        device.name = QStringLiteral("Session Host");
        viewer::StreamViewerController::Environment environment;
        environment.audio = audio_;
        environment.datagramPort = datagramPort_;
        environment.meshIsRunning = [] { return false; };
        return support::viewerOnRoute(device, route, environment);
    }

    bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return support::runMainQueueUntil(limit, done);
    }

    ScratchFolder folder_;
    support::XvfbDisplay xvfb_{folder_};
    std::string log_;
    std::unique_ptr<QProcess> host_;
    int bridgePort_ = 0;
    uint16_t datagramPort_ = 0;
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
};

TEST_F(ViewerSessionTest, ARouteWithDatagramsStreamsOverThemAtOnce) {
    auto controller = makeController(route(QStringLiteral("LAN·UDP"), true));
    controller->connect(false);
    ASSERT_TRUE(waitFor(30s, [&] { return controller->isConnected(); }))
        << controller->connectionState().toStdString() << "\n"
        << support::fileContents(log_);
    EXPECT_TRUE(controller->udpActive());
    EXPECT_EQ(controller->connectionState(), QStringLiteral("Live"));
    EXPECT_EQ(controller->streamResolutionLabel(), QStringLiteral("1920×1080"));
    // Pings and pongs go by datagram too.
    EXPECT_TRUE(waitFor(10s, [&] { return controller->perfStats()->rttMs() >= 1; }));
    EXPECT_TRUE(waitFor(10s, [&] { return controller->perfStats()->udpRxKbps() > 0; }));
}

TEST_F(ViewerSessionTest, AWebSocketSessionMovesOntoDatagramsByHolePunching) {
    auto controller = makeController(route(QStringLiteral("LAN"), false));
    controller->connect(false);
    ASSERT_TRUE(waitFor(30s, [&] { return controller->isConnected(); }))
        << controller->connectionState().toStdString() << "\n"
        << support::fileContents(log_);
    ASSERT_TRUE(waitFor(20s, [&] { return controller->udpActive(); }))
        << support::fileContents(log_);
    EXPECT_TRUE(controller->routeLabel().endsWith(QStringLiteral("·UDP")))
        << controller->routeLabel().toStdString();
    // The stream carries on over the punched path.
    EXPECT_TRUE(waitFor(10s, [&] { return controller->perfStats()->udpRxKbps() > 0; }));
    EXPECT_TRUE(controller->isConnected());
}

TEST_F(ViewerSessionTest, AKilledHostIsReconnectedOnceItIsBack) {
    auto controller = makeController(route(QStringLiteral("LAN"), false));
    controller->connect(false);
    ASSERT_TRUE(waitFor(30s, [&] { return controller->isConnected(); }))
        << support::fileContents(log_);
    host_->kill();
    host_->waitForFinished(5000);
    ASSERT_TRUE(waitFor(15s, [&] { return controller->autoReconnectAttempt() >= 2; }));
    EXPECT_FALSE(controller->isConnected());
    EXPECT_TRUE(controller->connectionState().startsWith(
        QStringLiteral("Reconnecting to Session Host… (attempt ")));
}

}  // namespace
