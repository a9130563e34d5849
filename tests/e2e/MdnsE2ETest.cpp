// LAN discovery over real multicast DNS. Two machines, each a network namespace with its own
// system bus and its own avahi-daemon, share one link; a third-party mDNS stack
// (python3-zeroconf) announces a machine of another team next to the host.
//
//   host    10.77.0.1 on eth0  ── veth ──  viewer  10.77.0.2 on eth0
//
// Each daemon runs in a mount namespace of its own with a private /run, so that its pid file and
// socket never meet the other's or the system's.

#include <signal.h>
#include <unistd.h>

#include <QJsonArray>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "NetworkNamespaces.h"
#include "PeerProcess.h"
#include "QtPrinters.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kViewerAddress = "10.77.0.2";
constexpr const char* kTeam = "the blue team";
constexpr const char* kOtherTeamNet = "0123456789ab";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";
constexpr const char* kAvahiPublish = "/usr/bin/avahi-publish";

bool mdnsInstalled() {
    for (const char* program :
         {kAvahiDaemon, kDbusDaemon, kAvahiBrowse, kAvahiPublish, "/usr/bin/python3"})
        if (access(program, X_OK) != 0)
            return false;
    return true;
}

// A bus that lets anyone own any name and call anything: it serves one namespace's daemon
// and the programs of this test only.
std::string busConfig(const std::string& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

std::string avahiConfig(const std::string& hostName) {
    return "[server]\n"
           "host-name=" +
           hostName +
           "\n"
           "use-ipv4=yes\n"
           "use-ipv6=yes\n"
           "allow-interfaces=eth0\n"
           "enable-dbus=yes\n"
           "[wide-area]\n"
           "enable-wide-area=no\n"
           "[publish]\n"
           // avahi-browse resolves a service to an address of either family; with no IPv6
           // address on the IPv4 side, its IPv4 line carries the host's IPv4 address.
           "publish-aaaa-on-ipv4=no\n"
           "publish-hinfo=no\n"
           "publish-workstation=no\n";
}

// One machine's system bus and mDNS daemon, stopped when this goes (the daemon first).
class MdnsDaemons {
public:
    MdnsDaemons(std::string ns, std::string folder, const std::string& hostName)
        : ns_(std::move(ns)), folder_(std::move(folder)) {
        std::filesystem::create_directory(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        std::ofstream(folder_ + "/bus.conf") << busConfig(folder_ + "/system_bus_socket");
        std::ofstream(folder_ + "/avahi-daemon.conf") << avahiConfig(hostName);
        bus_ = std::make_unique<support::HelperProcess>(
            kIp,
            std::vector<std::string>{"netns", "exec", ns_, kDbusDaemon,
                                     "--config-file=" + folder_ + "/bus.conf", "--nofork",
                                     "--nopidfile"},
            folder_ + "/dbus-daemon.log");
        if (!support::waitUntil(
                5s, [&] { return std::filesystem::exists(folder_ + "/system_bus_socket"); }))
            throw std::runtime_error("the bus of " + ns_ + " did not come up:\n" + bus_->log());
        startAvahi();
    }

    std::string busAddress() const { return "unix:path=" + folder_ + "/system_bus_socket"; }

    void stopAvahi() { avahi_.reset(); }

    // Freezes the daemon (it neither answers its bus nor the network) or lets it go on.
    void suspendAvahi() {
        // `ip netns exec`, `unshare` and `sh -c` each exec the next, so the helper is the daemon.
        std::ifstream comm("/proc/" + std::to_string(avahi_->pid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "avahi-daemon")
            throw std::runtime_error("the helper of " + ns_ + " is " + name + ", not the daemon");
        avahi_->signal(SIGSTOP);
    }
    void resumeAvahi() { avahi_->signal(SIGCONT); }

    // avahi-publish in this machine's namespace: a service of another program, in force once
    // the daemon has established it under exactly `name`.
    std::unique_ptr<support::HelperProcess> publishOther(const std::string& name,
                                                         const std::string& log) const {
        auto publisher = std::make_unique<support::HelperProcess>(
            kIp,
            std::vector<std::string>{"netns", "exec", ns_, kAvahiPublish, "-s", name,
                                     "_quorix._tcp", "6088", "slug=other", "net=0123456789ab"},
            log, support::HelperOptions{{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}}, false});
        if (!support::waitUntil(10s, [&] {
                return publisher->log().find("Established under name '" + name + "'") !=
                       std::string::npos;
            }))
            throw std::runtime_error("avahi-publish of " + name + " in " + ns_ + ":\n" +
                                     publisher->log());
        return publisher;
    }

    // avahi-browse in this machine's namespace, on its daemon; its parsable output.
    std::string browse(const std::string& type) const {
        base::ChildProcessRequest request;
        request.program = kIp;
        request.arguments = {"netns",      "exec", QString::fromStdString(ns_),
                             kAvahiBrowse, "-rpt", QString::fromStdString(type)};
        request.timeout = 15s;
        request.setEnvironment["DBUS_SYSTEM_BUS_ADDRESS"] = QString::fromStdString(busAddress());
        const base::ChildProcessResult result = base::runProcess(request);
        return (result.standardOutput + result.standardError).toStdString();
    }

    void startAvahi() {
        const std::string log = folder_ + "/avahi-daemon.log";
        // A private /run holds its pid file and socket; the bus it talks to lives in `folder_`.
        avahi_ = std::make_unique<support::HelperProcess>(
            kIp,
            std::vector<std::string>{
                "netns", "exec", ns_, "/usr/bin/unshare", "--mount", "--propagation", "private",
                "/bin/sh", "-c",
                "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/dbus /run/avahi-daemon && "
                "exec \"$1\" --no-drop-root --no-chroot --no-rlimits -f \"$2\"",
                "sh", kAvahiDaemon, folder_ + "/avahi-daemon.conf"},
            log, support::HelperOptions{{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}}, false});
        if (!support::waitUntil(10s, [&] {
                return avahi_->log().find("Server startup complete") != std::string::npos;
            }))
            throw std::runtime_error("avahi-daemon in " + ns_ + " did not start:\n" +
                                     avahi_->log());
    }

private:
    std::string ns_;
    std::string folder_;
    std::unique_ptr<support::HelperProcess> bus_;
    std::unique_ptr<support::HelperProcess> avahi_;
};

// quorix_mdns_peer on a machine's daemon; keeps every event it printed.
class MdnsPeer {
public:
    MdnsPeer(const std::string& ns, const MdnsDaemons& daemons, const std::string& errorLog)
        : process_(ns, "/usr/bin/env",
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + daemons.busAddress(), MDNS_PEER}, errorLog) {}

    void configure(bool hostEnabled, const QString& slug, const QString& name) {
        process_.send({{"configure", QJsonObject{{"teamSecret", kTeam},
                                                 {"hostEnabled", hostEnabled},
                                                 {"hostSlug", slug},
                                                 {"hostName", name}}}});
    }

    // The first event since `from` that `match` accepts; its index in `events`.
    std::optional<size_t> waitFor(const std::function<bool(const QJsonObject&)>& match,
                                  std::chrono::milliseconds limit, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (size_t i = from;; ++i) {
            while (i >= events.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                const auto event = process_.receive("event", std::max(left, 0ms));
                if (!event)
                    return std::nullopt;
                events.push_back(*event);
            }
            if (match(events[i]))
                return i;
        }
    }

    std::optional<QJsonArray> list() {
        const size_t from = events.size();
        process_.send({{"list", true}});
        const auto at =
            waitFor([](const QJsonObject& e) { return e["event"] == "list"; }, 5s, from);
        return at ? std::optional(events[*at]["peers"].toArray()) : std::nullopt;
    }

    std::string transcript() const { return process_.transcript(); }

    std::vector<QJsonObject> events;

private:
    PeerProcess process_;
};

