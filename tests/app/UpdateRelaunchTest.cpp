/*
 * Exercises how stream windows and the file-transfer window come back after an update relaunch, by
 * way of a JSON snapshot that one manager writes and a later one takes. A test first prepares the
 * home (cached devices, settings, snapshot, clock), then builds a QuorManager from
 * Relaunch::environment() and calls save or restore on it. The results are read from the fake
 * viewers in home.viewers.made, the recorded file window and the snapshot file. Entries that
 * cannot open at once wait in pendingUpdateRestore() until a reachability pass changes the device
 * list, so those tests also run the main queue.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"

namespace {

using namespace std::chrono_literals;
using appfakes::FileTransferRecorder;
using appfakes::SignalCount;
using appfakes::TestHome;
using model::StreamTransportMode;

const QString kPassphrase = QStringLiteral("blue team");
// Relative to the home, as writeFile and readFile take it. snapshotExists() asks the manager's own
// paths instead, so both must name the same file or the checks for removal would look in the wrong
// place.
const QString kRestoreFile = QStringLiteral(".config/quor-remote/update-restore.json");

// The name has the same form as the one the info fakes below answer with, so "desk" is "desk
// Linux" whether it comes from the cache or from a peer.
model::DeviceInfo device(const QString& slug) {
    model::DeviceInfo info;
    info.slug = slug;
    info.name = slug + QStringLiteral(" Linux");
    return info;
}

// All fields but the slug and the transport are fixed, so a test can compare a viewer's `applied`
// with a second entry() of the same arguments. The transport is plain text, which lets a test pass
// a name that is no known mode, such as "warp".
viewer::RestoredStreamSession entry(const QString& slug, const QString& transport) {
    viewer::RestoredStreamSession session;
    session.slug = slug;
    session.transport = transport;
    session.targetFps = 120;
    session.showPerfHud = true;
    session.wasFullScreen = true;
    return session;
}

// A home with a passphrase, the cached devices and the file-transfer window recorded.
struct Relaunch {
    explicit Relaunch(const QList<model::DeviceInfo>& cached = {}, bool passphrase = true) {
        if (passphrase)
            home.setPassphrase(kPassphrase);
        home.writeDeviceCache(cached);
    }
    // Declare the Relaunch before the manager, as the tests do: locals are destroyed in reverse
    // order, so the home and the recorder are still there while the manager goes away.
    app::QuorManagerEnvironment environment() {
        app::QuorManagerEnvironment made = home.environment();
        files.wireInto(made);
        return made;
    }
    void writeSnapshot(const app::UpdateRelaunchSnapshot& snapshot) {
        home.writeFile(kRestoreFile, snapshot.toJson());
    }
    bool snapshotExists() const { return QFileInfo::exists(home.paths().updateRestoreFile()); }
    // A file that is absent or no JSON gives an empty object, so the checks on its keys fail with
    // a readable difference instead of a crash.
    QJsonObject savedSnapshot() const {
        return QJsonDocument::fromJson(home.readFile(kRestoreFile)).object();
    }
    app::UpdateRelaunchSnapshot snapshotSavedAgo(double seconds,
                                                 QList<viewer::RestoredStreamSession> streams,
                                                 bool mainWindowVisible = false) const {
        app::UpdateRelaunchSnapshot snapshot;
        // Counted from the home's own clock and not the system's, which makes exact limits
        // testable. With the clock at 1000, 180 gives a savedAt of 820, and -500 gives 1500, a
        // time still to come.
        snapshot.savedAt = home.nowSeconds - seconds;
        snapshot.mainWindowVisible = mainWindowVisible;
        snapshot.streams = std::move(streams);
        return snapshot;
    }

    TestHome home;
    FileTransferRecorder files;
};

TEST(UpdateRelaunch, SavingWithNothingOpenRemovesAnOldSnapshotAndWritesNone) {
    Relaunch relaunch;
    // The old file has to be there first, or the check at the end would pass without anything
    // being removed.
    relaunch.home.writeFile(kRestoreFile, "{}");
    app::QuorManager manager(relaunch.environment());
    // The main window is reported as visible here, and that alone is not worth a snapshot.
    manager.saveSessionsForUpdateRelaunch(true);
    EXPECT_FALSE(relaunch.snapshotExists());
}

TEST(UpdateRelaunch, SavingWritesEveryOpenStreamWindowAndTheFileWindowsDevice) {
    Relaunch relaunch;
    // A quarter is exact in binary floating point, so the value can be compared for equality after
    // its way through JSON, and a lost fraction would show.
    relaunch.home.nowSeconds = 1'800'000'000.25;
    app::QuorManager manager(relaunch.environment());
    manager.openStreamViewer(device("desk"), StreamTransportMode::cloudflare);
    manager.openStreamViewer(device("attic"));

    manager.saveSessionsForUpdateRelaunch(false);
    QJsonObject saved = relaunch.savedSnapshot();
    // QJsonObject returns its keys sorted, so the lists here are alphabetical. No
    // fileTransferDeviceSlug is among them as long as no file window is open.
    EXPECT_EQ(saved.keys(), (QStringList{"mainWindowVisible", "savedAt", "streams"}));
    EXPECT_EQ(saved.value("savedAt").toDouble(), 1'800'000'000.25);
    EXPECT_EQ(saved.value("mainWindowVisible"), QJsonValue(false));
    QStringList slugs;
    for (const QJsonValue& stream : saved.value("streams").toArray()) {
        EXPECT_EQ(stream.toObject().keys(),
                  (QStringList{"audioMuted", "captureSystemShortcuts", "showPerfHud", "slug",
                               "targetFps", "transport", "wasFullScreen"}));
        slugs.append(stream.toObject().value("slug").toString());
        // The order of the streams is not part of the check: the transport is looked up by slug,
        // and the slugs are sorted before they are compared.
        if (slugs.back() == "desk") {
            EXPECT_EQ(stream.toObject().value("transport"), QJsonValue("cloudflare"));
        }
    }
    slugs.sort();
    EXPECT_EQ(slugs, (QStringList{"attic", "desk"}));

    manager.openFileTransfer(device("desk"), {});
    manager.saveSessionsForUpdateRelaunch(true);
    saved = relaunch.savedSnapshot();
    EXPECT_EQ(saved.value("fileTransferDeviceSlug"), QJsonValue("desk"));
    EXPECT_EQ(saved.value("mainWindowVisible"), QJsonValue(true));

    // The file window alone is enough.
    relaunch.home.viewers.made.at(0)->close();
    relaunch.home.viewers.made.at(1)->close();
    manager.saveSessionsForUpdateRelaunch(true);
    saved = relaunch.savedSnapshot();
    EXPECT_TRUE(saved.value("streams").toArray().isEmpty());
    EXPECT_EQ(saved.value("fileTransferDeviceSlug"), QJsonValue("desk"));
}

TEST(UpdateRelaunch, ASnapshotRestoresUpToThreeMinutesAfterItWasSavedAndIsReadOnce) {
    struct Case {
        double age;
        bool restores;
    };
    // The limit of 180 s is inclusive: 180 still restores and 180.5 does not. A snapshot from the
    // future, as after a clock set back, counts as fresh.
    const Case cases[] = {{181, false}, {180.5, false}, {180, true}, {179, true}, {-500, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "saved " << c.age << " s before");
        Relaunch relaunch({device("desk")});
        relaunch.writeSnapshot(
            relaunch.snapshotSavedAgo(c.age, {entry("desk", "lan")}, /*mainWindowVisible=*/false));
        app::QuorManager manager(relaunch.environment());

        const app::QuorManager::RestoreOutcome outcome =
            manager.restoreSessionsAfterUpdateIfNeeded();
        EXPECT_EQ(outcome.restored, c.restores);
        // The snapshot says the main window was hidden. When it is refused the outcome says
        // visible all the same, so that a start which restores nothing still has a window to show.
        EXPECT_EQ(outcome.mainWindowVisible, !c.restores);
        // The file goes in the refused cases too, so an expired snapshot is not looked at again on
        // a later start.
        EXPECT_FALSE(relaunch.snapshotExists());
        EXPECT_FALSE(manager.pendingUpdateRestore());
        ASSERT_EQ(relaunch.home.viewers.made.size(), c.restores ? 1u : 0u);
        if (c.restores) {
            const appfakes::FakeStreamViewer& viewer = *relaunch.home.viewers.made.front();
            EXPECT_EQ(viewer.request.initialTransport, StreamTransportMode::lan);
            EXPECT_EQ(viewer.applied, entry("desk", "lan"));
        }
        EXPECT_FALSE(manager.restoreSessionsAfterUpdateIfNeeded().restored);
    }
}

