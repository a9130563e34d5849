// The host's answers to unlock requests around an unlocker that answers as the test says: which
// login goes to it, which outcome goes back to the asking viewer and which to all, and the
// pauses after wrong passwords.

#include "host/RemoteUnlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = LocalUnlockResult::Kind;
using Packet = std::vector<uint8_t>;

// Connects a RemoteUnlock to callbacks that answer from the fields below and record what it does.
// Tests set result and the flags first, send a request, then compare the recorded broadcasts,
// logins and pauses with what they expect.
struct Harness {
    explicit Harness(std::optional<model::DeviceCredential> saved = std::nullopt,
                     WrongPasswordPauses pauses = {1ms, 8ms})
        : saved(std::move(saved)) {
        // The callbacks write this->saved because a bare saved would name the constructor's
        // parameter, which has already been moved from.
        unlock = std::make_unique<RemoteUnlock>(
            RemoteUnlock::Host{.broadcast =
                                   [this](std::span<const uint8_t> packet) {
                                       std::lock_guard guard(mutex);
                                       broadcasts.emplace_back(packet.begin(), packet.end());
                                   },
                               .setReportedLocked = [this](bool value) { reportedLocked = value; },
                               .isScreenLocked = [this] { return lockedAfter.load(); },
                               .hasHostCredential = [this] { return this->saved.has_value(); },
                               .loadHostCredential = [this] { return this->saved; },
                               .hasStreamSubscribers = [this] { return streamSubscribers.load(); },
                               .restartCapture = [this] { ++restarts; },
                               .currentUserName = [] { return QStringLiteral("me"); }},
            [this](const QString& username, const QString& password) {
                // The lock protects logins. The plain field result needs no lock of its own,
                // because tests change it only before a request or after ask has returned.
                std::lock_guard guard(mutex);
                logins.emplace_back(username, password);
                return result;
            },
            pauses);
        // Records the length of each pause, so tests can compare the sequence without measuring
        // time.
        unlock->setPauseObserver([this](std::chrono::milliseconds pause) {
            std::lock_guard guard(mutex);
            pauses_.push_back(pause);
        });
    }

    // Sends one request, waits for it to be dealt with and returns the packets sent to the asker
    // alone. Packets meant for all viewers land in broadcasts instead.
    std::vector<Packet> ask(std::optional<QString> password) {
        // Shared with the reply callback, so the vector stays valid for as long as any copy of
        // that callback exists.
        auto replies = std::make_shared<std::vector<Packet>>();
        unlock->request(std::move(password), [replies](std::span<const uint8_t> packet) {
            replies->emplace_back(packet.begin(), packet.end());
        });
        // Without this wait the replies, logins and broadcasts could be read before the request
        // had been handled.
        unlock->waitUntilIdle();
        return *replies;
    }

    std::optional<model::DeviceCredential> saved;
    LocalUnlockResult result = LocalUnlockResult::success();
    // The flags and the counter are atomic so that callbacks may use them from another thread
    // while the test reads or sets them.
    std::atomic<bool> lockedAfter = false;
    std::atomic<bool> reportedLocked = true;
    std::atomic<bool> streamSubscribers = true;
    std::atomic<int> restarts = 0;
    std::mutex mutex;
    std::vector<Packet> broadcasts;
    std::vector<std::pair<QString, QString>> logins;
    std::vector<std::chrono::milliseconds> pauses_;
    // Declared last and so destroyed first: the callbacks use the mutex and the fields above,
    // which must outlive the object that calls them.
    std::unique_ptr<RemoteUnlock> unlock;
};

// The password and the user name are chosen separately. A password that is absent or empty gives
// way to the saved one, and to an empty string if nothing is saved. The user name is the saved one
// unless it is missing or empty, in which case currentUserName supplies "me".
TEST(RemoteUnlockTest, UnlocksWithTheRequestsPasswordElseTheSavedLogin) {
    const model::DeviceCredential saved{QStringLiteral("alice"), QStringLiteral("saved pw")};
    struct Case {
        const char* name;
        std::optional<model::DeviceCredential> saved;
        std::optional<QString> password;
        QString username;
        QString usedPassword;
    };
    const Case cases[] = {
        {"bare, saved login", saved, std::nullopt, "alice", "saved pw"},
        {"typed, saved login", saved, QStringLiteral("typed"), "alice", "typed"},
        {"empty, saved login", saved, QString(), "alice", "saved pw"},
        {"bare, nothing saved", std::nullopt, std::nullopt, "me", ""},
        {"typed, nothing saved", std::nullopt, QStringLiteral("typed"), "me", "typed"},
        {"saved login without a user name",
         model::DeviceCredential{QString(), QStringLiteral("saved pw")}, std::nullopt, "me",
         "saved pw"},
    };
    for (const Case& c : cases) {
        Harness harness(c.saved);
        harness.ask(c.password);
        // ElementsAre also demands that there is exactly one login, so a second attempt with
        // another password would fail here.
        EXPECT_THAT(harness.logins, ElementsAre(std::pair{c.username, c.usedPassword})) << c.name;
    }
}

