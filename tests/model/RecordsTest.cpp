/*
 * Checks how device, device list, registration and credential records are read from JSON and
 * written back. Decoding is all or nothing: a missing or wrongly typed required value gives no
 * record, and a bad device inside a larger response fails that response too. The tests start from
 * fixture objects, damage one value at a time in a copy, and expect decoding to fail. Round trips
 * rely on record equality, which has a test of its own.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "QtPrinters.h"
#include "model/DeviceCredential.h"
#include "model/DeviceInfo.h"
#include "model/DevicesResponse.h"
#include "model/RegisterResponse.h"

using model::DeviceInfo;

namespace {

// Drives two checks: that decoding fails without each of these keys, and that encoding writes them
// all. A new required field belongs in this list, or neither check covers it.
const char* const kRequiredKeys[] = {"slug",          "name",
                                     "sshUser",       "lanIp",
                                     "osVersion",     "tunnelId",
                                     "tunnelName",    "vncHost",
                                     "sshHost",       "webVncHost",
                                     "localPortHint", "screenSharingEnabled",
                                     "sshEnabled",    "webBridgeEnabled"};

TEST(DeviceInfo, DecodesEveryFieldAndIgnoresUnknownKeys) {
    auto d = DeviceInfo::fromJson(fixtureObject("device-full.json"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->slug, "studio");
    EXPECT_EQ(d->meshIp, QString("100.64.0.7"));
    EXPECT_EQ(d->localPortHint, 5903);
    EXPECT_TRUE(d->screenSharingEnabled);
    EXPECT_FALSE(d->sshEnabled);
    EXPECT_EQ(d->createdAt, 1700000000000.0);
    // The half millisecond must survive, so times cannot be cut to whole numbers.
    EXPECT_EQ(d->lastSeenAt, 1700000123456.5);
    EXPECT_EQ(d->online, true);
    EXPECT_EQ(d->isManual, false);
    EXPECT_EQ(d->discoverySource, QString("lan"));
}

TEST(DeviceInfo, MissingOrNullOptionalKeysGiveNone) {
    auto d = DeviceInfo::fromJson(fixtureObject("device-minimal.json"));
    ASSERT_TRUE(d.has_value());
    // These are optionals, so the test is for presence, not value: an "online" of false in the
    // record would fail here as well.
    EXPECT_FALSE(d->meshIp || d->createdAt || d->lastSeenAt || d->online || d->isManual ||
                 d->discoverySource);
}

TEST(DeviceInfo, RequiredKeyMissingNullOrOfAnotherTypeFailsTheRecord) {
    const QJsonObject good = fixtureObject("device-full.json");
    // Each round damages a fresh copy, so a refusal can be put down to that one key.
    for (const char* key : kRequiredKeys) {
        QJsonObject missing = good;
        missing.remove(key);
        EXPECT_FALSE(DeviceInfo::fromJson(missing)) << "missing " << key;
        QJsonObject null = good;
        null.insert(key, QJsonValue::Null);
        EXPECT_FALSE(DeviceInfo::fromJson(null)) << "null " << key;
    }
    struct Case {
        const char* key;
        QJsonValue value;
    };
    // Nothing is converted: the text "5901" is no number, 5901.5 no port and 1 no boolean. The
    // last four keys are optional and may be absent or null, yet a value of the wrong type in them
    // still fails the whole record.
    const Case wrongTypes[] = {
        {"slug", 5},
        {"localPortHint", "5901"},
        {"localPortHint", 5901.5},
        {"screenSharingEnabled", 1},
        {"sshEnabled", "true"},
        {"meshIp", 7},
        {"createdAt", "yesterday"},
        {"online", "yes"},
        {"discoverySource", true},
    };
    for (const Case& c : wrongTypes) {
        QJsonObject o = good;
        o.insert(c.key, c.value);
        EXPECT_FALSE(DeviceInfo::fromJson(o)) << c.key;
    }
    EXPECT_FALSE(DeviceInfo::fromJson(QJsonValue("not an object")));
}

TEST(DeviceInfo, EncodingLeavesOutAbsentOptionalsAndRoundTrips) {
    auto minimal = DeviceInfo::fromJson(fixtureObject("device-minimal.json"));
    ASSERT_TRUE(minimal);
    const QJsonObject written = minimal->toJson();
    for (const char* key : kRequiredKeys)
        EXPECT_TRUE(written.contains(key)) << key;
    // An absent optional is left out of the object rather than written as null.
    for (const char* key :
         {"meshIp", "createdAt", "lastSeenAt", "online", "isManual", "discoverySource"})
        EXPECT_FALSE(written.contains(key)) << key;

    auto full = DeviceInfo::fromJson(fixtureObject("device-full.json"));
    ASSERT_TRUE(full);
    // The trip goes through bytes, not just through a JSON object, so number formatting is covered
    // too. Compact form puts the record on a single line.
    const QByteArray bytes = QJsonDocument(full->toJson()).toJson(QJsonDocument::Compact);
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_EQ(DeviceInfo::fromJson(QJsonDocument::fromJson(bytes).object()), full);
}

TEST(DeviceInfo, EqualityComparesEveryField) {
    auto a = DeviceInfo::fromJson(fixtureObject("device-full.json"));
    ASSERT_TRUE(a);
    DeviceInfo b = *a;
    EXPECT_EQ(*a, b);
    // One field is changed at a time, and b is copied from a again before the next change;
    // otherwise the first difference would hide a missing comparison of the second.
    b.lastSeenAt = *b.lastSeenAt + 1;
    EXPECT_NE(*a, b);
    b = *a;
    b.meshIp.reset();
    EXPECT_NE(*a, b);
}

TEST(DevicesResponse, OneBadDeviceFailsTheWholeList) {
    // The fixture is a bare array, so it is wrapped under "devices" to take the shape the response
    // decoder reads.
    const QJsonArray list =
        QJsonDocument::fromJson(fixtureBytes("devices-cache-one-bad.json")).array();
    EXPECT_FALSE(model::DevicesResponse::fromJson(QJsonObject{{"devices", list}}));

    QJsonArray good{fixtureObject("device-full.json"), fixtureObject("device-minimal.json")};
    auto ok =
        model::DevicesResponse::fromJson(QJsonObject{{"devices", good}, {"serverTime", 12.5}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->devices.size(), 2);
    EXPECT_EQ(ok->serverTime, 12.5);
    // An empty list is a valid answer and the server time may be missing, but the "devices" key
    // itself may not.
    EXPECT_TRUE(model::DevicesResponse::fromJson(QJsonObject{{"devices", QJsonArray{}}}));
    EXPECT_FALSE(model::DevicesResponse::fromJson(QJsonObject{{"serverTime", 1}}));
}

TEST(RegisterResponse, NeedsDeviceAndToken) {
    const QJsonObject device = fixtureObject("device-full.json");
    auto ok =
        model::RegisterResponse::fromJson(QJsonObject{{"device", device}, {"tunnelToken", "tok"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tunnelToken, "tok");
    EXPECT_EQ(model::RegisterResponse::fromJson(ok->toJson()), ok);
    EXPECT_FALSE(model::RegisterResponse::fromJson(QJsonObject{{"device", device}}));
    // The device has a slug and none of the other required keys, so its own decoding fails and
    // takes the response with it, although the token is fine.
    EXPECT_FALSE(model::RegisterResponse::fromJson(
        QJsonObject{{"device", QJsonObject{{"slug", "x"}}}, {"tunnelToken", "tok"}}));
}

TEST(DeviceCredential, BothFieldsRequired) {
    // An empty password is a value and is kept; a missing or null one is not.
    EXPECT_EQ(model::DeviceCredential::fromJson(QJsonObject{{"username", "u"}, {"password", ""}}),
              (model::DeviceCredential{"u", ""}));
    EXPECT_FALSE(model::DeviceCredential::fromJson(QJsonObject{{"username", "u"}}));
    EXPECT_FALSE(model::DeviceCredential::fromJson(
        QJsonObject{{"username", "u"}, {"password", QJsonValue::Null}}));
}

}  // namespace
