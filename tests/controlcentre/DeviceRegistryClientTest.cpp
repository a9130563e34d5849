#include <atomic>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "OwnNetwork.h"
#include "QtPrinters.h"
#include "ServiceRuntime.h"
#include "SystemctlStandIn.h"
#include "app/ControlCentreClient.h"
#include "model/ControlCentreService.h"
#include "model/DeviceRegistry.h"

namespace {

using namespace std::chrono_literals;
using appfakes::TestHome;
using controlcentretest::ApiStandIn;
using controlcentretest::CannedHttpServer;
using controlcentretest::ServiceRuntime;
using support::runMainQueueUntil;

// The blank, the plus sign and the ampersand would change or split if the passphrase were ever
// encoded like a form or a query.
const QString kPassphrase = QStringLiteral("team pass+1 &");

// The source decides a record's fate in a sync: "manual", "lan" and "p2p" mark this machine's own
// finds, while none stands for a record of the control centre.
model::DeviceInfo localDevice(const char* slug, std::optional<QString> source, bool manual) {
    model::DeviceInfo device;
    device.slug = QString::fromUtf8(slug);
    device.name = device.slug;
    device.discoverySource = std::move(source);
    // Left at its default otherwise, so that a record made here compares equal to one that never
    // had the field set.
    if (manual)
        device.isManual = true;
    return device;
}

QStringList slugsOf(const QList<model::DeviceInfo>& devices) {
    QStringList slugs;
    for (const model::DeviceInfo& device : devices)
        slugs.append(device.slug);
    return slugs;
}

// A request of another machine of the team, sent straight to the service.
int sendAsAnotherMachine(const QString& url, const QByteArray& method, const QJsonObject& body) {
    // Goes past the manager altogether, so the manager learns of the change only at its next sync.
    QNetworkAccessManager access;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Authorization", "Bearer " + kPassphrase.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = access.sendCustomRequest(request, method, QJsonDocument(body).toJson());
    EXPECT_TRUE(runMainQueueUntil(10s, [&] { return reply->isFinished(); }));
    // Gives 0 when no HTTP answer came, which no caller expects.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

struct Client {
    Client(TestHome& home, const QString& controlPlaneURL,
           std::function<void(app::QuorManagerEnvironment&)> adjust = {}) {
        model::AppSettings settings;
        settings.controlPlaneURL = controlPlaneURL;
        // A slug that no test registers, so a changed setting shows that the registration wrote
        // it.
        settings.hostSlug = QStringLiteral("old-slug");
        app::QuorManagerEnvironment environment = home.environmentWith(settings);
        environment.makeControlCentre = [](app::QuorManager& manager) {
            model::ControlCentreEndpoints endpoints;
            endpoints.dohResolvers = {};  // nothing leaves the machine
            return std::make_unique<app::ControlCentreClient>(manager, endpoints);
        };
        // Runs after the defaults are in place, so a test can override them, and before the
        // environment is moved into the manager.
        if (adjust)
            adjust(environment);
        manager = std::make_unique<app::QuorManager>(std::move(environment));
    }
    // Waits until the manager calls back. The ASSERT needs a function returning void and leaves
    // only this one, so a time-out marks the test as failed but the caller goes on.
    void sync(bool silent) {
        bool over = false;
        manager->syncDevices(silent, [&] { over = true; });
        ASSERT_TRUE(runMainQueueUntil(20s, [&] { return over; }));
    }
    std::unique_ptr<app::QuorManager> manager;
};

TEST(DeviceRegistryClient, RegistersSyncsMergesBeatsAndDeletesWithTheRealService) {
    NEEDS_OWN_NETWORK();
    NEEDS_RUNTIME();
    const appfakes::ChosenLanguage english(false);
    support::ScratchFolder scratch;
    ApiStandIn api(scratch, "cf-token", "example.com");
    ServiceRuntime service(
        scratch, model::controlCentreServiceScript(),
        controlcentretest::serviceMetadata(kPassphrase, "cf-token", "example.com"), api.base());
    ASSERT_FALSE(service.base().isEmpty());

    TestHome home;
    home.setPassphrase(kPassphrase);
    // One record of each kind: entered by hand, discovered on the network, and left over from the
    // control centre. The first two outlive a reply that lacks them, the third does not.
    home.writeDeviceCache({localDevice("manual-m", QStringLiteral("manual"), true),
                           localDevice("desk-b", QStringLiteral("lan"), false),
                           localDevice("gone-c", std::nullopt, false)});
    SystemctlStandIn systemctl;
    // The probe below captures this by reference, so assigning to it later acts as a change of the
    // machine's address.
    QString lanIp = QStringLiteral("192.168.7.10");
    // Atomic because the port probes may run on another thread. The count for the main thread has
    // to stay at 0, since a probe there would block the interface.
    std::atomic<int> portTestsOnMain = 0;
    std::atomic<int> portTests = 0;
    Client client(home, QStringLiteral(" ") + service.base() + QStringLiteral("/ "),
                  [&](app::QuorManagerEnvironment& environment) {
                      environment.programFolders.prepend(systemctl.folder());
                      environment.probes.primaryLanIPv4 = [&] { return lanIp; };
                      // Only port 22 is reported open, which is where sshEnabled in the heartbeat
                      // check further down comes from.
                      environment.probes.isHostPortOpen = [&](const QString&, int port, int) {
                          ++portTests;
                          if (QThread::currentThread() == qApp->thread())
                              ++portTestsOnMain;
                          return port == 22;
                      };
                  });
    app::QuorManager& manager = *client.manager;
    // The start-up sync finds the service's empty list: only the local records stay.
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return manager.cloudConnected(); }))
        << manager.lastSyncError().value_or("no error").toStdString();
    EXPECT_EQ(slugsOf(manager.devices()), (QStringList{"manual-m", "desk-b"}));

    std::optional<app::ControlCentre::Registered> registered;
    // The slug is given with a capital and the two other fields with blanks around them; the
    // record and the settings below have to hold "studio", "Studio Mac" and "alice".
    manager.registerThisMac(QStringLiteral("Studio"), QStringLiteral(" Studio Mac "),
                            QStringLiteral(" alice "),
                            [&](app::ControlCentre::Registered r) { registered = std::move(r); });
    ASSERT_TRUE(runMainQueueUntil(30s, [&] { return registered.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<model::DeviceInfo>(*registered))
        << std::get<model::AppError>(*registered).message.toStdString();
    const model::DeviceInfo studio = std::get<model::DeviceInfo>(*registered);
    EXPECT_EQ(studio.slug, "studio");
    EXPECT_EQ(studio.name, "Studio Mac");
    // The name is made from the slug and the domain in the service's metadata: "studio" and
    // "example.com".
    EXPECT_EQ(studio.vncHost, "vnc-studio.example.com");
    EXPECT_FALSE(studio.tunnelId.isEmpty());
    EXPECT_EQ(manager.settings().hostSlug, "studio");
    EXPECT_EQ(manager.settings().hostSshUser, "alice");
    EXPECT_TRUE(manager.settings().hostEnabled);
    EXPECT_EQ(portTestsOnMain, 0);
    // More than one port is probed during a registration, and none of the probes ran on the main
    // thread.
    EXPECT_GE(portTests, 2);

    // Another machine registers; the list now carries its record in place of the discovered one.
    ASSERT_EQ(sendAsAnotherMachine(service.base() + "/api/devices/register", "POST",
                                   {{"slug", "desk-b"},
                                    {"name", "Desk"},
                                    {"sshUser", "bob"},
                                    {"lanIp", "192.168.7.20"},
                                    {"osVersion", "Debian"}}),
              200);
    client.sync(false);
    // The records of the reply come first and the kept local ones after them, so manual-m moves to
    // the end.
    ASSERT_EQ(slugsOf(manager.devices()), (QStringList{"studio", "desk-b", "manual-m"}));
    // No source is left, so this is the service's record and not the discovered "lan" one with the
    // same slug.
    EXPECT_EQ(manager.devices()[1].discoverySource, std::nullopt);
    EXPECT_EQ(manager.devices()[1].lanIp, "192.168.7.20");
    EXPECT_TRUE(manager.statuses().contains("desk-b"));

    // The heartbeat brings this machine's new address.
    lanIp = QStringLiteral("192.168.7.11");
    // A heartbeat gives no sign when it is done, so the loop below syncs on each round until the
    // new address has come back from the service.
    manager.sendHeartbeat();
    ASSERT_TRUE(runMainQueueUntil(20s, [&] {
        client.sync(true);
        return manager.devices().value(0).lanIp == "192.168.7.11";
    }));
    EXPECT_EQ(manager.devices()[0].sshEnabled, true);
    EXPECT_EQ(portTestsOnMain, 0);

    // A slug that would carry a query is one path segment: refused, and no tunnel is touched.
    const auto countTunnelDeletions = [&] {
        int deletions = 0;
        for (const QJsonObject& request : api.requests())
            deletions += request.value("method") == "DELETE" &&
                         request.value("path").toString().contains("/cfd_tunnel/");
        return deletions;
    };
    manager.deleteDevice(localDevice("desk-b?cloudflare=1", std::nullopt, false), false);
    // An ordinary deletion without the Cloudflare flag: the record goes, the tunnel stays.
    manager.deleteDevice(manager.devices()[1], false);
    // Once desk-b has left the list its deletion has been carried out, so the count of tunnel
    // deletions is taken after that.
    ASSERT_TRUE(runMainQueueUntil(20s, [&] {
        client.sync(true);
        return slugsOf(manager.devices()) == QStringList({"studio", "manual-m"});
    }));
    EXPECT_EQ(countTunnelDeletions(), 0);

    // With the flag set, the same call makes the service delete the tunnel too, exactly once.
    manager.deleteDevice(manager.devices()[0], true);
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return countTunnelDeletions() == 1; }));
    EXPECT_EQ(api.faults(), QStringList());
}

