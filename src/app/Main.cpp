// Quorix: shares this machine with its team and opens stream windows of the others.
//
//   Quorix [--background]
//
// With --background (the launch-at-login entry's argument) it starts without showing a window.
// A second start of the same user's Quorix shows the first one's main window and ends.

#include <QApplication>
#include <QDir>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>

#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "app/SystemServices.h"
#include "base/TerminationSignals.h"
#include "ui/Icons.h"
#include "viewer/StreamVideoItem.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include "platform/linux/X11Connection.h"

Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace {

void say(const char* text) {
    std::fprintf(stderr, "Quorix: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    bool background = false;
    for (int i = 1; i < argc; ++i)
        background = background || std::string_view(argv[i]) == "--background";

    // Capture, input and the tray need an X server; Qt would end the process without saying why.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !platform::X11Connection::open({})) {
        say("no X server answers at DISPLAY: Quorix runs in an X11 desktop session");
        return 2;
    }
    if (!base::installTerminationSignalPipe()) {
        say("cannot make the signal pipe");
        return 1;
    }

    qputenv("QT_QPA_PLATFORM", "xcb");
    viewer::prepareVideoWindows();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorix"));
    QApplication::setApplicationVersion(QStringLiteral(QUORIX_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    // The network sessions' "system settings" route follows the desktop's proxy settings.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    bool told = false;
    const auto instance = app::SingleInstance::claim(
        app::SingleInstance::instanceFolder(QDir::homePath()),
        background ? app::SingleInstance::Request::background : app::SingleInstance::Request::show,
        &told);
    if (!instance) {
        if (!told)
            say("another Quorix of this user runs but does not answer");
        return told ? 0 : 1;
    }

    int status = 0;
    {
        app::SystemServices services;
        app::AppDelegate delegate(
            services.environment(), update::makeUpdater(),
            {.mainWindow = QUrl(QStringLiteral("qrc:/qt/qml/Quorix/qml/MainWindow/MainWindow.qml")),
             .trayIcon =
                 ui::Icons::symbolIcon(QStringLiteral("rectangle.connected.to.line.below"))});
        QObject::connect(instance.get(), &app::SingleInstance::showRequested, &delegate,
                         &app::AppDelegate::showWindow);
        QSocketNotifier signalled(base::terminationSignalFd(), QSocketNotifier::Read);
        QObject::connect(&signalled, &QSocketNotifier::activated, &delegate,
                         &app::AppDelegate::quitApp);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                         &app::AppDelegate::applicationWillTerminate);
        delegate.applicationDidFinishLaunching(background);
        status = QApplication::exec();
    }
    return status;
}
