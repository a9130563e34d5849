/*
 * Starts a program with pipes on its three standard streams, feeds it input, keeps its output up
 * to a cap and enforces a time limit. runProcess builds the child's environment, finds the
 * program, makes the pipes and spawns; superviseChild then runs one poll loop in the calling
 * thread until the child is done, and reaps it. The child leads its own process group and stays
 * unreaped while signals may still be sent, so the group id remains its own. A failure before the
 * start is returned as text in startError, later ones through the exit code, signal and time-out
 * fields.
 */
#include "base/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// Used twice: between SIGTERM and SIGKILL, and again after SIGKILL before the loop stops waiting
// for the pipes to close.
constexpr auto kKillGrace = std::chrono::seconds(2);
// Without a pidfd the loop has to look for the child's end on its own.
constexpr int kExitCheckMs = 20;

// Sole owner of a file descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is
// closed by one owner only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // The other side is emptied before reset() looks at fd_, so even a self-move keeps the
        // descriptor open.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// O_CLOEXEC keeps a child spawned by another thread meanwhile from holding our ends open.
bool makePipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return true;
}

// Applied to our ends only. The two ends of a pipe carry separate status flags, so the child still
// sees ordinary blocking streams.
bool setNonBlocking(const UniqueFd& fd) {
    return ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0;
}

QString errorText(int error) {
    return QString::fromStdString(std::system_category().message(error));
}

// A child that closes its standard input early turns our next write into SIGPIPE, which would
// end the whole application. Blocking it in this thread turns it into EPIPE instead.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending is not ours; remembering it keeps the destructor from
        // swallowing it.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            // The zero time-out makes this a poll. Our own SIGPIPE has to be taken off before the
            // old mask returns, or it would be delivered at that moment.
            sigtimedwait(&pipeSet_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipeSet_;
    sigset_t previous_;
    bool wasPending_ = false;
};

// The order decides conflicts: a name that is both removed and set ends up with the set value. The
// map also leaves one entry per name.
std::map<QByteArray, QByteArray> childEnvironment(const ChildProcessRequest& request) {
    std::map<QByteArray, QByteArray> env;
    if (request.inheritEnvironment) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const QByteArrayView text(*entry);
            const qsizetype eq = text.indexOf('=');
            // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
            // Entries with no name or no equals sign are dropped.
            if (eq > 0) {
                env[text.first(eq).toByteArray()] = text.sliced(eq + 1).toByteArray();
            }
        }
    }
    for (const QString& name : request.removeEnvironment) {
        env.erase(name.toLocal8Bit());
    }
    for (auto it = request.setEnvironment.cbegin(); it != request.setEnvironment.cend(); ++it) {
        env[it.key().toLocal8Bit()] = it.value().toLocal8Bit();
    }
    return env;
}

