#pragma once

// The shell in this test program: an AppDelegate over a test home, with the real main window's
// view and tray icon, on the desktop that main() started; what a person does to it goes
// through the X server (XTest clicks and keys, the window manager's close).

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AppFakes.h"
#include "DeviceCache.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "TestDesktop.h"
#include "app/AppDelegate.h"
#include "ui/Icons.h"

namespace shelltest {

using namespace std::chrono_literals;

// The desktop of this test program, made in main() before the application object.
TestDesktop& desktop();
// What the xdg-open stand-in was given, in order, by every test of this run.
QStringList openedAddresses();

// An updater that knows what the test tells it.
class StandInUpdater final : public update::Updater {
public:
    int starts = 0;
    std::vector<bool> checks;  // userInitiated of each
    int installs = 0;
    std::optional<Release> release;
    QString statusLine;

    void start() override { ++starts; }
    void checkForUpdates(bool userInitiated) override { checks.push_back(userInitiated); }
    std::optional<Release> availableRelease() const override { return release; }
    void installAvailableUpdate() override { ++installs; }
    QString status() const override { return statusLine; }

    void publish(const QString& version) {
        release = Release{version};
        if (onUpdateStateChanged)
            onUpdateStateChanged();
    }
};

inline constexpr char kSettingsFile[] = ".config/quor-remote/settings-v2.json";
inline constexpr char kDevicesFile[] = ".config/quor-remote/devices-cache.json";

// Two devices a stream window can reach on the LAN, one it cannot (no address, no mesh).
inline QByteArray devicesJson() {
    QList<model::DeviceInfo> devices{lanDevice("rnd-lab", "R&D Lab", "192.168.7.21"),
                                     lanDevice("beta-box", "Beta Box", "192.168.7.22"),
                                     lanDevice("gamma", "Gamma", "")};
    devices[0].online = true;
    devices[2].vncHost = QStringLiteral("gamma.example.test");
    return deviceCache(devices);
}

inline QByteArray settingsJson(bool hostEnabled) {
    return QByteArray(R"({"hostSlug": "studio-linux", "hostName": "Studio Linux",
        "builtInEasyTierEnabled": false, "usePublicEasyTierPeers": false, "hostEnabled": )") +
           (hostEnabled ? "true" : "false") + "}";
}

// The visible item named `name` under `from`.
inline QQuickItem* findShown(QQuickItem* from, const QString& name) {
    if (!from || !from->isVisible())
        return nullptr;
    if (from->objectName() == name)
        return from;
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findShown(child, name))
            return found;
    }
    return nullptr;
}

class ShellTest : public testing::Test {
protected:
    ShellTest() {
        home.writeFile(kSettingsFile, settingsJson(false));
        home.writeFile(kDevicesFile, devicesJson());
        home.setPassphrase(QStringLiteral("correct horse battery"));
    }
    ~ShellTest() override {
        // A menu left open holds the pointer and the keyboard; the user closes it first.
        if (delegate && delegate->statusMenu() && delegate->statusMenu()->isVisible()) {
            key(QStringLiteral("Escape"));
            support::runMainQueueUntil(20s, [&] { return !delegate->statusMenu()->isVisible(); });
        }
        delegate.reset();
        // What the delegate handed to deleteLater() goes before the next test.
        support::runMainQueueFor(50ms);
    }

    app::AppDelegate& launch(bool background = false) {
        auto standIn = std::make_unique<StandInUpdater>();
        updater = standIn.get();
        app::QuorManagerEnvironment environment = home.environment();
        files.wireInto(environment);
        if (adjustEnvironment)
            adjustEnvironment(environment);
        delegate = std::make_unique<app::AppDelegate>(
            std::move(environment), std::move(standIn),
            app::AppDelegate::Options{
                .mainWindow =
                    QUrl(QStringLiteral("qrc:/qt/qml/Quorix/qml/MainWindow/MainWindow.qml")),
                .trayIcon =
                    ui::Icons::symbolIcon(QStringLiteral("rectangle.connected.to.line.below"))});
        delegate->applicationDidFinishLaunching(background);
        // Counts the state's change reports, which the delegate answers first.
        app::QuorManager* manager = delegate->manager();
        manager->onDevicesChanged = [this, original = manager->onDevicesChanged] {
            if (original)
                original();
            ++deviceChanges;
        };
        return *delegate;
    }

