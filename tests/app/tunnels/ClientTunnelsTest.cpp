// The access tunnels and launchers of the application state against real peers: the tunnel
// stand-in relaying to a loopback server, tinyproxy coming and going on 7890, TigerVNC's viewer
// on an Xvfb desktop reaching x11vnc, ssh reaching a loopback sshd through nc.openbsd and the
// mesh node stand-in's SOCKS5 port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "NetworkNamespaces.h"
#include "QtPrinters.h"
#include "TunnelsMain.h"
#include "XvfbDisplay.h"
#include "app/ClientTunnels.h"
#include "app/QuorManager.h"
#include "base/ChildProcess.h"
#include "network/BuiltInEasyTierManager.h"

namespace {

using namespace std::chrono_literals;
using appfakes::TestHome;
using model::TunnelStatus;

// A macro and not a function, so that the skip can leave the test body itself. The do/while makes
// it one statement that takes a semicolon.
#define REQUIRE_OWN_NETWORK()                                                                   \
    do {                                                                                        \
        if (!tunnelstest::inOwnNetwork())                                                       \
            QUORIX_E2E_SKIP("needs a network namespace of its own (root) for the fixed ports"); \
    } while (0)

// Follows symbolic links and is false for a missing file as well as for one that this user may not
// execute.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// A loopback TCP server that echoes what it receives, on a free port.
class EchoServer {
public:
    // The port is left at zero for bind, so the kernel picks a free one, and getsockname reads
    // back which. The socket already listens before the thread starts, so a client may connect as
    // soon as the constructor returns.
    EchoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("echo server");
        port_ = ntohs(address.sin_port);
        // The loop ends when accept fails, which is what the destructor brings about.
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0)
                    return;
                // One thread for each client, so a tunnel that holds its connection open does not
                // block the others. It captures the descriptor and not `this`, because a detached
                // thread may outlast the server object.
                std::thread([client] {
                    char buffer[4096];
                    ssize_t got;
                    // Zero means the peer has closed and a negative value an error; both end the
                    // echo. MSG_NOSIGNAL keeps a write to a closed peer from ending the whole test
                    // program by SIGPIPE.
                    while ((got = recv(client, buffer, sizeof buffer, 0)) > 0)
                        send(client, buffer, size_t(got), MSG_NOSIGNAL);
                    close(client);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        // The shutdown comes first because it wakes the thread blocked in accept on Linux. Closing
        // alone need not do that, and join would then wait without end.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Whether `text` sent to 127.0.0.1:port comes back.
bool echoes(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each recv to five seconds, so a relay that accepts the connection but passes nothing
    // on gives false and does not hang the test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string back;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
        char buffer[256];
        ssize_t got;
        // TCP may deliver the answer in pieces, "direct" as two bytes and then four for instance,
        // so it reads on until the length is reached, the peer closes or the limit passes.
        while (back.size() < text.size() && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            back.append(buffer, size_t(got));
    }
    close(fd);
    return back == text;
}

// The hint is a wish for a local port and not a promise, as two devices may have the same one. The
// host name offers the access tunnel as a route; tests that want another route clear it.
model::DeviceInfo device(const char* slug, int hint) {
    model::DeviceInfo made;
    made.slug = QString::fromUtf8(slug);
    made.name = made.slug;
    made.vncHost = made.slug + QStringLiteral("-vnc.example.com");
    made.localPortHint = hint;
    return made;
}

// QFile::link does not overwrite, so a name that is already linked keeps its old target. Link a
// program before the manager that is to find it is built.
void linkProgram(const TestHome& home, const QString& name, const QString& target) {
    QDir().mkpath(home.path() + QStringLiteral("/bin"));
    QFile::link(target, home.path() + QStringLiteral("/bin/") + name);
}

// What the tunnel stand-in wrote down at each start: its hostname, url and proxy port.
QList<QJsonObject> tunnelStarts(const std::string& record) {
    // A record that does not exist yet gives an empty list, so "nothing was started" can be
    // checked without creating the file first.
    QList<QJsonObject> starts;
    std::ifstream in(record);
    // Each call reads the record from its beginning. The list therefore grows during a test, and
    // later starts are found by their index.
    for (std::string line; std::getline(in, line);)
        starts.append(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return starts;
}

// Sets no mesh, credential or launch callbacks: TunnelTest starts tunnels only, no viewer and no
// terminal.
app::ClientTunnels::Environment systemPrograms() {
    app::ClientTunnels::Environment made;
    made.programFolders = {QStringLiteral("/usr/bin")};
    return made;
}

// The proxy lives as long as the object, so a test makes it come and go by the scope it is
// declared in.
class TinyProxy {
public:
    TinyProxy(const support::ScratchFolder& scratch, int port) {
        const std::string config = scratch.file("tinyproxy.conf");
        // The stream is a temporary that closes at the end of the statement, so the whole
        // configuration is on disk before tinyproxy reads it.
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "LogLevel Connect\nMaxClients 20\n";
        // With -d tinyproxy stays in the foreground, so the process held here is the proxy itself
        // and not a parent that has already left.
        process_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", config},
            scratch.file("tinyproxy.log"));
        // The port has to answer before the constructor returns, or a probe right after it could
        // still report no proxy. A constructor cannot use ASSERT, which returns a value of type
        // void, hence the exception.
        if (!support::waitUntil(10s, [port] { return support::acceptsConnections(port); }))
            throw std::runtime_error("tinyproxy did not start:\n" + process_->log());
    }
    std::string log() const { return process_->log(); }

private:
    std::unique_ptr<support::HelperProcess> process_;
};

// The managers get a plain pointer to `tunnels`. They are locals of the test bodies and so end
// before the fixture's members do; keep it that way.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        linkProgram(home, QStringLiteral("cloudflared"),
                    QStringLiteral(FIXTURES_DIR "/cloudflared"));
        setenv("QUORIX_STANDIN_ACCESS_TARGET",
               ("127.0.0.1:" + std::to_string(origin.port())).c_str(), 1);
        setenv("QUORIX_STANDIN_ACCESS_RECORD", record.c_str(), 1);
        // A direct tunnel must lose both spellings: the stand-in refuses a half-set proxy.
        for (const char* name : kInheritedProxies)
            setenv(name, "http://127.0.0.1:9", 1);
    }
    // The environment belongs to the whole test program, so variables left behind would reach the
    // children of later tests.
    void TearDown() override {
        unsetenv("QUORIX_STANDIN_ACCESS_TARGET");
        unsetenv("QUORIX_STANDIN_ACCESS_RECORD");
        for (const char* name : kInheritedProxies)
            unsetenv(name);
    }