// Only absolute PATH entries count: a relative one would be resolved here against our working
// directory but by the child against its own.
QByteArray findProgram(const QByteArray& program, const QByteArray& path) {
    if (program.contains('/')) {
        // A path with a slash is taken as it stands and not checked here. If it is relative, it is
        // resolved in the child after the change to its working directory.
        return program;
    }
    if (program.isEmpty()) {
        return {};
    }
    for (const QByteArray& dir : path.split(':')) {
        if (!dir.startsWith('/')) {
            continue;
        }
        const QByteArray candidate = dir + '/' + program;
        struct stat st;
        if (::stat(candidate.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.constData(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// The pointers borrow from the strings, which must neither change nor go away before the spawn.
// The closing null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<QByteArray>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (QByteArray& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Returns 0 or the errno of the failed step.
int spawn(pid_t& pid, const QByteArray& path, const ChildProcessRequest& request,
          std::vector<QByteArray>& argv, std::vector<QByteArray>& envp, const Pipe& in,
          const Pipe& out, const Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return rc;
    }
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // Its own process group, so that a time-out reaches whatever the child started. Signal
    // mask and dispositions start clean: ours (SIGPIPE blocked, perhaps ignored) would leak
    // through exec otherwise.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const QByteArray dir = request.workingDirectory.toLocal8Bit();
    int rc = 0;
    // Keeps the first error. Later steps still run, but their results no longer count, and the
    // spawn is skipped unless everything succeeded.
    const auto step = [&rc](int stepResult) {
        if (rc == 0) {
            rc = stepResult;
        }
    };
    // The copies made by dup2 do not inherit O_CLOEXEC, so the three standard streams survive exec
    // while the original pipe ends do not.
    step(posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO));
    step(posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO));
    step(posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO));
    // File actions run in the order they were added. This one closes everything from descriptor 3
    // up, so it must follow the dup2 steps that still need the pipe ends.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
    if (!dir.isEmpty()) {
        step(posix_spawn_file_actions_addchdir_np(&actions, dir.constData()));
    }
    step(posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Group 0 means a new group whose id is the child's own pid, which is why kill() can later
    // address it as -pid.
    step(posix_spawnattr_setpgroup(&attr, 0));
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &all));
    if (rc == 0) {
        auto argvPointers = pointers(argv);
        auto envPointers = pointers(envp);
        rc = posix_spawn(&pid, path.constData(), &actions, &attr, argvPointers.data(),
                         envPointers.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool hasExited(pid_t pid) {
    // WNOWAIT leaves the child to be reaped later, so its pid stays reserved. With WNOHANG the
    // call also succeeds when nothing has ended; si_pid then stays 0 and the comparison fails.
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void readInto(UniqueFd& fd, QByteArray& sink, bool& truncated, qsizetype cap) {
    char buffer[64 * 1024];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        // With a cap of 100, 90 bytes stored and 30 read, 10 are kept and the stream is marked
        // truncated. Once the sink is full, keep is 0 and the data is only drained.
        const qsizetype keep = std::clamp<qsizetype>(cap - sink.size(), 0, n);
        sink.append(buffer, keep);
        truncated = truncated || keep < n;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a real error closes our end, which also takes it out of the poll set.
        // EAGAIN and EINTR leave it open for the next round.
        fd.reset();
    }
}

// Writes as much as the pipe accepts and remembers where to go on: if 4 of 10 bytes fit, the next
// call starts at offset 4. Closing after the last byte gives the child its end of input.
void writeFrom(UniqueFd& fd, const QByteArray& data, qsizetype& offset) {
    const ssize_t n = ::write(fd.get(), data.constData() + offset, data.size() - offset);
    if (n >= 0) {
        offset += n;
        if (offset == data.size()) {
            fd.reset();
        }
    } else if (errno != EAGAIN && errno != EINTR) {
        fd.reset();  // EPIPE: the child will read no more
    }
}

int pollWaitMs(Clock::time_point deadline, bool havePidfd) {
    // Rounded up, because 0.4 ms cut down to 0 would make poll() return at once and the loop spin
    // until the deadline. A deadline already past clamps to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    return havePidfd ? ms : std::min(ms, kExitCheckMs);
}

// Feeds and drains the child until it has ended and closed its output or the time-out has run
// its course, then reaps it.
void superviseChild(pid_t pid, const ChildProcessRequest& request, UniqueFd& input,
                    UniqueFd& output, UniqueFd& errors, ChildProcessResult& result) {
    // glibc 2.36 declares pidfd_open without C linkage, so the call goes straight to the kernel.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    qsizetype inputOffset = 0;
    if (request.standardInput.isEmpty()) {
        // With nothing to send, the child sees end of input right away instead of waiting for it.
        input.reset();
    }

    // Keeps the deadline arithmetic in range.
    const auto timeout =
        std::min<std::chrono::milliseconds>(request.timeout, std::chrono::hours(24 * 365));
    auto deadline = Clock::now() + timeout;
    enum class Phase { Running, Terminating, Killed } phase = Phase::Running;
    bool exited = false;
    for (;;) {
        if (!exited && !pidfd) {
            exited = hasExited(pid);
        }
        // Both parts are needed: after the exit there may be unread output in the pipes, and a
        // descendant may still be writing to them.
        if (exited && !output && !errors) {
            break;
        }
        // Each expiry moves one phase on. With a time-out of 60 s, SIGTERM goes out at about 60 s,
        // SIGKILL at about 62 s, and at about 64 s the loop gives up on pipes that are still open.
        if (Clock::now() >= deadline) {
            if (phase == Phase::Running) {
                result.timedOut = true;
                ::kill(-pid, SIGTERM);
                phase = Phase::Terminating;
            } else if (phase == Phase::Terminating) {
                ::kill(-pid, SIGKILL);
                phase = Phase::Killed;
            } else {
                break;  // what still holds the pipes has left the group
            }
            deadline = Clock::now() + kKillGrace;
        }

        // Room for the three pipe ends and the pidfd. Closed descriptors are left out, and since
        // the array never moves, the pointers returned by watch stay valid for this round.
        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
            if (!fd) {
                return nullptr;
            }
            fds[count] = pollfd{fd.get(), events, 0};
            return &fds[count++];
        };
        const pollfd* inputPoll = watch(input, POLLOUT);
        const pollfd* outputPoll = watch(output, POLLIN);
        const pollfd* errorsPoll = watch(errors, POLLIN);
        // A pidfd stays readable once the process has ended, so it is not watched again after
        // that; otherwise poll() would return at once every time while output is still open.
        const pollfd* exitPoll = exited ? nullptr : watch(pidfd, POLLIN);

        if (::poll(fds, count, pollWaitMs(deadline, bool(pidfd))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::kill(-pid, SIGKILL);  // cannot watch the child any more; do not leave it behind
            break;
        }
        // Any event counts, not just POLLOUT: poll() reports POLLERR and POLLHUP unasked. Acting
        // on them lets the write or read fail or reach the end and close the descriptor, where
        // ignoring them would keep the loop spinning.
        if (inputPoll && inputPoll->revents != 0) {
            writeFrom(input, request.standardInput, inputOffset);
        }
        if (outputPoll && outputPoll->revents != 0) {
            readInto(output, result.standardOutput, result.standardOutputTruncated,
                     request.maxOutputBytes);
        }
        if (errorsPoll && errorsPoll->revents != 0) {
            readInto(errors, result.standardError, result.standardErrorTruncated,
                     request.maxOutputBytes);
        }
        if (exitPoll && exitPoll->revents != 0) {
            exited = true;
        }
    }
    // The leader is not reaped yet, so the group id cannot have been reused: this reaches
    // stragglers that ignored SIGTERM and nothing else.
    if (phase != Phase::Running) {
        ::kill(-pid, SIGKILL);
    }

    // This frees the pid, so no signal may go to the group from here on. The wait blocks until the
    // child has really ended, and a wait interrupted by a signal is repeated.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // At most one of the two fields is set; the other keeps its default from the result struct.
    if (waited == pid) {
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.terminatingSignal = WTERMSIG(status);
        }
    }
}

}  // namespace

ChildProcessResult runProcess(const ChildProcessRequest& request) {
    ChildProcessResult result;
    const QString programName =
        request.program.isEmpty() ? QStringLiteral("\"\"") : request.program;

    // Built before the lookup, because the program is searched in the PATH the child will have,
    // not in ours. The fixed list applies only if that environment has no PATH at all; an empty
    // PATH finds nothing.
    const auto env = childEnvironment(request);
    const auto pathEntry = env.find("PATH");
    const QByteArray program = request.program.toLocal8Bit();
    const QByteArray path = findProgram(
        program, pathEntry != env.end() ? pathEntry->second : "/usr/local/bin:/usr/bin:/bin");
    if (path.isEmpty()) {
        result.startError = QStringLiteral("program not found: %1").arg(programName);
        return result;
    }

    // argv[0] is the name as the caller gave it, while the path found is passed to the spawn
    // separately.
    std::vector<QByteArray> argv{program};
    for (const QString& argument : request.arguments) {
        argv.push_back(argument.toLocal8Bit());
    }
    std::vector<QByteArray> envp;
    envp.reserve(env.size());
    for (const auto& [name, value] : env) {
        envp.push_back(name + '=' + value);
    }

    Pipe in, out, err;
    if (!makePipe(in) || !makePipe(out) || !makePipe(err) || !setNonBlocking(in.write) ||
        !setNonBlocking(out.read) || !setNonBlocking(err.read)) {
        result.startError =
            QStringLiteral("cannot start %1: %2").arg(programName, errorText(errno));
        return result;
    }

    // Lives until the function returns and so covers every write to the child. The child does not
    // inherit the block, since the spawn gives it an empty mask.
    SigpipeBlock sigpipeBlock;
    pid_t pid = -1;
    if (const int rc = spawn(pid, path, request, argv, envp, in, out, err); rc != 0) {
        result.startError =
            request.workingDirectory.isEmpty()
                ? QStringLiteral("cannot start %1: %2").arg(programName, errorText(rc))
                : QStringLiteral("cannot start %1 in %2: %3")
                      .arg(programName, request.workingDirectory, errorText(rc));
        return result;
    }
    result.started = true;
    // Our copies of the child's ends must go before supervision starts. With a write end still
    // open here, its output would never reach end of file, and with the read end open, a write to
    // a child that stopped reading would not fail with EPIPE.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    superviseChild(pid, request, in.write, out.read, err.read, result);
    return result;
}

}  // namespace base