TEST(DeviceRegistryClient, AWrongPassphraseGetsTheServicesRefusal) {
    NEEDS_OWN_NETWORK();
    NEEDS_RUNTIME();
    const appfakes::ChosenLanguage english(false);
    support::ScratchFolder scratch;
    ApiStandIn api(scratch, "cf-token", "example.com");
    ServiceRuntime service(
        scratch, model::controlCentreServiceScript(),
        controlcentretest::serviceMetadata(kPassphrase, "cf-token", "example.com"), api.base());
    TestHome home;
    // One character more than the service was set up with, so its requests are refused with 401.
    home.setPassphrase(kPassphrase + QStringLiteral("x"));
    Client client(home, service.base());
    client.sync(false);
    EXPECT_FALSE(client.manager->cloudConnected());
    EXPECT_EQ(client.manager->lastSyncError(), QString("Invalid team passphrase (401)"));

    std::optional<app::ControlCentre::Registered> registered;
    client.manager->registerThisMac("studio", "Studio", "alice",
                                    [&](app::ControlCentre::Registered r) { registered = r; });
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return registered.has_value(); }));
    // A registration passes on the service's own words, while the sync above puts its own text to
    // the same status.
    EXPECT_EQ(std::get<model::AppError>(*registered),
              (model::AppError{"QuorRemote", 401, "Unauthorized"}));
}