QJsonObject peerJson(const char* slug, const char* name, const char* address) {
    return {{"slug", slug}, {"name", name}, {"lanIp", address}, {"port", 6088}};
}

std::function<bool(const QJsonObject&)> peersAre(const QJsonArray& peers) {
    return [peers](const QJsonObject& e) {
        return e["event"] == "peers" && e["peers"].toArray() == peers;
    };
}

// An instance name as avahi-browse's parsable output writes it: a space or a '#' as a backslash
// and its decimal code.
std::string parsableName(const std::string& name) {
    std::string written;
    for (const char c : name)
        written += c == ' ' ? "\\032" : c == '#' ? "\\035" : std::string(1, c);
    return written;
}

std::function<bool(const QJsonObject&)> advertisement() {
    return [](const QJsonObject& e) { return e["event"] == "advertisement"; };
}

std::function<bool(const QJsonObject&)> resolved(const char* instance) {
    return [instance](const QJsonObject& e) {
        return e["event"] == "resolved" && e["name"] == instance;
    };
}

class MdnsE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable())
            QUORIX_E2E_SKIP("needs root and network namespaces");
        if (!mdnsInstalled())
            QUORIX_E2E_SKIP("needs avahi-daemon, avahi-utils, dbus-daemon and python3");
        namespaces_.emplace();
        host_ = namespaces_->add("mh");
        viewer_ = namespaces_->add("mv");
        const auto q = [](const std::string& s) { return QString::fromStdString(s); };
        mustRun({"ip", "link", "add", "eth0", "netns", q(host_), "type", "veth", "peer", "name",
                 "eth0", "netns", q(viewer_)});
        for (const auto& [ns, address] :
             {std::pair{host_, kHostAddress}, std::pair{viewer_, kViewerAddress}}) {
            mustRun({"ip", "-n", q(ns), "addr", "add", QStringLiteral("%1/24").arg(address), "dev",
                     "eth0"});
            mustRun({"ip", "-n", q(ns), "link", "set", "eth0", "multicast", "on", "up"});
        }
        hostDaemons_.emplace(host_, folder_.file("host"), "quorix-e2e-host");
        viewerDaemons_.emplace(viewer_, folder_.file("viewer"), "quorix-e2e-viewer");
    }
    void TearDown() override {
        // Programs first: a namespace with a process left in it would outlive its name.
        programs_.clear();
        publishers_.clear();
        viewerDaemons_.reset();
        hostDaemons_.reset();
        namespaces_.reset();
    }

    support::ScratchFolder folder_;
    std::optional<NetworkNamespaces> namespaces_;
    std::string host_, viewer_;
    std::optional<MdnsDaemons> hostDaemons_, viewerDaemons_;
    std::vector<std::unique_ptr<PeerProcess>> programs_;
    std::vector<std::unique_ptr<support::HelperProcess>> publishers_;
};

