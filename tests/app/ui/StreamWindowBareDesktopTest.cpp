// The stream window on an X server without a window manager: nothing decorates or places the
// window, so a double click on its title band gives it exactly its screen's available area.
// Its own main: the X server must exist before the application connects to it.

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QFile>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>

#include "BridgeStreamWindow.h"
#include "HelperProcess.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "XvfbDisplay.h"
#include "base/L10n.h"

Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace {

using namespace std::chrono_literals;

TEST(StreamWindowWithoutWindowManager, ADoubleClickOnTheBandFillsTheScreensAreaAndIsRemembered) {
    support::ScratchFolder folder;
    const model::ConfigPaths paths(QString::fromStdString(folder.file("home")));
    support::LoopbackBridge bridge;
    const auto window = support::makeBridgeStreamWindow(bridge, QStringLiteral("bare-host"),
                                                        QStringLiteral("Bare Host"), paths);
    window->show();
    QQuickWindow& w = *window->window();
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return w.isExposed(); }));
    ASSERT_NE(window->rootView(), nullptr);
    w.setGeometry(QRect(40, 50, 800, 500));
    ASSERT_TRUE(
        support::runMainQueueUntil(5s, [&] { return w.geometry() == QRect(40, 50, 800, 500); }));
    support::runMainQueueFor(100ms);

    // The band's empty middle, left of the trailing controls.
    QTest::mouseDClick(&w, Qt::LeftButton, {}, QPoint(300, 17));
    const QRect area = w.screen()->availableGeometry();
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return w.geometry() == area; }))
        << w.geometry().x() << "," << w.geometry().y() << " " << w.width() << "×" << w.height();
    EXPECT_EQ(w.frameGeometry(), w.geometry()) << "a frame without a window manager";

    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] {
        QFile file(paths.configDir() + QStringLiteral("/window-frames.json"));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QJsonObject saved = QJsonDocument::fromJson(file.readAll())
                                      .object()
                                      .value(QStringLiteral("bare-host"))
                                      .toObject();
        return saved.value(QStringLiteral("width")).toDouble() == area.width() &&
               saved.value(QStringLiteral("height")).toDouble() == area.height();
    }));
    w.close();
    support::runMainQueueFor(100ms);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    support::ScratchFolder scratch;
    support::XvfbDisplay display(scratch, "1280x800x24");
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const std::string runtime = scratch.file("runtime");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch.file("no-bus")).c_str(), 1);
    base::L10n::overrideForTesting(false);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    // QTest's mouse events take the application for a widget one where widgets are linked in.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
