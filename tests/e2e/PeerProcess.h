#pragma once

// A program running in a network namespace whose standard input and output the test holds:
// it reads and writes one JSON object a line. It dies with the test program, and is stopped,
// with every process it started, when this object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

namespace e2e {

class PeerProcess {
public:
    PeerProcess(const std::string& ns, const std::string& program, std::vector<std::string> args,
                std::string errorLog)
        : errorLog_(std::move(errorLog)) {
        std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, program};
        if (access(argv[0].c_str(), X_OK) != 0)
            argv[0] = "/sbin/ip";
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const char* log = errorLog_.c_str();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int err = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0)
                _exit(126);
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execv(raw[0], raw.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~PeerProcess() {
        close(in_);
        kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, WNOHANG);
        close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void send(const QJsonObject& object) {
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
        if (write(in_, line.constData(), static_cast<size_t>(line.size())) != line.size())
            throw std::runtime_error("peer has gone");
    }

    // The next line that holds `key`, waiting at most `limit`; lines without it are skipped.
    std::optional<QJsonObject> receive(const QString& key, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                const QJsonObject object =
                    QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
                lines_ += line + "\n";
                if (object.contains(key))
                    return object;
                continue;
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

    // What it printed so far and what it wrote to its standard error, for failure messages.
    std::string transcript() const {
        std::ifstream in(errorLog_);
        return lines_ + std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string errorLog_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string lines_;
};

}  // namespace e2e