TEST(RemoteUnlockTest, AFailureGoesToTheAskingViewerAndASuccessToAllWithACaptureRestart) {
    struct Case {
        const char* name;
        LocalUnlockResult result;
        // What isScreenLocked answers. It can outweigh the unlocker's result: keystrokesBlocked
        // gives a reply of failure while the screen is locked, but a broadcast of success when it
        // is not.
        bool lockedAfter;
        bool saved;
        // In these packets the second byte is 1 for a failure and 0 for a success, the third is 1
        // when a login is saved, and the last tells the failures apart: 1 wrong password, 2 no
        // local screen sharing, 3 keys blocked, 0 none.
        std::vector<Packet> replies;
        std::vector<Packet> broadcasts;
    };
    const Case cases[] = {
        {"wrong password",
         LocalUnlockResult::failure(Kind::wrongPassword),
         true,
         false,
         {{7, 1, 0, 1}},
         {}},
        {"no screen sharing",
         LocalUnlockResult::failure(Kind::localVncUnavailable),
         true,
         true,
         {{7, 1, 1, 2}},
         {}},
        {"keys blocked",
         LocalUnlockResult::failure(Kind::keystrokesBlocked),
         true,
         false,
         {{7, 1, 0, 3}},
         {}},
        // Unlocked after all, by whoever: told to all as a success.
        {"keys blocked, yet unlocked",
         LocalUnlockResult::failure(Kind::keystrokesBlocked),
         false,
         false,
         {},
         {{7, 0, 0, 0}}},
        {"success", LocalUnlockResult::success(), false, true, {}, {{7, 0, 1, 0}}},
    };
    for (const Case& c : cases) {
        Harness harness(c.saved ? std::optional(model::DeviceCredential{"u", "p"}) : std::nullopt);
        harness.result = c.result;
        harness.lockedAfter = c.lockedAfter;
        // Starts as the opposite of the expected value, so the check below passes only if
        // setReportedLocked was really called.
        harness.reportedLocked = !c.lockedAfter;
        EXPECT_EQ(harness.ask(QStringLiteral("pw")), c.replies) << c.name;
        EXPECT_EQ(harness.broadcasts, c.broadcasts) << c.name;
        // A case has either one broadcast or none, so its size is also the number of capture
        // restarts: one for a success told to all, none for a failure.
        EXPECT_EQ(harness.restarts, c.broadcasts.size()) << c.name;
        EXPECT_EQ(harness.reportedLocked, c.lockedAfter) << c.name;
    }

    // The harness defaults are a successful unlock and an unlocked screen, so the success is still
    // broadcast; only the restart depends on there being stream subscribers.
    Harness unwatched;
    unwatched.streamSubscribers = false;
    unwatched.ask(QStringLiteral("pw"));
    EXPECT_THAT(unwatched.broadcasts, ElementsAre(Packet{7, 0, 0, 0}));
    EXPECT_EQ(unwatched.restarts, 0) << "no capture to restart";
}

// The five wrong guesses pause for 1, 2, 4, 8 and 8 ms, as doubling stops at the longest. The
// blocked attempt adds no pause and the next wrong guess still waits 8 ms. After the success the
// count starts again at 1 ms, which gives seven pauses in all.
TEST(RemoteUnlockTest, WrongPasswordsInARowWaitTwiceAsLongEachUpToTheLongestUntilASuccess) {
    Harness harness(std::nullopt, {1ms, 8ms});
    // Keeps the keystrokesBlocked attempt below a failure: with the screen unlocked it would be
    // told as a success.
    harness.lockedAfter = true;
    harness.result = LocalUnlockResult::failure(Kind::wrongPassword);
    for (int i = 0; i < 5; ++i)
        harness.ask(QStringLiteral("guess"));
    // Other failures neither wait nor start the pauses again.
    harness.result = LocalUnlockResult::failure(Kind::keystrokesBlocked);
    harness.ask(QStringLiteral("right"));
    harness.result = LocalUnlockResult::failure(Kind::wrongPassword);
    harness.ask(QStringLiteral("guess"));
    harness.result = LocalUnlockResult::success();
    harness.lockedAfter = false;
    harness.ask(QStringLiteral("right"));
    harness.result = LocalUnlockResult::failure(Kind::wrongPassword);
    harness.ask(QStringLiteral("guess"));
    EXPECT_THAT(harness.pauses_, ElementsAre(1ms, 2ms, 4ms, 8ms, 8ms, 8ms, 1ms));
}

TEST(RemoteUnlockTest, GoingAwayEndsAPauseUnderWay) {
    // Both pauses are 30 s, far longer than the 10 s allowed at the end, so a destructor that
    // waited out the pause would fail the test.
    auto harness = std::make_unique<Harness>(std::nullopt, WrongPasswordPauses{30s, 30s});
    harness->result = LocalUnlockResult::failure(Kind::wrongPassword);
    // Sent directly, since ask returns only once the work is idle and this test has to act in the
    // middle of a pause.
    harness->unlock->request(QStringLiteral("guess"), [](std::span<const uint8_t>) {});
    const auto paused = [&] {
        std::lock_guard guard(harness->mutex);
        return !harness->pauses_.empty();
    };
    // Polls for up to 500 * 10 ms = 5 s, and stops as soon as the observer has reported a pause.
    for (int i = 0; i < 500 && !paused(); ++i)
        std::this_thread::sleep_for(10ms);
    // Has to stop the test here: with no pause under way, a quick destruction below would prove
    // nothing.
    ASSERT_TRUE(paused());
    const auto started = std::chrono::steady_clock::now();
    harness->unlock.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace host
