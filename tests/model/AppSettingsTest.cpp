/*
 * Pins how AppSettings reads and writes its JSON object. Decoding starts from an empty object,
 * from a full fixture, or from that fixture with one value replaced, so a failure points at a
 * single key. An absent or null key falls back to its default, while a value of the wrong type or
 * an unknown text makes the whole decode give nothing. Encoding is checked by its key set, a few
 * default texts and a round trip of the full fixture.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "QtPrinters.h"
#include "base/UserAccount.h"
#include "model/AppSettings.h"

using model::AppSettings;

namespace {

// Drives both the null test and the encoding test. A new setting needs its key here and a higher
// count in the encoding test, or its null handling goes untested.
const char* const kAllKeys[] = {"controlPlaneURL",
                                "autoDetectProxy",
                                "preferLanDirect",
                                "screenQuality",
                                "hostEnabled",
                                "hostSlug",
                                "hostName",
                                "hostSshUser",
                                "launchAtLogin",
                                "virtualDisplayEnabled",
                                "virtualDisplayPreset",
                                "builtInEasyTierEnabled",
                                "customEasyTierPeers",
                                "usePublicEasyTierPeers",
                                "customMeshIp",
                                "updateFeedURL",
                                "defaultTransport",
                                "preventSleepEnabled"};

TEST(AppSettings, EmptyObjectGivesEveryDefault) {
    auto s = AppSettings::fromJson(QJsonObject{});
    ASSERT_TRUE(s);
    // Comparing with a default-constructed object shows that the two ways to the defaults agree.
    // The literal values below are still needed, since a default changed by mistake would change
    // both sides alike.
    EXPECT_EQ(*s, AppSettings());
    EXPECT_EQ(s->controlPlaneURL, "");
    EXPECT_TRUE(s->autoDetectProxy);
    EXPECT_TRUE(s->preferLanDirect);
    EXPECT_EQ(s->screenQuality, model::ScreenQualityPreference::adaptive);
    EXPECT_FALSE(s->hostEnabled);
    // This default depends on the account running the test, so it is compared with the lookup
    // itself. The check for a non-empty name keeps two failed lookups from passing as equal.
    EXPECT_EQ(s->hostSshUser, base::currentLoginName());
    EXPECT_FALSE(s->hostSshUser.isEmpty());
    EXPECT_EQ(s->virtualDisplayPreset, model::VirtualDisplayPreset::fhd1080);
    EXPECT_TRUE(s->builtInEasyTierEnabled);
    EXPECT_TRUE(s->customEasyTierPeers.isEmpty());
    EXPECT_TRUE(s->usePublicEasyTierPeers);
    EXPECT_EQ(s->defaultTransport, model::StreamTransportMode::auto_);
    EXPECT_TRUE(s->preventSleepEnabled);
}

// Many fixture values are the opposite of the defaults pinned above, such as autoDetectProxy false
// instead of true, so a key the decoder skipped would show.
TEST(AppSettings, DecodesEveryKey) {
    auto s = AppSettings::fromJson(fixtureObject("settings-full.json"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->controlPlaneURL, "https://cc.example.test");
    EXPECT_FALSE(s->autoDetectProxy);
    EXPECT_FALSE(s->preferLanDirect);
    EXPECT_EQ(s->screenQuality, model::ScreenQualityPreference::full);
    EXPECT_TRUE(s->hostEnabled);
    EXPECT_EQ(s->hostSlug, "studio");
    EXPECT_EQ(s->hostName, "Studio Mac");
    EXPECT_EQ(s->hostSshUser, "anna");
    EXPECT_TRUE(s->launchAtLogin);
    EXPECT_TRUE(s->virtualDisplayEnabled);
    EXPECT_EQ(s->virtualDisplayPreset, model::VirtualDisplayPreset::fhd1080HiDPI);
    EXPECT_FALSE(s->builtInEasyTierEnabled);
    EXPECT_EQ(s->customEasyTierPeers,
              (QStringList{"tcp://peer.example.test:11010", "udp://10.1.2.3:11010"}));
    EXPECT_FALSE(s->usePublicEasyTierPeers);
    EXPECT_EQ(s->customMeshIp, "100.64.0.9");
    EXPECT_EQ(s->updateFeedURL, "https://feed.example.test/q.json");
    EXPECT_EQ(s->defaultTransport, model::StreamTransportMode::easyTier);
    EXPECT_FALSE(s->preventSleepEnabled);
}

TEST(AppSettings, NullTakesTheDefault) {
    for (const char* key : kAllKeys) {
        QJsonObject o = fixtureObject("settings-full.json");
        o.insert(key, QJsonValue::Null);
        auto s = AppSettings::fromJson(o);
        ASSERT_TRUE(s) << key;
        // Going through toJson() lets one line compare settings of different types by key. A key
        // missing from both objects would also compare equal; the encoding test rules that out by
        // requiring each key.
        EXPECT_EQ(s->toJson().value(key), AppSettings().toJson().value(key)) << key;
    }
}

TEST(AppSettings, WrongTypeOrUnknownTextFailsTheWholeDecode) {
    struct Case {
        const char* key;
        QJsonValue value;
    };
    // Texts match by exact case: "1920x1080-HIDPI" fails where "1920x1080-hidpi" is the known
    // text. Nothing is converted, so neither "true" nor 1 passes for a boolean. Null means the
    // default only as the value of a key; as an element of the peer list it is an error.
    const Case cases[] = {
        {"screenQuality", "ultra"},
        {"screenQuality", "Full"},
        {"virtualDisplayPreset", "1920x1080-HIDPI"},
        {"defaultTransport", "Auto"},
        {"autoDetectProxy", "true"},
        {"autoDetectProxy", 1},
        {"hostSlug", 3},
        {"customEasyTierPeers", "tcp://a:1"},
        {"customEasyTierPeers", QJsonArray{"tcp://a:1", 5}},
        {"customEasyTierPeers", QJsonArray{QJsonValue::Null}},
        {"screenQuality", 0},
    };
    for (const Case& c : cases) {
        QJsonObject o = fixtureObject("settings-full.json");
        // Replaces the fixture's value, so the bad one is the only difference from an object that
        // decodes.
        o.insert(c.key, c.value);
        EXPECT_FALSE(AppSettings::fromJson(o)) << c.key;
    }
    EXPECT_FALSE(AppSettings::fromJson(QJsonArray{}));
}

TEST(AppSettings, EncodingWritesAllEighteenKeys) {
    const QJsonObject written = AppSettings().toJson();
    // Together with the loop below this proves the exact key set: 18 entries that include the 18
    // different names of kAllKeys leave no room for an extra one.
    EXPECT_EQ(written.size(), 18);
    for (const char* key : kAllKeys)
        EXPECT_TRUE(written.contains(key)) << key;
    EXPECT_EQ(written.value("virtualDisplayPreset"), "1920x1080");
    EXPECT_EQ(written.value("defaultTransport"), "auto");
    EXPECT_EQ(written.value("screenQuality"), "adaptive");
    EXPECT_TRUE(written.value("customEasyTierPeers").isArray());

    auto full = AppSettings::fromJson(fixtureObject("settings-full.json"));
    ASSERT_TRUE(full);
    // Uses the full fixture because a setting lost on the way would come back as its default,
    // which a round trip of default settings could not reveal.
    EXPECT_EQ(AppSettings::fromJson(full->toJson()), full);
}

}  // namespace
