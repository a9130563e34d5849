/*
 * Exercises what QuorManager does with single devices: adding one by hand, deleting one, starting
 * and stopping its tunnel, and writing its log. Devices enter through the cache file, which has to
 * be written before the manager is constructed, or through addManualDevice. Effects are read from
 * the manager's lists and from the recording connections, keychain and control centre. The log
 * test runs many writers with known secrets and then searches the resulting lines for them.
 */
#include <climits>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "app/RouteLogLine.h"

namespace {

using namespace std::chrono_literals;
using appfakes::RecordingControlCentre;
using appfakes::TestHome;
using model::StreamTransportMode;

// The slug doubles as the name. isManual is touched only on request, so an ordinary record keeps
// the model's default for it.
model::DeviceInfo listed(const char* slug, int hint, bool manual = false) {
    model::DeviceInfo device;
    device.slug = QString::fromUtf8(slug);
    device.name = QString::fromUtf8(slug);
    device.localPortHint = hint;
    if (manual)
        device.isManual = true;
    return device;
}

TEST(QuorManagerManualDevice, ReplacesTheSlugsRecordAtTheEndAndFillsWhatWasLeftEmpty) {
    TestHome home;
    home.writeDeviceCache({listed("studio", 5901), listed("other", 5902)});
    app::QuorManager manager(home.environment());

    // Only the mesh address is given. It is trimmed for meshIp, while the name takes it over with
    // its blanks.
    manager.addManualDevice("", "", "", " 100.64.0.2 ", "", "", "", "", 5903);
    // "Studio" is reduced to the slug "studio" and so replaces the cached record of that slug. The
    // old one leaves the front and the new one goes to the end, giving the order other, mesh
    // device, studio.
    manager.addManualDevice("Studio", "Office Mac", "192.168.1.50", "", "vnc.example.com",
                            "ssh.example.com", "stream.example.com", "bob", -4);
    ASSERT_EQ(manager.devices().size(), 3);
    const model::DeviceInfo& mesh = manager.devices()[1];
    EXPECT_EQ(mesh.name, " 100.64.0.2 ");  // the address as given names it
    EXPECT_EQ(mesh.meshIp, QString("100.64.0.2"));
    EXPECT_EQ(mesh.sshUser, "alice");  // the login name
    EXPECT_TRUE(mesh.sshEnabled);
    const model::DeviceInfo& studio = manager.devices()[2];
    EXPECT_EQ(studio.slug, "studio");
    EXPECT_EQ(studio.name, "Office Mac");
    EXPECT_EQ(studio.meshIp, std::nullopt);
    // Adding does not check the port hint; a value that is no port is refused when the tunnel is
    // started.
    EXPECT_EQ(studio.localPortHint, -4);
    EXPECT_EQ(studio.tunnelName, "studio");
    EXPECT_EQ(studio.osVersion, "macOS");
    EXPECT_EQ(studio.isManual, true);
    EXPECT_EQ(studio.discoverySource, QString("manual"));
    EXPECT_EQ(studio.createdAt, 1'800'000'000'000.0);
    EXPECT_TRUE(manager.logs().contains("studio"));
    // Written through to the cache.
    const auto cached = model::DeviceInfo::listFromJson(
        QJsonDocument::fromJson(home.readFile(".config/quor-remote/devices-cache.json")).array());
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, manager.devices());
}

TEST(QuorManagerDeleteDevice, ForgetsAtOnceAndTellsTheControlCentreOnlyOfListedRecords) {
    TestHome home;
    home.setPassphrase("blue team");
    home.writeDeviceCache({listed("listed", 5901), listed("manual", 5902, true)});
    RecordingControlCentre centre;
    model::AppSettings settings;
    settings.controlPlaneURL = QStringLiteral("https://quorix.example.com");
    app::QuorManager manager(home.environmentWith(settings, &centre));
    home.keychain.saveDeviceCredential({"alice", "pw"}, listed("listed", 5901));

    // Both records lose their tunnel and their place in the list, but the manual one is not
    // reported to the control centre. The flag of the second call is passed on to the centre, as
    // the pair expected below shows.
    manager.deleteDevice(listed("manual", 5902, true), false);
    manager.deleteDevice(listed("listed", 5901), true);
    EXPECT_TRUE(manager.devices().isEmpty());
    EXPECT_FALSE(home.keychain.hasDeviceCredential("listed"));
    EXPECT_EQ(home.connections.tunnelStops, (std::vector<QString>{"manual", "listed"}));
    EXPECT_EQ(centre.deletes, (std::vector<std::pair<QString, bool>>{{"listed", true}}));
}

