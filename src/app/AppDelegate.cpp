/*
 * Runs the desktop shell: the main QML window, the tray icon with its menu, and the hand-over
 * between both and the session manager and updater. Launching builds the manager first, then the
 * window states that refer to it, then wires the updater's callbacks, and only after that starts
 * the updater and creates the window and tray. Device and update changes flow back through those
 * callbacks and rebuild the tray menu from a fresh snapshot. Menu items carry a slug, which is
 * looked up again when the item is chosen. Quitting, relaunching for an update and terminating
 * share one shut-down routine that does its work once.
 */
#include "app/AppDelegate.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include "network/BuiltInEasyTierManager.h"

namespace app {

namespace {

constexpr int kMainWindowWidth = 700;
constexpr int kMainWindowHeight = 520;

// A menu draws "&" as the mark of its shortcut letter; a device's name shows as it is.
QString menuText(const QString& text) {
    // The replacement edits the string in place, so it works on a copy: "R&D" becomes "R&&D",
    // which the menu draws as "R&D" again.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// The mesh and host handles are copied out of the parameter that is then moved into environment_.
// Members initialise in the order the class declares them, not the order written here, so
// environment_ has to be declared after those two.
AppDelegate::AppDelegate(QuorManagerEnvironment environment,
                         std::unique_ptr<update::Updater> updater, Options options)
    : mesh_(environment.mesh),
      host_(environment.host),
      options_(std::move(options)),
      updater_(std::move(updater)),
      environment_(std::move(environment)) {}

AppDelegate::~AppDelegate() {
    // The window's bindings read the state; they go first.
    engine_.reset();
    // Both states hold references to the manager, which is not reset here and so is still alive
    // while they go.
    tabsState_.reset();
    mainState_.reset();
    statusMenu_.reset();
    tray_.reset();
}

QString AppDelegate::version() const {
    return QCoreApplication::applicationVersion();
}

// Meant to run once: environment_ is moved into the manager here, so later code uses mesh_ and
// host_ instead of reading it again.
void AppDelegate::applicationDidFinishLaunching(bool background) {
    // Copied out before the move on the next line. An empty function is allowed and gives an empty
    // login name.
    const auto loginName = environment_.probes.loginName;
    manager_ = std::make_unique<QuorManager>(std::move(environment_));
    mainState_ = std::make_unique<MainWindowState>(*manager_, *updater_, mesh_, uiState_,
                                                   loginName ? loginName() : QString());
    tabsState_ = std::make_unique<MainWindowTabsState>(*manager_, *updater_, mesh_);
    manager_->onDevicesChanged = [self = QPointer(this)] {
        if (self)
            self->rebuildStatusMenu();
    };

    updater_->customFeedURL = manager_->settings().updateFeedURL;
    // Asked at call time, so a change to the proxy setting or the detected port takes effect
    // without wiring the updater again.
    updater_->proxyPortProvider = [self = QPointer(this)]() -> std::optional<int> {
        if (!self || !self->manager_->settings().autoDetectProxy)
            return std::nullopt;
        return self->manager_->detectedProxyPort();
    };
    updater_->onBeforeQuit = [self = QPointer(this)] {
        if (!self)
            return;
        // Sessions are saved before the shut-down stops the client tunnels. Without a window the
        // flag is simply false.
        self->manager_->saveSessionsForUpdateRelaunch(self->window_ && self->window_->isVisible());
        // Quitting for the relaunch: the steps run now, not a second time at the end.
        self->runShutDown();
    };
    updater_->onUpdateStateChanged = [self = QPointer(this)] {
        if (!self)
            return;
        self->mainState_->reload();
        self->rebuildStatusMenu();
    };
    updater_->start();

    createMainWindow();
    createTrayIcon();
    rebuildStatusMenu();

    // A background start ends here, before the restore is even asked for, so it neither reopens
    // sessions nor brings up the window.
    if (background)
        return;
    const QuorManager::RestoreOutcome restore = manager_->restoreSessionsAfterUpdateIfNeeded();
    if (restore.restored) {
        if (restore.mainWindowVisible && window_) {
            window_->show();
            window_->raise();
        }
        // Comes after the main window is raised, so that the stream windows end up above it. If
        // the main window was hidden when the sessions were saved, it is not shown here.
        manager_->bringActiveStreamWindowsToFront();
    } else {
        showWindow();
    }
}

void AppDelegate::createMainWindow() {
    // Held in a variable because the registration takes a raw pointer into these bytes.
    const QByteArray module = options_.qmlModule.toUtf8();
    qmlRegisterSingletonInstance(module.constData(), 1, 0, "Quor", manager_.get());
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // Where the views' compiled module lies; Qt 6.4 does not look there by itself, and the views
    // of one folder reach those of another only through it.
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Initial properties only reach root objects created afterwards, so this has to precede the
    // load, as does the singleton's registration.
    engine_->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(this)}});
    engine_->load(options_.mainWindow);
    const QList<QObject*> roots = engine_->rootObjects();
    // The engine owns the root object; window_ only points at it. It stays null when loading
    // fails, which is why its other users test it first.
    window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window_) {
        qWarning("Quorix: the main window's view did not load");
        return;
    }
    window_->setTitle(QStringLiteral("Quorix"));
    window_->resize(kMainWindowWidth, kMainWindowHeight);
    if (const QScreen* screen = window_->screen()) {
        const QRect available = screen->availableGeometry();
        // Centres the window in the area left free by panels. For an available area of 1920 by
        // 1040 at the origin, the centre is (959, 519) and the top left corner lands at (609,
        // 259).
        window_->setPosition(available.center() -
                             QPoint(kMainWindowWidth / 2, kMainWindowHeight / 2));
    }
}

