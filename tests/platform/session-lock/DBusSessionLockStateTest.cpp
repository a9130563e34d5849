/*
 * Checks what platform::DBusSessionLockState reports against small Python services run on private
 * buses. A FakeService starts a fixture script in a given mode and waits for its "ready" line, so
 * a test must check ready() before it asks anything. sessionLocked() then puts the question to
 * whatever services are alive at that moment. Scopes decide which services those are, since a
 * fixture is killed when its object goes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/linux/DBusSessionLockState.h"

extern char** environ;

namespace {

// A service of the fixtures on this program's private buses, until the object goes: the screen
// saver on the session bus, or logind's session on the bus standing in for the system bus.
class FakeService {
public:
    FakeService(const char* script, const char* mode) {
        // The pipe carries the script's standard output here. The child drops its copy of the read
        // end, and the parent closes its write end after the spawn, so that a script that dies
        // early shows up as end of file instead of a read that never returns.
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = std::string(FIXTURES_DIR) + "/" + script;
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(path.c_str()),
                        const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Bounded by the test's time-out: the fixture prints one line once its name is owned.
        FILE* lines = ::fdopen(out[0], "r");
        char line[32] = {};
        // At end of file fgets gives null and ready_ stays false, as it does for a first line with
        // other text.
        ready_ = std::fgets(line, sizeof line, lines) && std::string(line) == "ready\n";
        std::fclose(lines);
    }
    ~FakeService() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct FakeScreenSaver : FakeService {
    explicit FakeScreenSaver(const char* mode) : FakeService("fake-screensaver.py", mode) {}
};

struct FakeLogind : FakeService {
    explicit FakeLogind(const char* mode) : FakeService("fake-logind-session.py", mode) {}
};

bool sessionLocked() {
    // A new object for each question, so no connection or answer is carried over from an earlier
    // fixture.
    return platform::DBusSessionLockState(500).isScreenLocked();
}

}  // namespace

TEST(DBusSessionLockState, WithoutLogindFollowsTheScreenSaver) {
    EXPECT_FALSE(sessionLocked()) << "no screen saver service: nothing says locked";
    {
        FakeScreenSaver saver("active");
        ASSERT_TRUE(saver.ready());
        EXPECT_TRUE(sessionLocked());
    }
    {
        FakeScreenSaver saver("inactive");
        ASSERT_TRUE(saver.ready());
        EXPECT_FALSE(sessionLocked());
    }
}

TEST(DBusSessionLockState, AServiceThatDoesNotAnswerCountsAsUnlockedWithinTheTimeOut) {
    FakeScreenSaver saver("silent");
    ASSERT_TRUE(saver.ready());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sessionLocked());
    // Three seconds leave room for a busy machine and still catch a call that waits without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(DBusSessionLockState, LogindsHintIsTheLockAndABlankedScreenIsNot) {
    struct Case {
        const char* logind;
        const char* screenSaver;
        bool locked;
    };
    const Case cases[] = {
        {"unlocked", "active", false},  // blanked by the idle screen saver, not locked
        {"locked", "inactive", true},
        {"locked", "active", true},
        {"unlocked", "inactive", false},
    };
    for (const Case& c : cases) {
        // Both services go at the end of each pass, and the next pass starts them in its own
        // modes.
        FakeLogind logind(c.logind);
        FakeScreenSaver saver(c.screenSaver);
        ASSERT_TRUE(logind.ready() && saver.ready());
        EXPECT_EQ(sessionLocked(), c.locked) << c.logind << ", screen saver " << c.screenSaver;
    }
}
