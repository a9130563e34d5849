// The stream window's placement tests run on a desktop of two monitors side by side, made with
// RandR before the window manager and the application start: Qt takes its screens from the
// monitors once, when it connects.

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <sys/stat.h>

#include <cstdlib>

#include "HelperProcess.h"
#include "PlacementDesktop.h"
#include "TestDesktop.h"
#include "base/L10n.h"

Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace shelltest {
namespace {
TestDesktop* theDesktop = nullptr;
}  // namespace

TestDesktop& desktop() {
    return *theDesktop;
}

}  // namespace shelltest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    support::ScratchFolder scratch;
    shelltest::TestDesktop desktop(scratch, shelltest::twoMonitorLayout());
    shelltest::theDesktop = &desktop;
    setenv("DISPLAY", desktop.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const std::string runtime = scratch.file("runtime");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch.file("no-bus")).c_str(), 1);
    base::L10n::overrideForTesting(false);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
