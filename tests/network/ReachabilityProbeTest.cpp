/*
 * Drives ReachabilityProbe with scripted connection tests instead of real sockets, and checks
 * which paths it tries to each device, in what order, with which timeouts, and what it reports.
 * RecordingNetwork supplies the two callbacks the fixture's probe is built from: each call is
 * logged and answered from a set of open host:port pairs. A test first registers answers, then
 * runs the probe through probeOnce, which pumps the main queue until the result arrives, and
 * finally compares the drained call log and the result. The last test uses its own callbacks,
 * since it needs one of them to block.
 */
#include "network/ReachabilityProbe.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "MainLoop.h"
#include "QtPrinters.h"
#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"

using model::DeviceInfo;
using network::BuiltInEasyTierManager;
using network::ReachabilityProbe;

namespace {

// One test the probe made: "tcp" through isHostPortOpen, "socks" through the node's proxy
// (port is then the target port; the SOCKS port itself must always be 16089).
struct Call {
    QString kind;
    QString host;
    uint16_t port;
    int timeoutMs;

    bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Call's namespace;
// without it a failed comparison would not show calls in this readable form.
void PrintTo(const Call& c, std::ostream* os) {
    *os << c.kind.toStdString() << ' ' << c.host.toStdString() << ':' << c.port << " in "
        << c.timeoutMs << " ms";
}

// Answers only for the host:port pairs it was told, and records every call in order.
class RecordingNetwork {
public:
    // The kind of call is not part of the key: a registered pair answers a direct TCP test and a
    // SOCKS test alike. Tests keep them apart by using mappedProxyIP addresses for the SOCKS
    // targets.
    void answer(const QString& host, uint16_t port) {
        std::lock_guard lock(mutex_);
        open_.insert({host, port});
    }
    void silence() {
        std::lock_guard lock(mutex_);
        open_.clear();
    }
    // Empties the log as it reads it, so a test that probes several times sees just the calls made
    // since the last take.
    std::vector<Call> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    bool calledOffMainThread() {
        std::lock_guard lock(mutex_);
        return offMainThread_;
    }

    ReachabilityProbe::PortTest portTest() {
        return [this](const QString& host, uint16_t port, int timeoutMs) {
            return record({QStringLiteral("tcp"), host, port, timeoutMs});
        };
    }
    ReachabilityProbe::SocksTest socksTest() {
        return [this](uint16_t socksPort, const QString& target, uint16_t port, int timeoutMs) {
            // Checked here because Call has no field for the SOCKS port, so a wrong one would not
            // show up in the compared lists.
            EXPECT_EQ(socksPort, 16089);
            return record({QStringLiteral("socks"), target, port, timeoutMs});
        };
    }

private:
    bool record(Call call) {
        std::lock_guard lock(mutex_);
        // Latches to false at the first call made on the main thread and never recovers. With no
        // calls at all it stays true, so it means something only next to a check that calls were
        // made.
        offMainThread_ = offMainThread_ && !base::isMainThread();
        calls_.push_back(call);
        return open_.count({call.host, call.port}) != 0;
    }

    // Guards all the state below: the probe calls record() off the main thread while the test
    // thread registers answers and reads the log.
    std::mutex mutex_;
    std::set<std::pair<QString, uint16_t>> open_;
    std::vector<Call> calls_;
    bool offMainThread_ = true;
};

// Leaving out meshIp keeps DeviceInfo's default, while passing "" sets an empty string explicitly.
DeviceInfo device(const char* slug, const char* lanIp, std::optional<const char*> meshIp = {}) {
    DeviceInfo d;
    d.slug = QString::fromUtf8(slug);
    d.lanIp = QString::fromUtf8(lanIp);
    if (meshIp)
        d.meshIp = QString::fromUtf8(*meshIp);
    return d;
}

class ReachabilityProbeTest : public ::testing::Test {
protected:
    // Runs one probe to completion and also checks that the callback arrives on the main thread.
    // On a timeout the expectation fails and an empty Results is returned, so a test that expects
    // an empty result still cannot pass by never completing.
    ReachabilityProbe::Results probeOnce(ReachabilityProbe::Inputs inputs) {
        std::optional<ReachabilityProbe::Results> results;
        bool onMainThread = false;
        probe.probe(std::move(inputs), [&](ReachabilityProbe::Results r) {
            onMainThread = base::isMainThread();
            results = std::move(r);
        });
        EXPECT_TRUE(support::runMainQueueUntil(std::chrono::seconds(5), [&] { return results; }));
        EXPECT_TRUE(onMainThread);
        return results.value_or(ReachabilityProbe::Results{});
    }

    ReachabilityProbe::Inputs at(const char* ownLan, QList<DeviceInfo> devices,
                                 bool nodeRunning = false) {
        return {QString::fromUtf8(ownLan), QStringLiteral("100.90.0.1"), std::move(devices),
                nodeRunning, QStringLiteral("this-mac")};
    }

    static Call tcp(const char* host, uint16_t port, int ms) {
        return {QStringLiteral("tcp"), QString::fromUtf8(host), port, ms};
    }
    static Call socks(const char* slug) {
        return {QStringLiteral("socks"),
                BuiltInEasyTierManager::mappedProxyIP(QString::fromUtf8(slug)), 6088, 700};
    }