TEST(UpdateRelaunch, NothingIsRestoredWithoutPassphraseOrFromAnUnreadableSnapshot) {
    {
        // Device, age and entry are all good here, which leaves the absent passphrase as the only
        // reason to restore nothing.
        Relaunch relaunch({device("desk")}, /*passphrase=*/false);
        relaunch.writeSnapshot(relaunch.snapshotSavedAgo(10, {entry("desk", "lan")}));
        app::QuorManager manager(relaunch.environment());
        const auto outcome = manager.restoreSessionsAfterUpdateIfNeeded();
        EXPECT_FALSE(outcome.restored);
        EXPECT_TRUE(outcome.mainWindowVisible);
        EXPECT_FALSE(relaunch.snapshotExists());
        EXPECT_TRUE(relaunch.home.viewers.made.empty());
    }
    Relaunch relaunch({device("desk")});
    relaunch.home.writeFile(kRestoreFile, R"({"savedAt": 1800000000, "streams": []})");
    app::QuorManager manager(relaunch.environment());
    EXPECT_FALSE(manager.restoreSessionsAfterUpdateIfNeeded().restored);
    EXPECT_FALSE(relaunch.snapshotExists());
}

TEST(UpdateRelaunch, AnUnknownTransportOpensWithTheDefaultAndAnOpenWindowIsOnlyRaised) {
    Relaunch relaunch({device("desk"), device("attic")});
    model::AppSettings saved;
    // Cloudflare differs from both transports used for the windows below, so a viewer that has it
    // can only have got it from the settings.
    saved.defaultTransport = StreamTransportMode::cloudflare;
    relaunch.home.writeSettings(saved.toJson());
    app::QuorManager manager(relaunch.environment());
    // Opened first, so attic is made.at(0) and desk made.at(1), although the snapshot lists desk
    // first.
    manager.openStreamViewer(device("attic"), StreamTransportMode::lan);

    const int shown = manager.applyUpdateRestoreSnapshot(
        relaunch.snapshotSavedAgo(5, {entry("desk", "warp"), entry("attic", "easyTier")}));
    // A window that is merely raised counts as shown, just like the one that is newly opened.
    EXPECT_EQ(shown, 2);
    ASSERT_EQ(relaunch.home.viewers.made.size(), 2u);
    const appfakes::FakeStreamViewer& attic = *relaunch.home.viewers.made.at(0);
    const appfakes::FakeStreamViewer& desk = *relaunch.home.viewers.made.at(1);
    EXPECT_EQ(desk.request.initialTransport, StreamTransportMode::cloudflare);
    EXPECT_EQ(desk.applied, entry("desk", "warp"));
    // One show from opening and one from being raised. The window keeps its lan transport and gets
    // no entry applied, so a restore does not change what the user has already opened.
    EXPECT_EQ(attic.shows, 2);
    EXPECT_EQ(attic.transport, StreamTransportMode::lan);
    EXPECT_FALSE(attic.applied);
}

