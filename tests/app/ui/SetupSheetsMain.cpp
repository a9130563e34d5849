// The set-up wizard and the login sheets, driven through their views on an X server of the
// program's own, against the control-centre service in its test runtime, the Cloudflare API
// stand-in and a real Secret Service (the program runs under tests/fixtures/with-secret-service).

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <sys/stat.h>

#include <cstdlib>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/L10n.h"

Q_IMPORT_QML_PLUGIN(QuorixPlugin)

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    support::ScratchFolder scratch;
    support::XvfbDisplay display(scratch);
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (!getenv("XDG_RUNTIME_DIR")) {
        const std::string runtime = scratch.file("runtime");
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    base::L10n::overrideForTesting(false);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