TEST_F(MdnsE2ETest, TheViewerFindsTheHostOfItsTeamAndLeavesOutAnotherTeamAndItself) {
    programs_.push_back(std::make_unique<PeerProcess>(
        host_, "/usr/bin/python3",
        std::vector<std::string>{ZEROCONF_PEER, kHostAddress, "quorix-intruder", "intruder",
                                 "Intruder", kOtherTeamNet},
        folder_.file("zeroconf.err")));
    ASSERT_TRUE(programs_.back()->receive("event", 15s)) << programs_.back()->transcript();

    MdnsPeer host(host_, *hostDaemons_, folder_.file("host-peer.err"));
    host.configure(true, "studio", "Studio in the host namespace");
    const auto configured =
        host.waitFor([](const QJsonObject& e) { return e["event"] == "configured"; }, 5s);
    ASSERT_TRUE(configured) << host.transcript();
    const QString net = host.events[*configured]["net"].toString();
    MdnsPeer viewer(viewer_, *viewerDaemons_, folder_.file("viewer-peer.err"));
    viewer.configure(true, "attic", "Attic");

    const QJsonObject studio = peerJson("studio", "Studio in the host namespace", kHostAddress);
    ASSERT_TRUE(viewer.waitFor(peersAre({studio}), 15s)) << viewer.transcript();
    // Both were resolved, so both were left out on their TXT records alone.
    ASSERT_TRUE(viewer.waitFor(resolved("quorix-intruder"), 10s)) << viewer.transcript();
    ASSERT_TRUE(viewer.waitFor(resolved("quorix-attic"), 10s)) << viewer.transcript();
    EXPECT_EQ(viewer.list(), QJsonArray{studio}) << viewer.transcript();
    EXPECT_TRUE(host.waitFor(peersAre({peerJson("attic", "Attic", kViewerAddress)}), 15s))
        << host.transcript();

    // What any mDNS client on the viewer's network sees of the host, and of the other team.
    const std::string browsed = viewerDaemons_->browse("_quorix._tcp");
    const std::string studioLine = std::string("=;eth0;IPv4;quorix-studio;_quorix._tcp;local;");
    const auto line = [&](const std::string& start) {
        const size_t at = browsed.find(start);
        return at == std::string::npos ? std::string()
                                       : browsed.substr(at, browsed.find('\n', at) - at);
    };
    const std::string studioRecord = line(studioLine);
    ASSERT_FALSE(studioRecord.empty()) << browsed;
    EXPECT_NE(studioRecord.find(std::string(";") + kHostAddress + ";6088;"), std::string::npos)
        << studioRecord;
    for (const std::string& entry :
         std::vector<std::string>{"\"slug=studio\"", "\"name=Studio in the host namespace\"",
                                  "\"net=" + net.toStdString() + "\""})
        EXPECT_NE(studioRecord.find(entry), std::string::npos) << entry << " in " << studioRecord;
    EXPECT_NE(line("=;eth0;IPv4;quorix-intruder;").find(std::string("\"net=") + kOtherTeamNet),
              std::string::npos)
        << browsed;
}

