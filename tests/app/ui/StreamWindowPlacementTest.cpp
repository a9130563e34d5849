// Where the stream window opens on a desktop of two monitors under openbox: where the device's
// last window was left (window-frames.json), on a screen that still exists, never smaller than
// the stream controls need, and the same after an update relaunch.

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QScreen>

#include <memory>

#include "BridgeStreamWindow.h"
#include "HelperProcess.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "PlacementDesktop.h"
#include "QtPrinters.h"
#include "TestDesktop.h"
#include "app/PlainStreamWindow.h"
#include "base/PrivateFile.h"

namespace shelltest {

TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;

const QString kSlug = QStringLiteral("placed-host");

class StreamWindowPlacement : public testing::Test {
protected:
    StreamWindowPlacement() : paths(QString::fromStdString(folder.file("home"))) {}

    ~StreamWindowPlacement() override {
        if (window && window->window())
            window->window()->close();
        support::runMainQueueFor(100ms);
    }

    // A new window of the device, shown and mapped by the window manager.
    app::PlainStreamWindow& open() {
        window =
            support::makeBridgeStreamWindow(bridge, kSlug, QStringLiteral("Placed Host"), paths);
        window->show();
        const bool exposed =
            support::runMainQueueUntil(10s, [&] { return window->window()->isExposed(); });
        EXPECT_TRUE(exposed) << "the window was never mapped";
        // openbox settles the frame around the window after it maps.
        support::runMainQueueFor(200ms);
        return *window;
    }

    void closeWindow() {
        window->window()->close();
        support::runMainQueueFor(100ms);
        window.reset();
    }

    // Moves and resizes the window the way a person does, through the window manager.
    void placeThroughWindowManager(const QRect& client) {
        // The window manager keeps a maximised window where it is.
        if (window->window()->visibility() == QWindow::Maximized) {
            window->window()->showNormal();
            EXPECT_TRUE(support::runMainQueueUntil(
                5s, [&] { return window->window()->visibility() == QWindow::Windowed; }));
            support::runMainQueueFor(200ms);
        }
        const QString id = QString::number(window->window()->winId());
        desktop().xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), id,
                           QString::number(client.width()), QString::number(client.height())});
        desktop().xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), id,
                           QString::number(client.x()), QString::number(client.y())});
        EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
            return window->window()->size() == client.size() &&
                   window->window()->screen()->name() == kSideMonitor;
        })) << testing::PrintToString(window->window()->geometry());
        // The placement is written on the next turn of the main loop.
        support::runMainQueueFor(100ms);
    }

    void writePlacements(const QJsonObject& entries) {
        ASSERT_TRUE(base::ensurePrivateDirectory(paths.configDir()));
        ASSERT_TRUE(base::writePrivateFile(QJsonDocument(entries).toJson(), placementFile()));
    }
    QJsonObject savedPlacement() {
        return QJsonDocument::fromJson(base::readWholeFile(placementFile()).value_or(""))
            .object()
            .value(kSlug)
            .toObject();
    }
    QString placementFile() const { return paths.configDir() + "/window-frames.json"; }

    static QJsonObject placement(double x, double y, double width, double height,
                                 const QString& screen) {
        return {{"x", x},
                {"y", y},
                {"width", width},
                {"height", height},
                {"screenName", screen},
                {"wasMaximized", false}};
    }

    support::ScratchFolder folder;
    model::ConfigPaths paths;
    support::LoopbackBridge bridge;
    std::unique_ptr<app::PlainStreamWindow> window;
};

TEST_F(StreamWindowPlacement, QtSeesTheTwoMonitorsAsScreens) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    EXPECT_EQ(QGuiApplication::primaryScreen()->name(), kMainMonitor);
    EXPECT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), kMainArea);
    const auto side = std::find_if(screens.begin(), screens.end(),
                                   [](QScreen* s) { return s->name() == kSideMonitor; });
    ASSERT_NE(side, screens.end());
    EXPECT_EQ((*side)->availableGeometry(), kSideArea);
}

