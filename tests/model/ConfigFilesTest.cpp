/*
 * Exercises the settings file and the device cache on a real file system, under a temporary home
 * made anew for each test. Settings pass through a load and then a save on the same SettingsFile:
 * a load that finds undecodable content leaves it in place, and the following save keeps it at
 * rejectedPath() before new content takes over. The device cache has no such copy checked here;
 * unusable content just loads as an empty list.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "QtPrinters.h"
#include "base/PrivateFile.h"
#include "model/ConfigPaths.h"
#include "model/DeviceCacheFile.h"
#include "model/SettingsFile.h"

using namespace model;

namespace {

// Masks off the file type, so a regular file's 0100600 comes back as 0600. If stat fails, the
// expectation records it and the zeroed struct gives mode 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

class ConfigFiles : public ::testing::Test {
protected:
    QTemporaryDir home;
    // Must stay declared after home, because members are initialised in that order and this one
    // needs home's path.
    ConfigPaths paths{home.path()};

    // Creates the parent folder first, since no save has made it yet, and replaces what an earlier
    // call wrote. The file is closed on return, so the content is on disk for the next load. A
    // failed ASSERT leaves only this helper, not the calling test.
    void place(const QString& path, const QByteArray& content) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
};

TEST_F(ConfigFiles, MissingSettingsFileLoadsNothingAndSaveCreatesPrivateFiles) {
    SettingsFile file(paths.settingsFile());
    EXPECT_FALSE(file.load());
    ASSERT_TRUE(file.save(AppSettings()));
    EXPECT_EQ(modeOf(paths.configDir()), 0700u);
    EXPECT_EQ(modeOf(paths.settingsFile()), 0600u);
    // A missing file is not a rejected one, so there is nothing to set aside.
    EXPECT_FALSE(QFile::exists(file.rejectedPath()));

    const QByteArray saved = *base::readWholeFile(paths.settingsFile());
    EXPECT_FALSE(saved.contains('\n'));
    EXPECT_FALSE(saved.contains("null"));
    EXPECT_EQ(QJsonDocument::fromJson(saved).object().size(), 18);
    // A fresh object has to read the disk, so the result cannot come from state kept by the one
    // that saved.
    EXPECT_EQ(SettingsFile(paths.settingsFile()).load(), AppSettings());
}

TEST_F(ConfigFiles, UndecodableSettingsAreMovedAsideOnceBeforeTheFirstSave) {
    const QByteArray original = fixtureBytes("settings-bad-quality.json");
    place(paths.settingsFile(), original);

    SettingsFile file(paths.settingsFile());
    EXPECT_FALSE(file.load());
    // Loading alone changes nothing on disk.
    EXPECT_EQ(base::readWholeFile(paths.settingsFile()), original);

    AppSettings changed;
    changed.hostSlug = "new";
    ASSERT_TRUE(file.save(changed));
    EXPECT_EQ(base::readWholeFile(file.rejectedPath()), original);
    EXPECT_EQ(SettingsFile(paths.settingsFile()).load(), changed);

    // The next save does not touch the rejected copy again.
    changed.hostSlug = "newer";
    // By now the settings file holds valid content. Moving it aside again would replace the user's
    // original with settings that were never rejected.
    ASSERT_TRUE(file.save(changed));
    EXPECT_EQ(base::readWholeFile(file.rejectedPath()), original);
}

TEST_F(ConfigFiles, SettingsThatAreNotAJsonObjectAreRejected) {
    for (const QByteArray& content : {QByteArray("not json"), QByteArray("[]"), QByteArray("")}) {
        place(paths.settingsFile(), content);
        SettingsFile file(paths.settingsFile());
        EXPECT_FALSE(file.load()) << content.toStdString();
        ASSERT_TRUE(file.save(AppSettings()));
        // An empty file counts as undecodable, unlike a missing one. The path must hold this
        // round's content, whatever earlier rounds left there.
        EXPECT_EQ(base::readWholeFile(file.rejectedPath()), content);
    }
}

TEST_F(ConfigFiles, DeviceCacheRoundTripKeepsOrder) {
    DeviceCacheFile cache(paths.deviceCacheFile());
    EXPECT_TRUE(cache.load().isEmpty());
    auto a = DeviceInfo::fromJson(fixtureObject("device-full.json"));
    auto b = DeviceInfo::fromJson(fixtureObject("device-minimal.json"));
    ASSERT_TRUE(a && b);
    // Saved in the reverse of the order they were read in, and compared as a list, so sorting or
    // regrouping would fail.
    ASSERT_TRUE(cache.save({*b, *a}));
    EXPECT_EQ(modeOf(paths.deviceCacheFile()), 0600u);
    EXPECT_EQ(cache.load(), (QList<DeviceInfo>{*b, *a}));
    EXPECT_FALSE(base::readWholeFile(paths.deviceCacheFile())->contains("null"));
}

// One bad entry costs the whole list, not just itself. The caller gets the same empty list as for
// a missing file.
TEST_F(ConfigFiles, DeviceCacheWithOneBadEntryLoadsEmpty) {
    place(paths.deviceCacheFile(), fixtureBytes("devices-cache-one-bad.json"));
    EXPECT_TRUE(DeviceCacheFile(paths.deviceCacheFile()).load().isEmpty());
    place(paths.deviceCacheFile(), "{\"devices\":[]}");
    EXPECT_TRUE(DeviceCacheFile(paths.deviceCacheFile()).load().isEmpty());
}

}  // namespace
