/*
 * Checks how the manager takes on a team passphrase, with or without a control centre address, and
 * how it passes the team on as a pairing link. Settings and secret are read back right after an
 * update, while completion callbacks are awaited on the main loop. The recording control centre
 * notes the syncs asked of it and never connects, so the tests can tell "not asked" from "asked
 * and failed".
 */
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"

namespace {

using namespace std::chrono_literals;
using appfakes::RecordingControlCentre;
using appfakes::TestHome;
using support::runMainQueueUntil;

TEST(QuorManagerTeam, QuickStartTakesOnlyAPassphraseOfSixCharacters) {
    TestHome home;
    model::AppSettings settings;
    // An address and a peer are set beforehand, so that a refused update can be seen to leave the
    // address alone and an accepted one to clear it while keeping the peer.
    settings.controlPlaneURL = QStringLiteral("https://quorix.example.com");
    settings.customEasyTierPeers = {QStringLiteral("tcp://1.2.3.4:11010")};
    app::QuorManager manager(home.environmentWith(settings));

    // Trimming comes before the length check: these eight characters shrink to five, so the call
    // is refused and neither the settings nor the secret change.
    EXPECT_FALSE(manager.updateP2POnlyAuth(QStringLiteral(" abcde \n"), std::nullopt));
    EXPECT_EQ(manager.settings().controlPlaneURL, settings.controlPlaneURL);
    EXPECT_TRUE(manager.teamSecret().isEmpty());

    bool discovered = false;
    // Six characters remain after trimming, which is just enough. Passing nullopt for the peers
    // means "leave them as they are".
    EXPECT_TRUE(manager.updateP2POnlyAuth(QStringLiteral(" abcdef \n"), std::nullopt,
                                          [&] { discovered = true; }));
    EXPECT_EQ(manager.teamSecret(), "abcdef");
    EXPECT_EQ(home.keychain.loadTeamSecret(), "abcdef");
    EXPECT_TRUE(manager.settings().controlPlaneURL.isEmpty());
    EXPECT_TRUE(manager.settings().builtInEasyTierEnabled);
    EXPECT_EQ(manager.settings().customEasyTierPeers, settings.customEasyTierPeers);
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return discovered; }));

    // An empty list is not the same as nullopt: it replaces the saved peers with none.
    EXPECT_TRUE(manager.updateP2POnlyAuth(QStringLiteral("abcdef"), QStringList()));
    EXPECT_TRUE(manager.settings().customEasyTierPeers.isEmpty());
}

TEST(QuorManagerTeam, WithoutAnAddressTheControlCentreIsOffAndNothingIsAsked) {
    TestHome home;
    RecordingControlCentre centre;
    app::QuorManager manager(home.environmentWith(model::AppSettings(), &centre));
    // Optional, so that an answer of false can be told from no answer at all.
    std::optional<bool> answer;
    manager.updateAuth(QStringLiteral("  "), QStringLiteral(" team-pass \t"),
                       [&](bool ok) { answer = ok; });
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return answer.has_value(); }));
    // With a blank address there is nothing to reach, so the update counts as a success although
    // the manager is not connected and no sync was started.
    EXPECT_EQ(answer, true);
    EXPECT_EQ(manager.teamSecret(), "team-pass");
    EXPECT_FALSE(manager.cloudConnected());
    EXPECT_EQ(manager.lastSyncError(), std::nullopt);
    EXPECT_TRUE(centre.syncs.empty());
}

TEST(QuorManagerTeam, WithAnAddressTheSyncRunsAndThePairingLinkCarriesTheTeam) {
    TestHome home;
    RecordingControlCentre centre;
    model::AppSettings settings;
    settings.customEasyTierPeers = {QStringLiteral(" tcp://1.2.3.4:1 "), QStringLiteral(" ")};
    app::QuorManager manager(home.environmentWith(settings, &centre));
    // Without a passphrase there is no team to share, so there is no link yet.
    EXPECT_EQ(manager.exportPairingLink(), std::nullopt);

    std::optional<bool> answer;
    // The plus sign and the space are easily confused in URL encoding, so this passphrase only
    // survives the round trip below if both are escaped properly.
    manager.updateAuth(QStringLiteral(" https://quorix.example.com/ "), QStringLiteral("a+b c"),
                       [&](bool ok) { answer = ok; });
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return answer.has_value(); }));
    EXPECT_EQ(centre.syncs, (std::vector<bool>{false}));
    EXPECT_EQ(answer, false);  // the recording client never connects

    const std::optional<QString> link = manager.exportPairingLink();
    ASSERT_TRUE(link);
    // Parsing the link gives back the address without its outer spaces but with its final slash.
    // Of the two peers, the first arrives trimmed and the blank one is gone.
    EXPECT_EQ(
        app::QuorManager::parsePairingInput(*link),
        (model::ParsedPairingInfo{"a+b c", "https://quorix.example.com/", {"tcp://1.2.3.4:1"}}));
}

}  // namespace