TEST_F(MdnsE2ETest, TheViewerFindsTheHostWheneverItsDaemonRunsAndLosesItWhenTheHostStopsSharing) {
    MdnsPeer host(host_, *hostDaemons_, folder_.file("host-peer.err"));
    host.configure(true, "studio", "Studio");
    // The viewer starts while its daemon is away.
    viewerDaemons_->stopAvahi();
    MdnsPeer viewer(viewer_, *viewerDaemons_, folder_.file("viewer-peer.err"));
    viewer.configure(false, "attic", "Attic");
    ASSERT_TRUE(viewer.waitFor([](const QJsonObject& e) { return e["event"] == "configured"; }, 5s))
        << viewer.transcript();
    viewerDaemons_->startAvahi();
    const QJsonObject studio = peerJson("studio", "Studio", kHostAddress);
    const auto found = viewer.waitFor(peersAre({studio}), 15s);
    ASSERT_TRUE(found) << viewer.transcript();

    // The daemon goes away and comes back: the peer goes with it and is found again.
    viewerDaemons_->stopAvahi();
    const auto lost = viewer.waitFor(peersAre({}), 10s, *found + 1);
    ASSERT_TRUE(lost) << viewer.transcript();
    viewerDaemons_->startAvahi();
    const auto refound = viewer.waitFor(peersAre({studio}), 15s, *lost + 1);
    ASSERT_TRUE(refound) << viewer.transcript();

    host.configure(false, "studio", "Studio");
    EXPECT_TRUE(viewer.waitFor(peersAre({}), 10s, *refound + 1)) << viewer.transcript();
}

