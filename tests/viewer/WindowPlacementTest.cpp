// Where a stream window opens, what a move records, and window-frames.json on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include "base/PrivateFile.h"
#include "viewer/StreamViewerWindow/WindowPlacement.h"
#include "viewer/StreamViewerWindow/WindowPlacementStore.h"

namespace viewer {

// Covers three stages: choosing an opening rectangle from the screens and a saved placement,
// turning a client rectangle into a placement to save, and keeping placements per device in one
// JSON file. The first two are tables of cases that touch no disk; the file tests share a fixture
// with a fresh folder for each test. The last test sends rectangles through all three stages. This
// printer stands outside the unnamed namespace so that GoogleTest finds it by argument-dependent
// lookup and failures show readable fields.
inline void PrintTo(const SavedWindowPlacement& p, std::ostream* os) {
    *os << "{" << p.x << ", " << p.y << ", " << p.width << " x " << p.height << ", \""
        << p.screenName.toStdString() << "\", " << (p.wasMaximized ? "maximized" : "normal") << "}";
}

namespace {

// Two monitors side by side in Qt's coordinates: the primary one with a 30-high panel on top,
// and a shorter one to its right whose top is level with the primary's.
const PlacementScreen kLeft{"DP-1", QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050)};
const PlacementScreen kRight{"HDMI-1", QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)};
const PlacementScreens kTwoScreens{{kLeft, kRight}, 0};

SavedWindowPlacement saved(double x, double y, double w, double h, QString screen,
                           bool maximized = false) {
    return {x, y, w, h, std::move(screen), maximized};
}

