#pragma once

// Helper programs that one test starts and stops: each in a process group of its own, so that
// stopping it also stops what it forked, and dying with the test program even when that
// crashes. Standard error, and standard output unless the test talks to the program, go to a
// log file; a program the test talks to reads lines on its standard input and writes lines on
// its standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct HelperOptions {
    // Laid over the test program's environment: the way to hand a helper a secret.
    std::map<std::string, std::string> environment;
    // Standard input and output are pipes to the test rather than /dev/null and the log.
    bool talk = false;
};

class HelperProcess {
public:
    // `program` is a full path: helpers must be the system's own, not the first in PATH.
    HelperProcess(std::string program, std::vector<std::string> arguments, std::string logPath,
                  HelperOptions options = {})
        : logPath_(std::move(logPath)) {
        if (access(program.c_str(), X_OK) != 0)
            throw std::runtime_error(program + " is not installed");
        arguments.insert(arguments.begin(), std::move(program));
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            if (!options.environment.contains(variable.substr(0, variable.find('='))))
                environment.push_back(variable);
        }
        for (const auto& [name, value] : options.environment)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        int toChild[2] = {-1, -1};
        int fromChild[2] = {-1, -1};
        if (options.talk && (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        // Everything the child needs is prepared before the fork: after it, only calls that are
        // safe in the child of a threaded process.
        const char* log = logPath_.c_str();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int in = options.talk ? toChild[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in < 0 || out < 0)
                _exit(126);
            dup2(in, STDIN_FILENO);
            dup2(options.talk ? fromChild[1] : out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        if (options.talk) {
            close(toChild[0]);
            close(fromChild[1]);
            in_ = toChild[1];
            out_ = fromChild[0];
        }
    }

    ~HelperProcess() {
        if (in_ >= 0)
            close(in_);
        if (!exited()) {
            kill(-pid_, SIGTERM);
            waitForExit(std::chrono::seconds(3));
        }
        // Whatever it forked may outlive it in its group.
        kill(-pid_, SIGKILL);
        if (!exited_)
            waitpid(pid_, nullptr, 0);
        if (out_ >= 0)
            close(out_);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the helper has gone");
    }

    // The next line of its standard output, or none when it ended or said nothing in time.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // To the program alone, not to what it forked.
    void signal(int number) {
        if (!exited())
            kill(pid_, number);
    }

    pid_t pid() const { return pid_; }

    bool exited() {
        int status = 0;
        if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
    }

    // Its exit code (-1 when a signal ended it) once it ended within the limit.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitCode_;
    }

    std::string log() const {
        std::ifstream in(logPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string logPath_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool exited_ = false;
    int exitCode_ = -1;
};

// A private folder for one test's files; kept when the test failed, so that what it holds
// (logs, screenshots) can be looked at.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorix-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        if (::testing::Test::HasFailure())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls every 50 ms until `ready` holds or the limit has passed.
template <typename Ready>
bool waitUntil(std::chrono::milliseconds limit, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline bool acceptsConnections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

}  // namespace support
