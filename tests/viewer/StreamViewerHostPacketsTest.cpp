/*
 * Drives a real viewer controller against a loopback bridge and checks how it reacts to packets
 * the host sends on the control socket. The fixture wires the controller to a fake audio system, a
 * manual clock and a login the test can change, then connects both sockets. Tests push packets
 * through the bridge, run the main queue until the controller shows the new state, and read back
 * what it sent or which states it passed through. Waiting on visible state comes before each
 * check, because delivery is asynchronous.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QJsonDocument>
#include <QJsonObject>

#include "../fakes/FakeAudioSystem.h"
#include "../support/MainLoop.h"
#include "LoopbackBridge.h"
#include "base/Clock.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamViewerController.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

const QString kStream = QStringLiteral("/stream");
const QString kControl = QStringLiteral("/control");

// A session connected to a loopback bridge, with the viewer's saved login as the test sets it.
class StreamViewerHostPacketsTest : public ::testing::Test {
protected:
    // The controller goes first, and the deletions it deferred run here, while the clock and
    // bridge it used still exist.
    void TearDown() override {
        controller_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void connect(std::optional<QString> udpSecret = std::nullopt) {
        model::DeviceInfo device;
        device.slug = QStringLiteral("studio");
        device.name = QStringLiteral("Studio");
        network::ResolvedStreamRoute route;
        route.wsURL = bridge_.streamURL();
        route.routeLabel = QStringLiteral("LAN");
        route.udpSecret = udpSecret;
        StreamViewerController::Environment environment;
        environment.audio = std::make_shared<FakeAudioSystem>();
        environment.clock = &clock_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        // Reads savedLogin_ at the time of the call, so a test can change the login after
        // connecting.
        environment.loadDeviceCredential = [this](const QString& slug) {
            EXPECT_EQ(slug, QStringLiteral("studio"));
            return savedLogin_;
        };
        controller_ = std::make_unique<StreamViewerController>(
            device, model::StreamTransportMode::lan,
            [route](model::StreamTransportMode,
                    std::function<void(network::ResolvedStreamRoute)> done) { done(route); },
            nullptr, [] {}, [] {}, [] {}, environment);
        controller_->connect(false);
        // Both sockets must be open and a type 21 packet must have arrived on the stream socket
        // before a test sends anything.
        ASSERT_TRUE(waitFor([&] {
            return bridge_.isOpen(kStream) && bridge_.isOpen(kControl) &&
                   !bridge_.receivedOfType(kStream, 21).empty();
        }));
    }

    bool waitFor(const std::function<bool()>& done) {
        return support::runMainQueueUntil(8000ms, done);
    }

    // A virtual-display state behind earlier packets on the control socket: once the session
    // shows it, it has handled everything sent before it.
    void sendMarkerAndWait() {
        // Sends the opposite of the value now shown, so the wait cannot be met by the old state:
        // if false is shown, true is sent and awaited.
        const bool enabled = !controller_->remoteVirtualDisplayEnabled();
        bridge_.send(kControl, stream::buildVirtualDisplayState(
                                   true, enabled, model::VirtualDisplayPreset::fhd1080));
        ASSERT_TRUE(waitFor([&] { return controller_->remoteVirtualDisplayEnabled() == enabled; }));
    }

    base::ManualClock clock_;
    support::LoopbackBridge bridge_;
    std::optional<model::DeviceCredential> savedLogin_;
    std::unique_ptr<StreamViewerController> controller_;
};

Packet unlockWith(const char* password) {
    return stream::buildUnlockRequest(QString::fromUtf8(password));
}

// Each case sets the host's flag and the viewer's login, asks for an unlock and compares the type
// 29 packet sent. A lone 29 carries no password; the other expected packets carry the typed or
// saved one.
TEST_F(StreamViewerHostPacketsTest, OneClickUnlockLetsAHostWithItsOwnLoginUseIt) {
    connect();
    struct Case {
        const char* name;
        bool hostHasLogin;
        std::optional<model::DeviceCredential> viewerLogin;
        const char* typed;
        Packet expected;
    };
    const model::DeviceCredential saved{QStringLiteral("anna"), QStringLiteral("viewer-pw")};
    // The host's flag alternates, so that each lock state shows when it has arrived.
    const Case cases[] = {
        {"the host's own login, not the viewer's", true, saved, "", Packet{29}},
        {"the viewer's login for a host without one", false, saved, "", unlockWith("viewer-pw")},
        {"a typed password for a host with its own", true, saved, "typed", unlockWith("typed")},
        {"no login anywhere", false, std::nullopt, "", Packet{29}},
        {"a typed password for a host without one", true, std::nullopt, "typed",
         unlockWith("typed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_.send(kControl,
                     stream::buildLockState({true, c.hostHasLogin, stream::UnlockStatus::none}));
        // From the second case on the screen already shows as locked, so only the changed flag
        // proves the new state arrived. Two neighbouring cases with the same flag would let this
        // wait pass too early.
        ASSERT_TRUE(waitFor([&] {
            return controller_->remoteScreenLocked() &&
                   controller_->remoteHasSavedHostCred() == c.hostHasLogin &&
                   !controller_->unlockInProgress();
        }));
        savedLogin_ = c.viewerLogin;
        // Drops the previous case's unlock packet, which would otherwise satisfy the wait below.
        bridge_.clearReceived();
        controller_->sendRemoteUnlock(QString::fromUtf8(c.typed));
        ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 29).empty(); }));
        // Comparing the whole list also catches a second unlock packet received by then.
        EXPECT_EQ(bridge_.receivedOfType(kControl, 29), std::vector<Packet>{c.expected});
    }
}

// Takes the JSON as raw bytes behind the type byte 32, so a test can write number texts that no
// integer type could hold.
Packet punchReplyWith(const QByteArray& body) {
    Packet packet{32};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

TEST_F(StreamViewerHostPacketsTest, PunchRepliesWithHugeNumbersAreReadWithoutOverflow) {
    connect(QStringLiteral("team secret"));
    // With no STUN server the viewer still knows its own endpoint and asks the host.
    ASSERT_TRUE(waitFor([&] { return !bridge_.receivedOfType(kControl, 32).empty(); }));
    const std::optional<stream::PunchRequest> request =
        stream::readPunchRequest(bridge_.receivedOfType(kControl, 32).front());
    ASSERT_TRUE(request);
    // No reply within 3 s ends the punching indicator, and the puncher waits on.
    clock_.advance(std::chrono::seconds(3));
    // The indicator must be off before recording starts, so that a later "on" can only come from a
    // reply.
    ASSERT_TRUE(waitFor([&] { return !controller_->udpPunching(); }));

    // Keeps the indicator's value at each state change. The connection ends with `recording`,
    // which is destroyed before the vector its lambda writes to.
    std::vector<bool> punching;
    QObject recording;
    QObject::connect(controller_.get(), &StreamViewerController::stateChanged, &recording,
                     [&] { punching.push_back(controller_->udpPunching()); });
    // Session ids beyond 64 bits are no session's id.
    for (const char* id : {"1e300", "-1e300", "18446744073709551616", "9223372036854775808"})
        bridge_.send(kControl,
                     punchReplyWith(QByteArray(R"({"sessionId":)") + id + R"(,"ip":""})"));
    // The largest signed 64-bit value is 9223372036854775807, so even the last id sent is one too
    // many.
    sendMarkerAndWait();
    EXPECT_FALSE(controller_->udpPunching());
    // The history also catches an indicator that went on and off again before the marker arrived.
    EXPECT_TRUE(std::none_of(punching.begin(), punching.end(), [](bool on) { return on; }));

    // Ports beyond 64 bits stand for the datagram port: the reply is taken and punched.
    const QJsonObject reply{{"sessionId", qint64{request->sessionId}},
                            {"ip", ""},
                            {"port", 1e300},
                            {"lanIp", ""},
                            {"lanPort", -1e300}};
    bridge_.send(kControl, punchReplyWith(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    // Looks through the history, since punching may already have ended when the condition is
    // checked.
    ASSERT_TRUE(waitFor(
        [&] { return std::any_of(punching.begin(), punching.end(), [](bool on) { return on; }); }));
}

}  // namespace
}  // namespace viewer
