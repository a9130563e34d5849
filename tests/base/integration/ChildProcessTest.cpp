/*
 * Runs real programs through runProcess() and checks what comes back: exit code or signal,
 * captured output, time-out and start errors. A test builds a request with one of two helpers,
 * changes the fields it is about and passes it to the blocking call. Several cases are arranged so
 * that a mistake shows as a hang, for example a pipe that is not drained or not closed, and the
 * time-out in each request turns that into a failure. The tests rely on a Linux system with /proc
 * and the usual command-line tools.
 */
#include "base/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Long enough never to fire on a loaded machine, short enough that a hang fails the test.
constexpr auto kTestTimeout = std::chrono::seconds(20);

// The script is a single argument to the shell, so quoting, pipes and redirections in it are the
// shell's work.
ChildProcessRequest shell(const QString& script) {
    ChildProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    request.timeout = kTestTimeout;
    return request;
}

// Starts the program directly. The name may be a path or a bare name that has to be looked up.
ChildProcessRequest program(const QString& name, const QStringList& arguments = {}) {
    ChildProcessRequest request;
    request.program = name;
    request.arguments = arguments;
    request.timeout = kTestTimeout;
    return request;
}

// The values rise by 7 and shift by one more every 251 bytes, so the pattern does not repeat every
// 256 bytes: byte 0 is 0 but byte 256 is (1792 + 1) & 255 = 1. A lost or swapped block of a usual
// buffer size therefore changes the content.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// A closing newline would give an empty last piece, which is dropped: "a\nb\n" becomes a and b,
// and empty output becomes an empty list.
QList<QByteArray> lines(const QByteArray& output) {
    QList<QByteArray> out = output.split('\n');
    if (!out.isEmpty() && out.back().isEmpty()) {
        out.pop_back();
    }
    return out;
}

// A killed grandchild is reparented and may linger as a zombie until its new parent reaps it.
bool processEnded(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    // The line reads like "12 (name) S 1". The name may itself hold spaces and brackets, so the
    // last closing bracket is the one that ends it, and the state letter stands two places further
    // on.
    const qsizetype close = text.lastIndexOf(')');
    // Z is a zombie and X a dead process. Text too short to hold a state also counts as ended.
    return close < 0 || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

// Polls for about five seconds at most, then looks one last time.
bool waitUntilEnded(pid_t pid) {
    for (int i = 0; i < 500 && !processEnded(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return processEnded(pid);
}

TEST(ChildProcessTest, ReportsExitCode) {
    // 255 is the largest exit code that fits the eight bits a parent gets to see.
    for (const int code : {0, 1, 42, 255}) {
        const auto result = runProcess(shell(QStringLiteral("exit %1").arg(code)));
        ASSERT_TRUE(result.started) << result.startError.toStdString();
        EXPECT_EQ(result.exitCode, code);
        EXPECT_EQ(result.terminatingSignal, 0);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.succeeded(), code == 0);
    }
}

TEST(ChildProcessTest, ReportsTerminatingSignal) {
    // The shell sends the signal to itself, and the default action of SIGUSR1 ends it. There is
    // then no exit code, which the result shows as -1.
    const auto result = runProcess(shell(QStringLiteral("kill -USR1 $$")));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.terminatingSignal, SIGUSR1);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_FALSE(result.succeeded());
}

TEST(ChildProcessTest, CapturesStandardOutputAndErrorApart) {
    const auto result = runProcess(
        shell(QStringLiteral("printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2\\n'")));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.toStdString(), "out 1\nout 2\n");
    EXPECT_EQ(result.standardError.toStdString(), "err 1\n");
}

TEST(ChildProcessTest, PassesArgumentsVerbatimWithoutAShell) {
    const QStringList arguments = {QStringLiteral("$HOME"), QStringLiteral("a b"),
                                   QStringLiteral("'; true"), QString(), QStringLiteral("ü")};
    // printf repeats its format for each argument left, so every argument comes out in its own
    // brackets and an empty one is still visible as [].
    const auto result = runProcess(program(QStringLiteral("/usr/bin/printf"),
                                           QStringList{QStringLiteral("[%s]\\n")} + arguments));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(QString::fromUtf8(result.standardOutput),
              QStringLiteral("[$HOME]\n[a b]\n['; true]\n[]\n[ü]\n"));
}

