/*
 * Drives route resolution against a scripted network and checks which route wins, which probes ran
 * with which time-outs, and which error text comes back. A test sets up a FakeNetwork, hands its
 * probes to a fresh resolver through resolveOnce, then compares the answer, flattened into a
 * Summary, and the recorded probe lines with what it expects. Probes run on other threads while
 * the test pumps the main queue, so what they record is guarded by a mutex, and the network has to
 * be set up before resolving starts. Gates hold back single probes to force the order in which the
 * two sides of the mesh race finish.
 */
#include "network/RouteResolver.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QUrlQuery>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "transport/BridgeTicket.h"

using model::DeviceInfo;
using model::StreamTransportMode;
using network::ResolvedStreamRoute;
using network::RouteResolver;
using network::UniqueFd;
using namespace std::chrono_literals;

namespace {

const QString kPassphrase = QStringLiteral("correct horse");
const QString kSlug = QStringLiteral("studio");
// Taken from the mapping function instead of being written out, so the expected probe lines and
// error texts follow the slug.
const QString kProxyIP = network::BuiltInEasyTierManager::mappedProxyIP(kSlug);
// Given as desiredProxyPort. It should come back as socks5UdpProxyPort on routes that need help
// with datagrams, and also as proxyPort on Cloudflare routes.
constexpr int kLocalProxy = 8899;

// Holds a probe until the test lets it go (bounded, so a broken test cannot hang).
class Gate {
public:
    void close() {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard guard(mutex_);
            closed_ = false;
        }
        // Notified after the lock is released, so a woken probe does not at once block again on
        // mutex_.
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an open() that came first is not missed, and
        // a spurious wake-up does not let the probe through. After the five seconds the probe goes
        // on even if the gate is still closed.
        opened_.wait_for(lock, 5s, [this] { return !closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool closed_ = false;
};

// The network as the probes see it; every probe is recorded as one line of text.
class FakeNetwork {
public:
    // Matched on the exact host text and port. TCP and datagram reachability are set apart, so a
    // host can have an open port and still leave datagrams unanswered.
    std::set<std::pair<QString, int>> openPorts;
    std::set<QString> datagramHosts;
    // Shares its first three octets with the address in studio(), so a test gets the same-subnet
    // case unless it changes one of the two.
    QString ownLan = "192.168.1.20";
    QString ownMesh;
    bool builtInReachable = false;
    bool forwardersFail = false;
    Gate socksGate;    // the built-in probe's SOCKS5 test
    Gate meshTcpGate;  // the external probe's TCP test
    // Runs on the probe's thread, after the forwarder's port has been recorded.
    std::function<void()> onForwarderCreated;

    // The lambdas keep a pointer to this object, so it must outlive any probe still running,
    // including one that finishes after its resolver is gone.
    RouteResolver::Probes probes() {
        RouteResolver::Probes probes;
        probes.isHostPortOpen = [this](const QString& host, int port, int timeoutMs) {
            // Mesh addresses alone pass this gate, so LAN tests on the same port are not held. The
            // wait comes before mutex_ is taken; otherwise a held probe would block the other one
            // from recording.
            if (port == 6088 && host.startsWith("100."))
                meshTcpGate.pass();
            record(QStringLiteral("tcp %1:%2 %3").arg(host).arg(port).arg(timeoutMs));
            // Taken after record() has returned: record() locks the same non-recursive mutex
            // itself.
            std::lock_guard guard(mutex_);
            return openPorts.count({host, port}) != 0;
        };
        probes.datagramProbe = [this](const QString& host, uint16_t port, const QString& secret,
                                      const QString& slug, int timeoutMs) {
            // Secret and slug are checked here because the recorded line leaves them out.
            EXPECT_EQ(secret, kPassphrase);
            EXPECT_EQ(slug, kSlug);
            record(QStringLiteral("udp %1:%2 %3").arg(host).arg(port).arg(timeoutMs));
            std::lock_guard guard(mutex_);
            return datagramHosts.count(host) != 0;
        };
        probes.primaryLanIPv4 = [this] {
            record("ownLan");
            std::lock_guard guard(mutex_);
            return ownLan;
        };
        probes.meshIPv4 = [this](const QString& customOverride) {
            record("ownMesh " + customOverride);
            std::lock_guard guard(mutex_);
            return ownMesh;
        };
        probes.connectViaSocks5 = [this](int socksPort, const QString& target, int targetPort,
                                         int timeoutMs) {
            // Waits before recording, so a held probe has left no line yet.
            socksGate.pass();
            record(QStringLiteral("socks %1 %2:%3 %4")
                       .arg(socksPort)
                       .arg(target)
                       .arg(targetPort)
                       .arg(timeoutMs));
            std::lock_guard guard(mutex_);
            // Success is a new, unconnected socket, failure an empty UniqueFd; no proxy has to run
            // for the race tests.
            return builtInReachable ? UniqueFd(::socket(AF_INET, SOCK_STREAM, 0)) : UniqueFd();
        };
        probes.makeForwarder = [this](int socksPort, const QString& target, int targetPort,
                                      int preferredLocalPort) {
            record(QStringLiteral("forwarder %1 %2:%3 %4")
                       .arg(socksPort)
                       .arg(target)
                       .arg(targetPort)
                       .arg(preferredLocalPort));
            std::unique_ptr<network::Socks5LocalForwarder> forwarder;
            {
                std::lock_guard guard(mutex_);
                // The attempt is already recorded at this point, so a failed forwarder still shows
                // among the calls but leaves no port.
                if (forwardersFail)
                    return forwarder;
                // A real one on loopback, so that "stopped" shows: its port accepts no more.
                forwarder = network::Socks5LocalForwarder::create(socksPort, target, targetPort,
                                                                  preferredLocalPort);
                // Noted before ownership passes to the caller, so a test can still dial the port
                // after the resolver has dropped the forwarder.
                forwarderPorts_.push_back(static_cast<uint16_t>(forwarder->localPort()));
            }
            // Called outside the locked block, so the hook may use this object without deadlocking
            // on mutex_.
            if (onForwarderCreated)
                onForwarderCreated();
            return forwarder;
        };
        return probes;
    }

    // In no fixed order: the two race probes run side by side.
    std::multiset<QString> calls() {
        std::lock_guard guard(mutex_);
        return {calls_.begin(), calls_.end()};
    }
    // For modes whose probes follow one another, where the order itself is part of what is tested.
    QStringList orderedCalls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<uint16_t> forwarderPorts() {
        std::lock_guard guard(mutex_);
        return forwarderPorts_;
    }
    // Also true when no probe has run, so modes that answer without probing pass the check in
    // resolveOnce.
    bool offMainThread() {
        std::lock_guard guard(mutex_);
        return offMainThread_;
    }

private:
    void record(const QString& call) {
        std::lock_guard guard(mutex_);
        // Sticks at false: a single probe on the main thread fails the check, whatever the later
        // ones do.
        offMainThread_ = offMainThread_ && !base::isMainThread();
        calls_.append(call);
    }

    std::mutex mutex_;
    QStringList calls_;
    std::vector<uint16_t> forwarderPorts_;
    bool offMainThread_ = true;
};

// A route as text, with the ticket (checked on the way) shown as T and a forwarder's port as
// FWD.
struct Summary {
    QString url;
    std::optional<int> proxyPort;
    QString label;
    bool forwarder = false;
    std::optional<QString> error;
    std::optional<QString> udpHost;
    std::optional<QString> udpSecret;
    std::optional<int> socks5UdpProxyPort;

    // Compares every field, so a route that carries something extra, such as a proxy port on a LAN
    // route, fails just like one that lacks something.
    bool operator==(const Summary&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Summary. Without it a mismatch would be printed as raw bytes.
void PrintTo(const Summary& s, std::ostream* os) {
    auto text = [](const auto& v) {
        // The branch must be chosen at compile time: an int has no toStdString(), and
        // std::to_string takes no QString. An empty optional prints as "-", which tells it from an
        // empty string.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<int>>)
            return v ? std::to_string(*v) : std::string("-");
        else
            return v ? v->toStdString() : std::string("-");
    };
    *os << "{url=" << s.url.toStdString() << " proxy=" << text(s.proxyPort)
        << " label=" << s.label.toStdString() << " fwd=" << s.forwarder
        << " error=" << text(s.error) << " udpHost=" << text(s.udpHost)
        << " udpSecret=" << text(s.udpSecret) << " socks5=" << text(s.socks5UdpProxyPort) << '}';
}

// Copies the plain fields, then replaces the two parts of the URL that differ from run to run, the
// ticket and the forwarder's port, by fixed marks. The ticket is verified before it is dropped, so
// each test that summarizes a successful route also checks its ticket.
Summary summarize(const ResolvedStreamRoute& route) {
    Summary s{{},
              route.proxyPort,
              route.routeLabel,
              route.forwarder != nullptr,
              route.errorMessage,
              route.udpHost,
              route.udpSecret,
              route.socks5UdpProxyPort};
    // A route has either a URL or an error, never both and never neither.
    EXPECT_EQ(route.wsURL.has_value(), !route.errorMessage.has_value());
    if (!route.wsURL)
        return s;
    const QUrl& url = *route.wsURL;
    // Fully decoded, because characters of the ticket may be percent-encoded in the URL and would
    // then fail verification.
    const QString ticket = QUrlQuery(url).queryItemValue("ticket", QUrl::FullyDecoded);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Checked against a shifted clock: still valid 590 seconds from now, no longer at 610. A
    // ticket with a life of 600 seconds fits as long as it was issued less than 10 seconds ago,
    // which leaves room for a slow resolution.
    EXPECT_TRUE(transport::verifyBridgeTicket(ticket, kPassphrase, kSlug, now + 590));
    EXPECT_FALSE(transport::verifyBridgeTicket(ticket, kPassphrase, kSlug, now + 610));
    // A ticket is bound to its slug: the same passphrase with another slug must not verify.
    EXPECT_FALSE(transport::verifyBridgeTicket(ticket, kPassphrase, "other", now));
    s.url = url.toString(QUrl::RemoveQuery) + "?ticket=T";
    if (route.forwarder)
        s.url.replace(":" + QString::number(route.forwarder->localPort()) + "/", ":FWD/");
    return s;
}

// The remaining fields stay unset, so an expected error also asserts that no secret, proxy or
// forwarder came with it.
Summary errorRoute(const QString& label, const QString& message) {
    Summary s;
    s.label = label;
    s.error = message;
    return s;
}

Summary route(const QString& url, const QString& label) {
    Summary s;
    s.url = url;
    s.label = label;
    return s;
}

// Works on its own copy, so a const expectation can be built from another one in a single
// expression without changing the first.
template <typename Change>
Summary with(Summary s, Change change) {
    change(s);
    return s;
}

// Reachable by LAN address alone; tests add a mesh address or a web host when they want those ways
// tried.
DeviceInfo studio() {
    DeviceInfo device;
    device.slug = kSlug;
    device.name = "Studio";
    device.lanIp = "192.168.1.30";
    return device;
}

// The passphrase has to be kPassphrase, since both the datagram probe and the ticket check compare
// against it.
RouteResolver::Inputs inputs() {
    RouteResolver::Inputs in;
    in.passphrase = kPassphrase;
    return in;
}

// One resolution with its own resolver, which is gone before the answer is looked at; the
// answer must come exactly once, on the main thread, and no probe may run there.
ResolvedStreamRoute resolveOnce(FakeNetwork& network, const DeviceInfo& device,
                                StreamTransportMode mode, RouteResolver::Inputs in = inputs()) {
    struct Answer {
        int count = 0;
        bool onMainThread = true;
        std::optional<ResolvedStreamRoute> route;
    };
    // Shared with the callback, so an answer that comes after this function has given up still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    RouteResolver(network.probes())
        .resolveStreamRoute(device, mode, std::move(in), [answer](ResolvedStreamRoute r) {
            ++answer->count;
            answer->onMainThread = answer->onMainThread && base::isMainThread();
            answer->route = std::move(r);
        });
    // The answer is delivered through the main queue, so this thread has to pump it; simply
    // blocking here would keep the callback from running.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return answer->route.has_value(); }));
    // Pumps a little longer, so that a second answer, say from the loser of the race, would be
    // counted.
    support::runMainQueueFor(20ms);
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->onMainThread);
    EXPECT_TRUE(network.offMainThread());
    // With no answer at all the expectations above have already failed; an empty route lets the
    // test go on to report them.
    return answer->route.value_or(ResolvedStreamRoute{});
}

class RouteResolverTest : public ::testing::Test {
protected:
    // Pins the texts to English whatever language the machine uses. TearDown removes the override
    // again, so tests in other files are not affected.
    void SetUp() override { base::L10n::overrideForTesting(false); }
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }

    FakeNetwork net;
};

// The URLs as summarize() leaves them. Direct and mesh routes are plain ws on port 6088, the
// forwarder's is ws on loopback, and Cloudflare's is wss with no port given.
const QString kLanUrl = "ws://192.168.1.30:6088/stream?ticket=T";
const QString kMeshUrl = "ws://100.64.0.7:6088/stream?ticket=T";
const QString kKcpUrl = "ws://127.0.0.1:FWD/stream?ticket=T";
const QString kCfUrl = "wss://web.example/stream?ticket=T";

// Globals of one source file are initialized from top to bottom, so these have to stay below
// kPassphrase and the URL constants they copy.
const Summary kLanUdp = with(route(kLanUrl, "LAN·UDP"), [](Summary& s) {
    s.udpHost = "192.168.1.30";
    s.udpSecret = kPassphrase;
});
// Carries no datagram secret, unlike the mesh TCP and Cloudflare routes further down.
const Summary kLanTcp = route(kLanUrl, "LAN");
const Summary kP2PError =
    errorRoute("P2P",
               "Unable to reach Studio via LAN, Mesh, or Built-in EasyTier P2P. Confirm Quorix "
               "Host Sharing is on and both Macs use the same passphrase.");

TEST_F(RouteResolverTest, LanModeTriesWhateverAddressTheDeviceReports) {
    struct Case {
        const char* what;
        QString lanIp;
        bool open;
        bool datagrams;
        Summary expected;
        QStringList calls;
    };
    const Case cases[] = {
        {"no address", "", true, true, errorRoute("LAN", "No LAN IP reported for Studio."), {}},
        {"closed",
         "192.168.1.30",
         false,
         true,
         errorRoute("LAN", "Cannot reach 192.168.1.30:6088 on local network."),
         {"tcp 192.168.1.30:6088 600"}},
        {"datagrams answered",
         "192.168.1.30",
         true,
         true,
         kLanUdp,
         {"tcp 192.168.1.30:6088 600", "udp 192.168.1.30:6089 280"}},
        {"TCP only",
         "192.168.1.30",
         true,
         false,
         kLanTcp,
         {"tcp 192.168.1.30:6088 600", "udp 192.168.1.30:6089 280"}},
        {"another subnet",
         "10.9.8.7",
         true,
         false,
         route("ws://10.9.8.7:6088/stream?ticket=T", "LAN"),
         {"tcp 10.9.8.7:6088 600", "udp 10.9.8.7:6089 280"}},
    };
    for (const Case& c : cases) {
        // A fresh network for each case, since recorded calls pile up and are compared exactly.
        FakeNetwork network;
        if (c.open)
            network.openPorts.insert({c.lanIp, 6088});
        // Set in the "closed" case too, so that the missing udp line there shows the closed TCP
        // port ended the attempt.
        if (c.datagrams)
            network.datagramHosts.insert(c.lanIp);
        DeviceInfo device = studio();
        device.lanIp = c.lanIp;
        // Mesh ways are there but not for this mode.
        device.meshIp = "100.64.0.7";
        device.webVncHost = "web.example";
        RouteResolver::Inputs in = inputs();
        in.builtInMeshRunning = true;

        const ResolvedStreamRoute answer =
            resolveOnce(network, device, StreamTransportMode::lan, in);
        EXPECT_EQ(summarize(answer), c.expected) << c.what;
        EXPECT_EQ(network.orderedCalls(), c.calls) << c.what;
    }
}

TEST_F(RouteResolverTest, AutoGoesStraightToTheLanOnlyOnTheSameSubnet) {
    struct Case {
        const char* what;
        bool preferLanDirect;
        QString ownLan;
        QString lanIp;
        bool datagrams;
        Summary expected;
        // Whether the two mesh probes are expected to have started.
        bool raced;
    };
    const Case cases[] = {
        {"same /24, datagrams", true, "192.168.1.20", "192.168.1.30", true, kLanUdp, false},
        {"same /24, TCP only", true, "192.168.1.20", "192.168.1.30", false, kLanTcp, false},
        {"other subnet", true, "192.168.1.20", "192.168.2.30", true, kP2PError, true},
        {"no own address", true, "", "192.168.1.30", true, kP2PError, true},
        {"no device address", true, "192.168.1.20", "", true, kP2PError, true},
        {"not preferred", false, "192.168.1.20", "192.168.1.30", true, kP2PError, true},
    };
    for (const Case& c : cases) {
        FakeNetwork network;
        network.ownLan = c.ownLan;
        // The device's LAN port is open in the raced cases too, so their P2P error shows that the
        // LAN was passed over, not that it failed.
        network.openPorts.insert({c.lanIp, 6088});
        if (c.datagrams)
            network.datagramHosts.insert(c.lanIp);
        DeviceInfo device = studio();
        device.lanIp = c.lanIp;
        // Gives the race an address to test. Its port stays closed and the built-in mesh is
        // unreachable, so a race in this test ends in the P2P error.
        device.meshIp = "100.64.0.7";
        RouteResolver::Inputs in = inputs();
        in.preferLanDirect = c.preferLanDirect;
        in.builtInMeshRunning = true;

        const ResolvedStreamRoute answer =
            resolveOnce(network, device, StreamTransportMode::auto_, in);
        EXPECT_EQ(summarize(answer), c.expected) << c.what;
        const auto calls = network.calls();
        // Counting exactly one also catches a probe that was started twice.
        EXPECT_EQ(calls.count("socks 16089 " + kProxyIP + ":6088 2200"), c.raced ? 1u : 0u)
            << c.what;
        EXPECT_EQ(calls.count("tcp 100.64.0.7:6088 1000"), c.raced ? 1u : 0u) << c.what;
        if (!c.raced) {
            // A LAN success must be the end of it: own address, TCP, datagrams and nothing about
            // the mesh. The TCP test gets 250 ms here instead of the 600 ms of LAN mode, since
            // other ways are still to be tried.
            EXPECT_EQ(calls, (std::multiset<QString>{"ownLan", "tcp " + c.lanIp + ":6088 250",
                                                     "udp " + c.lanIp + ":6089 280"}))
                << c.what;
        }
    }
}

// Covers the ranking when both race probes have results: datagrams over the mesh come first, then
// the forwarder through the built-in mesh, then plain TCP over the mesh. A built-in mesh that is
// reachable but whose forwarder cannot be made counts as failed, so mesh TCP takes over.
TEST_F(RouteResolverTest, RacePrefersMeshDatagramsThenTheBuiltInMeshThenMeshTcp) {
    struct Case {
        const char* what;
        bool meshOpen;
        bool meshDatagrams;
        bool builtInRunning;
        bool builtInReachable;
        bool forwardersFail;
        Summary expected;
    };
    // Names no proxy although desiredProxyPort is set in each case: datagrams already reach the
    // device directly.
    const Summary meshUdp = with(route(kMeshUrl, "P2P·UDP"), [](Summary& s) {
        s.udpHost = "100.64.0.7";
        s.udpSecret = kPassphrase;
    });
    // No udpHost, as datagrams went unanswered. The secret and the local SOCKS5 port are passed on
    // instead, while proxyPort stays empty because the stream itself does not go through that
    // proxy.
    const Summary meshTcp = with(route(kMeshUrl, "P2P·TCP"), [](Summary& s) {
        s.udpSecret = kPassphrase;
        s.socks5UdpProxyPort = kLocalProxy;
    });
    const Summary kcp = with(route(kKcpUrl, "P2P·KCP"), [](Summary& s) {
        s.forwarder = true;
        s.udpSecret = kPassphrase;
        s.socks5UdpProxyPort = kLocalProxy;
    });
    const Case cases[] = {
        {"mesh datagrams only", true, true, false, false, false, meshUdp},
        {"mesh TCP only", true, false, true, false, false, meshTcp},
        {"mesh TCP and built-in", true, false, true, true, false, kcp},
        {"built-in only", false, false, true, true, false, kcp},
        {"no forwarder to be had", true, false, true, true, true, meshTcp},
        {"built-in mesh off", false, false, false, true, false, kP2PError},
        {"nothing", false, false, true, false, false, kP2PError},
    };
    for (const Case& c : cases) {
        FakeNetwork network;
        if (c.meshOpen)
            network.openPorts.insert({"100.64.0.7", 6088});
        if (c.meshDatagrams)
            network.datagramHosts.insert("100.64.0.7");
        // Set independently of builtInMeshRunning, so the "built-in mesh off" case shows that a
        // mesh that is not running gives no route even if it could be reached.
        network.builtInReachable = c.builtInReachable;
        network.forwardersFail = c.forwardersFail;
        DeviceInfo device = studio();
        device.meshIp = "100.64.0.7";
        RouteResolver::Inputs in = inputs();
        in.builtInMeshRunning = c.builtInRunning;
        in.desiredProxyPort = kLocalProxy;

        const ResolvedStreamRoute answer =
            resolveOnce(network, device, StreamTransportMode::auto_, in);
        EXPECT_EQ(summarize(answer), c.expected) << c.what;
        // Only the KCP cases hand out a forwarder; the error and direct routes leave it null.
        if (answer.forwarder) {
            // Handed out, so still listening: the caller owns it now.
            EXPECT_TRUE(
                support::acceptsConnections(static_cast<uint16_t>(answer.forwarder->localPort())))
                << c.what;
            answer.forwarder->stop();
        }
    }
}

// Mesh datagrams rank highest, so the answer need not wait for the built-in probe. That probe
// still finishes later and creates a forwarder nobody will take, which must then be stopped and
// not left listening.
TEST_F(RouteResolverTest, MeshDatagramsWinAtOnceAndTheLateForwarderIsStopped) {
    net.openPorts.insert({"100.64.0.7", 6088});
    net.datagramHosts.insert("100.64.0.7");
    net.builtInReachable = true;
    // Closed before resolving starts; otherwise the built-in probe might slip through before the
    // answer.
    net.socksGate.close();
    DeviceInfo device = studio();
    device.meshIp = "100.64.0.7";
    RouteResolver::Inputs in = inputs();
    in.builtInMeshRunning = true;

    // Answered while the built-in probe is still held in its SOCKS5 test.
    EXPECT_EQ(resolveOnce(net, device, StreamTransportMode::easyTier, in).routeLabel, "P2P·UDP");
    // Confirms that the gate really held: had a forwarder existed already, this would not be the
    // late case.
    EXPECT_TRUE(net.forwarderPorts().empty());

    net.socksGate.open();
    // The resolver is gone by now, so the late probe has to finish and clean up without it.
    ASSERT_TRUE(support::waitUntil(3s, [&] { return !net.forwarderPorts().empty(); }));
    const uint16_t port = net.forwarderPorts().front();
    // Polled, because the port is recorded when the forwarder is created and stopping it comes a
    // little later.
    EXPECT_TRUE(support::waitUntil(2s, [&] { return !support::acceptsConnections(port); }));
}

// The reverse order of the test before: the built-in route exists first but must be given up once
// mesh datagrams answer.
TEST_F(RouteResolverTest, MeshDatagramsWinOverABuiltInRouteThatCameFirst) {
    net.openPorts.insert({"100.64.0.7", 6088});
    net.datagramHosts.insert("100.64.0.7");
    net.builtInReachable = true;
    // The external probe starts its test only once the built-in route is in.
    net.meshTcpGate.close();
    // Opens the gate from inside makeForwarder, which ties the external probe's start to the
    // forwarder's creation without any sleeping.
    net.onForwarderCreated = [this] { net.meshTcpGate.open(); };
    DeviceInfo device = studio();
    device.meshIp = "100.64.0.7";
    RouteResolver::Inputs in = inputs();
    in.builtInMeshRunning = true;

    EXPECT_EQ(resolveOnce(net, device, StreamTransportMode::easyTier, in).routeLabel, "P2P·UDP");
    // Asserted before front(), which must not be called on an empty vector; it also shows that a
    // forwarder really was made and then discarded.
    ASSERT_EQ(net.forwarderPorts().size(), 1u);
    const uint16_t port = net.forwarderPorts().front();
    EXPECT_TRUE(support::waitUntil(2s, [&] { return !support::acceptsConnections(port); }));
}

// The address found by reachability goes before the one the device reports. The chosen address is
// then compared with this machine's own mesh address and not tested if the two are equal, since a
// connection would only lead back here.
TEST_F(RouteResolverTest, MeshAddressComesFromReachabilityThenTheDeviceButNeverIsOurOwn) {
    struct Case {
        const char* what;
        // An absent address and an empty one are separate cases and must both count as no address.
        std::optional<QString> deviceMeshIp;
        QString meshReachable;
        QString ownMesh;
        QString expectedTest;  // the external probe's TCP test, empty when none
    };
    const Case cases[] = {
        {"reachability wins", "100.64.0.7", "100.64.0.8", "", "tcp 100.64.0.8:6088 1000"},
        {"the device's", "100.64.0.7", "", "", "tcp 100.64.0.7:6088 1000"},
        {"empty on the device", "", "", "", ""},
        {"none", std::nullopt, "", "", ""},
        {"this machine", "100.64.0.7", "", "100.64.0.7", ""},
    };
    for (const Case& c : cases) {
        FakeNetwork network;
        network.ownMesh = c.ownMesh;
        DeviceInfo device = studio();
        device.meshIp = c.deviceMeshIp;
        RouteResolver::Inputs in = inputs();
        in.meshReachable = c.meshReachable;
        // Has to reach the own-address lookup unchanged; it shows up in the recorded "ownMesh"
        // line and is never probed itself.
        in.customMeshIp = "100.64.9.9";

        const ResolvedStreamRoute answer =
            resolveOnce(network, device, StreamTransportMode::auto_, in);
        std::multiset<QString> expected;
        // Without a candidate address there is nothing to compare, so not even the own address is
        // looked up. In the "this machine" case the lookup happens but no TCP test follows it.
        if (c.deviceMeshIp.value_or("").isEmpty() && c.meshReachable.isEmpty()) {
            expected = {};
        } else {
            expected = {"ownMesh 100.64.9.9"};
        }
        if (!c.expectedTest.isEmpty())
            expected.insert(c.expectedTest);
        // The port is closed in these cases, so no udp line is expected, and the built-in mesh is
        // not set running, so no socks line either.
        EXPECT_EQ(network.calls(), expected) << c.what;
    }
}

// In auto mode a configured web host shortens the waits: TCP from 1000 to 450 ms, datagrams from
// 800 to 550 and the SOCKS5 test from 2200 to 1100. The easyTier mode keeps the long waits even
// with a web host, although it too can fall back to it.
TEST_F(RouteResolverTest, ProbesWaitLongerWithoutACloudflareFallback) {
    struct Case {
        const char* what;
        StreamTransportMode mode;
        QString webVncHost;
        std::multiset<QString> calls;
    };
    // Completed by each case with its own time-out. The "ownMesh " entries end in a blank because
    // no custom address is given.
    const QString socks = "socks 16089 " + kProxyIP + ":6088 ";
    const Case cases[] = {
        {"auto without a tunnel",
         StreamTransportMode::auto_,
         "",
         {"ownMesh ", "tcp 100.64.0.7:6088 1000", "udp 100.64.0.7:6089 800", socks + "2200"}},
        {"auto with a tunnel",
         StreamTransportMode::auto_,
         "web.example",
         {"ownMesh ", "tcp 100.64.0.7:6088 450", "udp 100.64.0.7:6089 550", socks + "1100"}},
        {"easyTier with a tunnel",
         StreamTransportMode::easyTier,
         "web.example",
         {"ownMesh ", "tcp 100.64.0.7:6088 1000", "udp 100.64.0.7:6089 800", socks + "2200"}},
    };
    for (const Case& c : cases) {
        FakeNetwork network;
        // Open, so that the datagram probe runs too and its time-out is recorded. Datagrams stay
        // unanswered, which gives P2P·TCP; a web host does not displace a mesh route that works.
        network.openPorts.insert({"100.64.0.7", 6088});
        DeviceInfo device = studio();
        device.meshIp = "100.64.0.7";
        device.webVncHost = c.webVncHost;
        RouteResolver::Inputs in = inputs();
        in.builtInMeshRunning = true;

        const ResolvedStreamRoute answer = resolveOnce(network, device, c.mode, in);
        EXPECT_EQ(answer.routeLabel, "P2P·TCP") << c.what;
        EXPECT_EQ(network.calls(), c.calls) << c.what;
    }
}

// The tunnel is used at once in cloudflare mode and as the last resort in the other two. A name
// with a blank, such as "web example", is no usable host. In auto mode it gives the "not
// configured" error while an empty name gives the P2P error; in easyTier mode the EasyTier error
// stands.
TEST_F(RouteResolverTest, CloudflareRoutesCarryTheLocalProxy) {
    struct Case {
        const char* what;
        StreamTransportMode mode;
        QString webVncHost;
        std::optional<int> proxy;
        bool builtInRunning;
        Summary expected;
    };
    const Summary cf = with(route(kCfUrl, "CF"), [](Summary& s) { s.udpSecret = kPassphrase; });
    // Here the stream itself also goes through the local proxy, so proxyPort is set along with the
    // SOCKS5 port for datagrams.
    const Summary cfProxy = with(route(kCfUrl, "CF+Proxy"), [](Summary& s) {
        s.proxyPort = kLocalProxy;
        s.udpSecret = kPassphrase;
        s.socks5UdpProxyPort = kLocalProxy;
    });
    const Summary notConfigured =
        errorRoute("CF", "Cloudflare stream host is not configured for Studio.");
    // Which of the two EasyTier errors is given depends on whether the built-in node is running:
    // off asks the user to enable it, on reports the mapped address that did not answer.
    const Summary easyTierOff =
        errorRoute("EasyTier",
                   "Built-in EasyTier P2P is off. Enable it in Settings → Network or switch to "
                   "Cloudflare 443.");
    const Summary easyTierUnreached =
        errorRoute("EasyTier", "Built-in EasyTier P2P could not reach Studio (" + kProxyIP +
                                   ":6088). Wait a few seconds for NAT hole-punching, or switch "
                                   "to Cloudflare 443.");
    const Case cases[] = {
        {"cloudflare", StreamTransportMode::cloudflare, "web.example", {}, true, cf},
        {"cloudflare, proxy", StreamTransportMode::cloudflare, "web.example", kLocalProxy, true,
         cfProxy},
        {"cloudflare, no host", StreamTransportMode::cloudflare, "", {}, true, notConfigured},
        {"cloudflare, bad host",
         StreamTransportMode::cloudflare,
         "web example",
         {},
         true,
         notConfigured},
        {"easyTier failed", StreamTransportMode::easyTier, "web.example", {}, true, cf},
        {"easyTier failed, proxy", StreamTransportMode::easyTier, "web.example", kLocalProxy, true,
         cfProxy},
        {"easyTier failed, no host, node on",
         StreamTransportMode::easyTier,
         "",
         {},
         true,
         easyTierUnreached},
        {"easyTier failed, no host, node off",
         StreamTransportMode::easyTier,
         "",
         {},
         false,
         easyTierOff},
        {"easyTier failed, bad host",
         StreamTransportMode::easyTier,
         "web example",
         {},
         false,
         easyTierOff},
        {"auto failed", StreamTransportMode::auto_, "web.example", kLocalProxy, true, cfProxy},
        {"auto failed, bad host",
         StreamTransportMode::auto_,
         "web example",
         {},
         true,
         notConfigured},
        {"auto failed, no host", StreamTransportMode::auto_, "", {}, true, kP2PError},
    };
    for (const Case& c : cases) {
        FakeNetwork network;
        DeviceInfo device = studio();
        // Leaves neither LAN nor mesh address, so the built-in mesh is the one way left before
        // Cloudflare, and it is unreachable here.
        device.lanIp.clear();
        device.webVncHost = c.webVncHost;
        RouteResolver::Inputs in = inputs();
        in.desiredProxyPort = c.proxy;
        in.builtInMeshRunning = c.builtInRunning;

        const ResolvedStreamRoute answer = resolveOnce(network, device, c.mode, in);
        EXPECT_EQ(summarize(answer), c.expected) << c.what;
        // Cloudflare mode has to answer from the settings alone, without a single probe, even with
        // the built-in mesh running.
        if (c.mode == StreamTransportMode::cloudflare) {
            EXPECT_TRUE(network.orderedCalls().isEmpty()) << c.what;
        }
    }
}

// Only the messages are translated; the route labels stay the same in both languages.
TEST_F(RouteResolverTest, ErrorTextsInChinese) {
    // Replaces the English override made in SetUp; TearDown clears it.
    base::L10n::overrideForTesting(true);
    struct Case {
        StreamTransportMode mode;
        QString lanIp;
        QString webVncHost;
        bool builtInRunning;
        Summary expected;
    };
    const Case cases[] = {
        {StreamTransportMode::lan, "", "", false, errorRoute("LAN", "Studio 尚未上报局域网 IP。")},
        {StreamTransportMode::lan, "192.168.1.30", "", false,
         errorRoute("LAN", "局域网无法直连 192.168.1.30:6088，请确认两台 Mac 在同一局域网。")},
        {StreamTransportMode::cloudflare, "", "", false,
         errorRoute("CF", "Studio 未配置 Cloudflare 443 视频流域名。")},
        {StreamTransportMode::easyTier, "", "", true,
         errorRoute("EasyTier", "内置 EasyTier P2P 暂未连通 Studio（" + kProxyIP +
                                    ":6088）。请稍等几秒打洞，或切换 Cloudflare 443。")},
        {StreamTransportMode::easyTier, "", "", false,
         errorRoute("EasyTier",
                    "内置 EasyTier P2P 未开启。请在「设置」中开启内置 EasyTier，或切换 "
                    "Cloudflare 443。")},
        {StreamTransportMode::auto_, "", "", true,
         errorRoute(
             "P2P",
             "暂未通过局域网 / Mesh / 内置 EasyTier 连上 Studio。请确认对方已开启「本机共享」且"
             "两端使用相同口令。")},
    };
    for (const Case& c : cases) {
        DeviceInfo device = studio();
        device.lanIp = c.lanIp;
        device.webVncHost = c.webVncHost;
        RouteResolver::Inputs in = inputs();
        in.builtInMeshRunning = c.builtInRunning;
        // The shared network is enough here: nothing in it is reachable and the recorded calls are
        // not compared.
        EXPECT_EQ(summarize(resolveOnce(net, device, c.mode, in)), c.expected);
    }
}

}  // namespace
