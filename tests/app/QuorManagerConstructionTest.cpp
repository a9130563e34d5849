#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "SystemctlStandIn.h"
#include "model/DeviceCacheFile.h"

namespace {

using namespace std::chrono_literals;
using appfakes::RecordingControlCentre;
using appfakes::SignalCount;
using appfakes::TestHome;

const QString kPassphrase = QStringLiteral("blue team");
const QString kSettingsFile = QStringLiteral(".config/quor-remote/settings-v2.json");

// Leaves the fields that are not set here at the model's defaults, so a record can be compared
// whole after a trip through the cache.
model::DeviceInfo device(const QString& slug, const QString& lanIp = {}) {
    model::DeviceInfo info;
    info.slug = slug;
    info.name = slug + QStringLiteral(" Linux");
    info.lanIp = lanIp;
    return info;
}

TEST(QuorManagerConstruction, WithoutFilesTakesThisMachinesNamesAndShowsTheWizard) {
    TestHome home;
    app::QuorManager manager(home.environment());
    EXPECT_EQ(manager.settings().hostName, QStringLiteral("Studio Linux"));
    EXPECT_EQ(manager.settings().hostSlug, QStringLiteral("studio-linux"));
    EXPECT_EQ(manager.settings().hostSshUser, QStringLiteral("alice"));
    EXPECT_TRUE(manager.showingOnboarding());
    // The names above are held in memory only; starting without a file must not create one.
    EXPECT_FALSE(QFileInfo::exists(home.paths().settingsFile()));
    // The vectors are compared whole, so adding, dropping or reordering a timer in the manager
    // fails here.
    EXPECT_EQ(home.timers.intervals(),
              (std::vector<std::chrono::milliseconds>{120s, 25s, 5s, 300s}));
}

TEST(QuorManagerConstruction, SettingsThatCannotBeReadGiveThisMachinesDefaultsAndStayOnDisk) {
    struct Case {
        const char* what;
        QByteArray content;
    };
    // The first entry lacks its closing brace. The second and third are valid JSON, but one bad
    // value rejects the whole file: the good hostName "Desk" beside the transport "warp" is not
    // kept, and this machine's name is used instead.
    const Case cases[] = {
        {"not JSON", "{\"hostName\": \"Desk\""},
        {"an unknown transport", R"({"hostName": "Desk", "defaultTransport": "warp"})"},
        {"a value of the wrong type", R"({"hostName": 7})"},
        {"an array", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        home.writeFile(kSettingsFile, c.content);
        {
            // The inner scope ends the manager before the file is read again, so a write made
            // during its destruction would be noticed too.
            app::QuorManager manager(home.environment());
            EXPECT_EQ(manager.settings().hostName, QStringLiteral("Studio Linux"));
            EXPECT_EQ(manager.settings().hostSlug, QStringLiteral("studio-linux"));
            EXPECT_EQ(manager.settings().hostSshUser, QStringLiteral("alice"));
            EXPECT_EQ(manager.settings().defaultTransport, model::StreamTransportMode::auto_);
            // Gives work queued by the constructor time to run, so that a delayed save would show
            // up in the comparison below.
            support::runMainQueueFor(20ms);
        }
        EXPECT_EQ(home.readFile(kSettingsFile), c.content);
    }

    // Unreadable: a folder where the file should be (the tests run as root, who reads any file).
    TestHome home;
    // mkpath makes a folder at the path of the settings file itself, so opening it as a file fails
    // whatever the user's rights.
    QDir().mkpath(home.paths().settingsFile());
    app::QuorManager manager(home.environment());
    EXPECT_EQ(manager.settings().hostSlug, QStringLiteral("studio-linux"));
    EXPECT_TRUE(QFileInfo(home.paths().settingsFile()).isDir());
}

TEST(QuorManagerConstruction, EmptyNamesOnAComputerWithoutNameBecomeMyMacAndAreNotWritten) {
    TestHome home;
    // With no computer name to fall back on, the host name becomes the fixed "My Mac", and the
    // slug is derived from it as "my-mac". The empty SSH user is filled from the login name.
    home.computerName.clear();
    model::AppSettings saved;
    saved.hostSshUser.clear();
    saved.updateFeedURL = QStringLiteral("https://updates.invalid/feed");
    home.writeSettings(saved.toJson());
    const QByteArray before = home.readFile(kSettingsFile);

    app::QuorManager manager(home.environment());
    EXPECT_EQ(manager.settings().hostName, QStringLiteral("My Mac"));
    EXPECT_EQ(manager.settings().hostSlug, QStringLiteral("my-mac"));
    EXPECT_EQ(manager.settings().hostSshUser, QStringLiteral("alice"));
    // This address comes from the file and not from the defaults, so it proves that the file was
    // read and only the empty names were replaced.
    EXPECT_EQ(manager.settings().updateFeedURL, saved.updateFeedURL);
    EXPECT_EQ(home.readFile(kSettingsFile), before);
}

TEST(QuorManagerConstruction, WithoutPassphraseNothingSyncsOrDiscoversAndTimersOnlyRefreshStatus) {
    TestHome home;
    // Everything else a sync needs is present, a client and an address, and sharing is on. The
    // missing passphrase is therefore the one thing that holds back the sync, the discovery pass
    // and the bridge.
    RecordingControlCentre centre;
    model::AppSettings saved;
    saved.hostEnabled = true;
    saved.hostSlug = QStringLiteral("studio");
    saved.controlPlaneURL = QStringLiteral("https://centre.invalid");
    app::QuorManager manager(home.environmentWith(saved, &centre));
    SignalCount passes(manager, &app::QuorManager::reachabilityChanged);
    SignalCount statusChecks(manager, &app::QuorManager::localHostStatusChanged);

    EXPECT_TRUE(manager.showingOnboarding());
    // Start-up and the start of host services each check the status once.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return statusChecks.count == 2; }));
    // In 100 s the 25 s timer is due four times and the 5 s timer twenty times, yet neither may
    // add a status check.
    home.timers.advance(100s);
    support::runMainQueueFor(50ms);
    EXPECT_EQ(statusChecks.count, 2);
    home.timers.advance(20s);  // the 120 s tick
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return statusChecks.count == 3; }));
    // The clock goes from 120 s to 300 s. The 120 s timer is due at 240 s and the 300 s timer at
    // 300 s, but together they raise the count by one only, from 3 to 4.
    home.timers.advance(180s);  // the 240 s and 300 s ticks
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return statusChecks.count == 4; }));
    // The wait above ends as soon as the count reaches 4; this extra time would let a surplus
    // fifth signal arrive.
    support::runMainQueueFor(50ms);
    EXPECT_EQ(statusChecks.count, 4);

    EXPECT_EQ(passes.count, 0);
    EXPECT_EQ(home.infoFetches, 0);
    EXPECT_TRUE(centre.syncs.empty());
    EXPECT_EQ(centre.heartbeats, 0);
    EXPECT_TRUE(home.host.bridgeStarts.empty());
}