// Each round builds a new server, home and manager, lets two syncs fail with 500 so that there is
// an error to keep or replace, and then runs the sync under test as the third request.
TEST(DeviceRegistryClient, EachOutcomeOfASyncSetsItsState) {
    NEEDS_OWN_NETWORK();
    const appfakes::ChosenLanguage english(false);
    struct Case {
        bool silent;
        int status;
        QByteArray body;
        std::optional<QString> error;  // as the sync leaves it; "earlier" was there before
        bool connected;
    };
    // Made with toJson so that the record has every field the reader asks for; the third case
    // leaves one out to make the reading fail.
    const QByteArray oneDevice =
        R"({"devices":[)" + QJsonDocument(localDevice("a", std::nullopt, false).toJson()).toJson() +
        "]}";
    // Success clears the error. An HTTP failure replaces it even in a silent sync. A reply that
    // cannot be read is reported in an ordinary sync, while the silent one keeps the earlier
    // message.
    const Case cases[] = {
        {false, 200, oneDevice, std::nullopt, true},
        {true, 503, "", QString("Sync failed (HTTP 503)"), false},
        {false, 200, R"({"devices":[{"slug":"no-tunnel-id"}]})",
         QString("Cannot reach control center: "), false},
        {true, 200, "not json", QString("earlier"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // The start-up sync and a first one of the test's own get a 500, whose message the
        // silent cases keep or replace.
        std::unique_ptr<CannedHttpServer> centre;
        centre = std::make_unique<CannedHttpServer>([&](const auto&) {
            // Requests one and two get the 500, the third gets the case's answer. The pointer is
            // captured by reference because the server it will hold does not exist yet when the
            // lambda is made.
            return centre->seen().size() <= 2 ? CannedHttpServer::Answer{500, ""}
                                              : CannedHttpServer::Answer{c.status, c.body};
        });
        TestHome home;
        home.setPassphrase(kPassphrase);
        home.writeDeviceCache({localDevice("gone", std::nullopt, false)});
        Client client(home, centre->base());
        app::QuorManager& manager = *client.manager;
        // The start-up sync has to be over first; otherwise the count of requests would not match
        // the cases.
        ASSERT_TRUE(runMainQueueUntil(10s, [&] { return manager.lastSyncError().has_value(); }));
        client.sync(false);
        ASSERT_EQ(manager.lastSyncError(), QString("Sync failed (HTTP 500)"));
        // The list as two failed syncs left it. A failing case must not change it, while the
        // successful one swaps "gone" for "a".
        const QList<model::DeviceInfo> before = manager.devices();
        client.sync(c.silent);
        EXPECT_EQ(manager.cloudConnected(), c.connected);
        EXPECT_FALSE(manager.isSyncing());
        if (c.connected)
            EXPECT_EQ(slugsOf(manager.devices()), QStringList{"a"});
        else
            EXPECT_EQ(manager.devices(), before);
        if (!c.error) {
            EXPECT_EQ(manager.lastSyncError(), std::nullopt);
        } else {
            // The word "earlier" stands for the text of the 500 that the first two syncs left.
            const QString expected = *c.error == "earlier" ? "Sync failed (HTTP 500)" : *c.error;
            ASSERT_TRUE(manager.lastSyncError());
            // Only the start is compared, because the message for an unreadable reply goes on
            // after the colon with a reason.
            EXPECT_TRUE(manager.lastSyncError()->startsWith(expected))
                << manager.lastSyncError()->toStdString();
        }
    }
}

// The setting is not blank, so the manager counts a control plane as present, but trimming blanks
// and slashes leaves no address. A sync then ends without a connection or an error, and a
// registration ends with 400.
TEST(DeviceRegistryClient, AnAddressOfSlashesOnlyIsNoControlCentre) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    Client client(home, QStringLiteral(" / "));
    EXPECT_TRUE(client.manager->hasCloudControlPlane());
    client.sync(false);
    EXPECT_FALSE(client.manager->cloudConnected());
    EXPECT_EQ(client.manager->lastSyncError(), std::nullopt);
    EXPECT_FALSE(client.manager->isSyncing());

    std::optional<app::ControlCentre::Registered> registered;
    client.manager->registerThisMac("studio", "Studio", "alice",
                                    [&](app::ControlCentre::Registered r) { registered = r; });
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return registered.has_value(); }));
    EXPECT_EQ(std::get<model::AppError>(*registered).code, 400);
}