    static constexpr const char* kInheritedProxies[] = {"https_proxy", "http_proxy", "ALL_PROXY"};

    // Puts the real port probe in place of the one the home brings, so that a tinyproxy on this
    // machine is truly looked for, and connects the real tunnels.
    app::QuorManagerEnvironment environment() {
        app::QuorManagerEnvironment made = home.environment();
        made.probes.localProxyPort = app::QuorManager::probeLocalProxyPort;
        made.connections = &tunnels;
        return made;
    }

    // Status and proxy have to match in the same look. Right after a proxy change the old tunnels
    // may still be ready, and a wait for the status alone would end too early. An empty `proxy`
    // means a direct connection.
    bool allHave(app::QuorManager& manager, const QStringList& slugs, TunnelStatus status,
                 std::optional<int> proxy) {
        return support::runMainQueueUntil(15s, [&] {
            for (const QString& slug : slugs) {
                if (manager.statuses().value(slug) != status ||
                    tunnels.tunnelProxyUsed(slug) != proxy)
                    return false;
            }
            return true;
        });
    }

    support::ScratchFolder scratch;
    TestHome home;
    EchoServer origin;
    std::string record = scratch.file("tunnel-starts.jsonl");
    app::ClientTunnels tunnels{systemPrograms()};
};

TEST_F(TunnelTest, HandsOutDistinctPortsAndFollowsTheProxyAsItComesAndGoes) {
    REQUIRE_OWN_NETWORK();
    if (!installed("/usr/bin/tinyproxy"))
        QUORIX_E2E_SKIP("tinyproxy is not installed");
    // Devices a and b both wish for 5901 and c for 7000, yet the ports expected below are 5901,
    // 5902 and 5903. A taken port leads to the next one, and a hint of 7000 is not followed.
    home.writeDeviceCache({device("a", 5901), device("b", 5901), device("c", 7000)});
    app::QuorManager manager(environment());
    for (const model::DeviceInfo& listed : manager.devices())
        manager.startTunnel(listed);
    ASSERT_TRUE(allHave(manager, {"a", "b", "c"}, TunnelStatus::ready(), std::nullopt))
        << qPrintable(manager.logs().value("c").join('\n'));
    QList<QJsonObject> starts = tunnelStarts(record);
    ASSERT_EQ(starts.size(), 3);
    QStringList urls;
    // The order in which the three start is left open, so the addresses are sorted before they are
    // compared.
    for (const QJsonObject& start : starts) {
        urls << start["url"].toString();
        EXPECT_TRUE(start["proxy"].isNull());
    }
    urls.sort();
    EXPECT_EQ(urls, (QStringList{"127.0.0.1:5901", "127.0.0.1:5902", "127.0.0.1:5903"}));
    EXPECT_TRUE(echoes(5902, "direct"));
    EXPECT_TRUE(manager.logs().value("a").contains("Using direct connection"));

    // A proxy appears: the 5 s tick finds it and every tunnel restarts through it.
    {
        TinyProxy proxy(scratch, 7890);
        // Called by hand, so the test does not have to wait for the timer.
        manager.proxyTimerTick();
        ASSERT_TRUE(allHave(manager, {"a", "b", "c"}, TunnelStatus::ready(), 7890))
            << qPrintable(manager.logs().value("a").join('\n'));
        EXPECT_EQ(manager.detectedProxyPort(), 7890);
        starts = tunnelStarts(record);
        // Three first starts and three restarts. The entries 3 to 5 are the second round, and 6 to
        // 8 will be the third.
        ASSERT_EQ(starts.size(), 6);
        for (qsizetype i = 3; i < 6; ++i)
            EXPECT_EQ(starts[i]["proxy"].toInt(), 7890);
        EXPECT_TRUE(echoes(5901, "through the proxy"));
        // The port in the record only shows what the tunnel was told. The CONNECT in tinyproxy's
        // log shows that the connection really went through it.
        EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
        EXPECT_TRUE(manager.logs().value("a").contains("Using local proxy: http://127.0.0.1:7890"));
        EXPECT_TRUE(manager.logs().value("a").contains("检测到代理环境变化，自动热切换隧道..."));

        // A tick that finds the same proxy leaves the running tunnels alone.
        manager.proxyTimerTick();
        // Time enough for an unwanted restart to reach the record, which must still hold six
        // starts afterwards.
        support::runMainQueueFor(600ms);
        EXPECT_EQ(tunnelStarts(record).size(), 6);
    }

    // It leaves: back to direct, the variables gone in both cases.
    manager.proxyTimerTick();
    // The block above has ended and the proxy with it, so the tick before this line finds none.
    ASSERT_TRUE(allHave(manager, {"a", "b", "c"}, TunnelStatus::ready(), std::nullopt));
    starts = tunnelStarts(record);
    ASSERT_EQ(starts.size(), 9);
    for (qsizetype i = 6; i < 9; ++i)
        EXPECT_TRUE(starts[i]["proxy"].isNull());
    EXPECT_TRUE(echoes(5903, "direct again"));

    // A stop stays a stop, although the process ends by a signal.
    manager.stopTunnel("b");
    support::runMainQueueFor(800ms);
    // The wait lets the news of the process's end arrive. Taken for a failure, it would replace
    // the stopped status with an error.
    EXPECT_EQ(manager.statuses().value("b"), TunnelStatus::stopped());
    EXPECT_FALSE(tunnels.hasTunnelProcess("b"));
    EXPECT_FALSE(support::acceptsConnections(5902));

    // Tunnel b is already stopped at this point, so this also covers stopping one that does not
    // run.
    manager.stopAllClientTunnels();
    support::runMainQueueFor(800ms);
    for (const char* slug : {"a", "b", "c"})
        EXPECT_EQ(manager.statuses().value(slug), TunnelStatus::stopped()) << slug;
    EXPECT_FALSE(support::acceptsConnections(5901));
}