TEST(QuorManagerConstruction, WithPassphraseStartUpRunsOneDiscoveryPassUnlessItSyncsFirst) {
    struct Case {
        const char* what;
        QString controlPlaneURL;
        bool client;
    };
    // A sync needs both a client and an address. Each row lacks at least one of them, so start-up
    // goes straight to the discovery pass.
    const Case cases[] = {
        {"no control centre", {}, false},
        {"a control-centre address but no client", QStringLiteral("https://centre.invalid"), false},
        {"a client but no address", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        home.setPassphrase(kPassphrase);
        RecordingControlCentre centre;
        model::AppSettings saved;
        saved.controlPlaneURL = c.controlPlaneURL;
        app::QuorManager manager(home.environmentWith(saved, c.client ? &centre : nullptr));
        SignalCount passes(manager, &app::QuorManager::reachabilityChanged);

        EXPECT_FALSE(manager.showingOnboarding());
        EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count >= 1; }));
        // The wait before this stops at the first pass, so a second one, if start-up ran it twice,
        // needs this time to appear.
        support::runMainQueueFor(200ms);
        EXPECT_EQ(passes.count, 1);
        EXPECT_TRUE(centre.syncs.empty());
        EXPECT_FALSE(manager.cloudConnected());
        EXPECT_FALSE(manager.lastSyncError());
    }
}

