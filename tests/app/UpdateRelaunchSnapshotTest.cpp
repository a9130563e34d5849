/*
 * Checks how the snapshot for a relaunch after an update is written to JSON and how strictly it is
 * read back. Two builders give a valid stream and a valid snapshot; the tests change one thing in
 * a copy and see whether reading yields a snapshot or nothing. A single bad required value is
 * enough to lose the whole snapshot, while unknown keys do no harm.
 */
#include "app/UpdateRelaunchSnapshot.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "QtPrinters.h"

namespace {

// Holds exactly the keys a stream must have. One test removes them in turn and expects each
// removal to fail, so an optional key added here would break it.
QJsonObject streamObject() {
    return {{"slug", "desk"},        {"transport", "easyTier"}, {"targetFps", 120},
            {"audioMuted", true},    {"showPerfHud", false},    {"captureSystemShortcuts", true},
            {"wasFullScreen", false}};
}

// The fraction .75 is exact in binary, so savedAt can be compared with plain equality after the
// round trip.
QJsonObject snapshotObject() {
    return {{"savedAt", 1800000000.75},
            {"mainWindowVisible", false},
            {"streams", QJsonArray{streamObject()}},
            {"fileTransferDeviceSlug", "attic"}};
}

std::optional<app::UpdateRelaunchSnapshot> read(const QJsonObject& object) {
    return app::UpdateRelaunchSnapshot::fromJson(QJsonDocument(object).toJson());
}

TEST(UpdateRelaunchSnapshot, ReadsWhatItWrites) {
    app::UpdateRelaunchSnapshot snapshot;
    snapshot.savedAt = 1800000000.75;
    snapshot.mainWindowVisible = false;
    viewer::RestoredStreamSession stream;
    stream.slug = "desk";
    // An unknown transport is kept as text and written back unchanged, not refused or replaced.
    stream.transport = "a mode of a later build";
    stream.targetFps = 30;
    stream.captureSystemShortcuts = true;
    snapshot.streams = {stream, stream};
    // The slugs differ so that swapped streams would not compare equal.
    snapshot.streams[1].slug = "attic";
    for (const std::optional<QString>& fileSlug :
         {std::optional<QString>(), std::optional<QString>("attic")}) {
        snapshot.fileTransferDeviceSlug = fileSlug;
        EXPECT_EQ(app::UpdateRelaunchSnapshot::fromJson(snapshot.toJson()), snapshot);
    }

    const auto read =
        app::UpdateRelaunchSnapshot::fromJson(QJsonDocument(snapshotObject()).toJson());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->savedAt, 1800000000.75);
    EXPECT_EQ(read->fileTransferDeviceSlug, QStringLiteral("attic"));
    ASSERT_EQ(read->streams.size(), 1);
    EXPECT_EQ(read->streams.front().transport, QStringLiteral("easyTier"));
    EXPECT_EQ(read->streams.front().targetFps, 120);
    EXPECT_TRUE(read->streams.front().audioMuted);
    // Writing the stream again gives the very object it was read from, with no key added or lost.
    EXPECT_EQ(read->streams.front().toJson(), streamObject());
}

TEST(UpdateRelaunchSnapshot, AMissingOrMistypedRequiredKeyFailsTheWholeSnapshot) {
    for (const char* key : {"savedAt", "mainWindowVisible", "streams"}) {
        QJsonObject object = snapshotObject();
        object.remove(key);
        EXPECT_FALSE(read(object)) << "without " << key;
        // Puts the removed key back with a null, which counts as the wrong type and not as a
        // default.
        object.insert(key, QJsonValue::Null);
        EXPECT_FALSE(read(object)) << key << " null";
    }
    for (const QString& key : streamObject().keys()) {
        QJsonObject stream = streamObject();
        stream.remove(key);
        QJsonObject object = snapshotObject();
        // The good stream comes first, so this also shows that a bad one is not just skipped.
        object.insert("streams", QJsonArray{streamObject(), stream});
        EXPECT_FALSE(read(object)) << "a stream without " << key.toStdString();
    }
    // Nothing is converted: a number in quotes is no number and 1 is no boolean. The file device
    // may be absent, but when present it must be text or null.
    const std::pair<const char*, QJsonValue> mistyped[] = {
        {"savedAt", "1800000000"},
        {"mainWindowVisible", 1},
        {"streams", QJsonObject()},
        {"fileTransferDeviceSlug", 7},
    };
    for (const auto& [key, value] : mistyped) {
        QJsonObject object = snapshotObject();
        object.insert(key, value);
        EXPECT_FALSE(read(object)) << key << " of another type";
    }
    QJsonObject notAnObject = snapshotObject();
    notAnObject.insert("streams", QJsonArray{streamObject(), "desk"});
    EXPECT_FALSE(read(notAnObject));
    EXPECT_FALSE(app::UpdateRelaunchSnapshot::fromJson("[]"));
    EXPECT_FALSE(app::UpdateRelaunchSnapshot::fromJson("{\"savedAt\": 1"));
}

TEST(UpdateRelaunchSnapshot, OtherKeysAreIgnoredAndTheFileDeviceMayBeNullOrMissing) {
    QJsonObject stream = streamObject();
    stream.insert("windowFrame", "0 0 800 600");
    QJsonObject object = snapshotObject();
    object.insert("streams", QJsonArray{stream});
    object.insert("version", 3);
    const auto withExtras = read(object);
    ASSERT_TRUE(withExtras);
    EXPECT_EQ(withExtras->streams.front().slug, QStringLiteral("desk"));

    object.insert("fileTransferDeviceSlug", QJsonValue::Null);
    const auto withNull = read(object);
    ASSERT_TRUE(withNull);
    EXPECT_FALSE(withNull->fileTransferDeviceSlug);
    object.remove("fileTransferDeviceSlug");
    const auto without = read(object);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->fileTransferDeviceSlug);
    // An unset device is left out when written, not stored as null.
    EXPECT_FALSE(
        QJsonDocument::fromJson(without->toJson()).object().contains("fileTransferDeviceSlug"));
}

}  // namespace