TEST_F(TunnelTest, WithDetectionOffTunnelsGoDirectButRestartingAllStillPublishesTheProxy) {
    REQUIRE_OWN_NETWORK();
    if (!installed("/usr/bin/tinyproxy"))
        QUORIX_E2E_SKIP("tinyproxy is not installed");
    home.writeDeviceCache({device("a", 5901), device("b", 5902)});
    model::AppSettings settings;
    settings.autoDetectProxy = false;
    // Built from the home and not by the fixture's environment(), so the probe and the tunnels
    // have to be set again by hand.
    app::QuorManagerEnvironment made = home.environmentWith(settings);
    // Atomic because the probe need not run on the main thread, and declared before the manager
    // because the probe refers to it.
    std::atomic<int> probes = 0;
    made.probes.localProxyPort = [&probes] {
        ++probes;
        return app::QuorManager::probeLocalProxyPort();
    };
    made.connections = &tunnels;
    app::QuorManager manager(std::move(made));
    // The manager probes once when it starts, even with detection off. Waiting for that probe here
    // keeps it from being counted against startTunnel below.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return probes == 1; }));
    support::runMainQueueFor(100ms);
    EXPECT_EQ(manager.detectedProxyPort(), std::nullopt);
    manager.startTunnel(manager.devices()[0]);
    ASSERT_TRUE(allHave(manager, {"a"}, TunnelStatus::ready(), std::nullopt));
    EXPECT_EQ(probes, 1) << "a start with detection off probes nothing";

    TinyProxy proxy(scratch, 7891);
    manager.restartAllTunnels();
    // The old tunnel is already ready and direct, so allHave alone would be true before anything
    // had restarted. The second line in the record has to come first.
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return tunnelStarts(record).size() == 2; }));
    ASSERT_TRUE(allHave(manager, {"a"}, TunnelStatus::ready(), std::nullopt));
    // The restart probes and publishes what it finds, while the tunnel itself still goes direct
    // because the setting is off.
    EXPECT_EQ(manager.detectedProxyPort(), 7891);
    EXPECT_TRUE(tunnelStarts(record)[1]["proxy"].isNull());
    // Only running tunnels restart.
    EXPECT_FALSE(tunnels.hasTunnelProcess("b"));
}