    // Must be declared before probe: the callbacks handed to probe capture this object's address,
    // so it has to be built first and destroyed last.
    RecordingNetwork net;
    ReachabilityProbe probe{net.portTest(), net.socksTest()};
};

TEST_F(ReachabilityProbeTest, TestsEachDeviceOnTheLanThenTheBuiltInMeshThenTheExternalMesh) {
    net.answer("192.168.1.77", 6088);
    net.answer(BuiltInEasyTierManager::mappedProxyIP("studio"), 6088);
    net.answer("100.90.1.2", 5900);
    net.answer("192.168.1.78", 5900);
    const auto results =
        probeOnce(at("192.168.1.20",
                     {device("studio", "192.168.1.77", "100.90.1.2"),
                      device("laptop", "192.168.1.78", "100.90.1.3"), device("silent", "", "")},
                     true));

    // Success on one path does not stop the others, but within a path the first open port ends it.
    // For studio, 5900 fails on the LAN and 6088 answers, yet the SOCKS and mesh tests still
    // follow. The LAN tries 5900 first, the external mesh 6088 first.
    const std::vector<Call> expected = {
        tcp("192.168.1.77", 5900, 250),
        tcp("192.168.1.77", 6088, 250),
        socks("studio"),
        tcp("100.90.1.2", 6088, 450),
        tcp("100.90.1.2", 5900, 450),
        tcp("192.168.1.78", 5900, 250),  // answered: no 6088
        socks("laptop"),
        tcp("100.90.1.3", 6088, 450),
        tcp("100.90.1.3", 5900, 450),
        socks("silent"),  // an empty meshIp is no address to test
    };
    EXPECT_EQ(net.takeCalls(), expected);
    EXPECT_TRUE(net.calledOffMainThread());
    EXPECT_EQ(results.lanReachable, (QSet<QString>{"studio", "laptop"}));
    EXPECT_EQ(results.builtInP2PReachable, (QSet<QString>{"studio"}));
    EXPECT_EQ(results.meshReachable, (QMap<QString, QString>{{"studio", "100.90.1.2"}}));
}

TEST_F(ReachabilityProbeTest, SkipsPathsThatCannotOrNeedNotBeTested) {
    struct Case {
        const char* what;
        ReachabilityProbe::Inputs inputs;
        std::vector<Call> expected;
    };
    const std::vector<Case> cases = {
        {"a device outside this machine's /24 network",
         at("192.168.1.20", {device("far", "10.0.0.5")}),
         {}},
        {"a device at this machine's own LAN address",
         at("192.168.1.20", {device("twin", "192.168.1.20")}),
         {}},
        {"no LAN address of its own",
         at("", {device("near", "192.168.1.77"), device("blank", "")}),
         {}},
        {"a device at this machine's own mesh address",
         at("192.168.1.20", {device("self-mesh", "", "100.90.0.1")}),
         {}},
        {"the built-in mesh only while the node runs", at("", {device("studio", "")}, false), {}},
        {"never the built-in mesh to this machine's own slug",
         at("", {device("this-mac", ""), device("studio", "")}, true),
         {socks("studio")}},
    };
    // No answers are registered, so every result is empty anyway; the call lists are what tell a
    // skipped path from one that was tried and failed.
    for (const Case& c : cases) {
        const auto results = probeOnce(c.inputs);
        EXPECT_EQ(net.takeCalls(), c.expected) << c.what;
        EXPECT_EQ(results, ReachabilityProbe::Results{}) << c.what;
    }
}

TEST_F(ReachabilityProbeTest, EveryRunReportsItsOwnWholeResult) {
    net.answer("192.168.1.77", 5900);
    net.answer(BuiltInEasyTierManager::mappedProxyIP("studio"), 6088);
    net.answer("100.90.1.2", 6088);
    const auto inputs = at("192.168.1.20", {device("studio", "192.168.1.77", "100.90.1.2")}, true);
    EXPECT_EQ(probeOnce(inputs),
              (ReachabilityProbe::Results{{"studio"}, {"studio"}, {{"studio", "100.90.1.2"}}}));

    // Same inputs as before, so anything left in the next result would have been carried over from
    // the previous run.
    net.silence();
    EXPECT_EQ(probeOnce(inputs), ReachabilityProbe::Results{});  // it stopped answering
    EXPECT_EQ(probeOnce(at("192.168.1.20", {})), ReachabilityProbe::Results{});  // still completes
}

// A run held up by a slow device must not hold up a later run.
TEST(ReachabilityProbeOverlap, RunsAreNotSerialised) {
    std::promise<void> release;
    // A shared_future can be copied, which lets the lambda capture it by value and stay copyable
    // itself.
    std::shared_future<void> released = release.get_future().share();
    ReachabilityProbe probe(
        [released](const QString& host, uint16_t, int) {
            if (host == QLatin1String("192.168.1.99"))
                released.wait_for(std::chrono::seconds(5));  // fails rather than hangs
            return true;
        },
        [](uint16_t, const QString&, uint16_t, int) { return false; });
    std::vector<QString> completed;
    const auto run = [&](const char* slug, const char* lanIp) {
        // With no mesh address, no slug and the node not running, the LAN is the one path left to
        // test, so each run depends solely on its own device's host.
        ReachabilityProbe::Inputs inputs{"192.168.1.20", {}, {device(slug, lanIp)}, false, {}};
        probe.probe(inputs, [&completed](ReachabilityProbe::Results r) {
            // Dereferencing begin() needs a non-empty set; it holds because the port test returns
            // true for every host.
            completed.push_back(*r.lanReachable.begin());
        });
    };
    run("slow", "192.168.1.99");
    run("quick", "192.168.1.77");
    EXPECT_TRUE(
        support::runMainQueueUntil(std::chrono::seconds(5), [&] { return !completed.empty(); }));
    // Released only after a first completion has been seen, so the slow run cannot finish early by
    // chance. Were runs serialised, "slow" would come first once its wait expired, and the order
    // check below would fail.
    release.set_value();
    ASSERT_TRUE(
        support::runMainQueueUntil(std::chrono::seconds(5), [&] { return completed.size() == 2; }));
    EXPECT_EQ(completed, (std::vector<QString>{"quick", "slow"}));
}

}  // namespace
