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

// The fixture's screen saver on this program's private session bus, until the object goes.
class FakeScreenSaver {
public:
    explicit FakeScreenSaver(const char* mode) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(FIXTURES_DIR) + "/fake-screensaver.py";
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Bounded by the test's time-out: the fixture prints one line once its name is owned.
        FILE* lines = ::fdopen(out[0], "r");
        char line[32] = {};
        ready_ = std::fgets(line, sizeof line, lines) && std::string(line) == "ready\n";
        std::fclose(lines);
    }
    ~FakeScreenSaver() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool sessionLocked() {
    return platform::DBusSessionLockState(500).isScreenLocked();
}

}  // namespace

TEST(DBusSessionLockState, FollowsTheScreenSaver) {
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}