TEST(UpdateRelaunch, WhatCannotOpenAtLaunchOpensOnTheFirstPassThatChangesTheDevices) {
    Relaunch relaunch({device("attic")});
    // Only attic is in the cache, so desk's stream and the file window have no device to open with
    // at launch.
    app::UpdateRelaunchSnapshot snapshot =
        relaunch.snapshotSavedAgo(30, {entry("desk", "easyTier"), entry("attic", "lan")});
    snapshot.fileTransferDeviceSlug = "desk";
    relaunch.writeSnapshot(snapshot);
    relaunch.home.info = [](const QString&, const QString& slug) {
        return std::optional(QJsonObject{{"name", slug + " Linux"}});
    };
    app::QuorManager manager(relaunch.environment());
    SignalCount passes(manager, &app::QuorManager::reachabilityChanged);

    const auto outcome = manager.restoreSessionsAfterUpdateIfNeeded();
    EXPECT_TRUE(outcome.restored);
    EXPECT_FALSE(outcome.mainWindowVisible);
    ASSERT_EQ(relaunch.home.viewers.made.size(), 1u);
    // The whole snapshot stays pending, including the attic entry that has just been opened. That
    // is why attic is shown a second time when desk arrives.
    EXPECT_EQ(manager.pendingUpdateRestore(), snapshot);
    EXPECT_FALSE(manager.isFileTransferWindowOpen());

    // The start-up pass finds nobody and leaves the snapshot waiting.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count == 1; }));
    // A pass that leaves the device list as it was does not use up the retry.
    EXPECT_EQ(manager.pendingUpdateRestore(), snapshot);

    relaunch.home.announceLanPeer(kPassphrase, "desk", "192.168.7.20");
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.hasStreamViewer("desk"); }));
    EXPECT_FALSE(manager.pendingUpdateRestore());
    ASSERT_EQ(relaunch.home.viewers.made.size(), 2u);
    const appfakes::FakeStreamViewer& desk = *relaunch.home.viewers.made.at(1);
    EXPECT_EQ(desk.request.initialTransport, StreamTransportMode::easyTier);
    EXPECT_EQ(desk.applied, entry("desk", "easyTier"));
    EXPECT_EQ(relaunch.home.viewers.made.at(0)->shows, 2);
    EXPECT_TRUE(manager.isFileTransferWindowOpen());
    EXPECT_EQ(relaunch.files.window->device.slug, QStringLiteral("desk"));
}