TEST(DeviceRegistryClient, MergeKeepsOnlyOwnRecordsTheReplyLacks) {
    const auto a = localDevice("a", std::nullopt, false);
    const auto bReply = localDevice("b", std::nullopt, false);
    // Against a reply with a and b: m and p are kept for their sources, b gives way to the reply's
    // record, and c is dropped because it has no source and the reply lacks it.
    const QList<model::DeviceInfo> local{localDevice("m", QStringLiteral("manual"), true),
                                         localDevice("b", QStringLiteral("lan"), false),
                                         localDevice("c", std::nullopt, false),
                                         localDevice("p", QStringLiteral("p2p"), false)};
    // The order is fixed: first the reply as it came, then the kept local records in their own
    // order, here m and p.
    EXPECT_EQ(model::mergeSyncedDevices({a, bReply}, local),
              (QList<model::DeviceInfo>{a, bReply, local[0], local[3]}));
}

TEST(DeviceRegistryClient, ARefusedRegistrationSaysWhatTheServiceSaid) {
    // The status becomes the code and the service's "error" text the message.
    EXPECT_EQ(model::registrationRefused(409, R"({"error":"Slug taken"})"),
              (model::AppError{"QuorRemote", 409, "Slug taken"}));
    EXPECT_EQ(model::registrationRefused(409, ""),
              (model::AppError{"QuorRemote", 409, "HTTP 409"}));
    // The error has to be a string; the number 7 is ignored and the message falls back to the
    // status, as with an empty body.
    EXPECT_EQ(model::registrationRefused(500, R"({"error":7})"),
              (model::AppError{"QuorRemote", 500, "HTTP 500"}));
}

}  // namespace
