/*
 * Runs UdpDirectPuncher over loopback against fake STUN servers and a recording UDP host, checking
 * which sockets send hellos, where they go and which reply decides the punch. A test sets the STUN
 * table, calls prepare(), then calls punch(), mostly through std::async so that the test thread
 * can answer or cancel while it blocks. The STUN table and the prewarmed socket outlive a single
 * puncher, so the fixture clears both around the tests. Different 127.x.x.x addresses play
 * different machines, which works because Linux treats that whole block as local.
 */
#include "transport/UdpDirectPuncher.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "FakeStunServer.h"
#include "QtPrinters.h"
#include "base/Bytes.h"
#include "transport/UdpFecProto.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using test::FakeStunServer;
using Bytes = std::vector<uint8_t>;

// The puncher and the expected buildHello() bytes must be given the same secret and slug, or the
// hello comparisons fail.
constexpr const char* kSecret = "team pass";
constexpr const char* kSlug = "studio";

// in_addr has neither ordering nor equality, so destinations are compared and put into sets as
// text.
std::string dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Takes the port in host order and converts it here; port 0 leaves the choice to bind().
sockaddr_in endpoint(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Six bytes: 0x51, the kind, then the session id in big-endian order. Kind 2 for session
// 0x01020304 gives 51 02 01 02 03 04. In these tests kind 2 ends a punch, while kind 4 only draws
// hellos back to its sender.
Bytes ack(uint32_t sessionId, uint8_t kind) {
    Bytes d{0x51, kind};
    base::appendU32BE(d, sessionId);
    return d;
}

// The count includes the entries "." and ".." and the descriptor opendir() itself holds, so it is
// three too high. Only the difference between two calls means anything.
int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// The host's media socket as a viewer meets it: on every local address at one port, it records
// each hello with its source and the address it was sent to, and answers nothing unless told.
// Anything else is passed over: other tests' punch sprays on loopback may stray in here.
class FakeMediaHost {
public:
    struct Datagram {
        sockaddr_in from{};
        in_addr to{};
        Bytes bytes;
    };

    // The order matters: IP_PKTINFO is on before bind(), so no datagram can arrive without its
    // destination, and the thread starts last because it needs fd_. Starting it in the body also
    // means the mutex, condition variable and vector declared after reader_ already exist.
    FakeMediaHost() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        int size = 4 << 20;
        // Asks for 4 MiB so that a burst of 221 hellos need not wait on the reader. Linux grants
        // this option only with CAP_NET_ADMIN; otherwise the default size stays.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in any = endpoint("0.0.0.0", 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        socklen_t length = sizeof any;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length);
        port_ = ntohs(any.sin_port);
        reader_ = std::thread([this] { read(); });
    }
    ~FakeMediaHost() {
        // Shutdown wakes the reader blocked in recvmsg(), which lets join() finish. The descriptor
        // is closed only after that, so its number cannot be reused while the thread still reads
        // from it.
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
    }

    uint16_t port() const { return port_; }
    // Returns a copy, so a test can walk the list while the reader keeps appending.
    std::vector<Datagram> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Counts everything recorded since construction, not since the last call, and is met by more
    // than count as well. Returns false when the limit passes first.
    bool waitFor(size_t count, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    }
    // Sends from the media socket itself, so the receiver sees port() as the source, just as for a
    // real answer from the host.
    void send(const sockaddr_in& to, const Bytes& d) const {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    void read() {
        for (;;) {
            uint8_t buffer[2048];
            char control[256];
            Datagram d;
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &d.from;
            message.msg_namelen = sizeof d.from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd_, &message, 0);
            if (n <= 0)
                return;
            // Only 14-byte datagrams starting 0x51, 1 are recorded, which keeps the counts in
            // waitFor() and the checks for an empty list about hellos alone.
            if (n != 14 || buffer[0] != 0x51 || buffer[1] != 1)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    d.to = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            d.bytes.assign(buffer, buffer + n);
            {
                // The inner scope drops the lock before the notify, so a woken waiter can take it
                // straight away.
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(d));
            }
            arrived_.notify_all();
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    // Guards received_; fd_ and port_ are set before the reader starts and do not change
    // afterwards.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Datagram> received_;
};

// A plain socket on a loopback address of its own, standing in for a stranger or a second path.
class Peer {
public:
    // Binding to one address fixes the source of what this peer sends, so the puncher can tell it
    // from the host at 127.0.0.1.
    explicit Peer(const char* ip) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = endpoint(ip, 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        address_ = local;
    }
    ~Peer() { close(fd_); }

    const sockaddr_in& address() const { return address_; }
    void send(const sockaddr_in& to, const Bytes& d) const {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The quiet time starts again after each datagram: the call returns once nothing has arrived
    // for that long, so the total wait may be longer.
    std::vector<Bytes> drain(std::chrono::milliseconds quiet) const {
        std::vector<Bytes> all;
        pollfd readable{fd_, POLLIN, 0};
        while (poll(&readable, 1, static_cast<int>(quiet.count())) > 0) {
            uint8_t buffer[2048];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                all.emplace_back(buffer, buffer + n);
        }
        return all;
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

class UdpDirectPuncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        StunHelper::setStunServers(std::vector<StunServer>{});
        // Takes a socket an earlier test may have left warm.
        UdpDirectPuncher(kSecret, kSlug, std::nullopt, options()).prepare();
    }
    // The servers a test registered are locals of its body and already gone here, so the table
    // must not keep naming them.
    void TearDown() override { StunHelper::setStunServers(std::vector<StunServer>{}); }

    UdpDirectPuncher::Options options(const char* lan = "127.0.0.7",
                                      base::Clock* clock = &base::Clock::system()) {
        // The address is captured as a QString copy, but the clock goes in as a pointer and has to
        // outlive whatever uses these options.
        return {clock, [lan = QString(lan)] { return lan; }};
    }

    // Replaces the whole table instead of adding to it.
    static void useServers(std::initializer_list<const FakeStunServer*> servers) {
        std::vector<StunServer> table;
        for (const FakeStunServer* s : servers)
            table.push_back(s->server());
        StunHelper::setStunServers(table);
    }
};

TEST_F(UdpDirectPuncherTest, PrepareTakesThePortsFromTheStunAnswers) {
    // The answers count in order of arrival, so each case reads the same either way round.
    struct Case {
        const char* what;
        const char* ip2;
        uint16_t port2;
        bool samePort;
    };
    for (const Case& c : {Case{"one port for all", "198.51.100.7", 40000, true},
                          Case{"a port per destination", "198.51.100.7", 40001, false},
                          Case{"two addresses", "198.51.100.8", 40000, false}}) {
        FakeStunServer a("127.0.0.2", FakeStunServer::Mode::fixed, "198.51.100.7", 40000);
        FakeStunServer b("127.0.0.3", FakeStunServer::Mode::fixed, c.ip2, c.port2);
        useServers({&a, &b});
        UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, options());
        const auto local = puncher.prepare();
        ASSERT_TRUE(local) << c.what;
        ASSERT_EQ(local->endpoints.size(), 2u) << c.what;
        EXPECT_EQ(local->pubIP, local->endpoints[0].ip) << c.what;
        EXPECT_EQ(local->port1, local->endpoints[0].port) << c.what;
        const bool sameAddress = QString(c.ip2) == "198.51.100.7";
        EXPECT_EQ(local->port2, sameAddress ? local->endpoints[1].port : 0) << c.what;
        EXPECT_EQ(local->port1 == local->port2, c.samePort) << c.what;
        EXPECT_EQ(local->lanIP, "127.0.0.7");
        ASSERT_EQ(a.requestCount(), 1u);
        // Nothing translates on loopback, so the source port the server saw is the socket's local
        // port. This ties the STUN query to the very socket that prepare() reports.
        EXPECT_EQ(local->lanPort, ntohs(a.requests()[0].from.sin_port));
    }

    // Without any answer the request still goes out, naming only the LAN side.
    StunHelper::setStunServers(std::vector<StunServer>{});
    const auto lonely = UdpDirectPuncher(kSecret, kSlug, std::nullopt, options()).prepare();
    ASSERT_TRUE(lonely);
    EXPECT_EQ(lonely->pubIP, "");
    EXPECT_EQ(lonely->port1, 0);
    EXPECT_EQ(lonely->port2, 0);
    EXPECT_TRUE(lonely->endpoints.empty());
    EXPECT_NE(lonely->lanPort, 0);
}

TEST_F(UdpDirectPuncherTest, AnUnreachableProxyFallsBackToTheDirectPath) {
    // Bound but not listening: a connection is refused at once, and nobody else can listen there.
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in closed = endpoint("127.0.0.1", 0);
    bind(tcp, reinterpret_cast<const sockaddr*>(&closed), sizeof closed);
    socklen_t length = sizeof closed;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&closed), &length);

    FakeStunServer a("127.0.0.2");
    FakeStunServer b("127.0.0.3");
    useServers({&a, &b});
    UdpDirectPuncher puncher(kSecret, kSlug, ntohs(closed.sin_port), options());
    const auto local = puncher.prepare();
    // Held until prepare() has returned, so that the proxy port stays refused throughout.
    close(tcp);
    ASSERT_TRUE(local);
    EXPECT_NE(local->lanPort, 0);
    EXPECT_EQ(local->pubIP, "127.0.0.1");
    // Without a translator the servers report the socket's own port, so both public ports equal
    // the LAN port.
    EXPECT_EQ(local->port1, local->lanPort);
    EXPECT_EQ(local->port2, local->lanPort);
}

