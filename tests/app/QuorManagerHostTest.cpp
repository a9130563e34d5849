/*
 * Checks how QuorManager shares this machine: starting and stopping the bridge and its systemd
 * user unit, describing the host to others, keeping it awake, and making virtual displays.
 * Settings and passphrase are stored before construction, because start-up itself already begins
 * sharing and restores a saved display. The fakes in TestHome record each request, so the tests
 * count requests as well as look at the state. Tests that look at systemctl calls first wait for
 * the service manager, and keep-awake answers can be held back to test requests still under way.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "SystemctlStandIn.h"
#include "app/ServiceUnitText.h"

namespace {

using namespace std::chrono_literals;
using appfakes::SignalCount;
using appfakes::TestHome;
using model::VirtualDisplayPreset;
using DisplaySpec = host::VirtualDisplayManager::DisplaySpec;

const QString kPassphrase = QStringLiteral("blue team");
const QString kUnitStop = QStringLiteral("--user disable --now com.quor.remote.host.service");

// Settings of a machine that shares itself as "studio".
model::AppSettings sharing() {
    model::AppSettings settings;
    settings.hostEnabled = true;
    settings.hostSlug = QStringLiteral("studio");
    settings.hostName = QStringLiteral("Studio");
    settings.hostSshUser = QStringLiteral("carol");
    return settings;
}

// Writes the unit file only, without the link that enables it. The manager calls systemctl only
// where this file exists.
void installHostUnit(const TestHome& home) {
    const app::HostAgentPaths paths(home.path(), home.paths().configDir());
    home.writeFile(QDir(home.path()).relativeFilePath(paths.hostUnitFile()), "[Unit]\n");
}

TEST(QuorManagerHost, EnablingWithoutPassphraseFailsAndChangesNothing) {
    for (const bool chinese : {false, true}) {
        const appfakes::ChosenLanguage language(chinese);
        TestHome home;
        app::QuorManager manager(home.environment());
        const std::optional<model::AppError> error =
            manager.enableLocalHostSharing(QStringLiteral("studio"), QStringLiteral("Studio"), {});
        const QString message =
            chinese ? QStringLiteral("请先设置团队/配对口令")
                    : QStringLiteral("Please set a passphrase first in Setup or Settings.");
        EXPECT_EQ(error, (model::AppError{QStringLiteral("QuorRemote"), 401, message}));
        EXPECT_FALSE(manager.settings().hostEnabled);
        // The refusal comes before anything is saved or started, so not even a settings file with
        // defaults may appear.
        EXPECT_FALSE(QFileInfo::exists(home.paths().settingsFile()));
        EXPECT_TRUE(home.host.bridgeStarts.empty());
    }
}

TEST(QuorManagerHost, EnablingStoresTheTidiedIdentityAndStartsSharing) {
    struct Case {
        QString slug, name, sshUser, computerName;
        QString storedSlug, storedName, storedUser;
    };
    // The slug is reduced to lower case with hyphens: "My Mac!" becomes "my-mac". An empty name
    // falls back to the computer name and, where that is empty too, to the stored slug, so "Desk"
    // gives the name "desk". A blank SSH user becomes the login name.
    const Case cases[] = {
        {"My Mac!", "  Studio Desk \n", "bob", "Studio Linux", "my-mac", "Studio Desk", "bob"},
        {"my-mac", "", " \t ", "Studio Linux", "my-mac", "Studio Linux", "alice"},
        {"Desk", " ", "", "", "desk", "desk", "alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug.toStdString());
        TestHome home;
        home.setPassphrase(kPassphrase);
        home.computerName = c.computerName;
        app::QuorManager manager(home.environment());

        // The result is an optional error, so false means success.
        EXPECT_FALSE(manager.enableLocalHostSharing(c.slug, c.name, c.sshUser));
        // Runs the same checks on the settings in memory and on those read back from disk, which
        // must not differ.
        for (const model::AppSettings& settings :
             {manager.settings(), *model::AppSettings::fromJson(home.savedSettings())}) {
            EXPECT_TRUE(settings.hostEnabled);
            EXPECT_EQ(settings.hostSlug, c.storedSlug);
            EXPECT_EQ(settings.hostName, c.storedName);
            EXPECT_EQ(settings.hostSshUser, c.storedUser);
        }
        ASSERT_EQ(home.host.bridgeStarts.size(), 1u);
        EXPECT_EQ(home.host.bridgeStarts.front().secret, kPassphrase);
        EXPECT_EQ(home.host.bridgeStarts.front().slug, c.storedSlug);
        ASSERT_NE(home.discovery->published(), nullptr);
        // The published service and the info metadata carry the tidied slug, not the typed one, so
        // that other machines see the same identity as the bridge uses.
        EXPECT_EQ(home.discovery->published()->service.txt.at("slug"), c.storedSlug.toUtf8());
        EXPECT_EQ(home.host.metadata.value("slug"), QJsonValue(c.storedSlug));
        EXPECT_EQ(home.keepAwake->reasons().size(), 1u);
    }
}

TEST(QuorManagerHost, WithoutPassphraseStartingHostServicesStartsTheUnitButNoBridge) {
    TestHome home;
    SystemctlStandIn systemctl;
    home.writeSettings(sharing().toJson());
    installHostUnit(home);
    app::QuorManagerEnvironment environment = home.environment();
    environment.programFolders = {systemctl.folder()};
    app::QuorManager manager(std::move(environment));
    // Construction has already started the services once because sharing is saved as on; this is
    // the second start.
    manager.startHostServices();
    manager.waitForServiceManager();

    EXPECT_TRUE(home.host.bridgeStarts.empty());
    // Each of the two starts enables the unit again, whereas keep-awake is asked for only once.
    // The bridge stays off both times, as it needs the passphrase for its secret.
    EXPECT_EQ(systemctl.calls().count("--user enable --now com.quor.remote.host.service"), 2);
    EXPECT_EQ(home.keepAwake->reasons().size(), 1u);
}

TEST(QuorManagerHost, StoppingEndsSharingDisablesTheUnitAndKeepsTheIdentity) {
    for (const bool unitInstalled : {true, false}) {
        SCOPED_TRACE(unitInstalled ? "unit installed" : "no unit");
        TestHome home;
        home.setPassphrase(kPassphrase);
        SystemctlStandIn systemctl;
        home.writeSettings(sharing().toJson());
        if (unitInstalled)
            installHostUnit(home);
        app::QuorManagerEnvironment environment = home.environment();
        environment.programFolders = {systemctl.folder()};
        app::QuorManager manager(std::move(environment));
        // The flag turns true only when keep-awake has been granted, so the test waits for it;
        // stopping earlier would not exercise the release of one that is held.
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.sleepAssertionActive(); }));
        ASSERT_TRUE(home.host.running);

        manager.stopHostServices();
        manager.waitForServiceManager();
        EXPECT_EQ(home.host.bridgeStops, 1);
        EXPECT_EQ(home.host.metadata.value("webBridgeEnabled"), QJsonValue(false));
        EXPECT_EQ(home.discovery->published(), nullptr);
        EXPECT_FALSE(manager.sleepAssertionActive());
        EXPECT_TRUE(home.keepAwake->held().empty());
        // Stopping may change the enabled flag and nothing else, so slug, name and user are there
        // when sharing is turned on again.
        model::AppSettings expected = sharing();
        expected.hostEnabled = false;
        EXPECT_EQ(manager.settings(), expected);
        EXPECT_EQ(model::AppSettings::fromJson(home.savedSettings()), expected);
        const QStringList calls = systemctl.calls();
        if (unitInstalled) {
            ASSERT_FALSE(calls.isEmpty());
            // Start-up has called systemctl as well, so only the last call is compared: the
            // disabling must come after the enabling.
            EXPECT_EQ(calls.back(), kUnitStop);
        } else {
            // Without a unit file neither starting nor stopping calls systemctl.
            EXPECT_TRUE(calls.isEmpty());
        }
    }
}

TEST(QuorManagerHost, TheInfoMetadataDescribesThisHostAsLastChecked) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    model::AppSettings settings = sharing();
    settings.customMeshIp = QStringLiteral(" 100.64.0.5 ");
    home.writeSettings(settings.toJson());
    app::QuorManagerEnvironment environment = home.environment();
    // Only port 5900 on this machine answers. Screen sharing is therefore found on, and every
    // other probe, the one for SSH included, finds nothing.
    environment.probes.isHostPortOpen = [](const QString& host, int port, int) {
        return host == QStringLiteral("127.0.0.1") && port == 5900;
    };
    app::QuorManager manager(std::move(environment));
    // The checks finish after construction, and the metadata compared below holds their results.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.localScreenSharingOn(); }));
    EXPECT_EQ(manager.localLanIp(), QStringLiteral("192.168.7.10"));
    EXPECT_FALSE(manager.localSshOn());

    // The object is compared whole, so a key that is added or missing fails just like a wrong
    // value.
    EXPECT_EQ(home.host.metadata, (QJsonObject{{"slug", "studio"},
                                               {"name", "Studio"},
                                               {"sshUser", "carol"},
                                               {"lanIp", "192.168.7.10"},
                                               {"meshIp", "100.64.0.5"},
                                               {"osVersion", "Debian GNU/Linux 12"},
                                               {"screenSharingEnabled", true},
                                               {"sshEnabled", false},
                                               {"webBridgeEnabled", true}}));
}

TEST(QuorManagerHost, TheRemoteListLeavesOutThisMachineOnceItsAddressIsKnown) {
    TestHome home;
    model::DeviceInfo self;
    // The record carries a slug this machine no longer uses, so it can be recognised only by its
    // LAN address, the one the test home reports for this machine.
    self.slug = QStringLiteral("old-name");
    self.lanIp = QStringLiteral("192.168.7.10");
    model::DeviceInfo desk;
    desk.slug = QStringLiteral("desk");
    desk.lanIp = QStringLiteral("192.168.7.20");
    home.writeDeviceCache({self, desk});
    app::QuorManager manager(home.environment());
    // The list shrinks without any change to the devices themselves, merely because the address
    // became known, so listeners need a signal to read it again.
    appfakes::SignalCount remoteChanges(manager, &app::QuorManager::remoteDevicesChanged);
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return !manager.localLanIp().isEmpty(); }));
    EXPECT_GE(remoteChanges.count, 1);
    EXPECT_EQ(manager.remoteDevices(), QList<model::DeviceInfo>{desk});
}

TEST(QuorManagerHost, ThisSystemsVersionIsItsPrettyName) {
    QFile file(QStringLiteral("/etc/os-release"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Quotes around the value are optional in this file and must not be part of the name. With the
    // multiline option ^ and $ match at each line, so the entry is found wherever it stands.
    const QRegularExpression pretty(QStringLiteral("^PRETTY_NAME=\"?([^\"\\n]*)\"?$"),
                                    QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pretty.match(QString::fromUtf8(file.readAll()));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(app::SystemProbes().osVersion(), match.captured(1));
}

// Keep-awake answered by the test, for a sharing host with a passphrase.
struct KeepAwakeHost {
    KeepAwakeHost() {
        home.setPassphrase(kPassphrase);
        home.writeSettings(sharing().toJson());
        // Requests stay open until the test grants or refuses them. This is set before a manager
        // exists, since construction already makes the first request.
        home.keepAwake->answerRequests(FakeKeepAwake::Answer::ByTheTest);
    }
    TestHome home;
};

TEST(QuorManagerHost, KeepAwakeIsAskedForOnceAndPublishedWhenGranted) {
    KeepAwakeHost host;
    app::QuorManager manager(host.home.environment());
    SignalCount changes(manager, &app::QuorManager::sleepAssertionActiveChanged);
    // Both the start of host services and start-up itself reconcile.
    manager.reconcileSleepAssertion();
    // Three reconciles have run by now, but a request still waiting for its answer counts as made,
    // so there is a single one. The flag stays false until the grant.
    EXPECT_EQ(host.home.keepAwake->reasons(),
              std::vector<QString>{QStringLiteral("Quorix Host Keep-Awake")});
    EXPECT_FALSE(manager.sleepAssertionActive());

    const uint32_t id = host.home.keepAwake->grantNext();
    EXPECT_TRUE(manager.sleepAssertionActive());
    EXPECT_EQ(changes.count, 1);
    // With keep-awake already held, reconciling asks for nothing more.
    manager.reconcileSleepAssertion();
    EXPECT_EQ(host.home.keepAwake->reasons().size(), 1u);

    manager.stopHostServices();
    // Release takes the id that the grant handed out, so the manager has to keep it for as long as
    // it holds keep-awake.
    EXPECT_EQ(host.home.keepAwake->releases(), std::vector<uint32_t>{id});
    EXPECT_FALSE(manager.sleepAssertionActive());
    EXPECT_EQ(changes.count, 2);
}

TEST(QuorManagerHost, ARefusedKeepAwakeLeavesTheFlagAndIsAskedForAgain) {
    KeepAwakeHost host;
    app::QuorManager manager(host.home.environment());
    // A refusal ends the open request, so the next reconcile is free to ask again and the count of
    // requests goes from one to two.
    host.home.keepAwake->refuseNext();
    EXPECT_FALSE(manager.sleepAssertionActive());
    manager.reconcileSleepAssertion();
    EXPECT_EQ(host.home.keepAwake->reasons().size(), 2u);
    host.home.keepAwake->grantNext();
    EXPECT_TRUE(manager.sleepAssertionActive());
}

TEST(QuorManagerHost, AKeepAwakeGrantedAfterItWasLetGoIsGivenBack) {
    struct Case {
        const char* what;
        std::function<void(app::QuorManager&)> letGo;
    };
    const Case cases[] = {
        {"sharing stopped", [](app::QuorManager& manager) { manager.stopHostServices(); }},
        {"quitting", [](app::QuorManager& manager) { manager.releaseSleepAssertion(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeepAwakeHost host;
        app::QuorManager manager(host.home.environment());
        // At this point the request is open and there is no id to release yet. The manager has to
        // remember that it no longer wants the answer.
        c.letGo(manager);
        const uint32_t id = host.home.keepAwake->grantNext();
        // The late grant is given back at once; otherwise the machine would stay awake with no one
        // left to release it.
        EXPECT_EQ(host.home.keepAwake->releases(), std::vector<uint32_t>{id});
        EXPECT_TRUE(host.home.keepAwake->held().empty());
        EXPECT_FALSE(manager.sleepAssertionActive());
    }
}

TEST(QuorManagerHost, NoKeepAwakeIsAskedForWhenItIsTurnedOff) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    model::AppSettings settings = sharing();
    settings.preventSleepEnabled = false;
    home.writeSettings(settings.toJson());
    app::QuorManager manager(home.environment());
    manager.reconcileSleepAssertion();
    EXPECT_TRUE(home.keepAwake->reasons().empty());
}

TEST(QuorManagerHost, AVirtualDisplayWithoutPresetUsesTheStoredOneAtTheViewersRate) {
    struct Case {
        int fps;
        double rate;
    };
    // The viewers' frame rate is mapped to one of two refresh rates with the border at 90: 89
    // still gives 60 Hz, and 90 gives 120 Hz.
    for (const Case& c : {Case{60, 60}, Case{89, 60}, Case{90, 120}, Case{144, 120}}) {
        SCOPED_TRACE(::testing::Message() << c.fps << " fps");
        TestHome home;
        model::AppSettings settings;
        settings.virtualDisplayPreset = VirtualDisplayPreset::qhd1440;
        home.writeSettings(settings.toJson());
        home.host.fps = c.fps;
        app::QuorManager manager(home.environment());
        // Read after construction, so that only restarts caused by the call below are counted.
        const int restarts = home.host.captureRestarts;

        manager.setVirtualDisplay(true, std::nullopt);
        ASSERT_EQ(home.host.enables.size(), 1u);
        EXPECT_EQ(home.host.enables.back().preset, VirtualDisplayPreset::qhd1440);
        EXPECT_EQ(home.host.enables.back().refreshRate, c.rate);
        EXPECT_TRUE(manager.virtualDisplayActive());
        EXPECT_EQ(manager.settings().virtualDisplayPreset, VirtualDisplayPreset::qhd1440);
        // The display is recorded as enabled in the file too, which is what makes start-up create
        // it again.
        EXPECT_TRUE(model::AppSettings::fromJson(home.savedSettings())->virtualDisplayEnabled);
        EXPECT_TRUE(home.host.broadcasts.back().enabled);
        EXPECT_EQ(home.host.broadcasts.back().preset, VirtualDisplayPreset::qhd1440);
        EXPECT_EQ(home.host.captureRestarts, restarts + 1);
    }
}

TEST(QuorManagerHost, EveryVirtualDisplayChangeIsSavedBroadcastAndRestartsCapture) {
    TestHome home;
    model::AppSettings settings;
    settings.virtualDisplayEnabled = true;
    settings.virtualDisplayPreset = VirtualDisplayPreset::hd900;
    home.writeSettings(settings.toJson());
    app::QuorManager manager(home.environment());
    // Start-up makes the saved display at 60 Hz and tells the viewers.
    ASSERT_EQ(home.host.enables.size(), 1u);
    EXPECT_EQ(home.host.enables.front().preset, VirtualDisplayPreset::hd900);
    EXPECT_EQ(home.host.enables.front().refreshRate, 60);
    EXPECT_TRUE(manager.virtualDisplayActive());
    ASSERT_EQ(home.host.broadcasts.size(), 1u);
    EXPECT_TRUE(home.host.broadcasts.front().enabled);
    // Connected after start-up, so the count begins with the display already active.
    SignalCount changes(manager, &app::QuorManager::virtualDisplayActiveChanged);

    // active is whether a display exists afterwards, and enabledSetting is what the file records.
    // The two differ when the display cannot be made: the wish stays saved as true while nothing
    // is active.
    struct Step {
        const char* what;
        std::function<void()> change;
        bool active;
        VirtualDisplayPreset preset;
        bool enabledSetting;
    };
    const Step steps[] = {
        {"a preset given", [&] { manager.setVirtualDisplay(true, VirtualDisplayPreset::fhd1080); },
         true, VirtualDisplayPreset::fhd1080, true},
        {"turned off", [&] { manager.setVirtualDisplay(false, std::nullopt); }, false,
         VirtualDisplayPreset::fhd1080, false},
        {"the display cannot be made",
         [&] {
             // The preset is left open, so the stored fhd1080 applies. Viewers are still told,
             // with enabled false, and capture still restarts.
             home.host.enableSucceeds = false;
             manager.setVirtualDisplay(true, std::nullopt);
         },
         false, VirtualDisplayPreset::fhd1080, true},
        {"an adaptive request",
         [&] {
             // An adaptive request leaves the stored preset alone, but it saves the display as
             // enabled.
             home.host.enableSucceeds = true;
             manager.setAdaptiveVirtualDisplay(1920, 1080, true, 60);
         },
         true, VirtualDisplayPreset::fhd1080, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew for each step, so that each change has to cause exactly one broadcast and one
        // capture restart.
        const size_t broadcasts = home.host.broadcasts.size();
        const int restarts = home.host.captureRestarts;
        step.change();
        EXPECT_EQ(manager.virtualDisplayActive(), step.active);
        ASSERT_EQ(home.host.broadcasts.size(), broadcasts + 1);
        EXPECT_EQ(home.host.broadcasts.back().supported, true);
        EXPECT_EQ(home.host.broadcasts.back().enabled, step.active);
        EXPECT_EQ(home.host.broadcasts.back().preset, step.preset);
        EXPECT_EQ(home.host.captureRestarts, restarts + 1);
        const auto saved = model::AppSettings::fromJson(home.savedSettings());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->virtualDisplayPreset, step.preset);
        EXPECT_EQ(saved->virtualDisplayEnabled, step.enabledSetting);
    }
    // Only the explicit turning off disables the display; changing the preset and the failed
    // attempt do not.
    EXPECT_EQ(home.host.disables, 1);
    // The flag goes true, false, false, true over the four steps, starting from true. Only the
    // second and fourth steps change it, and a step that leaves it as it was sends no signal.
    EXPECT_EQ(changes.count, 2);
}

TEST(QuorManagerHost, AnAdaptiveRequestIsClampedEvenAndHiDPIOnlyUpTo1920By1200) {
    struct Case {
        int width, height;
        bool hiDPI;
        double rate;
        DisplaySpec spec;  // serial left 0: checked below
    };
    // Width is held to 800 to 3840 and height to 600 to 2400, then odd values go down to even:
    // 3839 x 2399 gives 3838 x 2398. HiDPI is judged on the result, so 1920 x 1201 becomes 1920 x
    // 1200 and keeps it, with pixels doubled to 3840 x 2400, while 2560 x 1440 loses it. A rate of
    // 90 or more gives 120 Hz, anything less 60 Hz, so 30 is raised.
    const Case cases[] = {
        {5000, 500, true, 144, {3840, 600, 3840, 600, false, 120, 0}},
        {1921, 1081, false, 60, {1920, 1080, 1920, 1080, false, 60, 0}},
        {1920, 1080, true, 60, {1920, 1080, 3840, 2160, true, 60, 0}},
        {2560, 1440, true, 90, {2560, 1440, 2560, 1440, false, 120, 0}},
        {1920, 1201, true, 89.9, {1920, 1200, 3840, 2400, true, 60, 0}},
        {3839, 2399, false, 60, {3838, 2398, 3838, 2398, false, 60, 0}},
        {3840, 2400, false, 60, {3840, 2400, 3840, 2400, false, 60, 0}},
        {640, 0, true, 30, {800, 600, 1600, 1200, true, 60, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        DisplaySpec spec =
            app::QuorManager::adaptiveDisplaySpec(c.width, c.height, c.hiDPI, c.rate);
        const uint32_t serial = spec.serialNum;
        // Cleared so that the comparison covers the other fields; the serial is checked on its own
        // below.
        spec.serialNum = 0;
        EXPECT_EQ(spec, c.spec);
        // Halving loses nothing, as widths are even. Heights up to 2400 fit in the 13 bits below
        // the shifted width, and half of 3840 fits in the 11 above, so each size gives its own
        // number and bit 24 stays free for HiDPI. For 1920 x 1080 this is 0x780438, which makes
        // the serial 0x205E2438, or 0x215E2438 with HiDPI.
        const uint32_t logical =
            (uint32_t(c.spec.logicalWidth / 2) << 13) ^ uint32_t(c.spec.logicalHeight);
        EXPECT_EQ(serial, 0x20262000u ^ logical ^ (c.spec.isHiDPI ? 0x01000000u : 0u));
    }
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{800, 600}}) {
        const uint32_t with =
            app::QuorManager::adaptiveDisplaySpec(width, height, true, 60).serialNum;
        const uint32_t without =
            app::QuorManager::adaptiveDisplaySpec(width, height, false, 60).serialNum;
        // The same logical size with and without HiDPI has to differ in exactly that one bit, so
        // the two count as different displays.
        EXPECT_EQ(with ^ without, 0x01000000u);
    }
}

TEST(QuorManagerHost, AnAdaptiveDisplayKeepsTheActivePresetOrNamesFullHDHiDPI) {
    TestHome home;
    app::QuorManager manager(home.environment());
    // No preset is active yet, so the request goes to the host under the name fhd1080HiDPI,
    // although this one asks for no HiDPI. The spec carries the real size, and the stored preset
    // stays as it was.
    manager.setAdaptiveVirtualDisplay(2560, 1440, false, 60);
    ASSERT_EQ(home.host.enables.size(), 1u);
    EXPECT_EQ(home.host.enables.back().preset, VirtualDisplayPreset::fhd1080HiDPI);
    EXPECT_EQ(home.host.enables.back().spec,
              app::QuorManager::adaptiveDisplaySpec(2560, 1440, false, 60));
    EXPECT_EQ(manager.settings().virtualDisplayPreset, VirtualDisplayPreset::fhd1080);

    // From here on the host reports an active preset, and the next adaptive request passes that
    // one on instead of the fallback.
    home.host.activePreset = VirtualDisplayPreset::qhd1440;
    manager.setAdaptiveVirtualDisplay(1280, 720, true, 120);
    EXPECT_EQ(home.host.enables.back().preset, VirtualDisplayPreset::qhd1440);
}

TEST(QuorManagerHost, TheEnginesRequestsReachTheStateWhileItLives) {
    TestHome home;
    // Held in an optional so that the manager can be destroyed while the home, and with it the
    // callbacks it registered, lives on.
    std::optional<app::QuorManager> manager(std::in_place, home.environment());
    ASSERT_TRUE(home.host.onChange && home.host.onAdaptive);

    home.host.onChange(true, VirtualDisplayPreset::hd900);
    EXPECT_EQ(manager->settings().virtualDisplayPreset, VirtualDisplayPreset::hd900);
    EXPECT_TRUE(manager->virtualDisplayActive());
    home.host.onAdaptive(1280, 800, true, 60);
    // One enable comes from the change request and one from the adaptive request, which uses the
    // same size rules as a direct call.
    ASSERT_EQ(home.host.enables.size(), 2u);
    EXPECT_EQ(home.host.enables.back().spec,
              app::QuorManager::adaptiveDisplaySpec(1280, 800, true, 60));
    home.host.onChange(false, VirtualDisplayPreset::hd900);
    EXPECT_FALSE(manager->virtualDisplayActive());

    // The callbacks remain callable after this. They have to notice that the manager is gone and
    // do nothing, since reaching into it would use a destroyed object.
    manager.reset();
    // Counted after the destruction, so whatever ending the manager may itself broadcast is not
    // charged to the two late calls.
    const size_t broadcasts = home.host.broadcasts.size();
    home.host.onChange(true, VirtualDisplayPreset::qhd1440);
    home.host.onAdaptive(1920, 1080, false, 60);
    EXPECT_EQ(home.host.enables.size(), 2u);
    EXPECT_EQ(home.host.broadcasts.size(), broadcasts);
}

TEST(QuorManagerHost, LaunchAtLoginWritesOrRemovesTheAutostartEntryAndIsSaved) {
    TestHome home;
    app::QuorManager manager(home.environment());
    const QString entry = home.path() + "/.config/autostart/com.quor.remote.app.desktop";

    manager.setLaunchAtLogin(true);
    // The entry is compared with the generated text for the program path, so it has to name the
    // executable that the home's environment reports.
    EXPECT_EQ(home.readFile(".config/autostart/com.quor.remote.app.desktop"),
              app::launchAtLoginEntryText(QStringLiteral("/opt/quorix/Quorix")).toUtf8());
    EXPECT_TRUE(manager.settings().launchAtLogin);
    EXPECT_TRUE(model::AppSettings::fromJson(home.savedSettings())->launchAtLogin);

    manager.setLaunchAtLogin(false);
    // Turning the option off removes the file itself instead of leaving a disabled entry, and the
    // saved setting follows.
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_FALSE(model::AppSettings::fromJson(home.savedSettings())->launchAtLogin);
}

}  // namespace