TEST(ChildProcessTest, FeedsStandardInputAndThenEndOfFile) {
    auto request = program(QStringLiteral("/bin/cat"));
    // The length is given because the text holds a NUL byte, at which a plain C string would end.
    request.standardInput = QByteArray("line\0with nul\nand no newline at the end", 39);
    const auto echoed = runProcess(request);
    EXPECT_TRUE(echoed.succeeded());
    EXPECT_EQ(echoed.standardOutput, request.standardInput);

    // cat only returns once it sees end of file, so this would run into the time-out otherwise.
    const auto empty = runProcess(program(QStringLiteral("/bin/cat")));
    EXPECT_TRUE(empty.succeeded());
    EXPECT_TRUE(empty.standardOutput.isEmpty());
}

TEST(ChildProcessTest, ChildThatClosesInputEarlyDoesNotHurtTheCaller) {
    // A write into the closed pipe raises SIGPIPE, whose default action would end this program.
    auto request = shell(QStringLiteral("exec 0<&-; printf done"));
    // Far more than a pipe holds, so the caller still has input to write when the shell closes its
    // end.
    request.standardInput = pattern(4 * 1024 * 1024);
    const auto result = runProcess(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.toStdString(), "done");
}

TEST(ChildProcessTest, LargeInputAndOutputDoNotDeadlock) {
    auto request = program(QStringLiteral("/bin/cat"));
    // More than the input and output pipes hold together. If the caller wrote everything before
    // reading, cat would block on its full output, stop reading, and both would wait for each
    // other.
    request.standardInput = pattern(5 * 1024 * 1024);
    const auto echoed = runProcess(request);
    EXPECT_TRUE(echoed.succeeded());
    EXPECT_FALSE(echoed.standardOutputTruncated);
    EXPECT_TRUE(echoed.standardOutput == request.standardInput);

    // Both streams fill at the same time, so reading one to its end before the other would leave a
    // writer stuck. The shell's wait keeps it alive until the background head is done.
    const auto both = runProcess(
        shell(QStringLiteral("head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait")));
    EXPECT_TRUE(both.succeeded());
    EXPECT_EQ(both.standardOutput.size(), 3000000);
    EXPECT_EQ(both.standardError.size(), 3000000);
}

TEST(ChildProcessTest, KeepsOutputWithinTheCapAndLetsTheChildFinish) {
    auto request =
        shell(QStringLiteral("head -c 5000000 /dev/zero | tr '\\0' x; printf small >&2; exit 3"));
    // The cap holds for each stream by itself: 1000 of the 5000000 bytes are kept, while the five
    // bytes on standard error stay whole. The rest still has to be read and dropped, or tr would
    // block on a full pipe and the script would never reach its exit 3.
    request.maxOutputBytes = 1000;
    const auto result = runProcess(request);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput, QByteArray(1000, 'x'));
    EXPECT_TRUE(result.standardOutputTruncated);
    EXPECT_EQ(result.standardError.toStdString(), "small");
    EXPECT_FALSE(result.standardErrorTruncated);
}

TEST(ChildProcessTest, AddsOverridesAndRemovesEnvironmentVariables) {
    ::setenv("QUORIX_TEST_KEPT", "kept", 1);
    ::setenv("QUORIX_TEST_REMOVED", "removed", 1);
    ::setenv("QUORIX_TEST_OVERRIDDEN", "old", 1);
    auto request = program(QStringLiteral("/usr/bin/env"));
    request.removeEnvironment = {QStringLiteral("QUORIX_TEST_REMOVED")};
    // The value holds an equals sign and a space; only the first equals sign of an entry separates
    // name from value.
    request.setEnvironment = {{QStringLiteral("QUORIX_TEST_ADDED"), QStringLiteral("a=b c")},
                              {QStringLiteral("QUORIX_TEST_OVERRIDDEN"), QStringLiteral("new")}};
    const auto result = runProcess(request);
    ::unsetenv("QUORIX_TEST_KEPT");
    ::unsetenv("QUORIX_TEST_REMOVED");
    ::unsetenv("QUORIX_TEST_OVERRIDDEN");

    EXPECT_TRUE(result.succeeded());
    const auto variables = lines(result.standardOutput);
    EXPECT_THAT(variables,
                IsSupersetOf<QByteArray>({"QUORIX_TEST_KEPT=kept", "QUORIX_TEST_ADDED=a=b c",
                                          "QUORIX_TEST_OVERRIDDEN=new"}));
    // A variable may appear twice in an environment, so finding the new value does not rule out
    // that the old one is still there.
    EXPECT_THAT(variables, Not(Contains(QByteArray("QUORIX_TEST_OVERRIDDEN=old"))));
    // Searches the raw output for the bare name, so the variable is found with any value, even an
    // empty one.
    EXPECT_THAT(result.standardOutput, Not(HasSubstr("QUORIX_TEST_REMOVED")));
}