TEST_F(TunnelTest, TheNewerOfTwoQuickStartsWinsAndTheOlderChangesNothing) {
    REQUIRE_OWN_NETWORK();
    home.writeDeviceCache({device("a", 5901)});
    app::QuorManager manager(environment());
    manager.startTunnel(manager.devices()[0]);
    support::runMainQueueFor(300ms);  // the first one is started and waiting for its port
    manager.startTunnel(manager.devices()[0]);
    ASSERT_TRUE(allHave(manager, {"a"}, TunnelStatus::ready(), std::nullopt));
    // The first one's end and its port wait find themselves superseded.
    support::runMainQueueFor(6s);
    // Had the end of the first process been taken for the second's, the status would have changed
    // and the running process would be forgotten.
    EXPECT_EQ(manager.statuses().value("a"), TunnelStatus::ready());
    EXPECT_TRUE(tunnels.hasTunnelProcess("a"));
    EXPECT_TRUE(echoes(5901, "still there"));
}

TEST_F(TunnelTest, AStopWhileTheProxyProbeRunsWins) {
    REQUIRE_OWN_NETWORK();
    home.writeDeviceCache({device("a", 5901)});
    app::QuorManagerEnvironment made = environment();
    // A slow probe: the stop comes before its answer.
    made.probes.localProxyPort = [] {
        // The wait is far shorter than the 1500 ms the test runs on for, so the answer does arrive
        // and gets its chance to start the tunnel after the stop.
        std::this_thread::sleep_for(400ms);
        return std::optional<int>();
    };
    app::QuorManager manager(std::move(made));
    manager.startTunnel(manager.devices()[0]);
    manager.stopTunnel("a");
    support::runMainQueueFor(1500ms);
    EXPECT_EQ(manager.statuses().value("a"), TunnelStatus::stopped());
    EXPECT_FALSE(tunnels.hasTunnelProcess("a"));
    // The empty record shows that no process was started at all, and not merely that one was ended
    // quickly.
    EXPECT_TRUE(tunnelStarts(record).isEmpty());
}

TEST_F(TunnelTest, AMissingProgramIsAnErrorAndTheVersionCheckReadsTheStandIn) {
    home.writeDeviceCache({device("a", 5901)});
    {
        // A block of its own, so this manager is gone before the program is removed and the next
        // one has to look for it afresh.
        app::QuorManager manager(environment());
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
            return manager.cloudflaredVersion() == "v2025.1.0 (built 2025-01-15-0000 UTC)";
        })) << qPrintable(manager.cloudflaredVersion());
    }
    QFile::remove(home.path() + QStringLiteral("/bin/cloudflared"));
    app::QuorManager manager(environment());
    // Read without running the main queue: a missing program is known once the manager is built,
    // while a version has to be waited for.
    EXPECT_EQ(manager.cloudflaredVersion(), "未找到 cloudflared");
    // Switches the messages to English while it lives. It comes after the check above, which
    // expects the Chinese text.
    const appfakes::ChosenLanguage english(false);
    manager.startTunnel(manager.devices()[0]);
    EXPECT_EQ(manager.statuses().value("a"), TunnelStatus::error("Missing cloudflared"));
}

// A mesh node stand-in on 16089 (its own proxy address reaches 127.0.0.1 here) for the state
// object of `home`, whose host slug it gets.
void startMeshNode(TestHome& home, const QString& hostSlug, app::QuorManagerEnvironment& made) {
    // Call this before setting made.connections: the last line replaces the whole environment, and
    // a pointer set earlier would be lost.
    linkProgram(home, QStringLiteral("easytier-core"),
                QStringLiteral(FIXTURES_DIR "/easytier-core"));
    linkProgram(home, QStringLiteral("easytier-cli"), QStringLiteral(FIXTURES_DIR "/easytier-cli"));
    model::AppSettings settings;
    settings.hostSlug = hostSlug;
    settings.builtInEasyTierEnabled = true;
    settings.usePublicEasyTierPeers = false;
    // The mesh is only a route with a team passphrase, so it has to be stored before the manager
    // is built from `made`.
    home.setPassphrase(QStringLiteral("blue team"));
    made = home.environmentWith(settings);
}

