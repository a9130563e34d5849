// A viewer unlocks the test host's locked screen: its unlock command goes over the stream
// session's WebSocket to the host, which checks the password through PAM (pam_wrapper with
// pam_matrix) and types it through XTest into the locker on the test's X server. The lock
// state comes from the fixtures' screen saver on the private session bus that the test host
// shares with this program (tests/fixtures/with-private-buses).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "../../../fakes/FakeAudioSystem.h"
#include "../../../support/MainLoop.h"
#include "HelperProcess.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "XvfbDisplay.h"
#include "base/UserAccount.h"
#include "viewer/StreamViewerController.h"

// Last: Xlib's macros.
#include "FakeLockScreen.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const QString kSecret = QStringLiteral("unlock test passphrase");
const QString kSlug = QStringLiteral("unlock-host");
const QString kPassword = QStringLiteral("Open Sesame 7");

// A loopback port that refuses connections for as long as the object lives: bound, not
// listening, so that no other test's server takes it meanwhile.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

std::map<QString, QString> pamWrapperEnvironment(const std::string& passdb) {
    std::map<QString, QString> environment;
    for (const QString& item : QStringLiteral(PAM_WRAPPER_ENVIRONMENT).split(u'|')) {
        const qsizetype equals = item.indexOf(u'=');
        environment[item.left(equals)] = item.mid(equals + 1);
    }
    environment[QStringLiteral("PAM_MATRIX_PASSWD")] = QString::fromStdString(passdb);
    return environment;
}

TEST(UnlockThroughTestHostTest, AWrongPasswordIsRefusedAndTheRightOneUnlocksTheHostsScreen) {
    support::ScratchFolder folder;
    support::XvfbDisplay xvfb(folder);
    support::FakeLockService lockService(folder, true);
    ASSERT_TRUE(lockService.ready());
    support::FakeLocker locker(xvfb.name(), kPassword.toStdU32String(),
                               [] { support::FakeLockService::setLocked(false); });
    ASSERT_TRUE(locker.holdsKeyboard());

    const std::string passdb = folder.file("passdb");
    std::ofstream(passdb) << base::currentLoginName().toStdString() << ":"
                          << kPassword.toStdString() << ":quorix\n";
    RefusingPort noScreenSharing;
    std::map<QString, QString> environment = pamWrapperEnvironment(passdb);
    environment.insert(
        {{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
         {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
         {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
         {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_VNC_PORT"), QString::number(noScreenSharing.port())}});
    const std::string log = folder.file("host.log");
    const auto host = support::startTestHost(environment, log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    ASSERT_TRUE(ready) << support::fileContents(log);

    model::DeviceInfo device;
    device.slug = kSlug;
    device.name = QStringLiteral("Unlock Host");
    viewer::StreamViewerController::Environment viewerEnvironment;
    viewerEnvironment.audio = std::make_shared<FakeAudioSystem>();
    viewerEnvironment.meshIsRunning = [] { return false; };
    const auto controller = support::viewerOnRoute(
        device,
        support::testHostRoute(ready->value("bridgePort").toInt(), kSecret, kSlug,
                               QStringLiteral("LAN"), support::TestHostDatagrams::none),
        viewerEnvironment);
    controller->connect(false);
    const auto waitFor = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return support::runMainQueueUntil(limit, done);
    };
    ASSERT_TRUE(waitFor(30s, [&] { return controller->remoteScreenLocked(); }))
        << controller->connectionState().toStdString() << "\n"
        << support::fileContents(log);

    controller->sendRemoteUnlock(QStringLiteral("open sesame 7"));
    // Waited for by its message: the lock state that the control connection gets when it
    // joins may come after the request and end the request's wait by itself.
    ASSERT_TRUE(waitFor(20s, [&] { return !controller->unlockErrorMessageText().isEmpty(); }))
        << support::fileContents(log);
    EXPECT_TRUE(controller->remoteScreenLocked());
    EXPECT_THAT(locker.pressed(), IsEmpty()) << "a wrong password is never typed";

    controller->sendRemoteUnlock(kPassword);
    ASSERT_TRUE(waitFor(20s, [&] { return !controller->remoteScreenLocked(); }))
        << support::fileContents(log);
    EXPECT_TRUE(controller->unlockErrorMessageText().isEmpty());
    EXPECT_TRUE(locker.unlocked());
    EXPECT_THAT(locker.submitted(), ElementsAre(kPassword.toStdU32String()));
    // Capture starts again for the unlocked screen.
    EXPECT_TRUE(waitFor(30s, [&] { return controller->isConnected(); }))
        << controller->connectionState().toStdString() << "\n"
        << support::fileContents(log);

    controller->closeSession();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    host->terminate();
    EXPECT_TRUE(host->waitForFinished(15000));
}

}  // namespace
