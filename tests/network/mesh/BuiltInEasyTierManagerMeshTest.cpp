/*
 * Runs a BuiltInEasyTierManager against the node programs in the fixtures folder and checks its
 * status text, its logs and the processes it starts and ends. Each node's pid and host name end up
 * in a scratch file, which launches() reads back, so the tests count real processes rather than
 * trust the manager's word. Environment variables set before a node starts shape how it behaves,
 * for instance how late its SOCKS5 port opens. Waiting runs the main queue, so that timers and
 * signals go on while a test waits. Ports 11110 and 16089 are fixed, so two of these tests cannot
 * share a machine at the same time.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <QRandomGenerator>
#include <QTimer>
#include "../LoopbackSockets.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "QtPrinters.h"

#include "base/L10n.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/Socks5LocalForwarder.h"

using network::BuiltInEasyTierManager;
using network::Socks5LocalForwarder;
using namespace network::test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const QString kPassphrase = "team secret";
const QString kSlug = "office-mac";

// One entry of the scratch file: a pid, white space, then the host name the node was given.
struct Launch {
    pid_t pid;
    std::string hostname;
};

// A file of /proc/<pid>, such as cmdline or environ, with its NULs between the entries.
std::string procFile(const std::string& pid, const char* name) {
    // Stream iterators copy the bytes unformatted, so NULs and spaces survive. A process that
    // ended before the file could be opened gives an empty string, in which no search finds
    // anything.
    std::ifstream in("/proc/" + pid + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A process that ended is gone even while its parent has not reaped it yet.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // last one is sought. In "4242 (node) Z 1" the state letter is two characters after it: here
    // Z, a zombie. A missing file reads as empty, finds no parenthesis and counts as gone.
    const auto end = all.rfind(')');
    return end == std::string::npos || all.substr(end + 2, 1) == "Z";
}

// The manager with the stand-in node programs of tests/fixtures, its private copy in the test's
// own folder, and public peers on loopback addresses where nothing listens.
class MeshNode : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected statuses are the English ones, whatever the language of the machine.
        base::L10n::overrideForTesting(false);
        // Child processes inherit this variable. The scratch folder belongs to one test, so the
        // list of launches starts empty each time.
        setenv("QUORIX_STANDIN_PID_FILE", scratch.file("nodes").c_str(), 1);
        // A value left over from the calling shell would change the timing or the outcome of a
        // test, so each test starts with these unset and sets what it needs.
        unsetenv("QUORIX_STANDIN_SOCKS_DELAY_MS");
        unsetenv("QUORIX_STANDIN_CONNECT_DELAY_MS");
        unsetenv("QUORIX_STANDIN_HELP_WITHOUT_SECRET_ENV");
        unsetenv("QUORIX_STANDIN_EXIT_DELAY_MS");
    }
    void TearDown() override {
        unsetenv("QUORIX_STANDIN_EXIT_DELAY_MS");
        unsetenv("QUORIX_STANDIN_PID_FILE");
        unsetenv("QUORIX_STANDIN_SOCKS_DELAY_MS");
        unsetenv("QUORIX_STANDIN_HELP_WITHOUT_SECRET_ENV");
        base::L10n::overrideForTesting(std::nullopt);
    }

    BuiltInEasyTierManager::Options options() const {
        BuiltInEasyTierManager::Options o;
        o.searchFolders = {QStringLiteral(QUORIX_FIXTURES)};
        o.configDir = QString::fromStdString(scratch.file("config"));
        o.publicPeers = {"tcp://127.0.0.2:11010", "tcp://127.0.0.3:11010", "tcp://127.0.0.4:54321"};
        return o;
    }

    // Every node a stand-in started during the test, in order.
    std::vector<Launch> launches() const {
        std::vector<Launch> all;
        std::ifstream in(scratch.file("nodes"));
        Launch launch;
        // The file is read afresh on every call, so a polling loop sees new nodes as they appear.
        // A file that does not exist yet gives an empty list, which the tests for no launch at all
        // rely on.
        while (in >> launch.pid >> launch.hostname)
            all.push_back(launch);
        return all;
    }

    static QString ready(const QString& slug = kSlug) {
        return "P2P Ready (" + BuiltInEasyTierManager::mappedProxyIP(slug) + ")";
    }

    static bool waitForStatus(BuiltInEasyTierManager& manager, const QString& status,
                              std::chrono::milliseconds limit = 10s) {
        // The whole text must match, address included. The main queue has to run meanwhile: a
        // plain sleep would hold up the timers and queued calls of this thread.
        return support::runMainQueueUntil(limit, [&] { return manager.statusText() == status; });
    }

    // As a member of the fixture it outlives the manager, which is local to the test body, so the
    // folder is still there while the manager is being destroyed.
    support::ScratchFolder scratch;
};

TEST_F(MeshNode, BecomesReadyAndStopEndsTheNode) {
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, kSlug, {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));
    EXPECT_TRUE(manager.isRunning());
    EXPECT_EQ(manager.localNodeIP(), BuiltInEasyTierManager::nodeIP(kSlug));
    // This has to hold before the first entry is read, hence ASSERT rather than EXPECT.
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].hostname, kSlug.toStdString());
    EXPECT_TRUE(manager.logs().contains("listening on tcp port 11110"));
    for (const QString& line : manager.logs()) {
        EXPECT_FALSE(line.contains(BuiltInEasyTierManager::networkCredentials(kPassphrase).secret));
    }

    // The node's proxy address reaches this machine's loopback through the SOCKS5 port.
    const network::UniqueFd bridge = listenOn(0);
    // Nothing accepts on the bridge socket. The kernel completes the handshake from the listen
    // backlog, which is all that a successful CONNECT needs.
    EXPECT_TRUE(Socks5LocalForwarder::connectViaSocks5(16089, manager.localProxyIP(),
                                                       portOf(bridge.get()), 2000));

    QStringList statuses;
    // Connected only now, so the statuses of the start itself are not counted and one entry is
    // enough to show an unwanted restart.
    QObject::connect(&manager, &BuiltInEasyTierManager::statusTextChanged,
                     [&] { statuses << manager.statusText(); });
    manager.configure(true, kPassphrase, kSlug, {}, true);
    support::runMainQueueFor(700ms);
    EXPECT_TRUE(statuses.isEmpty()) << "the same values while running change nothing";
    EXPECT_EQ(launches().size(), 1u);

    manager.stop();
    // Checked before the main queue runs again, so stop() must have set the status itself and not
    // left it to a later event.
    EXPECT_EQ(manager.statusText(), "Stopped");
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(manager.localProxyIP(), BuiltInEasyTierManager::mappedProxyIP(kSlug));
    const pid_t node = launches()[0].pid;
    EXPECT_TRUE(support::runMainQueueUntil(3s, [&] { return gone(node); }));
    // The end of the process may be noticed only after it has happened. This extra time lets a
    // late handler run, which could otherwise turn the status to reconnecting after the check.
    support::runMainQueueFor(500ms);
    EXPECT_EQ(manager.statusText(), "Stopped") << "the node's end after stop() changes nothing";
}

TEST_F(MeshNode, TheNetworkSecretIsOnNoCommandLineButInTheNodesEnvironment) {
    // A passphrase of this run alone, whose secret no other program on the machine has.
    const QString passphrase =
        "scan " + QString::number(QRandomGenerator::system()->generate64(), 16);
    BuiltInEasyTierManager manager(options());
    manager.configure(true, passphrase, kSlug, {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));
    const std::string secret =
        BuiltInEasyTierManager::networkCredentials(passphrase).secret.toStdString();
    const std::string node = std::to_string(launches().at(0).pid);

    int scanned = 0;
    bool sawTheNode = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that are not processes, such as meminfo, have names with other
        // characters than digits and are skipped.
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string commandLine = procFile(pid, "cmdline");
        ++scanned;
        EXPECT_EQ(commandLine.find(secret), std::string::npos) << "process " << pid;
        EXPECT_EQ(commandLine.find(passphrase.toStdString()), std::string::npos)
            << "process " << pid;
        // The two searches above would also succeed on an empty command line. Finding a known
        // option in the node's own shows that its arguments really were read.
        if (pid == node)
            sawTheNode = commandLine.find("--network-name") != std::string::npos;
    }
    EXPECT_GT(scanned, 1);
    EXPECT_TRUE(sawTheNode) << "the node's own command line was among those read";
    const std::string environment = procFile(node, "environ");
    // Entries of environ end with a NUL. With it in the search the whole value must match, not
    // just the beginning of a longer one.
    EXPECT_NE(environment.find(std::string("ET_NETWORK_SECRET=") + secret + '\0'),
              std::string::npos);
}

TEST_F(MeshNode, ANodeWhoseHelpListsNoSecretVariableIsNotStarted) {
    setenv("QUORIX_STANDIN_HELP_WITHOUT_SECRET_ENV", "1", 1);
    // The status follows the language while the log line stays English, so both rounds expect the
    // same log.
    for (const bool chinese : {false, true}) {
        base::L10n::overrideForTesting(chinese);
        BuiltInEasyTierManager manager(options());
        manager.configure(true, kPassphrase, kSlug, {}, true);
        ASSERT_TRUE(waitForStatus(
            manager,
            chinese ? "easytier-core 无法从环境变量读取网络密钥"
                    : "easytier-core cannot take the network secret from its environment",
            5s));
        // Comparing the whole list also shows that nothing else was logged, such as a start.
        EXPECT_EQ(manager.logs(),
                  QStringList{"Not starting easytier-core: its --help does not list "
                              "ET_NETWORK_SECRET, so it would run without the network secret"});
        support::runMainQueueFor(500ms);
        EXPECT_FALSE(manager.isRunning());
    }
    // The scratch file is shared by both rounds, so this one check covers the two managers.
    EXPECT_TRUE(launches().empty());
}

TEST_F(MeshNode, ANewStartReplacesTheNodeWithoutReconnecting) {
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, kSlug, {"tcp://127.0.0.5:11010"}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));
    QStringList statuses;
    QObject::connect(&manager, &BuiltInEasyTierManager::statusTextChanged,
                     [&] { statuses << manager.statusText(); });

    // Only the public-peer flag changes.
    manager.configure(true, kPassphrase, kSlug, {"tcp://127.0.0.5:11010"}, false);
    // The launch count rises before the new node is ready, so both are awaited together.
    ASSERT_TRUE(support::runMainQueueUntil(
        10s, [&] { return launches().size() == 2 && manager.statusText() == ready(); }));
    // No waiting here: the old node must have ended before the new one was launched, and the new
    // one is already up.
    EXPECT_TRUE(gone(launches()[0].pid));
    // Nothing has changed, yet start() replaces the node, whereas configure() with the same values
    // leaves a running one alone.
    manager.start();
    ASSERT_TRUE(support::runMainQueueUntil(
        10s, [&] { return launches().size() == 3 && manager.statusText() == ready(); }));
    EXPECT_TRUE(support::runMainQueueUntil(3s, [&] { return gone(launches()[1].pid); }));
    support::runMainQueueFor(500ms);
    // The list spans both replacements. An old node that was ended on purpose must not be taken
    // for one that died.
    EXPECT_FALSE(statuses.contains("Reconnecting P2P...")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(launches().size(), 3u);
    EXPECT_FALSE(gone(launches()[2].pid));
}

// The new node needs the old one's ports and listener.
TEST_F(MeshNode, ANewNodeStartsOnlyOnceTheNodeItReplacesHasEnded) {
    // The bounds tell the two ways of ending apart. With a delay of 1500 ms the launch must come
    // between 1400 and 2900 ms, before the 3 s kill could have caused it. With 60000 ms only the
    // kill can end the node, so nothing may start before 2900 ms.
    const struct {
        const char* what;
        const char* exitDelayMs;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    } cases[] = {
        {"an old node that takes 1.5 s to end", "1500", 1400ms, 2900ms},
        {"an old node that does not end on SIGTERM is killed 3 s later", "60000", 2900ms, 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the manager starts the node that is to be replaced, since a process gets its
        // environment when it starts.
        setenv("QUORIX_STANDIN_EXIT_DELAY_MS", c.exitDelayMs, 1);
        BuiltInEasyTierManager manager(options());
        manager.configure(true, kPassphrase, kSlug, {}, true);
        ASSERT_TRUE(waitForStatus(manager, ready()));
        // Launches of the earlier round are still in the file: the count is 1 in the first round
        // and 3 in the second. The newest entry is therefore the node to be replaced.
        const size_t count = launches().size();
        const pid_t old = launches().back().pid;

        // The main thread goes on meanwhile.
        auto lastTick = SteadyClock::now();
        // The longest gap between two ticks of a 20 ms timer. Waiting for the old node on the main
        // thread would show up as one gap of about 1.5 or 3 s, far above the 500 ms allowed at the
        // end.
        std::chrono::milliseconds longestPause{0};
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestPause = std::max(longestPause, since(lastTick));
            lastTick = SteadyClock::now();
        });
        ticker.start(20);

        const auto replaced = SteadyClock::now();
        manager.configure(true, kPassphrase, kSlug, {}, false);
        EXPECT_EQ(manager.statusText(), "Starting P2P mesh...");
        EXPECT_FALSE(manager.isRunning());
        bool oldGoneAtLaunch = false;
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
            if (launches().size() == count)
                return false;
            // Sampled in the same poll that first sees the new launch. Checked any later, the old
            // node could have ended in the meantime and hidden an overlap.
            oldGoneAtLaunch = gone(old);
            return true;
        }));
        const auto launchedAfter = since(replaced);
        EXPECT_TRUE(oldGoneAtLaunch);
        EXPECT_GE(launchedAfter, c.least);
        EXPECT_LE(launchedAfter, c.most);
        ASSERT_TRUE(waitForStatus(manager, ready()));
        // The log runs on across the replacement, so two lines mean that the second node got the
        // listener port as well.
        EXPECT_EQ(manager.logs().filter("listening on tcp port 11110").size(), 2);
        EXPECT_TRUE(manager.logs().filter("unavailable").isEmpty())
            << manager.logs().join("\n").toStdString();
        EXPECT_LT(longestPause, 500ms);
    }
}

TEST_F(MeshNode, AStopOrANewerStartBeforeTheLaunchWins) {
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, "first", {}, true);
    // The main queue has not run since configure(), so the launch is still pending and stop() must
    // call it off.
    manager.stop();
    // Long enough for a launch that was not called off to show in the file.
    support::runMainQueueFor(1500ms);
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(manager.logs().filter("Started built-in EasyTier").isEmpty());
    EXPECT_EQ(manager.statusText(), "Stopped");

    manager.configure(true, kPassphrase, "first", {}, true);
    // Again without running the queue in between: the later values must replace the pending start,
    // not add a second node.
    manager.configure(true, kPassphrase, "second", {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready("second")));
    support::runMainQueueFor(500ms);
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].hostname, "second");
    // The log still covers the stopped start above, so a count of one also confirms that it
    // launched nothing.
    EXPECT_EQ(manager.logs().filter("Started built-in EasyTier").size(), 1);
}

TEST_F(MeshNode, ASlowSocksPortIsProbedUntilItAnswers) {
    setenv("QUORIX_STANDIN_SOCKS_DELAY_MS", "2000", 1);
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, kSlug, {}, true);
    // The node starts after the status says so; its port opens two seconds after that.
    ASSERT_TRUE(waitForStatus(manager, "Starting P2P mesh...", 5s));
    const auto starting = SteadyClock::now();
    // Half of the port's delay: the node is already due to run, but until its port answers the
    // manager must not report it as running.
    support::runMainQueueFor(1000ms);
    EXPECT_EQ(manager.statusText(), "Starting P2P mesh...");
    EXPECT_FALSE(manager.isRunning());
    ASSERT_TRUE(waitForStatus(manager, ready()));
    EXPECT_GE(since(starting), 2000ms);
    EXPECT_TRUE(manager.isRunning());
}

TEST_F(MeshNode, ASocksPortThatNeverAnswersStillCountsARunningNode) {
    // Far longer than the 15 s waited below, so no probe can succeed during the test.
    setenv("QUORIX_STANDIN_SOCKS_DELAY_MS", "60000", 1);
    BuiltInEasyTierManager manager(options());
    const auto started = SteadyClock::now();
    manager.configure(true, kPassphrase, kSlug, {}, true);
    // The wording differs from the ready status: the node is up, but its proxy has not been seen
    // to answer.
    const QString running = "P2P Running (" + BuiltInEasyTierManager::mappedProxyIP(kSlug) + ")";
    ASSERT_TRUE(waitForStatus(manager, running, 15s));
    // 25 probes, each 250 ms after the last.
    EXPECT_GE(since(started), 6250ms);
    EXPECT_TRUE(manager.isRunning());
}

TEST_F(MeshNode, ANodeThatDiesIsRestartedFourSecondsLaterUnlessStopped) {
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, kSlug, {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));

    const auto killed = SteadyClock::now();
    // SIGKILL cannot be caught, so the node ends at once and without the manager having asked for
    // it.
    kill(launches()[0].pid, SIGKILL);
    ASSERT_TRUE(waitForStatus(manager, "Reconnecting P2P...", 3s));
    EXPECT_FALSE(manager.isRunning());
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return launches().size() == 2; }));
    const auto restartedAfter = since(killed);
    std::cout << "new node " << restartedAfter.count() << " ms after the kill\n";
    // Half a second of slack below the four seconds, and two above for noticing the death and
    // starting the process.
    EXPECT_GE(restartedAfter, 3500ms);
    EXPECT_LE(restartedAfter, 6000ms);
    ASSERT_TRUE(waitForStatus(manager, ready()));

    kill(launches()[1].pid, SIGKILL);
    ASSERT_TRUE(waitForStatus(manager, "Reconnecting P2P...", 3s));
    // One second into the four-second wait, so that stop() meets a restart still pending. The five
    // seconds after it run well past the time at which that restart was due.
    support::runMainQueueFor(1s);
    manager.stop();
    support::runMainQueueFor(5s);
    EXPECT_EQ(launches().size(), 2u) << "stop() cancels the pending restart";
    EXPECT_EQ(manager.statusText(), "Stopped");
}

TEST_F(MeshNode, SomethingOnTheListenerPortMeansNoListener) {
    // Declared before the manager, so it is closed after the manager is destroyed and holds the
    // port throughout.
    const network::UniqueFd taken = listenOn(11110);
    ASSERT_TRUE(taken) << "port 11110 is in use by another program";
    BuiltInEasyTierManager manager(options());
    manager.configure(true, kPassphrase, kSlug, {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));
    // The list must hold exactly this line. Losing the listener does not keep the node from
    // becoming ready.
    EXPECT_TRUE(manager.logs().contains("no listener"));
}

TEST_F(MeshNode, TheCliListsASecondNodeOfTheMesh) {
    BuiltInEasyTierManager manager(options());
    ASSERT_TRUE(manager.cliBinaryPath());
    EXPECT_EQ(*manager.cliBinaryPath(), QUORIX_FIXTURES "/easytier-cli");
    EXPECT_TRUE(BuiltInEasyTierManager::discoverPeers(*manager.cliBinaryPath()).isEmpty())
        << "no node answers yet";
    manager.configure(true, kPassphrase, kSlug, {}, true);
    ASSERT_TRUE(waitForStatus(manager, ready()));

    // A second node of the same mesh on its own ports, dialling the first one's listener.
    const QString other = "studio";
    // The same passphrase gives both nodes the same network name and secret, which puts them in
    // one mesh.
    const auto credentials = BuiltInEasyTierManager::networkCredentials(kPassphrase);
    std::vector<std::string> arguments;
    for (const QString& argument :
         BuiltInEasyTierManager::nodeArguments({BuiltInEasyTierManager::nodeIP(other),
                                                BuiltInEasyTierManager::mappedProxyIP(other),
                                                other,
                                                credentials,
                                                false,
                                                {"tcp://127.0.0.1:11110"},
                                                false,
                                                {}})) {
        arguments.push_back(argument.toStdString());
    }
    for (auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"16089", "16090"},
             {"127.0.0.1:15889", "127.0.0.1:15890"},
             {"udp://0.0.0.0:11110", "udp://0.0.0.0:11111"},
             {"tcp://0.0.0.0:11110", "tcp://0.0.0.0:11111"}}) {
        std::replace(arguments.begin(), arguments.end(), from, to);
    }
    // The secret goes in through the environment, as it does for a node the manager starts, and
    // not among the arguments.
    support::HelperProcess second(
        QUORIX_FIXTURES "/easytier-core", arguments, scratch.file("studio.log"),
        {.environment = {{"ET_NETWORK_SECRET", credentials.secret.toStdString()}}, .talk = false});

    const BuiltInEasyTierManager::DiscoveredPeer expected{
        other, BuiltInEasyTierManager::nodeIP(other), BuiltInEasyTierManager::mappedProxyIP(other),
        std::nullopt};
    QList<BuiltInEasyTierManager::DiscoveredPeer> peers;
    // A peer may be listed before its latency is known, so the poll goes on until there is one.
    // The last answer stays in peers for the checks below.
    ASSERT_TRUE(support::waitUntil(10s, [&] {
        peers = BuiltInEasyTierManager::discoverPeers(*manager.cliBinaryPath());
        return peers.size() == 1 && peers[0].latencyMs;
    })) << second.log();
    // Field by field, because the latency is measured and has no value to expect beyond not being
    // negative.
    EXPECT_EQ(peers[0].slug, expected.slug);
    EXPECT_EQ(peers[0].virtualIP, expected.virtualIP);
    EXPECT_EQ(peers[0].proxyIP, expected.proxyIP);
    EXPECT_GE(*peers[0].latencyMs, 0);

    // Through this node's SOCKS5 port, the other node's proxy address reaches its loopback.
    const network::UniqueFd bridge = listenOn(0);
    EXPECT_TRUE(Socks5LocalForwarder::connectViaSocks5(16089, expected.proxyIP,
                                                       portOf(bridge.get()), 2000));
    // Same port, but an address that belongs to neither node. Without this, a proxy that led every
    // address to this machine's loopback would pass the check above.
    EXPECT_FALSE(Socks5LocalForwarder::connectViaSocks5(16089, "10.145.250.250",
                                                        portOf(bridge.get()), 2000));
}

}  // namespace