// The struct starts zeroed, so a failed stat gives mode 0, which matches none of the modes
// expected here. The mask drops the file type bits and leaves the permissions.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// Stored coordinates run up from the primary's bottom (y 1080 in Qt's), so a stored y of b for a
// window of height h is Qt's top 1080 - b - h.
TEST(WindowPlacementOpen, ChoosesTheScreenAndFitsTheWindowOnIt) {
    struct Case {
        const char* what;
        PlacementScreens screens;
        std::optional<SavedWindowPlacement> saved;
        QRect expected;
    };
    // The flip comes first, then the fit. An 800 x 600 window at stored y 300 has its top at 1080
    // - 300 - 600 = 180; grown to 460 high, at 1080 - 300 - 460 = 320. Centred on the main screen
    // it gets x (1920 - 800) / 2 = 560 and y 30 + (1050 - 600) / 2 = 255. The axes are fitted
    // separately: on HDMI-1 a stored x of 100 is outside and becomes 1920 + (1280 - 800) / 2 =
    // 2160, while y 380 fits and stays.
    const Case cases[] = {
        {"nothing saved: the main screen's available area", kTwoScreens, std::nullopt,
         kLeft.availableGeometry},
        {"nothing saved and no primary: the first screen",
         {{kRight, kLeft}, std::nullopt},
         std::nullopt,
         kRight.availableGeometry},
        {"no screen at all", {}, std::nullopt, QRect(100, 100, 1280, 800)},
        {"no screen at all ignores the saved one",
         {},
         saved(10, 10, 900, 700, "DP-1"),
         QRect(100, 100, 1280, 800)},
        {"saved and fitting: kept where it was", kTwoScreens, saved(200, 300, 800, 600, "DP-1"),
         QRect(200, 180, 800, 600)},
        // The bottom edge stays where it was and the window grows upwards.
        {"500 x 300 grows to the minimum", kTwoScreens, saved(200, 300, 500, 300, "DP-1"),
         QRect(200, 320, 720, 460)},
        {"screen gone, centre on no screen: main screen, centred", kTwoScreens,
         saved(5000, 5000, 800, 600, "VGA-9"), QRect(560, 255, 800, 600)},
        {"name wins over the screen under the centre", kTwoScreens,
         saved(100, 100, 800, 600, "HDMI-1"), QRect(2160, 380, 800, 600)},
        {"name gone: the screen under the centre", kTwoScreens, saved(2000, 200, 800, 600, "old"),
         QRect(2000, 280, 800, 600)},
        {"larger than the screen: shrunk to its available area", kTwoScreens,
         saved(1900, -500, 3000, 2000, "HDMI-1"), kRight.availableGeometry},
        {"maximized: the chosen screen's available area", kTwoScreens,
         saved(0, 0, 100, 100, "HDMI-1", true), kRight.availableGeometry},
        {"off the left edge only: x centred, y kept", kTwoScreens,
         saved(-300, 300, 800, 600, "DP-1"), QRect(560, 180, 800, 600)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(initialWindowGeometry(c.screens, c.saved), c.expected) << c.what;
}

TEST(WindowPlacementRecord, StoresTheClientRectangleFlippedOrNothingInFullScreen) {
    struct Case {
        const char* what;
        QRect client;
        bool fullScreen;
        std::optional<PlacementScreen> screen;
        std::optional<QRect> primary;
        std::optional<SavedWindowPlacement> expected;
    };
    // The flip uses the primary's height even for the second screen: 1080 - 100 - 700 = 280,
    // although that screen is 1024 high. Maximized is judged against the available area, 1920 x
    // 1050: 1896 and 1026 are both 24 short and count, while 25 short in one direction is enough
    // to fail. Without a screen the window is measured against itself, so it counts as maximized.
    const Case cases[] = {
        {"full screen stores nothing", QRect(0, 0, 1920, 1080), true, kLeft, kLeft.geometry,
         std::nullopt},
        {"a window on the primary", QRect(100, 200, 800, 600), false, kLeft, kLeft.geometry,
         saved(100, 280, 800, 600, "DP-1")},
        {"a window on the second screen", QRect(2000, 100, 900, 700), false, kRight, kLeft.geometry,
         saved(2000, 280, 900, 700, "HDMI-1")},
        {"within 24 both ways is maximized", QRect(0, 30, 1896, 1026), false, kLeft, kLeft.geometry,
         saved(0, 24, 1896, 1026, "DP-1", true)},
        {"25 short in width is not", QRect(0, 30, 1895, 1050), false, kLeft, kLeft.geometry,
         saved(0, 0, 1895, 1050, "DP-1")},
        {"25 short in height is not", QRect(0, 30, 1920, 1025), false, kLeft, kLeft.geometry,
         saved(0, 25, 1920, 1025, "DP-1")},
        {"no screen: no name, no flip, its own area", QRect(10, 20, 800, 600), false, std::nullopt,
         std::nullopt, saved(10, 20, 800, 600, "", true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placementToRecord(c.client, c.fullScreen, c.screen, c.primary), c.expected)
            << c.what;
}

TEST(WindowPlacementJson, ReadsEveryKeyAndRejectsMissingOrMistypedOnes) {
    const SavedWindowPlacement p = saved(12.5, -40, 800, 600, "HDMI-1", true);
    const QJsonObject json = p.toJson();
    // QJsonObject keeps its keys sorted, so the whole compact text can be compared. This pins the
    // key names that saved files depend on.
    EXPECT_EQ(
        QJsonDocument(json).toJson(QJsonDocument::Compact),
        R"({"height":600,"screenName":"HDMI-1","wasMaximized":true,"width":800,"x":12.5,"y":-40})");
    EXPECT_EQ(SavedWindowPlacement::fromJson(json), p);

    for (const char* key : {"x", "y", "width", "height", "screenName", "wasMaximized"}) {
        QJsonObject missing = json;
        missing.remove(QLatin1String(key));
        EXPECT_FALSE(SavedWindowPlacement::fromJson(missing)) << key << " missing";
        QJsonObject mistyped = json;
        mistyped.insert(QLatin1String(key), QJsonValue(QStringLiteral("7")));
        // The text "7" is a valid screen name, so that key is skipped here and gets a number after
        // the loop instead.
        if (QLatin1String(key) != QLatin1String("screenName")) {
            EXPECT_FALSE(SavedWindowPlacement::fromJson(mistyped)) << key << " as text";
        }
    }
    QJsonObject nameAsNumber = json;
    nameAsNumber.insert(QStringLiteral("screenName"), 3);
    EXPECT_FALSE(SavedWindowPlacement::fromJson(nameAsNumber));
}

class WindowPlacementFile : public ::testing::Test {
protected:
    QTemporaryDir home;
    WindowPlacementStore store{model::ConfigPaths(home.path())};

    // Writes the file without going through the store. The folder may not exist before a first
    // save, so it is made here, and f closes on return, which flushes the content before the store
    // reads it.
    void place(const QByteArray& content) {
        QDir().mkpath(QFileInfo(store.filePath()).absolutePath());
        QFile f(store.filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
};

TEST_F(WindowPlacementFile, MissingFileStartsEmptyAndSavesKeepOtherDevices) {
    EXPECT_FALSE(store.load("dev-a"));
    const auto a = saved(1, 2, 800, 600, "DP-1");
    const auto b = saved(3, 4, 900, 700, "HDMI-1", true);
    ASSERT_TRUE(store.save(a, "dev-a"));
    // This save has to add to what the file holds; writing its own entry alone would lose dev-a.
    ASSERT_TRUE(store.save(b, "dev-b"));
    EXPECT_EQ(modeOf(store.filePath()), 0600u);
    EXPECT_EQ(store.load("dev-a"), a);
    EXPECT_EQ(store.load("dev-b"), b);
    EXPECT_FALSE(store.load("dev-c"));
    EXPECT_FALSE(QFile::exists(store.rejectedPath()));
    EXPECT_FALSE(base::readWholeFile(store.filePath())->contains('\n'));
}

TEST_F(WindowPlacementFile, UndecodableFileIsKeptAsideThenStartsEmpty) {
    const QByteArray good =
        R"("ok":{"x":1,"y":2,"width":800,"height":600,"screenName":"DP-1","wasMaximized":false})";
    const QByteArray contents[] = {
        "not json",
        "[]",
        "",
        // One bad entry spoils the file, good ones beside it included.
        "{" + good + R"(,"bad":{"x":1,"y":2,"width":800,"height":600,"screenName":"DP-1"}})",
        "{" + good + R"(,"bad":5})",
    };
    for (const QByteArray& content : contents) {
        // A copy left by the previous round would fail the check below that loading creates none.
        QFile::remove(store.rejectedPath());
        place(content);
        ::chmod(QFile::encodeName(store.filePath()).constData(), 0644);
        EXPECT_FALSE(store.load("ok")) << content.toStdString();
        // Loading alone changes nothing on disk.
        EXPECT_FALSE(QFile::exists(store.rejectedPath()));

        // The first save after a failed load puts the old bytes aside unchanged and begins a new
        // file, so "ok" is gone although its entry was well formed. The source had mode 0644, so
        // the 0600 check shows that the kept copy gets its own permissions.
        const auto p = saved(5, 6, 720, 460, "HDMI-1");
        ASSERT_TRUE(store.save(p, "new")) << content.toStdString();
        EXPECT_EQ(base::readWholeFile(store.rejectedPath()), content);
        EXPECT_EQ(modeOf(store.rejectedPath()), 0600u);
        EXPECT_EQ(store.load("new"), p);
        EXPECT_FALSE(store.load("ok"));
    }
}

TEST_F(WindowPlacementFile, FileThatCannotBeReadIsNeverOverwritten) {
    // A link to a folder exists but reads as nothing; a plain save would replace the link.
    QTemporaryDir elsewhere;
    QDir().mkpath(QFileInfo(store.filePath()).absolutePath());
    // Reading a folder as a file fails for root too, so this half of the test holds for any user.
    ASSERT_TRUE(QFile::link(elsewhere.path(), store.filePath()));
    EXPECT_FALSE(store.load("dev"));
    // An unreadable file must not be taken for a missing one: starting empty here would wipe the
    // placements of other devices.
    EXPECT_FALSE(store.save(saved(1, 2, 800, 600, "DP-1"), "dev"));
    EXPECT_TRUE(QFileInfo(store.filePath()).isSymLink());
    EXPECT_FALSE(QFile::exists(store.rejectedPath()));

    if (::geteuid() == 0)
        return;  // the owner's read bit does not stop root
    QFile::remove(store.filePath());
    const QByteArray content =
        R"({"dev":{"x":1,"y":2,"width":800,"height":600,"screenName":"DP-1","wasMaximized":false}})";
    place(content);
    ::chmod(QFile::encodeName(store.filePath()).constData(), 0);
    EXPECT_FALSE(store.save(saved(9, 9, 900, 900, "DP-1"), "other"));
    ::chmod(QFile::encodeName(store.filePath()).constData(), 0600);
    EXPECT_EQ(base::readWholeFile(store.filePath()), content);
}

TEST_F(WindowPlacementFile, RecordSaveLoadAndOpenRoundTripAcrossTwoScreens) {
    struct Case {
        const char* slug;
        QRect client;
        const PlacementScreen& screen;
        double storedY;
        QRect reopened;
    };
    // The stored y values are 1080 - 130 - 700 = 250, 1080 - 40 - 800 = 240 and 1080 - 10 - 1004 =
    // 66. The last window is 20 short of 1280 x 1024 both ways, so it is recorded as maximized.
    const Case cases[] = {
        {"left", QRect(300, 130, 900, 700), kLeft, 250, QRect(300, 130, 900, 700)},
        {"right", QRect(2100, 40, 1000, 800), kRight, 240, QRect(2100, 40, 1000, 800)},
        // Filling the right screen's area to within 24 reopens filling it exactly.
        {"right-max", QRect(1930, 10, 1260, 1004), kRight, 66, kRight.availableGeometry},
    };
    for (const Case& c : cases) {
        const auto recorded = placementToRecord(c.client, false, c.screen, kLeft.geometry);
        ASSERT_TRUE(recorded) << c.slug;
        ASSERT_TRUE(store.save(*recorded, c.slug));
    }
    // The JSON is read without the store, so that a mistake made alike in saving and loading
    // cannot cancel itself out.
    const QJsonObject file =
        QJsonDocument::fromJson(*base::readWholeFile(store.filePath())).object();
    for (const Case& c : cases) {
        const QJsonObject entry = file.value(QLatin1String(c.slug)).toObject();
        EXPECT_EQ(entry.value("y").toDouble(), c.storedY) << c.slug;
        EXPECT_EQ(entry.value("screenName").toString(), c.screen.name) << c.slug;
        EXPECT_EQ(initialWindowGeometry(kTwoScreens, store.load(c.slug)), c.reopened) << c.slug;
    }
    // With the right screen unplugged its window comes back on the main screen, inside it.
    const PlacementScreens leftOnly{{kLeft}, 0};
    // HDMI-1 is not found and the window's centre, x 2600, lies on no screen. Its x of 2100 does
    // not fit and is centred at (1920 - 1000) / 2 = 460, while the top, 1080 - 240 - 800 = 40,
    // fits below the panel and stays.
    EXPECT_EQ(initialWindowGeometry(leftOnly, store.load("right")), QRect(460, 40, 1000, 800));
}

}  // namespace
}  // namespace viewer