void AppDelegate::createTrayIcon() {
    // Without a tray the main window stays the way in: a second start raises it.
    if (options_.trayIcon.isNull() || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray_ = std::make_unique<QSystemTrayIcon>(options_.trayIcon);
    tray_->setToolTip(QStringLiteral("Quorix"));
    // A click opens the menu, whichever button: a tray shows it on its own only for the
    // secondary one and reports the primary one as a trigger.
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && statusMenu_)
                    statusMenu_->popup(QCursor::pos());
            });
    tray_->show();
}

// Does nothing until the tray exists, so the launch calls it again after creating the icon.
void AppDelegate::rebuildStatusMenu() {
    if (!tray_ || !manager_)
        return;
    // An open menu stays as the user sees it (its items look their device up again when
    // chosen); it is built anew once it closes.
    statusMenuStale_ = statusMenu_ && statusMenu_->isVisible();
    if (statusMenuStale_)
        return;
    StatusMenuState state;
    state.remoteDevices = manager_->remoteDevices();
    for (const model::DeviceInfo& device : std::as_const(state.remoteDevices)) {
        if (manager_->canStream(device))
            state.streamable.insert(device.slug);
    }
    state.lanReachable = manager_->lanReachable();
    state.builtInP2PReachable = manager_->builtInP2PReachable();
    state.meshReachable = manager_->meshReachable();
    if (const auto release = updater_->availableRelease())
        state.availableReleaseVersion = release->version;

    auto menu = std::make_unique<QMenu>();
    addItems(*menu, statusMenuItems(state));
    connect(menu.get(), &QMenu::aboutToHide, this, [this] {
        // After the menu has gone: the item chosen in it runs first.
        if (statusMenuStale_)
            QMetaObject::invokeMethod(this, &AppDelegate::rebuildStatusMenu, Qt::QueuedConnection);
    });
    // The tray does not take ownership of the menu, so it is pointed at the new one before the old
    // one is given up.
    tray_->setContextMenu(menu.get());
    // The old menu may be the one whose item is being chosen right now, still inside its code.
    if (statusMenu_)
        statusMenu_.release()->deleteLater();
    statusMenu_ = std::move(menu);
}