TEST_F(MdnsE2ETest, AHostWhoseNameIsTakenTakesTheAlternativeOnceAndTellsWhenThatIsTakenToo) {
    struct Case {
        const char* where;  // whose daemon the other program publishes on
        int taken;          // the host's name, then also its first alternative
    };
    const Case cases[] = {
        {"the same machine", 1},
        {"the other machine", 1},
        {"the same machine", 2},
        {"the other machine", 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.where) + ", " + std::to_string(c.taken) + " taken");
        // A slug of each run's own: what a run left in a daemon's cache never meets the next.
        const std::string slug = "studio" + std::to_string(run);
        const std::string name = "quorix-" + slug;
        const std::string alternative = name + " #2";
        const bool published = c.taken == 1;
        MdnsDaemons& daemons =
            std::string(c.where) == "the same machine" ? *hostDaemons_ : *viewerDaemons_;
        for (const std::string& taken : {name, alternative}) {
            if (publishers_.size() == size_t(c.taken))
                break;
            publishers_.push_back(daemons.publishOther(
                taken, folder_.file("publish-" + std::to_string(run) + "-" +
                                    std::to_string(publishers_.size()) + ".log")));
        }

        MdnsPeer host(host_, *hostDaemons_, folder_.file("host-" + std::to_string(run) + ".err"));
        host.configure(true, QString::fromStdString(slug), "Studio");
        const auto told = host.waitFor(advertisement(), 20s);
        ASSERT_TRUE(told) << host.transcript();
        const QJsonObject outcome = host.events[*told];
        EXPECT_EQ(outcome["published"].toBool(), published) << host.transcript();
        if (published)
            EXPECT_EQ(outcome["name"].toString().toStdString(), alternative) << host.transcript();
        else
            EXPECT_NE(outcome["problem"].toString().toStdString().find(alternative),
                      std::string::npos)
                << host.transcript();

        // What the network sees: ours under the alternative name, and never a third try.
        const std::string browsed = viewerDaemons_->browse("_quorix._tcp");
        if (published) {
            const size_t ours =
                browsed.find(";" + parsableName(alternative) + ";_quorix._tcp;local;");
            ASSERT_NE(ours, std::string::npos) << browsed;
            const std::string record = browsed.substr(ours, browsed.find('\n', ours) - ours);
            EXPECT_NE(record.find("\"slug=" + slug + "\""), std::string::npos) << record;
        }
        EXPECT_EQ(browsed.find(parsableName(name + " #3")), std::string::npos) << browsed;
        EXPECT_FALSE(host.waitFor(advertisement(), 3s, *told + 1)) << host.transcript();
        publishers_.clear();
        ++run;
    }
}

TEST_F(MdnsE2ETest, AFrozenDaemonNeitherHoldsUpConfiguringNorTheEventLoopAndTheRecordFollowsLater) {
    MdnsPeer viewer(viewer_, *viewerDaemons_, folder_.file("viewer-peer.err"));
    viewer.configure(true, "attic", "Attic");
    MdnsPeer host(host_, *hostDaemons_, folder_.file("host-peer.err"));
    host.configure(false, "studio", "Studio");
    // The host's client runs on its daemon once it has found the viewer through it.
    ASSERT_TRUE(host.waitFor(peersAre({peerJson("attic", "Attic", kViewerAddress)}), 15s))
        << host.transcript();

    hostDaemons_->suspendAvahi();
    struct Resume {
        MdnsDaemons& daemons;
        ~Resume() { daemons.resumeAvahi(); }
    } resume{*hostDaemons_};
    const size_t before = host.events.size();
    const auto started = std::chrono::steady_clock::now();
    host.configure(true, "studio", "Studio");
    ASSERT_TRUE(
        host.waitFor([](const QJsonObject& e) { return e["event"] == "configured"; }, 2s, before))
        << host.transcript();
    // The event loop goes on while the daemon is frozen.
    EXPECT_TRUE(host.list()) << host.transcript();
    // Withdrawing and publishing again do not wait for it either.
    host.configure(false, "studio", "Studio");
    host.configure(true, "studio", "Studio in the end");
    EXPECT_TRUE(host.list()) << host.transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    hostDaemons_->resumeAvahi();
    EXPECT_TRUE(
        viewer.waitFor(peersAre({peerJson("studio", "Studio in the end", kHostAddress)}), 30s))
        << viewer.transcript();
    const auto told = host.waitFor(
        [](const QJsonObject& e) {
            return e["event"] == "advertisement" && e["published"] == true;
        },
        30s, before);
    ASSERT_TRUE(told) << host.transcript();
    EXPECT_EQ(host.events[*told]["name"], "quorix-studio") << host.transcript();
}

}  // namespace
}  // namespace e2e
