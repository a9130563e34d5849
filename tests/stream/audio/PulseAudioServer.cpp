/*
 * Runs a private PulseAudio daemon for the length of a test. The constructor makes a temporary
 * folder, writes the daemon's start-up script there, starts the daemon through spawn() and polls
 * until a client gets an answer. It then starts one recorder per sink and waits for sound data
 * from both before started_ becomes true. The socket, log and recordings all live in folder_, and
 * children_ holds the processes that the destructor ends before it removes that folder.
 */
#include "PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <QFile>

namespace stream::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The socket path here must stay the one that PULSE_SERVER names in the constructor, run() and
// spawn(), or clients will not find the daemon.
QByteArray script(const QString& folder) {
    const QByteArray sinkFormat = " rate=48000 format=float32le channels=2\n";
    return "load-module module-native-protocol-unix auth-anonymous=1 socket=" + folder.toUtf8() +
           "/native\n" + "load-module module-null-sink sink_name=Default" + sinkFormat +
           "load-module module-null-sink sink_name=BlackHole" + sinkFormat +
           "set-default-sink Default\n" + "set-default-source Default.monitor\n";
}

// Ends a child: politely, then for good, and reaps it.
void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    // With a 20 ms pause between checks, a child gets up to about 250 chances to leave before
    // SIGKILL.
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Failure never throws here: each early return leaves started_ false, and the destructor still
// cleans up whatever was made.
PulseAudioServer::PulseAudioServer() {
    // A writable array, because mkdtemp() replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/quorix-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
        return;
    }
    folder_ = QString::fromUtf8(pattern);
    const std::string folder = folder_.toStdString();
    QFile file(folder_ + "/default.pa");
    if (!file.open(QIODevice::WriteOnly) || file.write(script(folder_)) < 0) {
        return;
    }
    // Flushes QFile's buffer, so the daemon finds the whole script when it reads it.
    file.close();

    // In the foreground, on the script alone, never leaving by itself. As root it runs as a
    // user daemon all the same; real-time scheduling is left alone, a container refuses it.
    const pid_t daemon =
        spawn({"/usr/bin/pulseaudio", "--daemonize=no", "--system=no", "--disallow-exit",
               "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
               "-n", "-F", folder + "/default.pa", "--log-level=info",
               "--log-target=newfile:" + folder + "/daemon.log"},
              "/dev/null");
    if (daemon < 0) {
        return;
    }
    ::setenv("PULSE_SERVER", ("unix:" + folder + "/native").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
    for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
        // An early exit, including the 127 of a failed execve(), ends the wait at once. This
        // waitpid() has reaped the daemon, so its pid must leave children_: the system may reuse
        // the number, and the destructor would signal a stranger.
        if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
            children_.clear();
            return;
        }
        // The socket file is a cheap first test; only an answer to pactl proves that the daemon
        // serves clients.
        if (std::filesystem::exists(folder + "/native") &&
            run("pactl", {"info"}, {}, 5s).succeeded()) {
            started_ = keepSinksAwake();
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

PulseAudioServer::~PulseAudioServer() {
    // Newest first, so the recorders end before the daemon they are connected to.
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
        end(*child);
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_RUNTIME_PATH");
    if (!folder_.isEmpty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_.toStdString(), ignored);
    }
}

QString PulseAudioServer::log() const {
    QFile file(folder_ + "/daemon.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

base::ChildProcessResult PulseAudioServer::run(const QString& program, const QStringList& arguments,
                                               const QByteArray& input,
                                               std::chrono::milliseconds timeout) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.standardInput = input;
    request.timeout = timeout;
    request.setEnvironment = {{"PULSE_SERVER", "unix:" + folder_ + "/native"}, {"HOME", folder_}};
    return base::runProcess(request);
}

// Returns the child's pid, or a negative value when the output file cannot be opened or fork()
// fails. A program that cannot be executed still yields a pid and shows only later, as exit status
// 127.
pid_t PulseAudioServer::spawn(std::vector<std::string> arguments, const std::string& output) {
    const std::string folder = folder_.toStdString();
    std::vector<std::string> environment = {"HOME=" + folder,
                                            "XDG_CONFIG_HOME=" + folder + "/config",
                                            "XDG_RUNTIME_DIR=" + folder,
                                            "PULSE_RUNTIME_PATH=" + folder,
                                            "PULSE_STATE_PATH=" + folder + "/state",
                                            "PULSE_SERVER=unix:" + folder + "/native",
                                            "PATH=/usr/bin:/bin"};
    // Everything the child needs is made before fork(): after it, only exec-safe calls.
    std::vector<char*> argv, envp;
    // These pointers reach into the strings themselves, so neither vector may change until
    // execve() has used them.
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Close-on-exec drops this descriptor in the new program, while the copy dup2() makes on
    // standard output stays open.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent pid reveals that, and the child leaves.
        if (::getppid() != parent || ::dup2(out, STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid > 0) {
        children_.push_back(pid);
    }
    return pid;
}

bool PulseAudioServer::keepSinksAwake() {
    const std::string folder = folder_.toStdString();
    std::vector<std::string> outputs;
    // At 8000 two-byte samples a second, a recorder writes 16000 bytes a second, or 320 per 20 ms
    // piece, and its file grows until the server is destroyed.
    for (const std::string sink : {"Default", "BlackHole"}) {
        outputs.push_back(folder + "/" + sink + ".awake");
        // Little sound, asked for in pieces of 20 ms.
        if (spawn({"/usr/bin/parec", "--device=" + sink + ".monitor", "--format=s16le",
                   "--rate=8000", "--channels=1", "--raw", "--latency-msec=20"},
                  outputs.back()) < 0) {
            return false;
        }
    }
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        bool delivering = true;
        // spawn() has already created both files empty, so a size above zero means that the
        // recorder has received sound. One silent sink is enough to keep waiting.
        for (const auto& output : outputs) {
            std::error_code error;
            delivering = delivering && std::filesystem::file_size(output, error) > 0;
        }
        if (delivering) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace stream::test