TEST(ChildProcessTest, ReplacesTheWholeEnvironment) {
    ::setenv("QUORIX_TEST_KEPT", "kept", 1);
    // No PATH in the new environment: the name is looked up in the default folders.
    auto request = program(QStringLiteral("env"));
    request.inheritEnvironment = false;
    request.setEnvironment = {{QStringLiteral("ONLY"), QStringLiteral("1")}};
    const auto result = runProcess(request);
    ::unsetenv("QUORIX_TEST_KEPT");

    EXPECT_TRUE(result.succeeded()) << result.startError.toStdString();
    EXPECT_EQ(result.standardOutput.toStdString(), "ONLY=1\n");
}

TEST(ChildProcessTest, LooksUpNamesInTheChildsPath) {
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    // The file is closed when the lambda returns, which has to come before the run: Linux refuses
    // to execute a file that is still open for writing.
    const auto writeTool = [](const QString& dir, const QByteArray& script, bool executable) {
        QFile tool(dir + QStringLiteral("/quorix-test-tool"));
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        tool.write(script);
        tool.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
    };
    // Not executable, so the search has to go on to the next folder.
    writeTool(first.path(), "#!/bin/sh\necho first\n", false);
    writeTool(second.path(), "#!/bin/sh\necho second\n", true);

    auto request = program(QStringLiteral("quorix-test-tool"));
    // A relative folder and an empty entry stand between the two tools, and the search has to get
    // past both.
    request.setEnvironment = {
        {QStringLiteral("PATH"), first.path() + QStringLiteral(":relative/dir::") + second.path() +
                                     QStringLiteral(":/bin")}};
    const auto result = runProcess(request);
    EXPECT_TRUE(result.succeeded()) << result.startError.toStdString();
    EXPECT_EQ(result.standardOutput.toStdString(), "second\n");
}

TEST(ChildProcessTest, RunsInTheGivenWorkingDirectory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto request = program(QStringLiteral("/bin/pwd"), {QStringLiteral("-P")});
    request.workingDirectory = dir.path();
    const auto result = runProcess(request);
    EXPECT_TRUE(result.succeeded());
    // The temporary folder may be reached through a symbolic link. pwd -P prints the path with
    // links resolved, so the expected path is resolved too.
    EXPECT_EQ(QString::fromLocal8Bit(result.standardOutput).trimmed(),
              QDir(dir.path()).canonicalPath());
}

TEST(ChildProcessTest, MissingWorkingDirectoryIsAStartError) {
    auto request = program(QStringLiteral("/bin/true"));
    request.workingDirectory = QStringLiteral("/nonexistent/quorix-test-dir");
    // The program itself exists, so the folder is the only reason for the failure, and the error
    // has to name it.
    const auto result = runProcess(request);
    EXPECT_FALSE(result.started);
    EXPECT_THAT(result.startError.toStdString(), HasSubstr("/nonexistent/quorix-test-dir"));
}