TEST(QuorManagerConstruction, WithAControlCentreStartUpSyncsAloudAndThenRunsADiscoveryPass) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    RecordingControlCentre centre;
    // Keeps the sync unfinished until the test completes it, which makes the order visible: while
    // it is held, no discovery pass may be counted.
    centre.holdCompletions = true;
    model::AppSettings saved;
    saved.controlPlaneURL = QStringLiteral("https://centre.invalid");
    app::QuorManager manager(home.environmentWith(saved, &centre));
    SignalCount passes(manager, &app::QuorManager::reachabilityChanged);

    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return !centre.held.empty(); }));
    // The vector has one entry per recorded sync, so this checks both that there was a single one
    // and the flag it was made with.
    EXPECT_EQ(centre.syncs, std::vector<bool>{false});
    support::runMainQueueFor(100ms);
    EXPECT_EQ(passes.count, 0);

    // Completing the held sync is what lets the discovery pass run.
    centre.held.front()();
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count == 1; }));
}

TEST(QuorManagerConstruction, ALanPeerThatAnswersJoinsTheDevicesAndTheCache) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    // Answers for this exact pair of address and slug only. The device can therefore take its name
    // and user from the reply only if the manager asks the announced address about the announced
    // slug.
    home.info = [](const QString& host, const QString& slug) -> std::optional<QJsonObject> {
        if (host != QStringLiteral("192.168.7.20") || slug != QStringLiteral("desk"))
            return std::nullopt;
        return QJsonObject{{"name", "Desk"}, {"sshUser", "bob"}, {"osVersion", "Debian 12"}};
    };
    app::QuorManager manager(home.environment());

    // The announcement is made with the same passphrase the home holds; name, user and system
    // version come from the info reply and not from here.
    home.announceLanPeer(kPassphrase, QStringLiteral("desk"), "192.168.7.20");
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.devices().size() == 1; }));
    const model::DeviceInfo& desk = manager.devices().front();
    EXPECT_EQ(desk.slug, QStringLiteral("desk"));
    EXPECT_EQ(desk.name, QStringLiteral("Desk"));
    EXPECT_EQ(desk.sshUser, QStringLiteral("bob"));
    EXPECT_EQ(desk.lanIp, QStringLiteral("192.168.7.20"));
    EXPECT_EQ(desk.discoverySource, QStringLiteral("lan"));
    EXPECT_EQ(manager.statuses().value(QStringLiteral("desk")), model::TunnelStatus::stopped());
    EXPECT_TRUE(manager.logs().contains(QStringLiteral("desk")));
    // Joining also writes the cache, so the next start already lists the peer.
    EXPECT_EQ(model::DeviceCacheFile(home.paths().deviceCacheFile()).load(), manager.devices());
}

TEST(QuorManagerConstruction, CachedDevicesStartStoppedWithEmptyLogs) {
    TestHome home;
    const QList<model::DeviceInfo> cached{device(QStringLiteral("desk"), "192.168.7.20"),
                                          device(QStringLiteral("attic"))};
    home.writeDeviceCache(cached);
    app::QuorManager manager(home.environment());
    EXPECT_EQ(manager.devices(), cached);
    // The device list keeps the order of the file, desk before attic, whereas the status keys come
    // out as attic, desk.
    EXPECT_EQ(manager.statuses().keys(), (QList<QString>{"attic", "desk"}));
    for (const model::TunnelStatus& status : manager.statuses())
        EXPECT_EQ(status, model::TunnelStatus::stopped());
    EXPECT_EQ(manager.logs(),
              (QMap<QString, QStringList>{{"attic", QStringList()}, {"desk", QStringList()}}));

    TestHome broken;
    // The second element is a number and no record. The list is rejected as a whole, so desk is
    // not kept either.
    broken.writeFile(QStringLiteral(".config/quor-remote/devices-cache.json"),
                     R"([{"slug": "desk"}, 7])");
    app::QuorManager fromBroken(broken.environment());
    EXPECT_TRUE(fromBroken.devices().isEmpty());
    EXPECT_TRUE(fromBroken.statuses().isEmpty());
}

TEST(QuorManagerConstruction, SavedCredentialsArePublishedOnceTheStoreHasAnswered) {
    TestHome home;
    const model::DeviceInfo desk = device(QStringLiteral("desk"), "192.168.7.20");
    home.writeDeviceCache({desk, device(QStringLiteral("attic"))});
    // Only desk gets a credential. The set expected below would also hold attic if the slugs were
    // taken from the device list without asking the store.
    ASSERT_TRUE(home.keychain.saveDeviceCredential({"bob", "secret"}, desk));
    ASSERT_TRUE(home.keychain.saveHostCredential({"alice", "other"}));
    app::QuorManager manager(home.environment());
    ASSERT_TRUE(
        support::runMainQueueUntil(5s, [&] { return !manager.savedCredSlugs().isEmpty(); }));
    EXPECT_EQ(manager.savedCredSlugs(), QSet<QString>{QStringLiteral("desk")});
    EXPECT_TRUE(manager.hasHostCredential());
}

