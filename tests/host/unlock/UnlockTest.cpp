// The unlock of a locked screen as the host answers a viewer's request, with real peers: the
// password checked by PAM (pam_wrapper with pam_matrix, service "quorix"), the lock state read
// over D-Bus from the fixtures' screen saver on the program's private bus, keys typed through
// XTest into a locker that holds the keyboard on an X server of the test's own, and the
// screen-sharing path against the tests' own type-30 server. Run by tests/fixtures/with-private-
// buses with pam_wrapper's environment (tests/host/unlock/CMakeLists.txt).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "ArdTestServer.h"
#include "HelperProcess.h"
#include "NobodyServer.h"
#include "XvfbDisplay.h"
#include "base/UserAccount.h"
#include "host/RemoteUnlock.h"
#include "platform/KeyboardHolder.h"
#include "platform/PasswordCheck.h"
#include "platform/UserActivity.h"
#include "platform/linux/DBusSessionLockState.h"
#include "platform/linux/XTestInputSink.h"

// Last: Xlib's macros.
#include "FakeLockScreen.h"
#include "XEventRecorder.h"

namespace {

using namespace std::chrono_literals;
using host::RemoteUnlock;
using host::test::ArdTestServer;
using platform::PasswordVerdict;
using Packet = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPassword[] = "Pa55 w\xc3\xb6rd!";  // ö has no key of its own
const std::u32string kPassword32 = U"Pa55 w\u00f6rd!";

// pam_wrapper, and the sanitizer's runtime before it, are preloaded for this program alone: the
// X server, the fixtures and the programs they start run without them.
[[maybe_unused]] const bool kPreloadLeftToThisProgram = [] {
    ::unsetenv("LD_PRELOAD");
    return true;
}();

class UnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
        setPasswordFile(kPassword);
        ASSERT_TRUE(lockService_.ready());
    }

    // pam_matrix reads its file on each check; none means a file that does not exist.
    void setPasswordFile(const std::optional<std::string>& password) {
        const std::string path = folder_.file("passdb");
        std::remove(path.c_str());
        if (password) {
            std::ofstream(path) << base::currentLoginName().toStdString() << ":" << *password
                                << ":quorix\n";
        }
        ::setenv("PAM_MATRIX_PASSWD", path.c_str(), 1);
    }

    std::unique_ptr<support::FakeLocker> showLocker() {
        auto locker = std::make_unique<support::FakeLocker>(
            xvfb_.name(), kPassword32, [] { support::FakeLockService::setLocked(false); });
        EXPECT_TRUE(locker->holdsKeyboard());
        return locker;
    }

    static bool screenLocked() { return platform::DBusSessionLockState(2000).isScreenLocked(); }

    struct Options {
        bool typing = true;
        uint16_t vncPort = 0;
        std::optional<model::DeviceCredential> saved{};
    };

    // The host's side as the composition puts it together, around the real unlocker.
    void makeUnlock(Options options) {
        saved_ = options.saved;
        auto unlocker =
            std::make_shared<host::LocalVncUnlocker>(host::LocalVncUnlocker::Dependencies{
                .checkPassword = platform::checkOwnPassword,
                .isScreenLocked = screenLocked,
                .keyboardHeldByAnotherClient = platform::keyboardHeldByAnotherClient,
                .input = options.typing ? platform::makeXTestInputSink() : nullptr,
                .declareUserActivity = platform::declareUserActivity,
                .mainDisplayBounds =
                    [] {
                        return platform::DisplayRect{0, 0, 1920, 1080};
                    },
                .vncPort = options.vncPort});
        unlock_ = std::make_unique<RemoteUnlock>(
            RemoteUnlock::Host{
                .broadcast =
                    [this](std::span<const uint8_t> packet) {
                        std::lock_guard guard(mutex_);
                        broadcasts_.emplace_back(packet.begin(), packet.end());
                    },
                .setReportedLocked = [this](bool locked) { reportedLocked_ = locked; },
                .isScreenLocked = screenLocked,
                .hasHostCredential = [this] { return saved_.has_value(); },
                .loadHostCredential = [this] { return saved_; },
                .hasStreamSubscribers = [] { return true; },
                .restartCapture = [this] { ++restarts_; },
                .currentUserName = base::currentLoginName},
            [unlocker](const QString& username, const QString& password) {
                return unlocker->unlock(username, password);
            });
        unlock_->setPauseObserver([this](std::chrono::milliseconds pause) {
            std::lock_guard guard(mutex_);
            pauses_.push_back(pause);
        });
    }

    // The one answer of a request: what went back to the asking viewer, what went to all.
    struct Answer {
        std::vector<Packet> replies;
        std::vector<Packet> broadcasts;
    };
    Answer ask(std::optional<QString> password) {
        {
            std::lock_guard guard(mutex_);
            broadcasts_.clear();
        }
        auto replies = std::make_shared<std::vector<Packet>>();
        unlock_->request(std::move(password), [replies](std::span<const uint8_t> packet) {
            replies->emplace_back(packet.begin(), packet.end());
        });
        unlock_->waitUntilIdle();
        std::lock_guard guard(mutex_);
        return {*replies, broadcasts_};
    }

    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard guard(mutex_);
        return pauses_;
    }

    support::ScratchFolder folder_;
    support::XvfbDisplay xvfb_{folder_};
    support::FakeLockService lockService_{folder_, true};
    std::optional<model::DeviceCredential> saved_;
    std::mutex mutex_;
    std::vector<Packet> broadcasts_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::atomic<bool> reportedLocked_ = true;
    std::atomic<int> restarts_ = 0;
    std::unique_ptr<RemoteUnlock> unlock_;
};