TEST_F(UdpDirectPuncherTest, PunchSendsFromTwelveMoreSocketsOnlyWhenTheTranslatorKeepsOnePort) {
    struct Case {
        const char* ip2;
        size_t sockets;
    };
    // The prepared socket counts too: 1 + 12 = 13 when both servers see one port, 1 + 220 = 221
    // when the second address differs and port2 is therefore 0.
    for (const Case& c : {Case{"127.0.0.1", 13}, Case{"198.51.100.9", 221}}) {
        // The second server reports another address when the mapping is to look port-changing.
        FakeStunServer a("127.0.0.2");
        FakeStunServer b(
            "127.0.0.3",
            c.sockets == 13 ? FakeStunServer::Mode::mirror : FakeStunServer::Mode::fixed, c.ip2,
            1234);
        useServers({&a, &b});
        FakeMediaHost host;
        UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, options());
        const auto local = puncher.prepare();
        ASSERT_TRUE(local);
        // The future is declared after host and puncher and so destroyed first. Its destructor
        // waits for punch(), so a failed assertion below cannot pull either object away from the
        // running thread.
        auto punched = std::async(std::launch::async, [&] {
            return puncher.punch("127.0.0.1", host.port(), "", 0, 4500);
        });

        ASSERT_TRUE(host.waitFor(c.sockets));
        const auto hellos = host.received();
        std::set<uint16_t> ports;
        // As many distinct source ports as hellos shows that each socket sends once before any
        // sends again.
        for (size_t i = 0; i < c.sockets; ++i) {
            ports.insert(ntohs(hellos[i].from.sin_port));
            EXPECT_EQ(hellos[i].bytes,
                      UdpFecProto::buildHello(puncher.sessionId(), kSecret, kSlug));
        }
        EXPECT_EQ(ports.size(), c.sockets);
        EXPECT_TRUE(ports.count(local->lanPort));

        // Takes one from the middle, index 6 of 13 or 110 of 221, so the result must carry the
        // socket the ack reached and not just the first sender.
        const sockaddr_in winner = hellos[c.sockets / 2].from;
        host.send(winner, ack(puncher.sessionId(), 2));
        // Two seconds is well below the 4.5 s deadline, so finishing in time means the ack ended
        // the punch.
        ASSERT_EQ(punched.wait_for(2s), std::future_status::ready);
        const auto result = punched.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->socket->localPort(), ntohs(winner.sin_port));
        EXPECT_EQ(result->peerIP, "127.0.0.1");
        EXPECT_EQ(result->peerPort, host.port());
        EXPECT_EQ(result->sessionId, puncher.sessionId());
        EXPECT_FALSE(result->socks5Relay);
    }
}