// Calls itself for submenus, so items may nest to any depth.
void AppDelegate::addItems(QMenu& menu, const QList<StatusMenuItem>& items) {
    for (const StatusMenuItem& item : items) {
        switch (item.kind) {
            case StatusMenuItem::Kind::separator:
                menu.addSeparator();
                break;
            case StatusMenuItem::Kind::disabled:
                menu.addAction(menuText(item.text))->setEnabled(false);
                break;
            case StatusMenuItem::Kind::submenu:
                addItems(*menu.addMenu(menuText(item.text)), item.children);
                break;
            case StatusMenuItem::Kind::action: {
                QAction* action = menu.addAction(menuText(item.text));
                if (!item.key.isEmpty())
                    action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + item.key));
                // The item is captured by value, because the list it comes from is gone once the
                // menu has been built.
                connect(action, &QAction::triggered, this,
                        [this, item] { chooseFromStatusMenu(item); });
                break;
            }
        }
    }
}

void AppDelegate::chooseFromStatusMenu(const StatusMenuItem& item) {
    switch (item.action) {
        case StatusMenuItem::Action::showWindow:
            showWindow();
            break;
        case StatusMenuItem::Action::refreshNow:
            refreshNow();
            break;
        case StatusMenuItem::Action::connect:
            connectFromMenu(item.slug);
            break;
        case StatusMenuItem::Action::openFileTransfer:
            openFileTransferFromMenu(item.slug);
            break;
        case StatusMenuItem::Action::checkUpdates:
            checkUpdatesFromMenu();
            break;
        case StatusMenuItem::Action::installUpdate:
            installUpdateFromMenu();
            break;
        case StatusMenuItem::Action::quit:
            quitApp();
            break;
        case StatusMenuItem::Action::none:
            break;
    }
}

// Returns a copy, or nothing when the device has left the list since the menu was built; callers
// then do nothing.
std::optional<model::DeviceInfo> AppDelegate::remoteDevice(const QString& slug) const {
    for (const model::DeviceInfo& device : manager_->remoteDevices()) {
        if (device.slug == slug)
            return device;
    }
    return std::nullopt;
}

void AppDelegate::showWindow() {
    rebuildStatusMenu();
    if (!window_)
        return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void AppDelegate::hideWindow() {
    if (window_)
        window_->hide();
}

void AppDelegate::refreshNow() {
    // The local host's status is refreshed only once the sync reports back, by which time this
    // object may be gone.
    manager_->syncDevices(false, [self = QPointer(this)] {
        if (self)
            self->manager_->refreshLocalHostStatus();
    });
}

void AppDelegate::connectFromMenu(const QString& slug) {
    const std::optional<model::DeviceInfo> device = remoteDevice(slug);
    if (!device)
        return;
    // Asked anew at the click, not taken from the menu's snapshot, so the choice between streaming
    // and VNC fits the device's present state.
    if (manager_->canStream(*device))
        manager_->openStreamViewer(*device);
    else
        manager_->connectVNC(*device);
}

void AppDelegate::openFileTransferFromMenu(const QString& slug) {
    if (const std::optional<model::DeviceInfo> device = remoteDevice(slug))
        manager_->openFileTransfer(*device, {});
}

void AppDelegate::openSettingsTab() {
    // The tab is selected first, so the window already shows it when it appears.
    uiState_.setSelectedTab(MainTab::settings);
    showWindow();
}

void AppDelegate::checkUpdatesFromMenu() {
    openSettingsTab();
    updater_->checkForUpdates(true);
}

void AppDelegate::installUpdateFromMenu() {
    updater_->installAvailableUpdate();
}

void AppDelegate::quitApp() {
    runShutDown();
    QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate() {
    runShutDown();
}

void AppDelegate::runShutDown() {
    // Without a manager there is nothing to stop, and the flag stays unset so that a later call
    // can still do the work.
    if (shutDownDone_ || !manager_)
        return;
    // Set before the steps, so that a call arriving while they run returns at once.
    shutDownDone_ = true;
    manager_->stopAllClientTunnels();
    manager_->releaseSleepAssertion();
    mesh_->stop();
    host_->disableVirtualDisplay();
    // The host's tunnel unit keeps running under the service manager; its calls finish first.
    manager_->waitForServiceManager();
}

}  // namespace app
