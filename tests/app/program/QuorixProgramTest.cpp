// The Quorix program as a person starts it: its own home and runtime folder, a desktop of the
// test's own (Xvfb and openbox), the X tools of Debian to see its windows and press its keys.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "HelperProcess.h"
#include "QtPrinters.h"
#include "TestDesktop.h"
#include "base/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process as /proc tells of it: its parent, its state letter and its start time, which tells
// it from a later process with the same id.
struct ProcessStat {
    pid_t parent = 0;
    char state = '?';
    unsigned long long startTime = 0;
};

std::optional<ProcessStat> processStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    ProcessStat stat;
    std::string skip;
    fields >> stat.state >> stat.parent;
    for (int field = 5; field < 22; ++field)
        fields >> skip;
    fields >> stat.startTime;
    return fields ? std::optional(stat) : std::nullopt;
}

std::string commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::map<pid_t, ProcessStat> childrenOf(pid_t parent) {
    std::map<pid_t, ProcessStat> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (const auto stat = processStat(pid); stat && stat->parent == parent)
            children.emplace(pid, *stat);
    }
    return children;
}

// Ended: gone, a zombie left for whoever reaps it, or its id taken by a later process.
bool ended(pid_t pid, const ProcessStat& before) {
    const std::optional<ProcessStat> now = processStat(pid);
    return !now || now->state == 'Z' || now->startTime != before.startTime;
}

class QuorixProgram : public testing::Test {
protected:
    QuorixProgram() {
        fs::create_directories(home());
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
    }

    std::string home() const { return scratch.file("home"); }
    std::string runtime() const { return scratch.file("runtime"); }
    std::string configFile(const std::string& name) const {
        return home() + "/.config/quor-remote/" + name;
    }

    void writeFile(const std::string& path, const std::string& content,
                   fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << content;
        fs::permissions(path, permissions);
    }

    // A windows record of an update relaunch, fresh enough to be applied.
    void writeRestoreRecord() {
        const QJsonObject record{{"savedAt", double(QDateTime::currentMSecsSinceEpoch()) / 1000},
                                 {"mainWindowVisible", true},
                                 {"streams", QJsonArray()},
                                 {"fileTransferDeviceSlug", "beta-box"}};
        writeFile(configFile("update-restore.json"), QJsonDocument(record).toJson().toStdString());
    }

    // The team passphrase, the built-in mesh on and the stand-in node where the program looks
    // for it: a run with a child process of its own.
    void shareTheMesh() {
        writeFile(configFile("auth.secret"), "correct horse battery\n");
        writeFile(configFile("settings-v2.json"),
                  R"({"hostSlug": "studio-linux", "hostName": "Studio Linux",
                      "builtInEasyTierEnabled": true, "usePublicEasyTierPeers": false})");
        const std::string node = home() + "/.local/bin/easytier-core";
        fs::create_directories(fs::path(node).parent_path());
        fs::copy_file(FIXTURES_DIR "/easytier-core", node);
        fs::permissions(node, fs::perms::owner_all);
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", desktop.display()},
                {"HOME", home()},
                // Empty, as a session without one has: the program keeps its own folder.
                {"XDG_RUNTIME_DIR", withRuntimeFolder ? runtime() : std::string()},
                {"XDG_CONFIG_HOME", home() + "/.config"},
                {"XDG_CACHE_HOME", home() + "/.cache"},
                {"XDG_DATA_HOME", home() + "/.local/share"},
                {"XDG_STATE_HOME", home() + "/.local/state"},
                // No public STUN server, no session bus or sound server of the machine's.
                {"QUORIX_STUN_SERVERS", ""},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch.file("no-bus")},
                {"PULSE_SERVER", "unix:" + scratch.file("no-pulse")},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    }

    // A Quorix that runs on; with `ownNetwork` in a network namespace of its own (loopback up),
    // for a run that listens on the fixed ports.
    std::unique_ptr<support::HelperProcess> start(std::vector<std::string> arguments,
                                                  const std::string& log, bool ownNetwork = false) {
        arguments.insert(arguments.begin(), QUORIX_PROGRAM);
        std::string program = QUORIX_PROGRAM;
        if (ownNetwork) {
            program = "/usr/bin/unshare";
            arguments.insert(
                arguments.begin(),
                {"-n", "/bin/sh", "-c", R"(/usr/sbin/ip link set lo up && exec "$0" "$@")"});
        } else {
            arguments.erase(arguments.begin());
        }
        return std::make_unique<support::HelperProcess>(program, arguments, scratch.file(log),
                                                        support::HelperOptions{environment()});
    }

    // A Quorix that is expected to end by itself.
    base::ChildProcessResult run(const QStringList& arguments,
                                 const QStringList& removeEnvironment = {},
                                 const QMap<QString, QString>& setEnvironment = {}) {
        base::ChildProcessRequest request;
        request.program = QStringLiteral(QUORIX_PROGRAM);
        request.arguments = arguments;
        for (const auto& [name, value] : environment())
            request.setEnvironment.insert(QString::fromStdString(name),
                                          QString::fromStdString(value));
        for (const QString& name : removeEnvironment)
            request.setEnvironment.remove(name);
        request.removeEnvironment = removeEnvironment;
        request.setEnvironment.insert(setEnvironment);
        request.timeout = 60s;
        return base::runProcess(request);
    }

    // The mapped main window of the Quorix with process id `pid`, once it shows.
    QString waitForMainWindow(pid_t pid) {
        QString found;
        support::waitUntil(30s, [&] {
            for (const QString& window : desktop.visibleWindows(QStringLiteral("Quorix"))) {
                if (desktop.windowPid(window) == pid)
                    found = window;
            }
            return !found.isEmpty();
        });
        return found;
    }

    // The window manager unmaps a window for a moment when it frames it, so the count is
    // taken once it has held still.
    bool showsOneQuorixWindow() {
        return support::waitUntil(
            5s, [&] { return desktop.visibleWindows(QStringLiteral("Quorix")).size() == 1; });
    }

    // Watches for a while that no Quorix window maps: the time a launch takes many times over.
    bool noWindowShowsFor(std::chrono::milliseconds span) {
        return !support::waitUntil(
            span, [&] { return !desktop.visibleWindows(QStringLiteral("Quorix")).isEmpty(); });
    }

    bool withRuntimeFolder = true;
    support::ScratchFolder scratch;
    shelltest::TestDesktop desktop{scratch};
};