class LauncherTest : public ::testing::Test {
protected:
    // The callbacks hold `this`, so the ClientTunnels made from it must not outlive the fixture.
    // As a local of the test body it does not.
    app::ClientTunnels::Environment tunnelEnvironment() {
        app::ClientTunnels::Environment made;
        made.programFolders = {QStringLiteral("/usr/bin")};
        made.meshRunning = [this] { return home.mesh.isRunning(); };
        made.mappedProxyIP = network::BuiltInEasyTierManager::mappedProxyIP;
        made.loadDeviceCredential = [this](const QString& slug) {
            return home.keychain.loadDeviceCredential(slug);
        };
        made.runtimeDir = QString::fromStdString(scratch.file("runtime"));
        made.launch = [this](app::LaunchRequest request) {
            // Arguments and program are copied before the request is moved on to launchProgram.
            // Recording comes first, so a test sees the command even when runLaunches is off and
            // nothing is started.
            launched.push_back(request.arguments);
            programs.push_back(request.program);
            if (runLaunches)
                pids.push_back(app::launchProgram(std::move(request)));
        };
        return made;
    }

    support::ScratchFolder scratch;
    TestHome home;
    std::vector<QStringList> launched;
    std::vector<QString> programs;
    std::vector<qint64> pids;
    bool runLaunches = true;
};

// Every process's command line that holds `text`.
std::vector<std::string> commandLinesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that are no process, or whose process has just ended, yield an empty
        // text and so no match.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), {});
        // The arguments are separated by zero bytes and not by spaces, so a text can only be found
        // within one argument.
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// Moves on by one character after each match, so overlapping ones count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// x11vnc with a VNC password on an Xvfb desktop of its own, port 5900, and the viewer's
// display there.
class VncTest : public LauncherTest {
protected:
    // Returns early when something is missing and leaves `server` null. REQUIRE_VNC in the test
    // body turns that into a skip with its reason.
    void SetUp() override {
        if (!tunnelstest::inOwnNetwork())
            return;
        if (!installed("/usr/bin/vncviewer") || !installed("/usr/bin/x11vnc") ||
            !installed("/usr/bin/vncpasswd"))
            return;
        mkdir(scratch.file("runtime").c_str(), 0700);
        desktop = std::make_unique<support::XvfbDisplay>(scratch);
        // Set in this process, so that the viewers launched from it open on the test's desktop.
        setenv("DISPLAY", desktop->name().c_str(), 1);
        base::ChildProcessRequest request;
        request.program = QStringLiteral("/usr/bin/vncpasswd");
        request.arguments = {QStringLiteral("-f")};
        // With -f vncpasswd reads the password from its input and writes the stored form to its
        // output, so the plain text is on no command line here either.
        request.standardInput = QByteArray::fromStdString(password);
        const base::ChildProcessResult made = base::runProcess(request);
        ASSERT_TRUE(made.succeeded());
        std::ofstream(scratch.file("x11vnc.passwd"), std::ios::binary)
            << made.standardOutput.toStdString();
        // The tests log in twice, hence -forever, without which x11vnc would end when its first
        // viewer leaves, and -shared, which lets viewers be connected side by side.
        server = std::make_unique<support::HelperProcess>(
            "/usr/bin/x11vnc",
            std::vector<std::string>{"-display", desktop->name(), "-rfbport", "5900", "-rfbauth",
                                     scratch.file("x11vnc.passwd"), "-localhost", "-forever",
                                     "-shared", "-nopw", "-noxdamage", "-v"},
            scratch.file("x11vnc.log"));
        ASSERT_TRUE(support::waitUntil(15s, [] { return support::acceptsConnections(5900); }))
            << server->log();
    }
    void TearDown() override {
        for (const qint64 pid : pids) {
            // The check matters: kill with pid 0 signals the test's own process group, and with -1
            // nearly all processes. A test stores 0 for a viewer it has already ended.
            if (pid > 0)
                kill(pid_t(pid), SIGTERM);
        }
        support::runMainQueueFor(300ms);
    }

    // x11vnc measures the link once the login passed and the first picture went out.
    bool loggedIn(size_t sessions) {
        // The log holds all sessions since the server started, so `sessions` is a total: pass 2 to
        // wait for the second viewer.
        return support::waitUntil(
            20s, [&] { return count(server->log(), "client_set_net: 127.0.0.1") >= sessions; });
    }

    // The colon and the at sign have a meaning in URLs, so a password put into an address would
    // stand out. Its seven characters stay within the eight that VNC authentication uses.
    const std::string password = "Pw:7@ok";
    // Declared before the server, so the server is destroyed first and does not lose its desktop
    // while it runs.
    std::unique_ptr<support::XvfbDisplay> desktop;
    std::unique_ptr<support::HelperProcess> server;
};

#define REQUIRE_VNC()                                                                      \
    do {                                                                                   \
        REQUIRE_OWN_NETWORK();                                                             \
        if (!server)                                                                       \
            QUORIX_E2E_SKIP("tigervnc-viewer, tigervnc-tools or x11vnc is not installed"); \
    } while (0)