    void startTray() {
        desktop().startTray();
        ASSERT_TRUE(support::runMainQueueUntil(20s, [] {
            return QSystemTrayIcon::isSystemTrayAvailable();
        })) << "trayer did not take the tray";
    }

    QQuickWindow& mainWindow() {
        QQuickWindow* window = delegate->mainWindow();
        if (!window)
            throw std::runtime_error("no main window");
        return *window;
    }
    QString windowId() { return QString::number(mainWindow().winId()); }

    bool waitExposed() {
        return support::runMainQueueUntil(20s, [&] { return mainWindow().isExposed(); });
    }

    // The window manager gives the main window the focus, as a click on it would.
    void activateMainWindow() {
        desktop().xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), windowId()});
        ASSERT_TRUE(support::runMainQueueUntil(
            20s, [&] { return QGuiApplication::focusWindow() == &mainWindow(); }));
    }

    void key(const QString& keys) { desktop().xdotool({QStringLiteral("key"), keys}); }

    // A click at `local` in the X window `window`, wherever the window manager or the tray put
    // it. The server takes XTest's motion before the press, so nothing waits in between (xdotool's
    // --sync would wait in vain when the pointer is there already).
    void clickIn(WId window, QPoint local, int button = 1) {
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                           QString::number(window), QString::number(local.x()),
                           QString::number(local.y()), QStringLiteral("click"),
                           QString::number(button)});
    }

    // A click on the icon that trayer holds (a right click unless told), and the menu open under
    // the pointer.
    void openTrayMenu(int button = 3) {
        ASSERT_NE(delegate->trayIcon(), nullptr);
        // The icon's own window, which shows once trayer has taken it in.
        QWidget* icon = nullptr;
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("QSystemTrayIconSys") && widget->windowHandle() &&
                    widget->windowHandle()->isExposed())
                    icon = widget;
            }
            return icon != nullptr;
        })) << "the icon never went into the tray";
        clickIn(icon->winId(), icon->rect().center(), button);
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
            return delegate->statusMenu() && delegate->statusMenu()->isVisible();
        })) << "the tray menu did not open";
    }

    // The item of the open tray menu whose text shows as `text`.
    QAction* trayItem(const QString& text) {
        for (QAction* action : delegate->statusMenu()->actions()) {
            if (shownText(*action) == text)
                return action;
        }
        return nullptr;
    }
    QStringList trayItemTexts() {
        QStringList texts;
        for (QAction* action : delegate->statusMenu()->actions())
            texts << shownText(*action);
        return texts;
    }
    void clickTrayItem(QAction& action) {
        QMenu& menu = *delegate->statusMenu();
        clickIn(menu.winId(), menu.actionGeometry(&action).center());
    }

    // The text as a menu draws it: "&&" as "&", a single "&" only marks its letter.
    static QString shownText(const QAction& action) {
        return action.isSeparator() ? QStringLiteral("---") : action.iconText();
    }

    // The application's event loop until something quits it; 99 when nothing did in time.
    static int runUntilQuit() {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(30s);
        return QApplication::exec();
    }

    // The first item under `root`, the item's own included, of a type whose name contains
    // `type`, whose text is `text` and that shows.
    static QQuickItem* findItem(QQuickItem* root, const char* type, const QString& text) {
        if (!root)
            return nullptr;
        if (root->isVisible() &&
            QString::fromLatin1(root->metaObject()->className()).contains(QLatin1String(type)) &&
            root->property("text").toString() == text)
            return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = findItem(child, type, text))
                return found;
        }
        return nullptr;
    }
    void clickItem(QQuickItem& item) {
        clickIn(item.window()->winId(),
                item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
    }

    appfakes::TestHome home;
    // Changes a test makes to the home's environment before the application gets it.
    std::function<void(app::QuorManagerEnvironment&)> adjustEnvironment;
    StandInUpdater* updater = nullptr;
    // The file sessions and the file-transfer window the application opens.
    appfakes::FileTransferRecorder files;
    std::unique_ptr<app::AppDelegate> delegate;
    int deviceChanges = 0;
};

}  // namespace shelltest