TEST_F(UdpDirectPuncherTest, TheHostsLanEndpointGoesFirstOnlyFromTheSameNetwork) {
    struct Case {
        const char* what;
        const char* viewerLan;
        const char* hostLan;
        const char* hostPub;
        std::vector<std::string> destinations;  // in the order the first round sends them
    };
    const std::vector<Case> cases = {
        {"same /24", "127.0.0.7", "127.0.0.20", "127.0.5.1", {"127.0.0.20", "127.0.5.1"}},
        {"LAN address is the public one", "127.0.5.7", "127.0.5.1", "127.0.5.1", {"127.0.5.1"}},
        {"other network", "127.0.9.7", "127.0.0.20", "127.0.5.1", {"127.0.5.1"}},
        {"viewer without LAN address", "", "127.0.0.20", "127.0.5.1", {"127.0.5.1"}},
        {"no usable target", "127.0.9.7", "127.0.0.20", "", {}},
        {"public name, not address", "127.0.9.7", "127.0.0.20", "host.example", {}},
    };
    for (const Case& c : cases) {
        FakeMediaHost host;
        UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, options(c.viewerLan));
        ASSERT_TRUE(puncher.prepare());
        const auto start = std::chrono::steady_clock::now();
        // The host never answers, so a punch with targets runs its full 300 ms. Without targets it
        // gets 3000 ms, so that returning within 1 s can only be an early exit and not the
        // deadline.
        EXPECT_FALSE(puncher.punch(c.hostPub, host.port(), c.hostLan, host.port(),
                                   c.destinations.empty() ? 3000 : 300))
            << c.what;
        if (c.destinations.empty()) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
            EXPECT_TRUE(host.received().empty()) << c.what;
            continue;
        }
        const auto all = host.received();
        std::vector<std::string> order;
        // Collapses runs of one destination: LAN, LAN, public, public, LAN becomes LAN, public,
        // LAN. Cutting that to the expected length leaves the order of the first round.
        for (const auto& d : all)
            if (order.empty() || order.back() != dotted(d.to))
                order.push_back(dotted(d.to));
        order.resize(std::min(order.size(), c.destinations.size()));
        EXPECT_EQ(order, c.destinations) << c.what;
        // The cut above would hide a destination that first turns up later, so the full set is
        // counted as well.
        std::set<std::string> every;
        for (const auto& d : all)
            every.insert(dotted(d.to));
        EXPECT_EQ(every.size(), c.destinations.size()) << c.what;
    }
}