const Packet kUnlocked = {7, 0, 0, 0};
const Packet kWrongPassword = {7, 1, 0, 1};
const Packet kVncUnavailable = {7, 1, 0, 2};
const Packet kKeystrokesBlocked = {7, 1, 0, 3};

TEST(PamPasswordCheckTest, AcceptsRejectsOrFindsNoDirectory) {
    support::ScratchFolder folder;
    const std::string path = folder.file("passdb");
    std::ofstream(path) << base::currentLoginName().toStdString() << ":right one:quorix\n";
    struct Case {
        const char* name;
        std::string passdb;
        QString password;
        PasswordVerdict verdict;
    };
    const Case cases[] = {
        {"right", path, QStringLiteral("right one"), PasswordVerdict::accepted},
        {"wrong", path, QStringLiteral("right on"), PasswordVerdict::rejected},
        {"no password file", folder.file("none"), QStringLiteral("right one"),
         PasswordVerdict::directoryUnavailable},
    };
    for (const Case& c : cases) {
        ::setenv("PAM_MATRIX_PASSWD", c.passdb.c_str(), 1);
        EXPECT_EQ(platform::checkOwnPassword(c.password), c.verdict) << c.name;
    }
}

TEST_F(UnlockTest, AWrongPasswordTypesNothingAndEachOneInARowWaitsLonger) {
    ArdTestServer server({.types = {30}, .expectedUser = "", .expectedPassword = kPassword});
    makeUnlock({.vncPort = server.port()});
    const auto locker = showLocker();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(ask(QStringLiteral("battery staple")).replies, ElementsAre(kWrongPassword));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_THAT(ask(std::nullopt).replies, ElementsAre(kWrongPassword)) << "no saved password";
    EXPECT_THAT(pauses(), ElementsAre(1s, 2s));
    EXPECT_THAT(locker->pressed(), IsEmpty());
    EXPECT_FALSE(server.waitForLogin(0ms)) << "no screen-sharing session for a wrong password";
    EXPECT_TRUE(screenLocked());
    EXPECT_TRUE(reportedLocked_);

    // A success starts the pauses again from the first.
    EXPECT_THAT(ask(QString::fromUtf8(kPassword)).broadcasts, ElementsAre(kUnlocked));
    support::FakeLockService::setLocked(true);
    EXPECT_THAT(ask(QStringLiteral("battery staple")).replies, ElementsAre(kWrongPassword));
    EXPECT_THAT(pauses(), ElementsAre(1s, 2s, 1s));
}

TEST_F(UnlockTest, TheRightPasswordIsTypedIntoTheLockerWhichUnlocks) {
    ArdTestServer server({.types = {30}, .expectedUser = "", .expectedPassword = kPassword});
    makeUnlock({.vncPort = server.port()});
    const auto locker = showLocker();

    const Answer answer = ask(QString::fromUtf8(kPassword));
    EXPECT_THAT(answer.replies, IsEmpty());
    EXPECT_THAT(answer.broadcasts, ElementsAre(kUnlocked));
    EXPECT_TRUE(locker->unlocked());
    // The field was emptied first, then took the password whole: upper case, digits, the
    // space, the shifted "!" and the character without a key.
    EXPECT_THAT(locker->submitted(), ElementsAre(kPassword32));
    EXPECT_FALSE(screenLocked());
    EXPECT_FALSE(reportedLocked_);
    EXPECT_EQ(restarts_, 1);
    EXPECT_FALSE(server.waitForLogin(0ms)) << "typing sufficed";
}

