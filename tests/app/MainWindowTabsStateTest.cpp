/*
 * Sets up a MainWindowTabsState on a real QuorManager and checks that what the network card and
 * share tab are given ends up in the manager's settings, in the settings file and in the texts
 * shown back. Each test builds home, manager, updater and tabs in that order, because each later
 * object is constructed from earlier ones. Changes go in through the tabs; results are read from
 * the manager for the live value and from the JSON file for the saved one.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "QtPrinters.h"
#include "app/MainWindowTabsRules.h"
#include "app/MainWindowTabsState.h"
#include "app/QuorManager.h"
#include "update/Updater.h"

namespace {

using appfakes::ChosenLanguage;
using appfakes::TestHome;

// Fills the updater argument of the tabs without doing any work: it reports no release, and its
// start, check and install calls have no effect.
class QuietUpdater final : public update::Updater {
public:
    void start() override {}
    void checkForUpdates(bool) override {}
    std::optional<Release> availableRelease() const override { return std::nullopt; }
    void installAvailableUpdate() override {}
};

// A missing or unparsable file gives an empty object rather than a failure, so callers have to
// pick fallbacks that differ from the value they expect.
QJsonObject savedSettings(const TestHome& home) {
    return QJsonDocument::fromJson(
               home.readFile(QStringLiteral(".config/quor-remote/settings-v2.json")))
        .object();
}

TEST(NetworkCardState, ApplyStoresThePeersAndMeshAddressAsTypedOnDisk) {
    const ChosenLanguage english(false);
    TestHome home;
    app::QuorManager manager(home.environment());
    QuietUpdater updater;
    app::MainWindowTabsState tabs(manager, updater, &home.mesh);

    // Splitting at the commas gives five pieces; after trimming, three are empty and dropped,
    // which leaves the two peers in typed order. The address of three blanks is trimmed to an
    // empty string.
    tabs.applyNetwork(QStringLiteral("tcp://a:11010, ,  tcp://b:11010 ,,"), QStringLiteral("   "));
    EXPECT_EQ(manager.settings().customEasyTierPeers,
              (QStringList{"tcp://a:11010", "tcp://b:11010"}));
    EXPECT_EQ(manager.settings().customMeshIp, QString());
    // The field shows the stored list joined again when the tab is next shown.
    EXPECT_EQ(tabs.peersText(), QStringLiteral("tcp://a:11010, tcp://b:11010"));

    // Empty text clears the peers stored by the previous call, and the address loses its leading
    // blank and trailing newline.
    tabs.applyNetwork(QString(), QStringLiteral(" 100.64.0.9\n"));
    const QJsonObject saved = savedSettings(home);
    EXPECT_EQ(saved.value("customEasyTierPeers").toArray().size(), 0);
    EXPECT_EQ(saved.value("customMeshIp").toString(), QStringLiteral("100.64.0.9"));
}

TEST(NetworkCardState, EachControlSavesItsOneField) {
    TestHome home;
    app::QuorManager manager(home.environment());
    QuietUpdater updater;
    app::MainWindowTabsState tabs(manager, updater, &home.mesh);

    tabs.setQuality(1);
    tabs.setTransport(3);
    tabs.setPreferLan(false);
    tabs.setAutoDetectProxy(false);
    tabs.setUsePublicPeers(false);
    tabs.setBuiltInMesh(false);
    tabs.setPreventSleep(false);
    const QJsonObject saved = savedSettings(home);
    EXPECT_EQ(saved.value("screenQuality").toString(), QStringLiteral("full"));
    EXPECT_EQ(saved.value("defaultTransport").toString(),
              model::rawValue(model::StreamTransportMode::lan));
    // The fallback is true, so a key that was never written fails here instead of passing as
    // false.
    EXPECT_FALSE(saved.value("preferLanDirect").toBool(true));
    EXPECT_FALSE(saved.value("autoDetectProxy").toBool(true));
    EXPECT_FALSE(saved.value("usePublicEasyTierPeers").toBool(true));
    EXPECT_FALSE(saved.value("builtInEasyTierEnabled").toBool(true));
    EXPECT_FALSE(saved.value("preventSleepEnabled").toBool(true));
    EXPECT_EQ(tabs.qualityIndex(), 1);
    EXPECT_EQ(tabs.transportIndex(), 3);
    // An index outside the picker changes nothing.
    tabs.setQuality(7);
    EXPECT_EQ(manager.settings().screenQuality, model::ScreenQualityPreference::full);
}

TEST(ShareTabState, SharingWithoutAPassphraseStaysOffWithTheManagersMessage) {
    const ChosenLanguage english(false);
    TestHome home;
    app::QuorManager manager(home.environment());
    QuietUpdater updater;
    app::MainWindowTabsState tabs(manager, updater, &home.mesh);

    const QVariantMap refused = tabs.enableSharing("studio", "", "");
    EXPECT_TRUE(refused.value("isError").toBool());
    EXPECT_EQ(refused.value("message").toString(),
              QStringLiteral("Please set a passphrase first in Setup or Settings."));
    EXPECT_FALSE(tabs.hostEnabled());

    // Sharing was refused for want of a passphrase, so one has to be stored before the same
    // manager is asked again.
    manager.updateAuth(QString(), QStringLiteral("a team passphrase"));
    // The message names the machine ID as saved, not as typed.
    const QVariantMap enabled = tabs.enableSharing("My Studio!", "", "");
    EXPECT_FALSE(enabled.value("isError").toBool());
    EXPECT_EQ(enabled.value("message").toString(),
              app::sharingEnabledMessage(manager.settings().hostSlug));
    EXPECT_NE(manager.settings().hostSlug, QStringLiteral("My Studio!"));
    EXPECT_TRUE(tabs.hostEnabled());
    EXPECT_EQ(tabs.stopSharing(), QStringLiteral("Host sharing stopped."));
    EXPECT_FALSE(tabs.hostEnabled());
}

}  // namespace
