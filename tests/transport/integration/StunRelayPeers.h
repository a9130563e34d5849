#pragma once

// Real STUN and SOCKS5 servers for one test: coturn as a plain STUN server and dante as a SOCKS5
// proxy that relays datagrams, both on 127.0.0.1 at free ports with their files in a private
// temporary folder. Each is ready (it answers) once constructed and stopped when destroyed.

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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "transport/StunHelper.h"

namespace transport::test {

using namespace std::chrono_literals;
using support::HelperProcess;
using support::ScratchFolder;

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A port nobody holds right now: the kernel's pick for a socket bound to port 0, let go again.
inline uint16_t freeLoopbackPort(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("no free loopback port");
    close(fd);
    return ntohs(addr.sin_port);
}

// Daemons live in sbin, which a CI user's PATH may lack.
inline std::string findProgram(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
}

// Polls `ready` every 50 ms for up to ten seconds while the server runs.
template <typename Ready>
void waitUntilReady(HelperProcess& process, const std::string& name, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (process.exited() || std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(name + " did not come up:\n" + process.log());
        std::this_thread::sleep_for(50ms);
    }
}

class CoturnServer {
public:
    CoturnServer()
        : port_(freeLoopbackPort(SOCK_DGRAM)),
          process_(
              findProgram("turnserver"),
              {"-n", "--stun-only", "--listening-ip=127.0.0.1",
               "--listening-port=" + std::to_string(port_), "--no-tcp", "--no-tls", "--no-dtls",
               "--no-cli", "--no-rfc5780", "--log-file=stdout", "--simple-log",
               "--pidfile=" + folder_.file("turnserver.pid"), "--userdb=" + folder_.file("turndb")},
              folder_.file("turnserver.log")) {
        waitUntilReady(process_, "turnserver", [this] { return answers(); });
    }

    StunServer server() const { return {"127.0.0.1", port_}; }
    uint16_t port() const { return port_; }

private:
    bool answers() const {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto request = StunHelper::buildBindingRequest();
        const sockaddr_in to = loopback(port_);
        sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd readable{fd, POLLIN, 0};
        uint8_t buffer[512];
        const bool answered =
            poll(&readable, 1, 100) > 0 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 20;
        close(fd);
        return answered;
    }

    ScratchFolder folder_;
    uint16_t port_;
    HelperProcess process_;
};

// Relays only between loopback addresses: the proxy refuses to send anywhere else. It allows
// the SOCKS commands given (dante's names: udpassociate, udpreply, connect).
class DanteServer {
public:
    explicit DanteServer(std::vector<std::string> commands = {"udpassociate", "udpreply"})
        : port_(freeLoopbackPort(SOCK_STREAM)) {
        std::ofstream config(folder_.file("danted.conf"));
        config << "logoutput: stderr\n"
               << "internal: 127.0.0.1 port = " << port_ << "\n"
               << "external: 127.0.0.1\n"
               << "clientmethod: none\n"
               << "socksmethod: none\n"
               << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
        for (const std::string& command : commands)
            config << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: " << command
                   << " }\n";
        config.close();
        process_.emplace(findProgram("danted"),
                         std::vector<std::string>{"-f", folder_.file("danted.conf"), "-p",
                                                  folder_.file("danted.pid"), "-N", "1"},
                         folder_.file("danted.log"));
        waitUntilReady(*process_, "danted", [this] { return accepts(); });
    }

    int port() const { return port_; }

private:
    bool accepts() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port_);
        const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return connected;
    }

    ScratchFolder folder_;
    uint16_t port_;
    std::optional<HelperProcess> process_;
};

}  // namespace transport::test
