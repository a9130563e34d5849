#pragma once

#include <memory>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include "app/AppStateHolder.h"
#include "app/MainWindowState.h"
#include "app/MainWindowTabsState.h"
#include "app/QuorManager.h"
#include "app/StatusMenu.h"
#include "update/Updater.h"

class QMenu;
class QQmlApplicationEngine;
class QSystemTrayIcon;

namespace app {

// The application shell: builds the application state, wires the updater to it, shows the main
// window (with its menu bar) and the tray icon with its menu, reopens the windows saved before
// an update relaunch, serves the menus' actions and runs the shut-down steps once.
//
// Main thread only.
class AppDelegate final : public QObject {
    Q_OBJECT
    Q_PROPERTY(app::AppStateHolder* uiState READ uiState CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(app::MainWindowState* mainState READ mainState CONSTANT)
    Q_PROPERTY(app::MainWindowTabsState* tabsState READ tabsState CONSTANT)

public:
    struct Options {
        // The main window's view: a Window of the user-interface module.
        QUrl mainWindow;
        // The tray's symbol; a null icon leaves the tray out.
        QIcon trayIcon;
        // The module the views import the application state from, as the singleton Quor. It is
        // registered while the program runs, so it cannot be the views' own compiled module,
        // whose types would then never load.
        QString qmlModule = QStringLiteral("Quorix.State");
    };

    AppDelegate(QuorManagerEnvironment environment, std::unique_ptr<update::Updater> updater,
                Options options);
    ~AppDelegate() override;

    // Launching: with `background` (the launch-at-login entry's argument) no window shows and
    // nothing is restored.
    void applicationDidFinishLaunching(bool background);
    // The system ends the application: the shut-down steps, if they have not run yet.
    void applicationWillTerminate();

    AppStateHolder* uiState() { return &uiState_; }
    update::Updater& updater() { return *updater_; }
    QuorManager* manager() const { return manager_.get(); }
    MainWindowState* mainState() const { return mainState_.get(); }
    MainWindowTabsState* tabsState() const { return tabsState_.get(); }
    QQuickWindow* mainWindow() const { return window_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QMenu* statusMenu() const { return statusMenu_.get(); }
    QString version() const;

    // The menus' actions.
    Q_INVOKABLE void showWindow();
    Q_INVOKABLE void hideWindow();
    Q_INVOKABLE void refreshNow();
    void connectFromMenu(const QString& slug);
    void openFileTransferFromMenu(const QString& slug);
    Q_INVOKABLE void openSettingsTab();
    Q_INVOKABLE void checkUpdatesFromMenu();
    Q_INVOKABLE void installUpdateFromMenu();
    Q_INVOKABLE void quitApp();

    void rebuildStatusMenu();

private:
    void createMainWindow();
    void createTrayIcon();
    void runShutDown();
    void chooseFromStatusMenu(const StatusMenuItem& item);
    void addItems(QMenu& menu, const QList<StatusMenuItem>& items);
    std::optional<model::DeviceInfo> remoteDevice(const QString& slug) const;

    network::BuiltInEasyTierManager* const mesh_;
    HostServices* const host_;
    const Options options_;
    AppStateHolder uiState_;
    std::unique_ptr<update::Updater> updater_;
    std::unique_ptr<QuorManager> manager_;
    std::unique_ptr<MainWindowState> mainState_;
    std::unique_ptr<MainWindowTabsState> tabsState_;
    QuorManagerEnvironment environment_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> statusMenu_;
    // The state changed while the menu was open.
    bool statusMenuStale_ = false;
    bool shutDownDone_ = false;
};

}  // namespace app
