/*
 * Checks the manager that runs an EasyTier node: the addresses and credentials it derives, the
 * command line it builds, the route list it reads, and the life of the node process. The first
 * three are tested through static functions with fixed inputs. For the process, a shell script in
 * a scratch folder stands in as the node program, and the manager is configured and then watched
 * while the main queue runs, since results arrive through that queue. Interface text is pinned to
 * one language for these tests, because they compare messages word for word.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "base/L10n.h"
#include "network/BuiltInEasyTierManager.h"

using network::BuiltInEasyTierManager;
using namespace std::chrono_literals;

namespace {

// Expected values from Python's hashlib over the same labels.
TEST(MeshAddressPlan, OctetsComeFromTheFirstTwoDigestBytes) {
    // The two numbers are the last two octets of the device's mesh address.
    struct Case {
        const char* slug;
        int a;
        int b;
    };
    // The first four rows pin the range of an octet to 1 to 250: the byte is taken modulo 250 and
    // 1 is added. So 249 gives 250, 250 wraps round to 1, and 255 gives 6. Zero and 255 therefore
    // never appear as an octet.
    const Case cases[] = {
        {"host-79", 1, 178},                                    // digest byte 0 is 0
        {"host-208", 250, 202},                                 // 249
        {"host-339", 1, 43},                                    // 250
        {"host-179", 6, 195},                                   // 255
        {"office-mac", 32, 106}, {"  Office-Mac \n", 32, 106},  // trimmed and lower-cased first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuiltInEasyTierManager::octets(QString::fromUtf8(c.slug)), std::pair(c.a, c.b))
            << c.slug;
    }
    // Both addresses of a device end in the same two octets and differ in the second one, 145 for
    // the proxy and 144 for the node. Letter case in the slug makes no difference.
    EXPECT_EQ(BuiltInEasyTierManager::mappedProxyIP(QStringLiteral("bridge-host")),
              QStringLiteral("10.145.54.196"));
    EXPECT_EQ(BuiltInEasyTierManager::nodeIP(QStringLiteral("Bridge-Host")),
              QStringLiteral("10.144.54.196"));
}

TEST(MeshAddressPlan, PassphraseDerivationsUseThePassphraseAsItIs) {
    // Unlike a slug, the passphrase is neither trimmed nor lower-cased: one trailing blank gives
    // another hash, and so another network.
    EXPECT_EQ(BuiltInEasyTierManager::networkHash(QStringLiteral("team secret")),
              QStringLiteral("c45806679a63"));
    EXPECT_EQ(BuiltInEasyTierManager::networkHash(QStringLiteral("team secret ")),
              QStringLiteral("3be8f17f217f"));
    const auto credentials =
        BuiltInEasyTierManager::networkCredentials(QStringLiteral("team secret"));
    // The network name carries the same 12 digits that networkHash returns, while the secret is a
    // separate value that cannot be read off the name.
    EXPECT_EQ(credentials.name, QStringLiteral("quorix-c45806679a63"));
    EXPECT_EQ(credentials.secret, QStringLiteral("f7010a0609feda84475b8e8c"));
}

// Arguments that are the same whatever the listener and peer settings. The order matters, since
// the test compares whole lists and also picks the node address by its index, 4. The
// --proxy-networks value maps the host's loopback address to its 10.145 address in the mesh.
QStringList fixedHead(const QString& slug, const BuiltInEasyTierManager::NetworkCredentials& c) {
    return {"--no-tun",
            "--network-name",
            c.name,
            "-i",
            BuiltInEasyTierManager::nodeIP(slug) + "/16",
            "--hostname",
            slug,
            "--proxy-networks",
            "127.0.0.1/32->" + BuiltInEasyTierManager::mappedProxyIP(slug) + "/32",
            "--socks5",
            "16089",
            "--rpc-portal",
            "127.0.0.1:15889",
            "--enable-kcp-proxy",
            "--multi-thread",
            "--console-log-level",
            "warn"};
}

TEST(NodeCommandLine, IsTheFixedHeadThenListenersThenPeers) {
    // Loopback addresses passed in as the public peers, so the expected lists do not depend on the
    // manager's own defaults.
    const QStringList publicPeers = {"tcp://127.0.0.2:11010", "tcp://127.0.0.3:11010",
                                     "tcp://127.0.0.4:54321"};
    const QStringList listeners = {"--listeners", "udp://0.0.0.0:11110", "tcp://0.0.0.0:11110"};
    const QStringList allPublic = {"-p",           publicPeers[0], "-p",
                                   publicPeers[1], "-p",           publicPeers[2]};
    // The field "what" names the case in a failure message; "tail" is what must follow the fixed
    // head.
    struct Case {
        const char* what;
        bool listenerInUse;
        QStringList custom;
        bool usePublic;
        QStringList tail;
    };
    // Custom peers come first, then the public ones not already named. Public peers are also used
    // when switched off, if no valid custom peer remains, so the node is not left without one. A
    // peer repeated among the custom ones is kept twice. In the malformed case, entries fall out
    // for a path, a blank, a port of 0 or 65536, a bad IPv6 or dotted host, or a missing scheme;
    // "-p" and "--listeners" would otherwise reach the node as options.
    const Case cases[] = {
        {"listener free, public peers only", false, {}, true, listeners + allPublic},
        {"listener in use", true, {}, true, QStringList{"--no-listener"} + allPublic},
        {"custom peers trimmed and first, blank ones dropped",
         false,
         {"  tcp://10.0.0.9:11010\n", "", " \t ", "udp://[fd00::1]:11011"},
         true,
         listeners + QStringList{"-p", "tcp://10.0.0.9:11010", "-p", "udp://[fd00::1]:11011"} +
             allPublic},
        {"malformed custom peers left out",
         false,
         {"tcp://host.example:11010/path", "-p", "tcp://a b:1", "tcp://host:0", "tcp://host:65536",
          "--listeners", "tcp://[zz::]:1", "tcp://..:1", "host:11010", "wss://relay.example:443"},
         false,
         listeners + QStringList{"-p", "wss://relay.example:443"}},
        {"a custom peer equal to a public one is passed once, in the custom position",
         false,
         {publicPeers[1]},
         true,
         listeners + QStringList{"-p", publicPeers[1], "-p", publicPeers[0], "-p", publicPeers[2]}},
        {"public peers off without custom peers: the public ones all the same",
         false,
         {},
         false,
         listeners + allPublic},
        {"public peers off with only malformed custom peers: the public ones",
         false,
         {"not a peer"},
         false,
         listeners + allPublic},
        {"public peers off with custom peers",
         false,
         {"tcp://10.0.0.9:11010", "tcp://10.0.0.9:11010"},
         false,
         listeners + QStringList{"-p", "tcp://10.0.0.9:11010", "-p", "tcp://10.0.0.9:11010"}},
    };
    const auto credentials = BuiltInEasyTierManager::networkCredentials("team secret");
    for (const Case& c : cases) {
        const QStringList arguments = BuiltInEasyTierManager::nodeArguments(
            {BuiltInEasyTierManager::nodeIP("office-mac"),
             BuiltInEasyTierManager::mappedProxyIP("office-mac"), "office-mac", credentials,
             c.listenerInUse, c.custom, c.usePublic, publicPeers});
        // Compares the whole list in order, so an extra, missing or moved argument fails the case.
        EXPECT_EQ(arguments, fixedHead("office-mac", credentials) + c.tail) << c.what;
        // The node takes the secret from its environment.
        EXPECT_FALSE(arguments.join(' ').contains(credentials.secret)) << c.what;
    }
    // Checks the helper against a literal. It calls nodeIP itself, so a wrong address would
    // otherwise stand on both sides of the comparison above and go unnoticed.
    EXPECT_EQ(fixedHead("office-mac", credentials)[4], "10.144.32.106/16");
}

// Spells an unknown latency as a typed empty value for the expected peers below.
std::optional<int64_t> none() {
    return std::nullopt;
}

TEST(RouteList, KeepsMeshPeersInRowOrder) {
    using Peer = BuiltInEasyTierManager::DiscoveredPeer;
    // Rows drop out for a LOCAL next hop, an empty name, a name like "../../tmp/x",
    // "-oProxyCommand=touch" or "Studio", a missing address, or one outside 10.144. An integer
    // path_latency wins over next_hop_lat (12, not 99). A fractional one is passed over, and
    // next_hop_lat is rounded half away from zero: 12.5 gives 13 and -2.5 gives -3. 1e300 does not
    // fit, so that latency stays empty.
    const QByteArray json = R"([
        {"hostname": "self", "ipv4": "10.144.1.1/16", "next_hop_hostname": "LOCAL"},
        {"hostname": " studio \n", "ipv4": "10.144.3.7/16",
         "proxy_cidrs": "127.0.0.1/32->10.145.3.7/32", "next_hop_hostname": "studio",
         "path_latency": 12, "next_hop_lat": 99.0},
        {"hostname": "lan-box", "ipv4": "192.168.1.5", "proxy_cidrs": "10.145.9.9/32"},
        {"hostname": "bare", "ipv4": "10.144.4.4", "proxy_cidrs": "10.145.4.4/32, 10.9.9.9/32",
         "next_hop_lat": 12.5},
        {"hostname": "mapped", "ipv4": "10.144.5.5/16", "proxy_cidrs": "",
         "path_latency": 3.5, "next_hop_lat": -2.5},
        {"hostname": "odd", "ipv4": "10.144.6.6/16", "proxy_cidrs": 7, "next_hop_hostname": 1,
         "path_latency": "12", "next_hop_lat": 1e300},
        {"hostname": "empty-route", "ipv4": "10.144.7.7/16", "proxy_cidrs": "127.0.0.1/32->"},
        {"hostname": "", "ipv4": "10.144.8.8/16"},
        {"hostname": "../../tmp/x", "ipv4": "10.144.9.9/16",
         "proxy_cidrs": "127.0.0.1/32->10.145.9.9/32", "next_hop_hostname": "../../tmp/x"},
        {"hostname": "-oProxyCommand=touch", "ipv4": "10.144.9.10/16"},
        {"hostname": "Studio", "ipv4": "10.144.9.11/16"},
        {"hostname": "no-address"},
        {"hostname": "studio", "ipv4": "10.144.3.7/16", "path_latency": 9007199254740993}
    ])";
    // The proxy address is the 10.145 one found in the row, past any "->"; with none there, it is
    // derived from the name. The second studio row is kept, as rows are not merged. Its latency is
    // 2^53 + 1, which a double cannot hold, so it must be read as an integer.
    const QList<Peer> expected = {
        {"studio", "10.144.3.7", "10.145.3.7", 12},
        {"bare", "10.144.4.4", "10.145.4.4", 13},
        {"mapped", "10.144.5.5", BuiltInEasyTierManager::mappedProxyIP("mapped"), -3},
        {"odd", "10.144.6.6", BuiltInEasyTierManager::mappedProxyIP("odd"), none()},
        {"empty-route", "10.144.7.7", BuiltInEasyTierManager::mappedProxyIP("empty-route"), none()},
        {"studio", "10.144.3.7", BuiltInEasyTierManager::mappedProxyIP("studio"),
         int64_t{9007199254740993}},
    };
    EXPECT_EQ(BuiltInEasyTierManager::parseRoutes(json), expected);
}

TEST(RouteList, IsEmptyUnlessAnArrayOfObjects) {
    // A single element that is not an object empties the result, even after a good row.
    for (const char* json : {"", "not json", "{}", R"({"hostname": "a"})", "[1]",
                             R"([{"hostname": "a", "ipv4": "10.144.1.1"}, "row"])"}) {
        EXPECT_TRUE(BuiltInEasyTierManager::parseRoutes(json).isEmpty()) << json;
    }
    // A program that is not named or does not exist gives an empty list, the same as a mesh
    // without peers.
    EXPECT_TRUE(BuiltInEasyTierManager::discoverPeers("").isEmpty());
    EXPECT_TRUE(BuiltInEasyTierManager::discoverPeers("/nonexistent/easytier-cli").isEmpty());
}

// What a node program prints for --help on the secret's line.
constexpr char kAnswersHelp[] =
    "if [ \"$*\" = --help ]; then\n"
    "    echo '--network-secret <NETWORK_SECRET>  [env: ET_NETWORK_SECRET=]'; exit 0\n"
    "fi\n";

// A node program written by the test as a small shell script in its own folder.
class NodeManager : public ::testing::Test {
protected:
    // Pins English, so the expected messages do not depend on the language of the machine.
    // TearDown lifts the override again, since it outlives the fixture.
    void SetUp() override { base::L10n::overrideForTesting(false); }
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }

    // Everything the manager looks up or writes is kept inside the scratch folder. The first
    // search folder does not exist, so finding the program in the second shows that the search
    // goes on. The restart delay is a parameter for tests that must see, or rule out, a restart
    // within a short wait.
    BuiltInEasyTierManager::Options options(std::chrono::milliseconds restartDelay = 4s) const {
        BuiltInEasyTierManager::Options o;
        o.searchFolders = {QString::fromStdString(scratch.file("missing")),
                           QString::fromStdString(scratch.file("bin"))};
        o.configDir = QString::fromStdString(scratch.file("config"));
        o.publicPeers = {"tcp://127.0.0.2:11010", "tcp://127.0.0.3:11010", "tcp://127.0.0.4:54321"};
        o.restartDelay = restartDelay;
        return o;
    }

    void writeNode(const std::string& script) const {
        mkdir(scratch.file("bin").c_str(), 0700);
        // The stream is a temporary, closed at the end of its statement. That must come before the
        // launch, because Linux refuses to run a file still open for writing.
        const std::string path = scratch.file("bin/easytier-core");
        std::ofstream(path) << script;
        chmod(path.c_str(), 0755);
    }

    // Where the manager puts its own copy of the node program, under the config folder; this copy
    // is run, not the one found by the search.
    QString copyPath() const {
        return QString::fromStdString(scratch.file("config/bin/easytier-core"));
    }

    support::ScratchFolder scratch;
};

TEST_F(NodeManager, MissingProgramIsReportedInBothLanguagesAndNothingRuns) {
    for (const bool chinese : {false, true}) {
        // Overrides the language before the manager exists, because its first status text is
        // checked right after construction.
        base::L10n::overrideForTesting(chinese);
        BuiltInEasyTierManager manager(options());
        EXPECT_EQ(manager.statusText(), chinese ? "未启动" : "Stopped");
        EXPECT_FALSE(manager.binaryPath());
        manager.configure(true, "team secret", "office-mac", {}, true);
        const QString missing = chinese ? "缺少内置 easytier-core" : "Missing easytier-core binary";
        // The missing program is reported through the main queue, so the status is awaited rather
        // than read straight after configure.
        EXPECT_TRUE(
            support::runMainQueueUntil(3s, [&] { return manager.statusText() == missing; }));
        EXPECT_FALSE(manager.isRunning());
        // No address is shown when there is no program to run. After a failed launch, tested
        // below, both addresses are set.
        EXPECT_TRUE(manager.localNodeIP().isEmpty());
        EXPECT_TRUE(manager.logs().isEmpty());
    }
}

TEST_F(NodeManager, LaunchFailureIsShownAndNotRetriedUntilConfiguredAgain) {
    // Found and executable, but its interpreter does not exist: exec fails.
    writeNode("#!/nonexistent/interpreter\n");
    // The restart delay is cut to 100 ms so that the 600 ms wait further down is long enough for a
    // retry to show, were there one.
    BuiltInEasyTierManager manager(options(100ms));
    manager.configure(true, "team secret", "office-mac", {}, true);
    ASSERT_TRUE(support::runMainQueueUntil(
        3s, [&] { return manager.statusText().startsWith("Failed: "); }));
    EXPECT_EQ(manager.localNodeIP(), BuiltInEasyTierManager::nodeIP("office-mac"));
    EXPECT_EQ(manager.localProxyIP(), BuiltInEasyTierManager::mappedProxyIP("office-mac"));
    ASSERT_EQ(manager.logs().size(), 1);
    EXPECT_TRUE(manager.logs()[0].startsWith("Failed to launch easytier-core: "));
    // Skips the two prefixes, 32 characters in the log line and 8 in the status ("Failed: "), to
    // check that both give the same reason.
    EXPECT_EQ(manager.logs()[0].mid(32), manager.statusText().mid(8));

    support::runMainQueueFor(600ms);
    EXPECT_EQ(manager.logs().size(), 1) << "no restart after a failed launch";
    EXPECT_FALSE(manager.isRunning());

    // With a running node the same values need no new start; here nothing runs, so configure tries
    // again and a second failure is logged.
    manager.configure(true, "team secret", "office-mac", {}, true);
    EXPECT_TRUE(support::runMainQueueUntil(3s, [&] { return manager.logs().size() == 2; }))
        << "the same values start a node that does not run";

    // An empty passphrase stops the manager even though it is enabled, and the status changes
    // before configure returns.
    manager.configure(true, "", "office-mac", {}, true);
    EXPECT_EQ(manager.statusText(), "Stopped");
}

TEST_F(NodeManager, LogsKeepTheLastSixtyNonBlankLinesWithoutSecrets) {
    // The script prints its own path, its arguments and the secret, then 61 numbered lines, blank
    // lines and a byte that cannot occur in UTF-8. The pauses around that byte let it arrive as a
    // chunk of its own, so dropping it does not take "last" along. The closing exec turns the
    // shell into the sleep, which leaves one process to stop.
    writeNode(std::string("#!/bin/sh\n") + kAnswersHelp + R"(
printf 'running %s\n' "$0"
printf 'config: %s\n' "$*"
printf 'secret: %s\n' "$ET_NETWORK_SECRET"
i=1
while [ $i -le 61 ]; do printf 'line %d\n' $i; i=$((i+1)); done
printf '   \n\t \n\r\n'
sleep 0.3
printf '\377 not text\n'
sleep 0.3
printf 'last\n'
exec sleep 30
)");
    BuiltInEasyTierManager manager(options());
    QStringList appended;
    // Collects each line as it is added, because the manager's own list has dropped the early ones
    // by the time it is checked. It must be connected before configure, and it relies on one
    // signal for each line.
    QObject::connect(&manager, &BuiltInEasyTierManager::logsChanged,
                     [&] { appended << manager.logs().last(); });
    const QString passphrase = "team secret";
    const QString secret = BuiltInEasyTierManager::networkCredentials(passphrase).secret;
    manager.configure(true, passphrase, "office-mac", {" tcp://bad peer:1 "}, true);
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return !manager.logs().isEmpty() && manager.logs().last() == "last"; }));

    EXPECT_EQ(manager.logs().size(), 60);
    EXPECT_TRUE(manager.logs().contains("line 61"));
    EXPECT_FALSE(manager.logs().contains("line 1"));
    EXPECT_TRUE(manager.logs().contains("line 5"));
    for (const QString& line : appended) {
        EXPECT_FALSE(line.trimmed().isEmpty());
        EXPECT_FALSE(line.contains("not text")) << "a chunk that is not UTF-8 is dropped";
        EXPECT_FALSE(line.contains(secret));
        EXPECT_FALSE(line.contains(passphrase));
    }
    EXPECT_TRUE(appended.contains("running " + copyPath())) << "the private copy runs";
    EXPECT_TRUE(
        appended.contains("Ignored custom peer that is not scheme://host:port: "
                          "tcp://bad peer:1"));
    EXPECT_TRUE(
        appended.contains("Started built-in EasyTier (10.144.32.106 / proxy 10.145.32.106 "
                          "/ socks5 :16089)"));
    // Looks at the arguments as the node itself saw them: the network name is there and the
    // rejected peer is not.
    const auto config = std::find_if(appended.begin(), appended.end(),
                                     [](const QString& l) { return l.startsWith("config: "); });
    ASSERT_NE(config, appended.end());
    EXPECT_TRUE(config->contains("--network-name quorix-c45806679a63 -i"));
    EXPECT_FALSE(config->contains("bad peer"));
    // The stars also prove that the variable reached the node; had it been unset, the line would
    // end after the colon.
    EXPECT_TRUE(appended.contains("secret: ***")) << "the secret the node prints is redacted";

    struct stat copy {};
    ASSERT_EQ(stat(copyPath().toLocal8Bit().constData(), &copy), 0);
    // The mask removes the file type bits and leaves the permissions with the set-id and sticky
    // bits, none of which may be set.
    EXPECT_EQ(copy.st_mode & 07777, 0755u);
    manager.stop();
}

// The real user id of a process, or -1 once it has gone.
long realUid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line lists the real, effective, saved and file system ids, separated by tabs. stol skips
    // the leading tab and stops after the first number, so "Uid:\t65534\t0" would give 65534.
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

TEST_F(NodeManager, AStartEndsOnlyThisUsersProcessesThatNameThePrivateCopy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a process as another user";
    writeNode(std::string("#!/bin/sh\n") + kAnswersHelp + "exec sleep 30\n");
    const std::string copy = copyPath().toStdString();
    // A stray is recognised by the path of the copy among its arguments; the script itself is not
    // run. The ":" after the sleep keeps the shell from replacing itself with sleep, which would
    // lose that path.
    support::HelperProcess own("/bin/sh", {"-c", "sleep 60; :", copy}, scratch.file("own.log"));
    support::HelperProcess nobodys(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", "sleep 60; :", copy},
        scratch.file("nobody.log"));
    // setpriv starts as root and changes user a moment later. Until then the process belongs to
    // this user and could be ended with the other stray, so the launch has to wait.
    ASSERT_TRUE(support::waitUntil(3s, [&] { return realUid(nobodys.pid()) == 65534; }))
        << nobodys.log();

    BuiltInEasyTierManager manager(options());
    manager.configure(true, "team secret", "office-mac", {}, true);
    // The start message is the sign that the clean-up before the launch is over, so both processes
    // can be judged from here on.
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return !manager.logs().filter("Started built-in EasyTier").isEmpty(); }));
    EXPECT_TRUE(own.waitForExit(3s)) << "this user's stray is ended before the launch";
    EXPECT_FALSE(nobodys.exited()) << "another user's process is left alone";
    manager.stop();
}

}  // namespace
