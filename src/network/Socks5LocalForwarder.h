#pragma once

// A plain TCP relay on 127.0.0.1 that carries every accepted connection through the SOCKS5 proxy
// on the same machine (the mesh node's) to one fixed IPv4 target, for clients that can only dial
// a plain address. Its static connectViaSocks5 is also the SOCKS5 client on its own.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "network/UniqueFd.h"

namespace network {

class Socks5LocalForwarder {
public:
    // create and connectViaSocks5, or a test's stand-ins for them.
    using Factory = std::function<std::unique_ptr<Socks5LocalForwarder>(
        int socksPort, const QString& targetIP, int targetPort, int preferredLocalPort)>;
    using Connect = std::function<UniqueFd(int socksPort, const QString& targetIP, int targetPort,
                                           int timeoutMs)>;

    // Listening once it returns; none when no listening socket can be had. `preferredLocalPort`
    // of 1 or more asks for that port and falls back to any free one when it is taken; 0 or less
    // asks for any free port.
    static std::unique_ptr<Socks5LocalForwarder> create(int socksPort, const QString& targetIP,
                                                        int targetPort, int preferredLocalPort);
    // Stops; connections still being opened end on their own within their exchange's time-out.
    ~Socks5LocalForwarder();
    Socks5LocalForwarder(const Socks5LocalForwarder&) = delete;
    Socks5LocalForwarder& operator=(const Socks5LocalForwarder&) = delete;

    // The port bound on 127.0.0.1.
    int localPort() const { return localPort_; }

    // Accepts nothing more and ends every relayed connection at once. Final; harmless when
    // repeated, from any thread.
    void stop();

    // A TCP connection to targetIP:targetPort through the SOCKS5 proxy on 127.0.0.1:socksPort
    // (no authentication, CONNECT to an IPv4 address), blocking; none on any failure. `timeoutMs`
    // bounds each send and receive of the exchange; the socket returned has no time-out left.
    static UniqueFd connectViaSocks5(int socksPort, const QString& targetIP, int targetPort,
                                     int timeoutMs);

private:
    // What the tasks on the queue share: it outlives the owner's handle until the last task ends.
    struct State {
        int listenFd = -1;  // -1 once the accept loop has closed it
        int socksPort = 0;
        QString targetIP;
        int targetPort = 0;
        std::mutex lock;
        bool stopped = false;
        std::set<int> activeFds;
    };

    Socks5LocalForwarder(std::shared_ptr<State> state, int localPort);

    static void acceptLoop(const std::shared_ptr<State>& state);
    static void handleClient(const std::shared_ptr<State>& state, int clientFd);
    static std::optional<std::vector<uint8_t>> readExact(int fd, std::size_t count);
    static void pipe(int from, int to);

    int localPort_;
    std::shared_ptr<State> state_;
};

}  // namespace network