TEST(UpdateRelaunch, APendingEntryIsTriedOnceMoreOnlyByTheFirstPassThatChangesTheDevices) {
    Relaunch relaunch;
    relaunch.writeSnapshot(relaunch.snapshotSavedAgo(30, {entry("desk", "lan")}));
    relaunch.home.info = [](const QString&, const QString& slug) {
        return std::optional(QJsonObject{{"name", slug + " Linux"}});
    };
    app::QuorManager manager(relaunch.environment());
    // Nothing has opened yet, but an entry that is waiting already counts as restored.
    EXPECT_TRUE(manager.restoreSessionsAfterUpdateIfNeeded().restored);
    ASSERT_TRUE(manager.pendingUpdateRestore());

    relaunch.home.announceLanPeer(kPassphrase, "attic", "192.168.7.21");
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.devices().size() == 1; }));
    // The arrival of attic changes the list and spends the single retry. Desk is still unknown at
    // that moment, so its entry is dropped.
    EXPECT_FALSE(manager.pendingUpdateRestore());

    relaunch.home.announceLanPeer(kPassphrase, "desk", "192.168.7.20");
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return manager.devices().size() == 2; }));
    // Leaves time for a late window to open. Without it the check could pass before the pass that
    // found desk has had its effect.
    support::runMainQueueFor(50ms);
    EXPECT_TRUE(relaunch.home.viewers.made.empty());
}

}  // namespace