TEST_F(VncTest, TheViewerLogsInOverTheLanAndTheMeshForwarderWithAPasswordFile) {
    REQUIRE_VNC();
    app::QuorManagerEnvironment made;
    startMeshNode(home, QStringLiteral("studio"), made);
    app::ClientTunnels tunnels(tunnelEnvironment());
    made.connections = &tunnels;
    model::DeviceInfo studio = device("studio", 5901);
    // Without a host name the access tunnel is no route, and the loopback address plays the
    // device's place on the LAN.
    studio.vncHost.clear();
    studio.lanIp = QStringLiteral("127.0.0.1");
    home.writeDeviceCache({studio});
    app::QuorManager manager(std::move(made));
    ASSERT_TRUE(home.keychain.saveDeviceCredential(
        {QStringLiteral("alice"), QString::fromStdString(password)}, studio));

    // The LAN route, straight to the address.
    manager.connectVNCHighPerformance(studio);
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return !launched.empty(); }));
    const QStringList lan = launched[0];
    EXPECT_EQ(programs[0], "/usr/bin/vncviewer");
    // The double colon makes TigerVNC read a TCP port. After a single one a small number would be
    // a display, so that :0 means port 5900.
    EXPECT_EQ(lan.last(), "127.0.0.1::5900");
    const qsizetype passwd = lan.indexOf("-passwd");
    ASSERT_GE(passwd, 0);
    const QString passwordFile = lan[passwd + 1];
    EXPECT_TRUE(passwordFile.startsWith(QString::fromStdString(scratch.file("runtime/"))));
    ASSERT_TRUE(loggedIn(1)) << server->log();
    EXPECT_EQ(server->log().find("authentication failed"), std::string::npos) << server->log();
    // Looked at after the login, while the viewer runs. The password must reach it through the
    // file alone, as command lines can be read by other users.
    EXPECT_TRUE(commandLinesWith(password).empty());
    EXPECT_TRUE(QFileInfo::exists(passwordFile));

    // The viewer's end takes its password folder with it.
    ASSERT_GT(pids[0], 0);
    // The exchange leaves 0 in the list, so TearDown does not signal this pid again after the
    // system may have given it to another process.
    kill(pid_t(std::exchange(pids[0], 0)), SIGTERM);
    EXPECT_TRUE(support::runMainQueueUntil(
        10s, [&] { return !QFileInfo::exists(QFileInfo(passwordFile).path()); }));

    // The built-in mesh: through the node's SOCKS5 port to its own proxy address, which
    // reaches this machine's 5900, from a forwarder on the device's port.
    ASSERT_TRUE(support::runMainQueueUntil(30s, [&] { return home.mesh.isRunning(); }));
    // A running node and an open SOCKS5 port are two separate steps, and the forwarder needs the
    // second one.
    ASSERT_TRUE(support::waitUntil(10s, [] { return support::acceptsConnections(16089); }));
    model::DeviceInfo viaMesh = studio;
    // With the LAN address gone as well, the mesh is the route that remains.
    viaMesh.lanIp.clear();
    manager.connectVNC(viaMesh);
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return launched.size() == 2; }))
        << qPrintable(manager.logs().value("studio").join('\n'));
    EXPECT_EQ(manager.statuses().value("studio"), TunnelStatus::ready());
    ASSERT_TRUE(tunnels.hasForwarder("studio"));
    EXPECT_EQ(tunnels.forwarderPort("studio"), 5901);
    // Only the port is compared, because the host part may be an alias or the loopback address.
    EXPECT_TRUE(launched[1].last().endsWith("::5901")) << qPrintable(launched[1].join(' '));
    EXPECT_TRUE(manager.logs().value("studio").contains(
        "EasyTier P2P VNC: " + network::BuiltInEasyTierManager::mappedProxyIP("studio") +
        ":5900 -> 127.0.0.1:5901"));
    ASSERT_TRUE(loggedIn(2)) << server->log();
    EXPECT_EQ(server->log().find("authentication failed"), std::string::npos) << server->log();
    EXPECT_TRUE(commandLinesWith(password).empty());

    manager.stopTunnel("studio");
    // Checked without running the main queue: the forwarder is gone by the time stopTunnel
    // returns.
    EXPECT_FALSE(tunnels.hasForwarder("studio"));
}