TEST(QuorManagerConstruction, AnEnabledHostUnitTurnsSharingOnOnlyWhenTheSettingsDoNotSay) {
    // keyMissing and null both leave hostEnabled undecided in a readable file, off and on decide
    // it, and undecodable spoils the whole file.
    enum class Saved { keyMissing, null, off, on, undecodable };
    // installed means that the unit file exists without its enabling link; enabled has both.
    enum class Unit { none, installed, enabled };
    struct Case {
        Saved saved;
        Unit unit;
        bool sharing;
    };
    // The unit decides only where the settings are silent: an enabled unit turns sharing on for
    // keyMissing, null and undecodable. A saved false wins over an enabled unit, and a saved true
    // needs no unit at all.
    const Case cases[] = {
        {Saved::keyMissing, Unit::none, false},
        {Saved::keyMissing, Unit::installed, false},
        {Saved::keyMissing, Unit::enabled, true},
        {Saved::null, Unit::installed, false},
        {Saved::null, Unit::enabled, true},
        {Saved::off, Unit::none, false},
        {Saved::off, Unit::installed, false},
        {Saved::off, Unit::enabled, false},
        {Saved::on, Unit::none, true},
        {Saved::on, Unit::installed, true},
        {Saved::on, Unit::enabled, true},
        {Saved::undecodable, Unit::none, false},
        {Saved::undecodable, Unit::installed, false},
        {Saved::undecodable, Unit::enabled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "saved " << int(c.saved) << ", unit " << int(c.unit));
        TestHome home;
        home.setPassphrase(kPassphrase);
        SystemctlStandIn systemctl;
        QJsonObject saved{{"hostSlug", "studio"}, {"hostName", "Studio"}};
        if (c.saved == Saved::off || c.saved == Saved::on)
            saved.insert("hostEnabled", c.saved == Saved::on);
        if (c.saved == Saved::null)
            saved.insert("hostEnabled", QJsonValue::Null);
        if (c.saved == Saved::undecodable)
            home.writeFile(kSettingsFile, "{");
        else
            home.writeSettings(saved);
        const QByteArray before = home.readFile(kSettingsFile);
        const app::HostAgentPaths paths(home.path(), home.paths().configDir());
        // writeFile takes a path relative to the home, so the absolute unit path is converted
        // first.
        if (c.unit != Unit::none)
            home.writeFile(QDir(home.path()).relativeFilePath(paths.hostUnitFile()), "[Unit]\n");
        if (c.unit == Unit::enabled) {
            // The link's folder has to exist before the link is made, because QFile::link does not
            // create it.
            QDir().mkpath(QFileInfo(paths.hostUnitEnabledLink()).path());
            ASSERT_TRUE(QFile::link(paths.hostUnitFile(), paths.hostUnitEnabledLink()));
        }
        app::QuorManagerEnvironment environment = home.environment();
        environment.programFolders = {systemctl.folder()};
        app::QuorManager manager(std::move(environment));
        // The calls are compared below, so the manager's work with systemctl has to be finished
        // first.
        manager.waitForServiceManager();

        EXPECT_EQ(manager.settings().hostEnabled, c.sharing);
        // A file that cannot be decoded loses its slug as well, so the bridge starts under the
        // slug derived from the computer name.
        const QString slug = c.saved == Saved::undecodable ? QStringLiteral("studio-linux")
                                                           : QStringLiteral("studio");
        ASSERT_EQ(home.host.bridgeStarts.size(), c.sharing ? 1u : 0u);
        if (c.sharing) {
            EXPECT_EQ(home.host.bridgeStarts.front().secret, kPassphrase);
            EXPECT_EQ(home.host.bridgeStarts.front().slug, slug);
        }
        const QStringList unitStart{"--user daemon-reload",
                                    "--user enable --now com.quor.remote.host.service"};
        // Sharing starts the unit only if its file is installed; with sharing on and no unit, the
        // bridge starts but systemctl is not called.
        EXPECT_EQ(systemctl.calls(), c.sharing && c.unit != Unit::none ? unitStart : QStringList());
        // Sharing turned on by an enabled unit is not written back, so the file still leaves the
        // question open at the next start.
        EXPECT_EQ(home.readFile(kSettingsFile), before);
    }
}

}  // namespace
