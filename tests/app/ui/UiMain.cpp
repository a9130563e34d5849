// The shell's tests run on a desktop of their own: Xvfb, openbox and, for the tests that ask for
// it, trayer. The application object is made on it, so it must exist before.

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStyleHints>
#include <QtQml/QQmlExtensionPlugin>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <QFile>

#include "HelperProcess.h"
#ifdef QUORIX_UI_OWN_NETWORK
#include "NetworkNamespaces.h"
#endif
#include "ShellFixture.h"
#include "TestDesktop.h"
#include "base/L10n.h"

Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace shelltest {
namespace {
TestDesktop* theDesktop = nullptr;
std::string theOpenedList;
bool theOwnNetwork = false;
}  // namespace

bool inOwnNetwork() {
    return theOwnNetwork;
}

TestDesktop& desktop() {
    return *theDesktop;
}

QStringList openedAddresses() {
    QFile list(QString::fromStdString(theOpenedList));
    if (!list.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace shelltest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
#ifdef QUORIX_UI_OWN_NETWORK
    // Fixed ports meet nothing else of this machine in a network namespace of this program's
    // own, entered while it has one thread only: every thread and child after inherits it.
    std::optional<e2e::NetworkNamespaces> network;
    if (e2e::namespacesAvailable()) {
        network.emplace();
        shelltest::theOwnNetwork = e2e::NetworkNamespaces::enter(network->add("ui"));
    }
#endif
    support::ScratchFolder scratch;
    shelltest::TestDesktop desktop(scratch);
    shelltest::theDesktop = &desktop;
    setenv("DISPLAY", desktop.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const std::string runtime = scratch.file("runtime");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // What the application opens goes to a stand-in that writes down each address. It is first
    // on PATH before the application object exists: Qt keeps the launcher it finds first.
    const std::string bin = scratch.file("bin");
    mkdir(bin.c_str(), 0700);
    shelltest::theOpenedList = scratch.file("opened-addresses");
    const std::string opener = bin + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << shelltest::theOpenedList
                          << "'\n";
    chmod(opener.c_str(), 0755);
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    // No session bus, so no StatusNotifier host: the icon docks into the XEmbed tray.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch.file("no-bus")).c_str(), 1);
    base::L10n::overrideForTesting(false);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Tests follow each other faster than a person clicks: two clicks on the same spot (a tray
    // icon in the place of the last test's) are never one double click.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(1);
    return RUN_ALL_TESTS();
}
