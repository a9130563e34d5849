/*
 * Checks the manager's periodic work by moving a fake clock forward and counting what each tick
 * sets off. Two kinds of time are in play: advance() makes timers due, while the main loop runs in
 * real time to deliver the results of the work they start. Start-up does some of the same work as
 * the ticks, so the first two tests wait for it to finish before they touch the clock. Short
 * real-time pauses before a count is checked give unwanted extra work the chance to show up.
 */
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"

namespace {

using namespace std::chrono_literals;
using appfakes::RecordingControlCentre;
using appfakes::SignalCount;
using appfakes::TestHome;

const QString kPassphrase = QStringLiteral("blue team");

TEST(QuorManagerTimers, TheDiscoveryTickRunsAPassAndTheSyncTickChecksTheHostAndSyncsSilently) {
    struct Case {
        const char* what;
        QString controlPlaneURL;
        bool client;
        std::vector<bool> syncs;
    };
    // With a centre, one sync comes from the start with the flag false and one from the 120 s tick
    // with true. An address without a client, or no address at all, must leave the list empty.
    const Case cases[] = {
        {"a control centre", QStringLiteral("https://centre.invalid"), true, {false, true}},
        {"an address but no client", QStringLiteral("https://centre.invalid"), false, {}},
        {"no control centre", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        home.setPassphrase(kPassphrase);
        // Declared before the manager, which is given a pointer to it, so that it is destroyed
        // after the manager.
        RecordingControlCentre centre;
        model::AppSettings saved;
        saved.controlPlaneURL = c.controlPlaneURL;
        app::QuorManager manager(home.environmentWith(saved, c.client ? &centre : nullptr));
        SignalCount passes(manager, &app::QuorManager::reachabilityChanged);
        SignalCount statusChecks(manager, &app::QuorManager::localHostStatusChanged);
        // The pass and the host check made at start-up have to be in before the clock moves.
        // Otherwise they could be taken for the work of the first tick.
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count == 1; }));
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return statusChecks.count == 1; }));

        for (int tick = 1; tick <= 4; ++tick) {  // at 25, 50, 75 and 100 s
            home.timers.advance(25s);
            EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count == 1 + tick; }));
        }
        // The clock now stands at 110 s, between the discovery tick at 100 s and the sync tick at
        // 120 s, so both counts must hold still.
        home.timers.advance(10s);
        support::runMainQueueFor(50ms);
        EXPECT_EQ(passes.count, 5);
        EXPECT_EQ(statusChecks.count, 1);

        home.timers.advance(10s);  // the 120 s tick
        EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return statusChecks.count == 2; }));
        // The next discovery tick is due at 125 s, so this sixth pass can only come from the sync
        // tick, which runs one of its own.
        EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return passes.count == 6; }));
        support::runMainQueueFor(200ms);
        EXPECT_EQ(passes.count, 6);
        EXPECT_EQ(centre.syncs, c.syncs);
    }
}

TEST(QuorManagerTimers, TheProxyTickStoresEachProbeAndRestartsTunnelsOnlyOnAChangeItWatches) {
    struct Case {
        const char* what;
        bool autoDetect;
        std::optional<int> before;
        std::optional<int> after;
        int reconciles;
    };
    // The first five cases cover each kind of change with detection on: only a different value
    // restarts tunnels. The last two change the port with detection off, where the new value is
    // stored but no restart follows.
    const Case cases[] = {
        {"a port appears", true, std::nullopt, 7890, 1},
        {"the port vanishes", true, 7890, std::nullopt, 1},
        {"the port changes", true, 7890, 7897, 1},
        {"the same port", true, 7890, 7890, 0},
        {"still none", true, std::nullopt, std::nullopt, 0},
        {"detection off, a port appears", false, std::nullopt, 7890, 0},
        {"detection off, the port vanishes", false, 7890, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        model::AppSettings saved;
        saved.autoDetectProxy = c.autoDetect;
        home.writeSettings(saved.toJson());
        // Set before the manager is built, because its start-up probe already reads this value.
        home.proxyPort = c.before;
        app::QuorManager manager(home.environment());
        // The start-up probe is only stored.
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return home.proxyProbes == 1; }));
        support::runMainQueueFor(100ms);
        EXPECT_EQ(manager.detectedProxyPort(), c.before);

        home.proxyPort = c.after;
        home.timers.advance(5s);
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return home.proxyProbes == 2; }));
        // The new value must be stored in every case, even with detection off. Only the restart
        // depends on the setting.
        EXPECT_TRUE(
            support::runMainQueueUntil(2s, [&] { return manager.detectedProxyPort() == c.after; }));
        support::runMainQueueFor(100ms);
        // The count covers the whole life of the manager, so an expected 0 or 1 also proves that
        // the start-up probe caused no restart.
        EXPECT_EQ(home.connections.reconciles, c.reconciles);
    }
}

TEST(QuorManagerTimers, TheHeartbeatGoesOnlyFromASharingHostWithPassphraseAndControlCentre) {
    struct Case {
        const char* what;
        bool hostEnabled;
        bool passphrase;
        QString controlPlaneURL;
        int heartbeats;
    };
    const QString url = QStringLiteral("https://centre.invalid");
    // Each case after the first takes away exactly one of the three conditions, so a heartbeat
    // there points to the check that failed to hold it back.
    const Case cases[] = {
        {"all there", true, true, url, 2},
        {"not sharing", false, true, url, 0},
        {"no passphrase", true, false, url, 0},
        {"no control-centre address", true, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        if (c.passphrase)
            home.setPassphrase(kPassphrase);
        RecordingControlCentre centre;
        model::AppSettings saved;
        saved.hostEnabled = c.hostEnabled;
        saved.hostSlug = QStringLiteral("studio");
        saved.controlPlaneURL = c.controlPlaneURL;
        app::QuorManager manager(home.environmentWith(saved, &centre));

        // One second short of the 300 s interval nothing may have been sent, which also rules out
        // a heartbeat at start-up.
        home.timers.advance(299s);
        EXPECT_EQ(centre.heartbeats, 0);
        home.timers.advance(1s);
        // Halving the total gives the count after the first of two ticks: 1 when 2 are expected in
        // the end, otherwise 0. The main loop does not run in between, so the heartbeat has to go
        // out during advance() itself.
        EXPECT_EQ(centre.heartbeats, c.heartbeats / 2);
        home.timers.advance(300s);
        EXPECT_EQ(centre.heartbeats, c.heartbeats);
        // Lets work still queued on the main loop run while the manager, the centre and the home
        // exist.
        support::runMainQueueFor(20ms);
    }
}

}  // namespace