TEST_F(UnlockTest, NothingIsTypedUnlessTheScreenIsLockedAndALockerHoldsTheKeyboard) {
    ArdTestServer server({.types = {30}, .expectedUser = "", .expectedPassword = kPassword});
    makeUnlock({.vncPort = server.port()});
    // What has the focus instead of a locker: a window that would read the keys.
    support::XEventRecorder focused(xvfb_.name());

    const Answer blocked = ask(QString::fromUtf8(kPassword));
    EXPECT_THAT(blocked.replies, ElementsAre(kKeystrokesBlocked));
    EXPECT_THAT(blocked.broadcasts, IsEmpty());

    support::FakeLockService::setLocked(false);
    const Answer unlocked = ask(QString::fromUtf8(kPassword));
    EXPECT_THAT(unlocked.replies, IsEmpty());
    EXPECT_THAT(unlocked.broadcasts, ElementsAre(kUnlocked)) << "it was not locked";
    EXPECT_EQ(restarts_, 1);

    EXPECT_THAT(focused.events(), IsEmpty());
    EXPECT_FALSE(server.waitForLogin(0ms));
}

TEST_F(UnlockTest, WithoutSyntheticInputTheScreenSharingServerTypesWithTheSavedLogin) {
    ArdTestServer server({.types = {30},
                          .expectedUser = "alice",
                          .expectedPassword = kPassword,
                          .onPasswordTyped = [] { support::FakeLockService::setLocked(false); }});
    makeUnlock(
        {.typing = false,
         .vncPort = server.port(),
         .saved = model::DeviceCredential{QStringLiteral("alice"), QString::fromUtf8(kPassword)}});
    const auto locker = showLocker();

    const Answer first = ask(std::nullopt);
    EXPECT_THAT(first.broadcasts, ElementsAre(Packet{7, 0, 1, 0}));
    const auto login = server.waitForLogin(0ms);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, "alice");
    EXPECT_TRUE(login->accepted);
    EXPECT_FALSE(screenLocked());

    std::vector<ArdTestServer::KeyEvent> expected = {{0xff1b, true}, {0xff1b, false}};
    for (const char32_t c : kPassword32) {
        const uint32_t keysym = c >= 0x20 && c <= 0x7e ? c : c + 0x01000000;
        expected.push_back({keysym, true});
        expected.push_back({keysym, false});
    }
    expected.push_back({0xff0d, true});
    expected.push_back({0xff0d, false});
    EXPECT_EQ(server.keyEvents(), expected);
    // A framebuffer of 1x1 counts as 200x200 for the pointer.
    EXPECT_EQ(server.lastPointer(), (std::pair<uint16_t, uint16_t>{100, 100}));
    EXPECT_THAT(locker->pressed(), IsEmpty()) << "the server typed, not this side";

    // The session stays open until a newer one takes its place.
    EXPECT_EQ(server.endedSessions(), 0);
    support::FakeLockService::setLocked(true);
    EXPECT_THAT(ask(std::nullopt).broadcasts, ElementsAre(Packet{7, 0, 1, 0}));
    for (int i = 0; i < 200 && server.endedSessions() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.endedSessions(), 1);
}

TEST_F(UnlockTest, AScreenSharingServerThatCannotBeUsedIsToldApartFromAWrongPassword) {
    struct Case {
        const char* name;
        std::vector<uint8_t> types;
        bool serverListens;
        bool pamAnswers;
        std::string serverPassword;
        Packet reply;
    };
    const Case cases[] = {
        {"VNC password only", {2}, true, true, kPassword, kVncUnavailable},
        {"no server", {30}, false, true, kPassword, kVncUnavailable},
        {"server refuses the login", {30}, true, true, "another", kWrongPassword},
        // Without PAM's word, the server's judges the password.
        {"no PAM, VNC password only", {2}, true, false, kPassword, kWrongPassword},
        {"no PAM, server refuses", {30}, true, false, "another", kWrongPassword},
    };
    const auto locker = showLocker();
    for (const Case& c : cases) {
        setPasswordFile(c.pamAnswers ? std::optional<std::string>(kPassword) : std::nullopt);
        std::optional<ArdTestServer> server;
        server.emplace(ArdTestServer::Options{
            .types = c.types, .expectedUser = "", .expectedPassword = c.serverPassword});
        const uint16_t port = server->port();
        if (!c.serverListens)
            server.reset();
        makeUnlock({.typing = false, .vncPort = port});
        EXPECT_THAT(ask(QString::fromUtf8(kPassword)).replies, ElementsAre(c.reply)) << c.name;
        EXPECT_TRUE(screenLocked()) << c.name;
    }
    // Any account may listen on the port: another one's server gets no password.
    if (geteuid() == 0) {
        setPasswordFile(kPassword);
        support::NobodyServer other("RFB 003.008\n");
        ASSERT_NE(other.port(), 0);
        makeUnlock({.typing = false, .vncPort = other.port()});
        EXPECT_THAT(ask(QString::fromUtf8(kPassword)).replies, ElementsAre(kVncUnavailable));
        EXPECT_EQ(other.received(), QByteArray()) << "not even a version";
    }
    EXPECT_THAT(locker->pressed(), IsEmpty());
}

}  // namespace
