#pragma once

// Network namespaces that one test makes for itself and removes again, also when it fails or
// when an earlier run crashed before it could. Their names carry the test process's id, so runs
// side by side never meet, and no datagram of theirs ever leaves them.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QStringList>

#include "base/ChildProcess.h"

namespace e2e {

inline constexpr const char* kPrefix = "qxe2e-";

struct CommandResult {
    bool ok = false;
    std::string output;
};

// argv only; `ip` and `nft` live in sbin, which a CI user's PATH may lack.
inline CommandResult command(const QStringList& argv, const QByteArray& input = {}) {
    base::ChildProcessRequest request;
    request.program = argv.front();
    request.arguments = argv.mid(1);
    request.standardInput = input;
    request.timeout = std::chrono::seconds(20);
    request.setEnvironment["PATH"] = QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin");
    const base::ChildProcessResult result = base::runProcess(request);
    return {
        result.succeeded(),
        (result.standardOutput + result.standardError + result.startError.toUtf8()).toStdString()};
}

inline void mustRun(const QStringList& argv, const QByteArray& input = {}) {
    const CommandResult result = command(argv, input);
    if (!result.ok)
        throw std::runtime_error(argv.join(' ').toStdString() + ": " + result.output);
}

// Whether this process may make namespaces at all: root, with iproute2 and kernel support.
inline bool namespacesAvailable() {
    return geteuid() == 0 && command({"ip", "netns", "list"}).ok;
}

// Skips a test whose machine lacks what it needs, or fails it where QUORIX_E2E_REQUIRED is set:
// CI runs as root with every package installed, so an end-to-end test that cannot run there is
// a fault of the set-up, not a pass.
#define QUORIX_E2E_SKIP(reason)                   \
    do {                                          \
        if (std::getenv("QUORIX_E2E_REQUIRED")) { \
            GTEST_FAIL() << reason;               \
        } else {                                  \
            GTEST_SKIP() << reason;               \
        }                                         \
    } while (0)

class NetworkNamespaces {
public:
    NetworkNamespaces() { removeAbandoned(); }
    ~NetworkNamespaces() {
        for (const std::string& name : names_)
            command({"ip", "netns", "del", QString::fromStdString(name)});
    }
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    // Makes "<prefix><pid>-<role>" with its loopback up and returns the name.
    std::string add(const std::string& role) {
        const std::string name = kPrefix + std::to_string(getpid()) + "-" + role;
        mustRun({"ip", "netns", "add", QString::fromStdString(name)});
        names_.push_back(name);
        mustRun({"ip", "-n", QString::fromStdString(name), "link", "set", "lo", "up"});
        return name;
    }

    // Moves the calling thread into the namespace; false when it cannot. Threads and children
    // it starts afterwards live there too: a program's main that enters one before any other
    // thread exists runs wholly inside it.
    static bool enter(const std::string& name) {
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        return entered;
    }

    // Runs `fn` on a thread of its own that lives in the namespace: sockets it opens and the
    // /proc/sys/net files it writes are the namespace's.
    static void inside(const std::string& name, const std::function<void()>& fn) {
        std::exception_ptr failure;
        std::thread([&] {
            try {
                if (!enter(name))
                    throw std::runtime_error("cannot enter " + name);
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    // Namespaces of test runs whose process is gone.
    static void removeAbandoned() {
        const CommandResult list = command({"ip", "netns", "list"});
        for (const QString& line : QString::fromStdString(list.output).split('\n')) {
            const QString name = line.section(' ', 0, 0);
            if (!name.startsWith(kPrefix))
                continue;
            const pid_t owner = name.mid(qsizetype(strlen(kPrefix))).section('-', 0, 0).toInt();
            if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
                command({"ip", "netns", "del", name});
        }
    }

    std::vector<std::string> names_;
};

}  // namespace e2e