TEST_F(VncTest, WithoutLanOrMeshTheViewerGoesThroughTheAccessTunnelAndReusesIt) {
    REQUIRE_VNC();
    linkProgram(home, QStringLiteral("cloudflared"), QStringLiteral(FIXTURES_DIR "/cloudflared"));
    const std::string record = scratch.file("tunnel-starts.jsonl");
    setenv("QUORIX_STANDIN_ACCESS_TARGET", "127.0.0.1:5900", 1);
    setenv("QUORIX_STANDIN_ACCESS_RECORD", record.c_str(), 1);
    app::ClientTunnels tunnels(tunnelEnvironment());
    app::QuorManagerEnvironment made = home.environment();
    made.probes.localProxyPort = app::QuorManager::probeLocalProxyPort;
    made.connections = &tunnels;
    // No passphrase: the built-in mesh is no route.
    model::DeviceInfo studio = device("studio", 5904);
    // The device keeps its host name and has no LAN address, which leaves the access tunnel on
    // port 5904.
    home.writeDeviceCache({studio});
    app::QuorManager manager(std::move(made));
    ASSERT_TRUE(home.keychain.saveDeviceCredential(
        {QStringLiteral("alice"), QString::fromStdString(password)}, studio));

    manager.connectVNC(studio);
    ASSERT_TRUE(support::runMainQueueUntil(15s, [&] { return !launched.empty(); }))
        << qPrintable(manager.logs().value("studio").join('\n'));
    EXPECT_EQ(manager.statuses().value("studio"), TunnelStatus::ready());
    // The alias, or the loopback address where the resolver does not map it.
    const QString target = launched[0].last();
    EXPECT_TRUE(target == "studio.localhost::5904" || target == "127.0.0.1::5904")
        << qPrintable(target);
    ASSERT_TRUE(loggedIn(1)) << server->log();
    EXPECT_TRUE(commandLinesWith(password).empty());

    // A ready tunnel whose proxy did not change is used as it is.
    manager.connectVNC(studio);
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return launched.size() == 2; }));
    // Still a single start in the record after two launches, so the second viewer used the first
    // one's tunnel.
    EXPECT_EQ(tunnelStarts(record).size(), 1);
    ASSERT_TRUE(loggedIn(2)) << server->log();
    unsetenv("QUORIX_STANDIN_ACCESS_TARGET");
    unsetenv("QUORIX_STANDIN_ACCESS_RECORD");
}

TEST_F(LauncherTest, WithoutAViewerTheVncUrlGoesToXdgOpenAndWithoutARouteNothingRuns) {
    // A folder with xdg-open and no vncviewer.
    const QString bin = QString::fromStdString(scratch.file("bin"));
    QDir().mkpath(bin);
    // The link only has to be an executable of the right name, as runLaunches is off and it is not
    // run.
    QFile::link(QStringLiteral("/bin/true"), bin + QStringLiteral("/xdg-open"));
    runLaunches = false;
    app::ClientTunnels::Environment environment = tunnelEnvironment();
    // Replaces /usr/bin, so that a vncviewer installed on this machine is not found.
    environment.programFolders = {bin};
    app::ClientTunnels tunnels(std::move(environment));
    model::DeviceInfo studio = device("studio", 5901);
    studio.vncHost.clear();
    studio.lanIp = QStringLiteral("192.168.7.20");
    home.writeDeviceCache({studio});
    model::AppSettings settings;
    settings.screenQuality = model::ScreenQualityPreference::full;
    app::QuorManagerEnvironment made = home.environmentWith(settings);
    made.connections = &tunnels;
    app::QuorManager state(std::move(made));
    // A login is stored on purpose: only then does its absence from the address below say
    // anything.
    ASSERT_TRUE(home.keychain.saveDeviceCredential({"alice", "secret"}, studio));
    state.connectVNCHighPerformance(studio);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !launched.empty(); }));
    EXPECT_EQ(programs[0], bin + "/xdg-open");
    // No user part, and so no password, in the address.
    EXPECT_EQ(launched[0], QStringList{"vnc://192.168.7.20:5900?quality=full"});

    const appfakes::ChosenLanguage english(false);
    model::DeviceInfo nowhere = device("nowhere", 5902);
    nowhere.vncHost.clear();
    state.connectVNC(nowhere);
    // The launch would come by way of the main queue, so it runs for a while before the unchanged
    // count is checked.
    support::runMainQueueFor(300ms);
    EXPECT_EQ(launched.size(), 1u);
    EXPECT_EQ(state.statuses().value("nowhere"),
              TunnelStatus::error("No reachable VNC route (enable Screen Sharing or Cloudflare)"));

    // No LAN, mesh, mesh node or SSH host: no terminal either.
    state.openSSH(nowhere);
    support::runMainQueueFor(300ms);
    EXPECT_EQ(launched.size(), 1u);
}