TEST_F(QuorixProgram, MapsItsMainWindowAt700By520AndTakesTheRestoreRecord) {
    writeRestoreRecord();
    const auto quorix = start({}, "quorix.log");
    const QString window = waitForMainWindow(quorix->pid());
    ASSERT_FALSE(window.isEmpty()) << quorix->log();
    const std::optional<shelltest::WindowInfo> info = desktop.windowInfo(window);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->viewable);
    EXPECT_EQ(info->geometry.size(), QSize(700, 520));
    EXPECT_FALSE(fs::exists(configFile("update-restore.json")));
}

TEST_F(QuorixProgram, BackgroundStartShowsNothingUntilASecondStartAsksForTheWindow) {
    writeRestoreRecord();
    const auto first = start({"--background"}, "first.log");
    ASSERT_TRUE(support::waitUntil(30s, [&] {
        return fs::exists(runtime() + "/quorix-" + std::to_string(getuid()) + ".socket");
    })) << first->log();
    EXPECT_TRUE(noWindowShowsFor(3s));

    // A second start at login: it tells the first and ends, and still nothing shows.
    const base::ChildProcessResult background = run({QStringLiteral("--background")});
    EXPECT_EQ(background.exitCode, 0) << background.standardError.toStdString();
    EXPECT_TRUE(noWindowShowsFor(3s));
    EXPECT_FALSE(first->exited()) << first->log();

    // A second start by hand: the first one's window shows, and restores nothing.
    const base::ChildProcessResult shown = run({});
    EXPECT_EQ(shown.exitCode, 0) << shown.standardError.toStdString();
    const QString window = waitForMainWindow(first->pid());
    ASSERT_FALSE(window.isEmpty()) << first->log();
    EXPECT_EQ(desktop.windowInfo(window)->geometry.size(), QSize(700, 520));
    EXPECT_TRUE(showsOneQuorixWindow());
    EXPECT_TRUE(fs::exists(configFile("update-restore.json")));
}

TEST_F(QuorixProgram, WithoutARuntimeFolderASecondStartStillFindsTheFirst) {
    withRuntimeFolder = false;
    const auto first = start({"--background"}, "first.log");
    ASSERT_TRUE(support::waitUntil(30s, [&] {
        return fs::exists(home() + "/.local/state/quorix/quorix-" + std::to_string(getuid()) +
                          ".socket");
    })) << first->log();
    const base::ChildProcessResult second = run({});
    EXPECT_EQ(second.exitCode, 0) << second.standardError.toStdString();
    EXPECT_FALSE(waitForMainWindow(first->pid()).isEmpty()) << first->log();
    EXPECT_TRUE(showsOneQuorixWindow());
}

enum class End { sigterm, ctrlQ };

class QuorixProgramEnd : public QuorixProgram, public testing::WithParamInterface<End> {};

TEST_P(QuorixProgramEnd, ExitsZeroAndLeavesNoChildBehind) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the mesh node listens on fixed ports: it needs a network namespace";
    shareTheMesh();
    const auto quorix = start({}, "quorix.log", true);
    const pid_t pid = quorix->pid();
    const QString window = waitForMainWindow(pid);
    ASSERT_FALSE(window.isEmpty()) << quorix->log();
    std::map<pid_t, ProcessStat> children;
    ASSERT_TRUE(support::waitUntil(30s,
                                   [&] {
                                       children = childrenOf(pid);
                                       for (const auto& [child, stat] : children) {
                                           if (commandLine(child).find("easytier-core") !=
                                               std::string::npos)
                                               return true;
                                       }
                                       return false;
                                   }))
        << "the mesh node did not start:\n"
        << quorix->log();

    if (GetParam() == End::sigterm) {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
    } else {
        desktop.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        desktop.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
    }
    EXPECT_EQ(quorix->waitForExit(30s), std::optional(0)) << quorix->log();
    for (const auto& [child, stat] : children) {
        EXPECT_TRUE(support::waitUntil(20s, [&] { return ended(child, stat); }))
            << commandLine(child) << " outlived Quorix";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, QuorixProgramEnd, testing::Values(End::sigterm, End::ctrlQ),
                         [](const testing::TestParamInfo<End>& info) {
                             return info.param == End::sigterm ? "Sigterm" : "CtrlQ";
                         });

TEST_F(QuorixProgram, WithoutAnXServerExitsTwoAndSaysWhy) {
    const base::ChildProcessResult unset = run({}, {QStringLiteral("DISPLAY")});
    EXPECT_EQ(unset.exitCode, 2);
    EXPECT_TRUE(unset.standardError.contains("no X server answers at DISPLAY"))
        << unset.standardError.toStdString();

    // Above the numbers the tests' own servers take.
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X31415"));
    const base::ChildProcessResult nobody =
        run({}, {}, {{QStringLiteral("DISPLAY"), QStringLiteral(":31415")}});
    EXPECT_EQ(nobody.exitCode, 2);
    EXPECT_TRUE(nobody.standardError.contains("no X server answers at DISPLAY"))
        << nobody.standardError.toStdString();
}

}  // namespace