TEST_F(UdpDirectPuncherTest, APunchAckFromElsewhereIsAnsweredThereAndItsAckWins) {
    FakeMediaHost host;  // never answers
    Peer elsewhere("127.0.0.33");
    UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, options());
    const auto local = puncher.prepare();
    ASSERT_TRUE(local);
    auto punched = std::async(std::launch::async,
                              [&] { return puncher.punch("127.0.0.1", host.port(), "", 0, 4500); });
    ASSERT_TRUE(host.waitFor(1));
    const sockaddr_in viewer = endpoint("127.0.0.1", local->lanPort);
    const Bytes hello = UdpFecProto::buildHello(puncher.sessionId(), kSecret, kSlug);

    // The wrong session id goes first, and the silence is checked before the right one is sent;
    // otherwise the hellos could not be credited to the matching ack.
    elsewhere.send(viewer, ack(puncher.sessionId() + 1, 4));
    EXPECT_TRUE(elsewhere.drain(200ms).empty());
    elsewhere.send(viewer, ack(puncher.sessionId(), 4));
    // Exactly three: the regular rounds keep going to the host, so only the direct replies arrive
    // here.
    EXPECT_EQ(elsewhere.drain(200ms), (std::vector<Bytes>{hello, hello, hello}));

    elsewhere.send(viewer, ack(puncher.sessionId() + 1, 2));
    EXPECT_EQ(punched.wait_for(200ms), std::future_status::timeout);
    elsewhere.send(viewer, ack(puncher.sessionId(), 2));
    ASSERT_EQ(punched.wait_for(2s), std::future_status::ready);
    const auto result = punched.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->peerIP, "127.0.0.33");
    EXPECT_EQ(result->peerPort, ntohs(elsewhere.address().sin_port));
    EXPECT_EQ(result->socket->localPort(), local->lanPort);
}