TEST_F(StreamWindowPlacement, WithoutAPlacementItFillsTheMainScreen) {
    open();
    EXPECT_TRUE(support::runMainQueueUntil(
        5s, [&] { return window->window()->visibility() == QWindow::Maximized; }));
    support::runMainQueueFor(200ms);
    EXPECT_EQ(window->window()->screen()->name(), kMainMonitor);
    EXPECT_TRUE(kMainArea.contains(window->window()->frameGeometry()))
        << "the frame leaves the screen: "
        << testing::PrintToString(window->window()->frameGeometry());
    EXPECT_GT(window->window()->width(), kMainArea.width() - 24);
}

TEST_F(StreamWindowPlacement, MovedToTheSecondScreenItReopensThere) {
    open();
    const QRect there(1400, 120, 800, 500);
    placeThroughWindowManager(there);
    const QRect placed = window->window()->geometry();
    closeWindow();

    // Stored from the bottom of the main screen, whatever screen the window is on.
    const QJsonObject saved = savedPlacement();
    EXPECT_EQ(saved.value("screenName").toString(), kSideMonitor);
    EXPECT_EQ(saved.value("x").toDouble(), placed.x());
    EXPECT_EQ(saved.value("y").toDouble(), 800 - (placed.y() + placed.height()));
    EXPECT_EQ(saved.value("width").toDouble(), 800);
    EXPECT_EQ(saved.value("height").toDouble(), 500);
    EXPECT_FALSE(saved.value("wasMaximized").toBool());

    open();
    EXPECT_EQ(window->window()->screen()->name(), kSideMonitor);
    EXPECT_EQ(window->window()->geometry(), placed) << "it opened somewhere else";
}

TEST_F(StreamWindowPlacement, ASmallSavedWindowGrowsToTheMinimumOnItsScreen) {
    // 500 × 300 with its top at 100 on the side screen; at 460 high it no longer fits below its
    // stored bottom edge and is centred on that screen.
    writePlacements({{kSlug, placement(1400, 800 - 400, 500, 300, kSideMonitor)}});
    open();
    EXPECT_EQ(window->window()->screen()->name(), kSideMonitor);
    EXPECT_EQ(window->window()->geometry(), QRect(1400, 154, 720, 460));
}

TEST_F(StreamWindowPlacement, ASavedScreenThatIsGoneFallsBackToTheMainScreen) {
    // Its centre lies on no screen either: it is centred across the main screen.
    writePlacements({{kSlug, placement(5000, 50, 900, 600, QStringLiteral("HDMI-9"))}});
    open();
    EXPECT_EQ(window->window()->screen()->name(), kMainMonitor);
    EXPECT_EQ(window->window()->geometry(), QRect(190, 150, 900, 600));
}

TEST_F(StreamWindowPlacement, AMaximisedWindowReopensFillingItsScreen) {
    open();
    placeThroughWindowManager(QRect(1400, 120, 800, 500));
    window->window()->showMaximized();
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return window->window()->width() > kSideArea.width() - 24;
    })) << testing::PrintToString(window->window()->geometry());
    support::runMainQueueFor(200ms);
    const QRect maximised = window->window()->geometry();
    closeWindow();
    EXPECT_TRUE(savedPlacement().value("wasMaximized").toBool())
        << testing::PrintToString(maximised);

    open();
    support::runMainQueueFor(300ms);
    EXPECT_EQ(window->window()->screen()->name(), kSideMonitor);
    EXPECT_EQ(window->window()->geometry(), maximised);
    EXPECT_TRUE(kSideArea.contains(window->window()->frameGeometry().topLeft()))
        << "the title bar is off the screen";
}

TEST_F(StreamWindowPlacement, APlacementSurvivesTheUpdateRelaunch) {
    open();
    placeThroughWindowManager(QRect(1500, 200, 760, 480));
    const QRect placed = window->window()->geometry();
    // The snapshot writes the placement itself, whatever the last move left on disk.
    ASSERT_TRUE(QFile::remove(placementFile()));
    const viewer::RestoredStreamSession record = window->snapshotForUpdateRelaunch();
    // The updater quits the application: the window goes without being closed.
    window.reset();

    open();
    window->applyRestoredSettings(record);
    support::runMainQueueFor(200ms);
    EXPECT_EQ(window->window()->screen()->name(), kSideMonitor);
    EXPECT_EQ(window->window()->geometry(), placed);
}

}  // namespace
}  // namespace shelltest