TEST(ChildProcessTest, ProgramThatCannotStartIsReportedNotStarted) {
    // The names are a bare name found nowhere, a path that does not exist, a folder, and no name
    // at all.
    for (const QString& name :
         {QStringLiteral("quorix-no-such-program"), QStringLiteral("/nonexistent/quorix-program"),
          QStringLiteral("/tmp"), QString()}) {
        // The error text should name the program but leave out its arguments, which can carry
        // secrets.
        auto request = program(name, {QStringLiteral("--token=not-in-the-error")});
        const auto result = runProcess(request);
        EXPECT_FALSE(result.started) << name.toStdString();
        EXPECT_FALSE(result.startError.isEmpty()) << name.toStdString();
        EXPECT_THAT(result.startError.toStdString(), HasSubstr(name.toStdString()));
        EXPECT_THAT(result.startError.toStdString(), Not(HasSubstr("not-in-the-error")));
    }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The script must print the process ID of its background child and nothing else, and the signal is
// the one expected to end the shell.
struct TimeoutCase {
    const char* name;
    const char* script;
    int signal;
};

// GoogleTest finds this by its name and argument type; without it, a failure would show the
// parameter as raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class ChildProcessTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ChildProcessTimeoutTest, EndsTheChildAndItsGrandchild) {
    auto request = shell(QString::fromUtf8(GetParam().script));
    request.timeout = std::chrono::milliseconds(300);
    // The background sleep inherits the output pipe. If only the shell were killed, the pipe would
    // stay open and reading to its end would take the full 30 seconds.
    const auto result = runProcess(request);
    ASSERT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.terminatingSignal, GetParam().signal);

    bool ok = false;
    const pid_t grandchild = result.standardOutput.trimmed().toInt(&ok);
    ASSERT_TRUE(ok) << result.standardOutput.toStdString();
    // The grandchild is reaped by another process, so it may still be on its way out when
    // runProcess() returns.
    EXPECT_TRUE(waitUntilEnded(grandchild));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessTimeoutTest,
    ::testing::Values(TimeoutCase{"Terminated", "sleep 30 & echo $!; wait", SIGTERM},
                      // Ignored signals stay ignored across exec, so sleep ignores it as well.
                      TimeoutCase{"KilledWhenTermIsIgnored",
                                  "trap '' TERM; sleep 30 & echo $!; wait", SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcessTest, ChildStartsWithCleanSignalsAndNoInheritedDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the standard streams, which the child has in any case, so the check below
    // would say nothing about them.
    ASSERT_GE(leaked, 3);
    sigset_t usr1;
    sigset_t previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal and an ignored one both survive fork and exec, unlike a handler. This sets
    // up one of each, and the child must see neither.
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);
    const auto previousUsr2 = std::signal(SIGUSR2, SIG_IGN);

    // grep is started directly, so /proc/self is grep itself and no shell in between can change
    // its signal state.
    const auto signalState = runProcess(
        program(QStringLiteral("grep"), {QStringLiteral("-E"), QStringLiteral("^Sig(Blk|Ign):"),
                                         QStringLiteral("/proc/self/status")}));
    const auto descriptors = runProcess(
        shell(QStringLiteral("[ -e /proc/$$/fd/%1 ] && echo open || echo closed").arg(leaked)));

    // Signal state and descriptor are put back before the checks, so that a failed one cannot
    // leave them changed for later tests.
    std::signal(SIGUSR2, previousUsr2);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(leaked);

    EXPECT_TRUE(signalState.succeeded()) << signalState.startError.toStdString();
    const auto masks = lines(signalState.standardOutput);
    ASSERT_EQ(masks.size(), 2) << signalState.standardOutput.toStdString();
    EXPECT_EQ(masks[0].toStdString(), "SigBlk:\t0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in every child;
    // no program can use them, and a glibc program installs its own handlers for them.
    const uint64_t ignored = masks[1].sliced(masks[1].indexOf('\t') + 1).toULongLong(nullptr, 16);
    // Signal n is bit n - 1 of the mask, so 32 and 33 are bits 31 and 32. Any other ignored
    // signal, SIGUSR2 included, leaves the result other than zero.
    EXPECT_EQ(ignored & ~((uint64_t{1} << 31) | (uint64_t{1} << 32)), 0u) << masks[1].toStdString();
    EXPECT_EQ(descriptors.standardOutput.toStdString(), "closed\n");
}

TEST(ChildProcessTest, RunsFromManyThreadsAtOnce) {
    constexpr int kThreads = 16;
    // Both vectors get their full size before a thread starts, so no element moves while threads
    // hold references, and each thread uses only its own index.
    std::vector<ChildProcessResult> results(kThreads);
    std::vector<QByteArray> inputs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each input differs in content and length; number 12, for instance, is "12" repeated
        // 20012 times, or 40024 bytes. Output that reaches the wrong caller is therefore noticed.
        inputs[i] = QByteArray::number(i).repeated(20000 + i);
        threads.emplace_back([&, i] {
            // cat ends only when each copy of its input pipe's write end is closed. A child
            // started by another thread that inherited one would hold it open and could push this
            // run into its time-out.
            auto request = program(QStringLiteral("/bin/cat"));
            request.standardInput = inputs[i];
            results[i] = runProcess(request);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i].succeeded()) << i;
        EXPECT_TRUE(results[i].standardOutput == inputs[i]) << i;
    }
}

}  // namespace
}  // namespace base