TEST_F(UdpDirectPuncherTest, CancelEndsThePunchAndClosesEverySocket) {
    FakeMediaHost host;
    // Taken after the host is built, so its socket belongs to the baseline and later differences
    // come from the puncher.
    const int before = openDescriptors();
    {
        UdpDirectPuncher puncher(kSecret, kSlug, std::nullopt, options());
        ASSERT_TRUE(puncher.prepare());  // no STUN answer: the 220-socket path
        auto punched = std::async(std::launch::async, [&] {
            return puncher.punch("127.0.0.1", host.port(), "", 0, 4500);
        });
        ASSERT_TRUE(host.waitFor(221));
        EXPECT_GT(openDescriptors(), before + 220);
        puncher.cancel();
        // The round in progress and one wait slice at most, far below the 4.5 s deadline.
        ASSERT_EQ(punched.wait_for(1s), std::future_status::ready);
        EXPECT_FALSE(punched.get());
        // Checked while the puncher is still alive, so the sockets are closed by the end of the
        // punch and not by the destructor.
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_FALSE(puncher.punch("127.0.0.1", host.port(), "", 0, 4500));
    }
    // Cancelled before punching, a prepared socket is closed at once.
    UdpDirectPuncher prepared(kSecret, kSlug, std::nullopt, options());
    ASSERT_TRUE(prepared.prepare());
    EXPECT_EQ(openDescriptors(), before + 1);
    prepared.cancel();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(UdpDirectPuncherTest, APrewarmedSocketIsReusedWhileYoungEnough) {
    FakeStunServer a("127.0.0.2");
    FakeStunServer b("127.0.0.3");
    useServers({&a, &b});
    // Moves only through advance(), so the socket ages below are exact however slowly the test
    // runs.
    base::ManualClock clock;
    const auto opts = options("127.0.0.7", &clock);
    // Waits for the callback, so the STUN exchange is over before the request count is read or the
    // clock moves.
    const auto prewarm = [&] {
        std::promise<void> settled;
        UdpDirectPuncher::prewarmStun(opts, [&] { settled.set_value(); });
        ASSERT_EQ(settled.get_future().wait_for(5s), std::future_status::ready);
    };
    // The source port of the newest request identifies the socket that sent it.
    const auto lastAskingPort = [&] { return ntohs(a.requests().back().from.sin_port); };

    prewarm();
    ASSERT_EQ(a.requestCount(), 1u);
    clock.advance(9s);
    prewarm();  // still fresh: no second query
    EXPECT_EQ(a.requestCount(), 1u);
    // 9 s + 2 s = 11 s, past the age up to which prewarmStun() keeps a socket; prepare() accepts
    // older ones, as the next step shows.
    clock.advance(2s);
    prewarm();  // 11 s old: a new query replaces it
    ASSERT_EQ(a.requestCount(), 2u);
    const uint16_t warmPort = lastAskingPort();

    clock.advance(11s);  // 11 s is still young enough for prepare()
    const auto used = UdpDirectPuncher(kSecret, kSlug, std::nullopt, opts).prepare();
    ASSERT_TRUE(used);
    // An unchanged count together with the warm port shows that prepare() took over both the
    // socket and its earlier answers.
    EXPECT_EQ(a.requestCount(), 2u);
    EXPECT_EQ(used->lanPort, warmPort);
    EXPECT_EQ(used->port1, warmPort);

    prewarm();
    ASSERT_EQ(a.requestCount(), 3u);
    const uint16_t staleWarmPort = lastAskingPort();
    // With 11 s accepted above and 13 s refused here, the age limit of prepare() is held between
    // the two.
    clock.advance(13s);  // too old: prepare() asks anew from a new socket
    const auto fresh = UdpDirectPuncher(kSecret, kSlug, std::nullopt, opts).prepare();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(a.requestCount(), 4u);
    EXPECT_EQ(fresh->lanPort, lastAskingPort());
    EXPECT_NE(fresh->lanPort, staleWarmPort);
}

}  // namespace
}  // namespace transport
