/*
 * Exercises the SOCKS5 client exchange and the loopback forwarder built on it, over real sockets.
 * ScriptedSocks5Server plays both the proxy and the target behind it: it runs one Script on a
 * thread of its own for each connection and records the last request. Tests either call
 * connectViaSocks5 or dial the forwarder's local port, then judge the outcome by the bytes that
 * arrive before the end of stream and by the time taken. Holding the server's replies lets a test
 * stop the forwarder in the middle of an exchange.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "LoopbackSockets.h"
#include "network/Socks5LocalForwarder.h"

using network::Socks5LocalForwarder;
using network::UniqueFd;
using namespace network::test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool sendBytes(int fd, const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program. A partial send counts as failure.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// TCP may deliver the bytes in pieces, so this loops until the count is reached. An end of stream
// or an error before that gives false.
bool readExactly(int fd, uint8_t* into, size_t count) {
    size_t have = 0;
    while (have < count) {
        const ssize_t n = recv(fd, into + have, count - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

// Everything up to end of stream, or none when nothing more came within `limit`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
    std::string all;
    // One deadline for the whole call: a peer that keeps sending does not extend it. When it
    // passes, whatever was read so far is dropped and none is returned.
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // A reset counts as the end just like an orderly close, so callers learn that the
        // connection is over but not how it ended.
        if (n <= 0)
            return all;
        all.append(chunk, static_cast<size_t>(n));
    }
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// What a scripted proxy says to each connection, and what it does once the exchange is over.
struct Script {
    enum class Then {
        echo,            // sends back every byte until the client ends its stream
        answerAfterEnd,  // reads to the client's end of stream, then answers "got:<bytes>"
        close,           // ends the connection right after its reply
    };
    Bytes methodReply = {0x05, 0x00};
    Bytes connectReply = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90};
    bool silent = false;  // takes the connection and never says a word
    Then then = Then::echo;
};

// A SOCKS5 proxy on loopback that plays one script to every connection and records what the
// clients sent. It carries nothing anywhere: after the reply it plays the target itself.
class ScriptedSocks5Server {
public:
    // The members are initialized in the order of their declaration, not of this list, so
    // listener_ has to stay declared before port_, which is read from it.
    explicit ScriptedSocks5Server(Script script)
        : script_(std::move(script)), listener_(listenOn(0)), port_(portOf(listener_.get())) {
        // Started in the body, when each member is ready: the thread uses mutex_ and others that
        // are declared after acceptor_.
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    // The order matters. Clearing held_ and shutting the sockets down wakes the connection threads
    // from their waits and reads. The acceptor is joined first, so connections_ can no longer grow
    // while it is walked. The descriptors are closed last, when no thread can use a number the
    // system may have given to something else.
    ~ScriptedSocks5Server() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            held_ = false;
            for (const int fd : fds_)
                shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        acceptor_.join();
        for (std::thread& t : connections_)
            t.join();
        for (const int fd : fds_)
            close(fd);
    }

    uint16_t port() const { return port_; }
    // Counts connections accepted since the start; finished ones stay in fds_ until destruction.
    int accepted() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(fds_.size());
    }
    Bytes lastRequest() const {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }
    // Replies to CONNECT wait until released.
    void holdReplies() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void releaseReplies() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    bool waitForRequests(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // changed_ announces requests, releases and ended connections alike, so each waiter has to
        // check its own condition.
        return changed_.wait_for(lock, limit, [&] { return requests_ >= count; });
    }
    // Whether the client's side of connection `index` has ended within `limit`.
    bool clientEnded(size_t index, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return ended_.size() > index && ended_[index]; });
    }

private:
    void acceptAll() {
        for (;;) {
            pollfd readable{listener_.get(), POLLIN, 0};
            // The short time-out lets the loop notice stopping_ when no client connects.
            const int ready = poll(&readable, 1, 20);
            // Held from the check of stopping_ until the socket is stored, so the destructor
            // cannot miss one accepted while it shuts the others down.
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            if (ready <= 0)
                continue;
            const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            fds_.push_back(fd);
            ended_.push_back(false);
            const size_t index = ended_.size() - 1;
            // Takes the descriptor and index by value: both are locals of this round, and the
            // vectors may move their contents as they grow.
            connections_.emplace_back([this, fd, index] {
                play(fd);
                std::lock_guard lock(mutex_);
                // Needs the lock even though each thread has its own index, since vector<bool>
                // packs several flags into one byte.
                ended_[index] = true;
                changed_.notify_all();
            });
        }
    }

    // Plays the proxy's side in order: greeting, method reply, request, connect reply, then the
    // scripted ending. It never closes the socket, which is left to the destructor, so an ending
    // the client should see has to be sent with shutdown().
    void play(int fd) {
        if (script_.silent) {
            uint8_t ignored;
            recv(fd, &ignored, 1, 0);  // until the client goes or the server stops
            return;
        }
        // Exactly three bytes, which is a greeting that offers a single method. A longer one would
        // leave bytes behind and shift the request read next.
        Bytes greeting(3);
        if (!readExactly(fd, greeting.data(), greeting.size()) ||
            !sendBytes(fd, script_.methodReply))
            return;
        if (script_.methodReply.size() < 2) {  // a reply cut short ends with the stream
            shutdown(fd, SHUT_WR);
            // Waits for the client to hang up, so that clientEnded() does not report the
            // connection early.
            readToEnd(fd, 5s);
            return;
        }
        // The length of a CONNECT request for an IPv4 address: four header bytes, four of address
        // and two of port.
        Bytes request(10);
        if (!readExactly(fd, request.data(), request.size()))
            return;
        {
            std::unique_lock lock(mutex_);
            lastRequest_ = request;
            ++requests_;
            // Announced before the wait below, so a test can see the request arrive while the
            // reply is still held.
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            // The destructor clears held_ as well, so a wake-up may mean shutdown and not release.
            if (stopping_)
                return;
        }
        if (!sendBytes(fd, script_.connectReply))
            return;
        switch (script_.then) {
            case Script::Then::close:
                shutdown(fd, SHUT_WR);
                readToEnd(fd, 5s);
                return;
            case Script::Then::answerAfterEnd: {
                const auto got = readToEnd(fd, 5s);
                // A "got:?" means the client's end of stream did not arrive in time.
                sendBytes(fd, bytesOf("got:" + got.value_or("?")));
                shutdown(fd, SHUT_WR);
                readToEnd(fd, 5s);
                return;
            }
            case Script::Then::echo:
                for (;;) {
                    uint8_t chunk[4096];
                    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    if (send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                        return;
                }
                // The client's end of stream is answered with the server's own, which lets
                // readToEnd() on the client's side finish.
                shutdown(fd, SHUT_WR);
                return;
        }
    }

    // Read by the connection threads without the lock, which holds only because it never changes.
    const Script script_;
    UniqueFd listener_;
    const uint16_t port_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool held_ = false;
    int requests_ = 0;
    Bytes lastRequest_;
    // Runs in step with ended_: the same index means the same connection.
    std::vector<int> fds_;
    std::vector<bool> ended_;
    std::vector<std::thread> connections_;
};

// ---- the SOCKS5 client exchange

TEST(ConnectViaSocks5, RefusesBadArgumentsWithoutContactingTheProxy) {
    ScriptedSocks5Server proxy({});
    struct Case {
        int socksPort;
        const char* target;
        int targetPort;
        int timeoutMs;
    };
    const int p = proxy.port();
    const Case cases[] = {
        {p, "localhost", 80, 1000},     {p, "", 80, 1000},           {p, "::1", 80, 1000},
        {p, "127.0.0", 80, 1000},       {p, "127.0.0.1 ", 80, 1000}, {p, "127.0.0.1", 0, 1000},
        {p, "127.0.0.1", 65536, 1000},  {p, "127.0.0.1", -1, 1000},  {0, "127.0.0.1", 80, 1000},
        {70000, "127.0.0.1", 80, 1000}, {p, "127.0.0.1", 80, 0},     {p, "127.0.0.1", 80, -5},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Socks5LocalForwarder::connectViaSocks5(
            c.socksPort, QString::fromLatin1(c.target), c.targetPort, c.timeoutMs))
            << c.socksPort << " " << c.target << " " << c.targetPort << " " << c.timeoutMs;
    }
    // Gives the acceptor, which looks every 20 ms, time to count a connection that should not have
    // been made.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(proxy.accepted(), 0);
}

TEST(ConnectViaSocks5, SendsTheConnectRequestAndHandsBackAPlainSocket) {
    ScriptedSocks5Server proxy({});
    const auto fd =
        Socks5LocalForwarder::connectViaSocks5(proxy.port(), "10.145.54.196", 5900, 1000);
    ASSERT_TRUE(fd);
    // The port goes out with its high byte first: 5900 is 0x17 * 256 + 0x0C, or 5888 + 12.
    EXPECT_EQ(proxy.lastRequest(), (Bytes{0x05, 0x01, 0x00, 0x01, 10, 145, 54, 196, 0x17, 0x0C}));

    // The exchange's time-outs must not linger into the relayed stream.
    timeval limit{1, 1};
    socklen_t length = sizeof limit;
    getsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, &length);
    EXPECT_EQ(limit.tv_sec + limit.tv_usec, 0);
    getsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &length);
    EXPECT_EQ(limit.tv_sec + limit.tv_usec, 0);
    int noDelay = 0;
    length = sizeof noDelay;
    getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_EQ(noDelay, 1);

    ASSERT_TRUE(sendBytes(fd.get(), bytesOf("ping")));
    shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(fd.get(), 2s), "ping");
}

// The proxy's reply is followed at once by the target's first bytes "DATA": whatever the bound
// address, the client must hand over a stream that starts exactly there.
TEST(ConnectViaSocks5, ConsumesExactlyTheBoundAddress) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    const Case cases[] = {
        {"ipv4", {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}},
        {"domain", {5, 0, 0, 3, 5, 'p', 'r', 'o', 'x', 'y', 0x1F, 0x90}},
        {"empty domain", {5, 0, 0, 3, 0, 0x1F, 0x90}},
        {"ipv6", {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
        {"unknown type", {5, 0, 0, 7}},
        {"reserved byte set", {5, 0, 0xAB, 1, 127, 0, 0, 1, 0x1F, 0x90}},
    };
    for (const Case& c : cases) {
        Script script;
        script.connectReply = c.reply;
        const Bytes data = bytesOf("DATA");
        // Appended to the reply so that both go out in one send, which makes it likely that a
        // client reading too far would swallow some of the data.
        script.connectReply.insert(script.connectReply.end(), data.begin(), data.end());
        script.then = Script::Then::close;
        ScriptedSocks5Server proxy(script);
        const auto fd = Socks5LocalForwarder::connectViaSocks5(proxy.port(), "127.0.0.1", 80, 1000);
        ASSERT_TRUE(fd) << c.name;
        EXPECT_EQ(readToEnd(fd.get(), 2s), "DATA") << c.name;
    }
}

// A failure may come at the method choice or at the connect reply, and by a wrong version, a
// refusal or an early end of stream. The method cases leave connectReply empty because the client
// should give up before it is due.
TEST(ConnectViaSocks5, FailsOnEveryRefusalAndMalformedReply) {
    struct Case {
        const char* name;
        Bytes methodReply;
        Bytes connectReply;
    };
    const Bytes ok = {5, 0};
    std::vector<Case> cases = {
        {"no acceptable method", {5, 0xFF}, {}},
        {"username and password asked", {5, 0x02}, {}},
        {"GSSAPI asked", {5, 0x01}, {}},
        {"method reply of version 4", {4, 0}, {}},
        {"method reply cut short", {5}, {}},
        {"reply of version 4", ok, {4, 0, 0, 1, 127, 0, 0, 1, 0, 80}},
        {"reply header cut short", ok, {5, 0, 0}},
        {"ipv4 bound address cut short", ok, {5, 0, 0, 1, 127, 0, 0, 1, 0}},
        {"domain length missing", ok, {5, 0, 0, 3}},
        {"domain cut short", ok, {5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0}},
        {"ipv6 bound address cut short", ok, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // These replies are complete and well formed, so the code alone has to make the call fail.
    for (uint8_t code = 1; code <= 9; ++code)
        cases.push_back({"reply code", ok, {5, code, 0, 1, 127, 0, 0, 1, 0, 80}});
    cases.push_back({"reply code", ok, {5, 0xFF, 0, 1, 127, 0, 0, 1, 0, 80}});

    for (const Case& c : cases) {
        Script script;
        script.methodReply = c.methodReply;
        script.connectReply = c.connectReply;
        script.then = Script::Then::close;
        ScriptedSocks5Server proxy(script);
        const auto start = SteadyClock::now();
        EXPECT_FALSE(Socks5LocalForwarder::connectViaSocks5(proxy.port(), "127.0.0.1", 80, 3000))
            << c.name << " " << (c.connectReply.size() > 1 ? int(c.connectReply[1]) : -1);
        // Answered, not timed out: the proxy ends a short reply with its end of stream.
        EXPECT_LT(since(start), 1500ms) << c.name;
    }
}

// The time-out has to work both for a proxy that never answers the greeting and for one that falls
// silent after it. The 700 ms may be undercut by 50 ms to allow for rounding.
TEST(ConnectViaSocks5, GivesUpOnASilentProxyAfterItsTimeout) {
    for (const bool silentFromTheStart : {true, false}) {
        Script script;
        script.silent = silentFromTheStart;
        ScriptedSocks5Server proxy(script);
        if (!silentFromTheStart)
            proxy.holdReplies();  // answers the greeting, then nothing
        const auto start = SteadyClock::now();
        EXPECT_FALSE(Socks5LocalForwarder::connectViaSocks5(proxy.port(), "127.0.0.1", 80, 700));
        const auto took = since(start);
        EXPECT_GE(took, 650ms) << silentFromTheStart;
        EXPECT_LT(took, 1500ms) << silentFromTheStart;
    }
}

TEST(ConnectViaSocks5, FailsAtOnceWhenNoProxyListens) {
    UniqueFd taken = listenOn(0);
    const uint16_t port = portOf(taken.get());
    // Binding and letting go yields a port number on which nothing listens any more. The
    // connection is then refused at once, so the 3000 ms must not be used up.
    taken.reset();
    const auto start = SteadyClock::now();
    EXPECT_FALSE(Socks5LocalForwarder::connectViaSocks5(port, "127.0.0.1", 80, 3000));
    EXPECT_LT(since(start), 500ms);
}

// ---- the forwarder

TEST(Socks5LocalForwarder, BindsThePreferredPortOrAnyFreeOne) {
    ScriptedSocks5Server proxy({});
    UniqueFd probe = listenOn(0);
    const uint16_t freePort = portOf(probe.get());
    probe.reset();

    const auto preferred = Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, freePort);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->localPort(), freePort);

    // Kept open for the rest of the test, so takenPort stays taken.
    const UniqueFd holder = listenOn(0);
    const uint16_t takenPort = portOf(holder.get());
    for (const int asked : {int(takenPort), 0, -3}) {
        const auto forwarder = Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, asked);
        ASSERT_TRUE(forwarder) << asked;
        EXPECT_NE(forwarder->localPort(), takenPort);
        EXPECT_GT(forwarder->localPort(), 0);
        // Having a port number is not enough; the forwarder must also accept connections on it.
        EXPECT_TRUE(dial(static_cast<uint16_t>(forwarder->localPort()))) << asked;
    }
    EXPECT_FALSE(Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, 65536));
}

// The proxy answers only after the client's end of stream. The reply therefore shows that the
// half-close was passed on and that the way back stayed open after it.
TEST(Socks5LocalForwarder, RelaysBothWaysAndPassesOnAHalfClose) {
    Script script;
    script.then = Script::Then::answerAfterEnd;
    ScriptedSocks5Server proxy(script);
    const auto forwarder = Socks5LocalForwarder::create(proxy.port(), "10.1.2.3", 8080, 0);
    ASSERT_TRUE(forwarder);

    const UniqueFd client = dial(static_cast<uint16_t>(forwarder->localPort()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(sendBytes(client.get(), bytesOf("GET /info")));
    shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(client.get(), 3s), "got:GET /info");
    // Target and port reach the proxy as given to create(): 8080 is 0x1F * 256 + 0x90, or 7936 +
    // 144.
    EXPECT_EQ(proxy.lastRequest(), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}));
}

// create() succeeds even for a target that can never be reached; the failure shows up for each
// client as an end of stream without any bytes.
TEST(Socks5LocalForwarder, ClosesClientsThatCannotBeForwardedAndKeepsAccepting) {
    struct Case {
        const char* name;
        Script script;
        const char* target;
    };
    Script noMethod;
    noMethod.methodReply = {5, 0xFF};
    Script refused;
    refused.connectReply = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"no acceptable method", noMethod, "127.0.0.1"},
        {"connection refused", refused, "127.0.0.1"},
        {"host name target", {}, "localhost"},
    };
    for (const Case& c : cases) {
        ScriptedSocks5Server proxy(c.script);
        const auto forwarder = Socks5LocalForwarder::create(proxy.port(), c.target, 80, 0);
        ASSERT_TRUE(forwarder);
        // Repeated, since one failed client must not end the accept loop.
        for (int round = 0; round < 3; ++round) {
            const UniqueFd client = dial(static_cast<uint16_t>(forwarder->localPort()));
            ASSERT_TRUE(client) << c.name << " " << round;
            EXPECT_EQ(readToEnd(client.get(), 3s), "") << c.name << " " << round;
        }
        // A host name is refused before the proxy is contacted, so that case counts no connections
        // there.
        EXPECT_EQ(proxy.accepted(), std::string(c.target) == "localhost" ? 0 : 3) << c.name;
    }
}

TEST(Socks5LocalForwarder, StopEndsRelayedConnectionsAndAcceptsNoMore) {
    ScriptedSocks5Server proxy({});
    auto forwarder = Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, 0);
    ASSERT_TRUE(forwarder);
    const auto port = static_cast<uint16_t>(forwarder->localPort());

    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(dial(port));
        ASSERT_TRUE(sendBytes(clients.back().get(), bytesOf("x")));
        uint8_t echoed = 0;
        // The echo proves that the relay is running. Without it, stop() might come while the
        // exchange is still going on, which is the subject of another test.
        ASSERT_TRUE(readExactly(clients.back().get(), &echoed, 1));
    }

    // From two threads at once: the second call must do nothing, and neither may block.
    std::thread other([&] { forwarder->stop(); });
    forwarder->stop();
    other.join();
    forwarder->stop();

    for (size_t i = 0; i < clients.size(); ++i) {
        // Either kind of ending will do; what matters is that the client is not left hanging. The
        // proxy's side is checked as well, since both sockets of a relay have to go.
        EXPECT_TRUE(readToEnd(clients[i].get(), 1s).has_value()) << i;
        EXPECT_TRUE(proxy.clientEnded(i, 1s)) << i;
    }
    EXPECT_TRUE(support::waitUntil(2s, [&] { return !dial(port); }));
    // Destroying a forwarder that has already been stopped must work too.
    forwarder.reset();
}

TEST(Socks5LocalForwarder, StopDuringTheExchangeClosesTheConnectionUnrelayed) {
    ScriptedSocks5Server proxy({});
    proxy.holdReplies();
    const auto forwarder = Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, 0);
    ASSERT_TRUE(forwarder);
    const UniqueFd client = dial(static_cast<uint16_t>(forwarder->localPort()));
    ASSERT_TRUE(client);
    // Sent before any relay exists, so these bytes wait in the forwarder's socket.
    ASSERT_TRUE(sendBytes(client.get(), bytesOf("early")));
    // Makes sure that stop() falls between the request and its reply; without the wait it might
    // come before the exchange has begun.
    ASSERT_TRUE(proxy.waitForRequests(1, 3s));

    forwarder->stop();
    // Released after stop(), so the successful reply reaches a forwarder that is already stopped
    // and must not start relaying.
    proxy.releaseReplies();
    // Had the connection been relayed, "early" would come back from the echoing proxy.
    EXPECT_EQ(readToEnd(client.get(), 3s), "");
    EXPECT_TRUE(proxy.clientEnded(0, 3s));
}

TEST(Socks5LocalForwarder, ReleasingTheForwarderStopsIt) {
    ScriptedSocks5Server proxy({});
    auto forwarder = Socks5LocalForwarder::create(proxy.port(), "127.0.0.1", 80, 0);
    ASSERT_TRUE(forwarder);
    const UniqueFd client = dial(static_cast<uint16_t>(forwarder->localPort()));
    ASSERT_TRUE(sendBytes(client.get(), bytesOf("x")));
    uint8_t echoed = 0;
    ASSERT_TRUE(readExactly(client.get(), &echoed, 1));

    const auto start = SteadyClock::now();
    forwarder.reset();
    // Destruction must not wait for the client, which is still connected and has not ended its
    // stream.
    EXPECT_LT(since(start), 200ms);
    EXPECT_TRUE(readToEnd(client.get(), 1s).has_value());
}

}  // namespace