TEST(QuorManagerTunnel, StartsOnTheEffectivePortAndRefusesOneOutsideThePortRange) {
    const appfakes::ChosenLanguage english(false);
    TestHome home;
    home.writeDeviceCache({listed("a", 5905), listed("b", 5905)});
    app::QuorManager manager(home.environment());
    // b has the same hint, 5905, as a, which stands before it in the list, so b's effective port
    // is another one: 5901.
    manager.startTunnel(manager.devices()[1]);
    EXPECT_EQ(home.connections.tunnelStarts, (std::vector<std::pair<QString, int>>{{"b", 5901}}));

    // A record that is not listed keeps its own hint, which may be no port at all.
    for (int hint : {0, 70000, INT_MAX}) {
        // Ports run from 1 to 65535, so 0 lies below the range and 70000 above it. INT_MAX would
        // overflow if anything were added to the hint before it is checked.
        manager.startTunnel(listed("stray", hint));
        EXPECT_EQ(manager.statuses().value("stray").kind(), model::TunnelStatus::Kind::error)
            << hint;
    }
    // The one start counted is b's; a refused port must not reach the connections at all.
    EXPECT_EQ(home.connections.tunnelStarts.size(), 1u);
    // Stopping also clears the error left by a refused start, even for a slug that is not in the
    // device list.
    manager.stopTunnel("stray");
    EXPECT_EQ(manager.statuses().value("stray"), model::TunnelStatus::stopped());
}

// Secrets that must never reach a device's log.
const QString kPassphrase = QStringLiteral("fixture-passphrase-7Qz");
const QString kToken = QStringLiteral("fixture-tunnel-token-Jw3");
const QString kPassword = QStringLiteral("fixture-password-Lk9");
const QString kTicket = QStringLiteral("v1.desk.1800000000.fixtureticketMAC");

// Looks at every line of every device's log, not just the one under test, since a writer could
// file its line under another slug.
void expectNoSecretIn(const app::QuorManager& manager) {
    for (auto it = manager.logs().begin(); it != manager.logs().end(); ++it) {
        for (const QString& line : it.value()) {
            for (const QString& secret : {kPassphrase, kToken, kPassword, kTicket})
                EXPECT_FALSE(line.contains(secret)) << qPrintable(line);
        }
    }
}

TEST(QuorManagerLog, NoWriterPutsAPassphraseTokenPasswordOrTicketInALog) {
    const appfakes::ChosenLanguage english(false);
    TestHome home;
    home.setPassphrase(kPassphrase);
    model::DeviceInfo desk = listed("desk", 5901);
    desk.lanIp = QStringLiteral("192.168.7.20");
    desk.vncHost = QStringLiteral("vnc.example.com");
    home.writeDeviceCache({desk});
    app::QuorManagerEnvironment environment = home.environment();
    // Only desk's LAN address on port 6088 answers, so the route lookups below meet both an open
    // port and closed ones without touching a network.
    environment.routes.isHostPortOpen = [](const QString& host, int port, int) {
        return host == QStringLiteral("192.168.7.20") && port == 6088;
    };
    app::QuorManager manager(std::move(environment));
    home.keychain.saveDeviceCredential({"alice", kPassword}, desk);
    manager.installHostTunnelLaunchAgent("desk", kToken);

    // The stream route's writer, over every mode: the route URL carries the ticket.
    manager.openStreamViewer(desk);
    for (StreamTransportMode mode : model::kAllStreamTransportModes) {
        // The callback holds a reference to this variable and may run later from the main queue,
        // so the loop waits for it before the variable goes out of scope.
        bool answered = false;
        home.viewers.made.at(0)->request.resolveRoute(
            mode, [&](network::ResolvedStreamRoute) { answered = true; });
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return answered; }));
    }
    manager.addManualDevice("desk2", "Desk 2", "", "", "", "", "", "", 5902);
    manager.deleteDevice(manager.devices().back(), false);
    manager.startTunnel(desk);
    manager.stopTunnel("desk");
    // Without this the search would also pass on an empty log and prove nothing.
    ASSERT_FALSE(manager.logs().value("desk").isEmpty());
    expectNoSecretIn(manager);

    // The same writer given a route whose URL carries the secrets in each of its parts.
    network::ResolvedStreamRoute route;
    route.routeLabel = QStringLiteral("CF");
    // The password sits in the user part, the ticket and the passphrase in the query, and the
    // token in the fragment.
    route.wsURL = QUrl(QStringLiteral("wss://alice:%1@desk.example.com/stream?ticket=%2&k=%3#%4")
                           .arg(kPassword, kTicket, kPassphrase, kToken));
    const QString line = app::routeLogLine("Stream route", StreamTransportMode::cloudflare, route);
    // Of the URL only scheme, host and path remain; user part, query and fragment are all cut, so
    // a secret in one of them does not reach the line.
    EXPECT_EQ(line, "Stream route [Cloudflare -> CF]: wss://desk.example.com/stream");
}

}  // namespace