TEST_F(LauncherTest, TheSshCommandReachesALoopbackSshdThroughTheMeshNodeAndRefusesAnOptionAsUser) {
    REQUIRE_OWN_NETWORK();
    if (!installed("/usr/sbin/sshd") || !installed("/usr/bin/ssh") || !installed("/bin/nc.openbsd"))
        QUORIX_E2E_SKIP("openssh-server, openssh-client or netcat-openbsd is not installed");
    runLaunches = false;
    // sshd of its own: config, host key and client key in the scratch folder.
    mkdir("/run/sshd", 0755);
    const std::string hostKey = scratch.file("host_key");
    const std::string clientKey = scratch.file("client_key");
    for (const std::string& key : {hostKey, clientKey}) {
        base::ChildProcessRequest request;
        request.program = QStringLiteral("/usr/bin/ssh-keygen");
        // The empty passphrase after -N keeps ssh-keygen from asking, as nobody is there to
        // answer.
        request.arguments = {"-q", "-t", "ed25519", "-N", "", "-f", QString::fromStdString(key)};
        ASSERT_TRUE(base::runProcess(request).succeeded());
    }
    std::filesystem::copy_file(clientKey + ".pub", scratch.file("authorized_keys"));
    const std::string config = scratch.file("sshd_config");
    // It listens on 22 because the command under test names no port. StrictModes is off so that
    // sshd does not refuse the key file over the permissions of the folders above it.
    std::ofstream(config) << "ListenAddress 127.0.0.1:22\nHostKey " << hostKey
                          << "\nAuthorizedKeysFile " << scratch.file("authorized_keys")
                          << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                          << "PidFile " << scratch.file("sshd.pid") << "\n";
    // With -D sshd stays in the foreground and with -e it writes to standard error, so the helper
    // holds the real process and a failure can show its log.
    support::HelperProcess sshd("/usr/sbin/sshd", {"-D", "-e", "-f", config},
                                scratch.file("sshd.log"));
    ASSERT_TRUE(support::waitUntil(10s, [] { return support::acceptsConnections(22); }))
        << sshd.log();

    app::QuorManagerEnvironment made;
    startMeshNode(home, QStringLiteral("studio"), made);
    app::ClientTunnels tunnels(tunnelEnvironment());
    made.connections = &tunnels;
    // The login is the user running the test, an account that surely exists here and whose key the
    // sshd above accepts.
    const QString login = QString::fromLocal8Bit(getpwuid(geteuid())->pw_name);
    model::DeviceInfo studio = device("studio", 5901);
    studio.sshUser = login;
    home.writeDeviceCache({studio});
    app::QuorManager manager(std::move(made));
    ASSERT_TRUE(support::runMainQueueUntil(30s, [&] { return home.mesh.isRunning(); }));
    ASSERT_TRUE(support::waitUntil(10s, [] { return support::acceptsConnections(16089); }));

    manager.openSSH(studio);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !launched.empty(); }));
    const QStringList terminal = launched[0];
    EXPECT_TRUE(programs[0] == "/usr/bin/x-terminal-emulator" || programs[0] == "/usr/bin/xterm");
    const QString proxyAddress = network::BuiltInEasyTierManager::mappedProxyIP("studio");
    // ssh fills in %h and %p itself, here the mapped address and 22, and nc asks the node's SOCKS5
    // port for that connection. The "--" ends the options, so what follows is read as a
    // destination.
    EXPECT_EQ(terminal, (QStringList{"-e", "/usr/bin/ssh", "-o",
                                     "ProxyCommand=/bin/nc.openbsd -X 5 -x 127.0.0.1:16089 %h %p",
                                     "--", login + "@" + proxyAddress}));

    // The recorded command, with the test's key and no questions, runs a command over it.
    QStringList ssh = terminal.mid(1);
    // BatchMode makes ssh fail where it would ask, and the empty known-hosts file keeps the
    // throwaway host key out of the user's own.
    const QStringList testOptions = {"-i", QString::fromStdString(clientKey),
                                     "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "ConnectTimeout=10"};
    // The terminal's "-e" is already cut off, so ssh itself is at index 0. The options go in right
    // behind it because after the "--" they would no longer be read as options.
    ssh = ssh.mid(0, 1) + testOptions + ssh.mid(1);
    ssh << QStringLiteral("echo reached-over-the-mesh");
    base::ChildProcessRequest request;
    // Takes the program off the list, so that what remains is just its arguments.
    request.program = ssh.takeFirst();
    request.arguments = ssh;
    request.timeout = 30s;
    const base::ChildProcessResult result = base::runProcess(request);
    EXPECT_TRUE(result.succeeded())
        << "ssh " << result.exitCode << " " << result.terminatingSignal << " "
        << result.startError.toStdString() << qPrintable(ssh.join(" ")) << ": "
        << result.standardError.toStdString() << "\nsshd: " << sshd.log();
    EXPECT_EQ(result.standardOutput.trimmed(), "reached-over-the-mesh");

    // A user name that ssh would read as an option runs nothing.
    const std::string marker = scratch.file("owned");
    model::DeviceInfo hostile = studio;
    // Read as an option, this would make ssh run touch and create the marker. The test therefore
    // checks the file as well as the number of launches.
    hostile.sshUser = QString::fromStdString("-oProxyCommand=touch " + marker);
    manager.openSSH(hostile);
    support::runMainQueueFor(500ms);
    EXPECT_EQ(launched.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The changed device keeps its slug, so the refusal is found in studio's log.
    EXPECT_TRUE(manager.logs().value("studio").contains(
        "SSH refused: the user or host name is not a plain name"));
}

}  // namespace
