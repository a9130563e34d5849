#include <QClipboard>
#include <QQmlComponent>
#include <QQmlEngine>

#include "ShellFixture.h"
#include "base/L10n.h"

namespace shelltest {
namespace {

using app::MainTab;

// In a Qt menu text a lone ampersand marks a mnemonic and is not drawn, so "R&D Lab" shows that
// the device's name is escaped on its way into the menu.
TEST_F(ShellTest, TrayMenuListsTheRemoteDevicesByNameAsTyped) {
    startTray();
    launch();
    openTrayMenu();
    // The whole list is compared, so the order of the entries, the separators and the filled or
    // hollow mark before a device all count.
    EXPECT_EQ(trayItemTexts(),
              (QStringList{"Open Quorix", "Refresh Devices", "---", "● Connect R&D Lab",
                           "○ Connect Beta Box", "○ Connect Gamma", "---", "File Transfer", "---",
                           "Check for Updates", "Quit Quorix"}));
}

// The icon's menu is what it is for: the primary click opens it as well.
TEST_F(ShellTest, ALeftClickOnTheTrayIconOpensTheMenuToo) {
    startTray();
    // launch(true) leaves the main window hidden, so the exposure awaited at the end can come only
    // from the menu item.
    launch(true);
    openTrayMenu(1);
    EXPECT_FALSE(mainWindow().isVisible());
    clickTrayItem(*trayItem(QStringLiteral("Open Quorix")));
    EXPECT_TRUE(waitExposed());
}

// An entry has to stay bound to the device it was made for. The device leaves the list while its
// entry is still on screen, and choosing that entry must connect to nothing, least of all to a
// neighbour that moved into its place.
TEST_F(ShellTest, ChoosingADeviceOpensThatDeviceEvenAfterTheListChangedUnderTheOpenMenu) {
    startTray();
    launch();
    // The start-up discovery pass reports once on its own.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return deviceChanges >= 1; }));
    openTrayMenu();
    // QPointers turn null when their object is deleted, so a menu rebuilt under the user shows up
    // as a failed check further down and not as a dangling pointer.
    QPointer<QMenu> opened = delegate->statusMenu();
    QPointer<QAction> beta = trayItem(QStringLiteral("○ Connect Beta Box"));
    ASSERT_TRUE(beta);

    // While the menu is open this machine takes over beta-box's slug, and the next discovery
    // pass reports: beta-box is no remote device any more.
    ASSERT_FALSE(delegate->manager()->enableLocalHostSharing(QStringLiteral("beta-box"),
                                                             QStringLiteral("Beta Box"), {}));
    // The count is taken before the clock moves; taken afterwards, it could already include the
    // report waited for and the wait would run out.
    const int before = deviceChanges;
    // Moving the test's timers by one interval makes the next discovery pass due at once, without
    // waiting for it in real time.
    home.timers.advance(app::QuorManager::kDiscoveryInterval);
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return deviceChanges > before; }));
    ASSERT_TRUE(beta && opened && opened->isVisible()) << "the open menu went away under the user";

    clickTrayItem(*beta);
    // A menu that was hidden and one that was destroyed both count as closed.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return !opened || !opened->isVisible(); }));
    // A wrong connection would be made from the main queue, so the queue gets time to make it
    // before the two empty lists are taken as proof.
    support::runMainQueueFor(100ms);
    EXPECT_TRUE(home.viewers.made.empty());
    EXPECT_TRUE(home.connections.vncSlugs.empty());

    // The second opening has to show the list as it now is: Beta Box is gone, and the entry for
    // R&D Lab still leads to rnd-lab.
    openTrayMenu();
    EXPECT_EQ(trayItem(QStringLiteral("○ Connect Beta Box")), nullptr);
    QAction* lab = trayItem(QStringLiteral("● Connect R&D Lab"));
    ASSERT_NE(lab, nullptr);
    clickTrayItem(*lab);
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return !home.viewers.made.empty(); }));
    // Waiting for the first viewer would miss a second one made just after it; the extra run lets
    // the size check catch a duplicate.
    support::runMainQueueFor(100ms);
    ASSERT_EQ(home.viewers.made.size(), 1u);
    EXPECT_EQ(home.viewers.made[0]->request.device.slug, QStringLiteral("rnd-lab"));
    EXPECT_GE(home.viewers.made[0]->shows, 1);
}

// The wait is for the screen sharing client; the empty viewer list then shows that this route
// replaces the stream viewer and does not come on top of it.
TEST_F(ShellTest, ADeviceThatCannotStreamIsOpenedWithTheScreenSharingClient) {
    startTray();
    launch();
    openTrayMenu();
    QAction* gamma = trayItem(QStringLiteral("○ Connect Gamma"));
    ASSERT_NE(gamma, nullptr);
    clickTrayItem(*gamma);
    ASSERT_TRUE(
        support::runMainQueueUntil(20s, [&] { return !home.connections.vncSlugs.empty(); }));
    EXPECT_EQ(home.connections.vncSlugs, std::vector<QString>{QStringLiteral("gamma")});
    EXPECT_TRUE(home.viewers.made.empty());
}

TEST_F(ShellTest, OpenQuorixInTheTrayMenuShowsTheWindowOfABackgroundStart) {
    startTray();
    launch(true);
    openTrayMenu();
    EXPECT_FALSE(mainWindow().isVisible());
    clickTrayItem(*trayItem(QStringLiteral("Open Quorix")));
    EXPECT_TRUE(waitExposed());
}

TEST_F(ShellTest, TheUpdateItemFollowsTheUpdater) {
    startTray();
    launch(true);
    // The launch itself starts the updater, and does so once, also when the window stays hidden.
    EXPECT_EQ(updater->starts, 1);
    openTrayMenu();
    clickTrayItem(*trayItem(QStringLiteral("Check for Updates")));
    ASSERT_TRUE(waitExposed());
    // One check in the record, with its flag true, is the whole effect on the updater; a second
    // check at launch or from the click would make the list longer.
    EXPECT_EQ(updater->checks, std::vector<bool>{true});
    // The click also brings the hidden window up on the settings tab.
    EXPECT_EQ(delegate->uiState()->selectedTab(), MainTab::settings);

    // Once a version is published the entry changes its text and its action: "2.4.0" gives "Update
    // to v2.4.0", and the entry for checking is no longer there beside it.
    updater->publish(QStringLiteral("2.4.0"));
    openTrayMenu();
    EXPECT_EQ(trayItem(QStringLiteral("Check for Updates")), nullptr);
    QAction* install = trayItem(QStringLiteral("Update to v2.4.0"));
    ASSERT_NE(install, nullptr);
    clickTrayItem(*install);
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] { return updater->installs == 1; }));
}

TEST_F(ShellTest, WithoutATrayThereIsNoStatusMenuAndTheMainWindowShows) {
    // The tray has to be gone by Qt's own account before the launch, or the delegate could still
    // find one and make its icon.
    desktop().stopTray();
    ASSERT_TRUE(
        support::runMainQueueUntil(20s, [] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    launch();
    EXPECT_EQ(delegate->trayIcon(), nullptr);
    EXPECT_EQ(delegate->statusMenu(), nullptr);
    EXPECT_TRUE(waitExposed());
    // A rebuild asked for without a tray must leave the menu absent and not create one that
    // nothing can open.
    delegate->rebuildStatusMenu();
    EXPECT_EQ(delegate->statusMenu(), nullptr);
}

TEST_F(ShellTest, TheMainWindowIs700By520TitledQuorixAndClosingItOnlyHidesIt) {
    launch();
    ASSERT_TRUE(waitExposed());
    QQuickWindow* window = &mainWindow();
    EXPECT_EQ(window->size(), QSize(700, 520));
    EXPECT_EQ(window->title(), QStringLiteral("Quorix"));

    // The tab is picked before closing so that its survival can be checked after the window is
    // shown again.
    delegate->uiState()->setSelectedTab(MainTab::host);
    // A key press goes to the active window, so alt+F4 would miss this one if it were not in
    // front.
    activateMainWindow();
    // The window manager's close, as its title bar button sends it.
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return !window->isVisible(); }));
    // The same pointer before and after shows that closing hides the window and keeps the object
    // with its size and state; a new window would start afresh.
    EXPECT_EQ(delegate->mainWindow(), window);

    delegate->showWindow();
    ASSERT_TRUE(waitExposed());
    EXPECT_EQ(&mainWindow(), window);
    EXPECT_EQ(window->size(), QSize(700, 520));
    EXPECT_EQ(delegate->uiState()->selectedTab(), MainTab::host);
}

// How a run ends: each way runs the shut-down steps exactly once.
struct Ending {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and work on the
    // shell and updater they are given.
    void (*end)(app::AppDelegate&, StandInUpdater&);
};

class ShutDown : public ShellTest, public testing::WithParamInterface<Ending> {};

TEST_P(ShutDown, RunsItsStepsOnce) {
    // The settings must be on disk before the launch, since sharing has to be on from the start
    // for there to be anything to shut down.
    home.writeFile(kSettingsFile, settingsJson(true));
    launch(true);
    // Sharing this machine holds the display awake.
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return delegate->manager()->sleepAssertionActive(); }));
    // Nothing may have been stopped during the start, or the count of one below would not belong
    // to the ending.
    ASSERT_EQ(home.connections.stops, 0);

    GetParam().end(*delegate, *updater);
    // Exact counts are the point: an ending may pass through two entry points, and the second must
    // find the work done. Zero would be a skipped step, two a repeated one.
    EXPECT_EQ(home.connections.stops, 1);
    // The display is let go by a single release that leaves nothing held.
    EXPECT_TRUE(home.keepAwake->held().empty());
    EXPECT_EQ(home.keepAwake->releases().size(), 1u);
    EXPECT_EQ(home.host.disables, 1);
    EXPECT_FALSE(home.mesh.isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ShutDown,
    testing::Values(Ending{"QuitThenTheEndOfTheApplication",
                           [](app::AppDelegate& shell, StandInUpdater&) {
                               // Quitting reaches the delegate twice, first as the request and
                               // then as the application's end, so this case would show steps run
                               // by both.
                               shell.quitApp();
                               shell.applicationWillTerminate();
                           }},
                    Ending{"TheEndOfTheApplicationAlone",
                           [](app::AppDelegate& shell, StandInUpdater&) {
                               shell.applicationWillTerminate();
                           }},
                    Ending{"AnUpdateRelaunch",
                           [](app::AppDelegate& shell, StandInUpdater& updater) {
                               // The test makes the call that the updater makes before a relaunch;
                               // the end of the application follows as in the other endings.
                               updater.onBeforeQuit();
                               shell.applicationWillTerminate();
                           }}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// The main window's menu bar and keys, the way a person uses them.
enum class Outcome { settingsTab, hidden, ended };

// Of keys and item one is set and the other is null; the test body takes the keys when they are
// there and otherwise clicks the item.
struct MenuUse {
    const char* name;
    // The keys pressed, or else the menu item clicked in the Quorix menu.
    const char* keys;
    const char* item;
    Outcome outcome;
};

class MainWindowMenu : public ShellTest, public testing::WithParamInterface<MenuUse> {};

TEST_P(MainWindowMenu, DoesWhatItSays) {
    const MenuUse& use = GetParam();
    launch();
    ASSERT_TRUE(waitExposed());
    activateMainWindow();
    // Qt emits aboutToQuit when the application is about to leave its event loop. The connection
    // lets the ended cases go through the delegate's shut-down, which the count of stops then
    // checks.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, delegate.get(),
                     &app::AppDelegate::applicationWillTerminate);

    if (use.keys) {
        key(QString::fromLatin1(use.keys));
    } else {
        QQuickItem* menu =
            findItem(mainWindow().contentItem(), "MenuBarItem", QStringLiteral("Quorix"));
        ASSERT_NE(menu, nullptr);
        clickItem(*menu);
        QQuickItem* item = nullptr;
        // The items can be found only once the menu has opened, which takes some turns of the main
        // loop after the click, hence the search inside the wait.
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
            item = findItem(mainWindow().contentItem(), "MenuItem", QString::fromUtf8(use.item));
            return item != nullptr;
        })) << "the Quorix menu did not open";
        clickItem(*item);
    }

    switch (use.outcome) {
        case Outcome::settingsTab:
            EXPECT_TRUE(support::runMainQueueUntil(
                20s, [&] { return delegate->uiState()->selectedTab() == MainTab::settings; }));
            // Going to the settings must not hide the window, which a mix-up with the neighbouring
            // Hide item would do.
            EXPECT_TRUE(mainWindow().isVisible());
            break;
        case Outcome::hidden:
            EXPECT_TRUE(support::runMainQueueUntil(20s, [&] { return !mainWindow().isVisible(); }));
            break;
        case Outcome::ended:
            // runUntilQuit() has to return the exit code 0; only after that is it certain that the
            // shut-down has run and its count can be read.
            EXPECT_EQ(runUntilQuit(), 0) << "the application did not end";
            EXPECT_EQ(home.connections.stops, 1);
            break;
    }
}

// Googletest accepts letters, digits and underscores in a case name, which is why the keys are
// spelled out as CtrlComma and not given as "ctrl+comma".
INSTANTIATE_TEST_SUITE_P(
    Uses, MainWindowMenu,
    testing::Values(MenuUse{"CtrlComma", "ctrl+comma", nullptr, Outcome::settingsTab},
                    MenuUse{"SettingsItem", nullptr, "Settings...", Outcome::settingsTab},
                    MenuUse{"CtrlH", "ctrl+h", nullptr, Outcome::hidden},
                    MenuUse{"HideItem", nullptr, "Hide Quorix", Outcome::hidden},
                    MenuUse{"CtrlQ", "ctrl+q", nullptr, Outcome::ended},
                    MenuUse{"QuitItem", nullptr, "Quit Quorix", Outcome::ended}),
    [](const testing::TestParamInfo<MenuUse>& info) { return std::string(info.param.name); });

// A field in the window's content, made here: the views of today have none.
QQuickItem* addTextField(QQuickWindow& window, const QString& text) {
    // The component uses the engine that made the window, so that the new field lives in the same
    // QML world as the items around it.
    QQmlComponent component(qmlEngine(&window));
    component.setData("import QtQuick.Controls\nTextField { x: 20; y: 80; width: 300 }", {});
    auto* field = qobject_cast<QQuickItem*>(component.create());
    // create() gives null on a QML error such as a missing import; the exception then carries the
    // component's own message into the test report.
    if (!field)
        throw std::runtime_error(component.errorString().toStdString());
    // The visual parent puts the field into the scene; without it the field would be neither drawn
    // nor focusable. The property is read because an ApplicationWindow's contentItem property is
    // the area below its menu bar, while the C++ method returns the root item.
    field->setParentItem(qvariant_cast<QQuickItem*>(window.property("contentItem")));
    field->setProperty("text", text);
    return field;
}

// Opening the Edit menu takes the keyboard focus away from the field, so the actions have to reach
// the field that had it before.
TEST_F(ShellTest, TheEditMenuActsOnTheFieldThatHadTheFocus) {
    launch();
    ASSERT_TRUE(waitExposed());
    activateMainWindow();
    QQuickItem* field = addTextField(mainWindow(), QStringLiteral("R&D Lab"));
    field->forceActiveFocus();
    QQuickItem* edit = findItem(mainWindow().contentItem(), "MenuBarItem", QStringLiteral("Edit"));
    ASSERT_NE(edit, nullptr);
    QObject* menu = qvariant_cast<QObject*>(edit->property("menu"));
    // Chooses one entry and returns with the menu closed again. It waits for "opened", which is
    // true only after the opening transition, and finally for "visible" to go false, so the next
    // click on Edit opens the menu and does not close it.
    auto choose = [&](const char* item) {
        clickItem(*edit);
        QQuickItem* entry = nullptr;
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
            entry = findItem(mainWindow().contentItem(), "MenuItem", QString::fromLatin1(item));
            return entry && menu->property("opened").toBool();
        })) << "the Edit menu did not open";
        clickItem(*entry);
        ASSERT_TRUE(
            support::runMainQueueUntil(20s, [&] { return !menu->property("visible").toBool(); }));
    };
    const QString typed = QStringLiteral("R&D Lab");
    // The steps build on each other: the selection feeds Copy and Cut, Cut empties the field,
    // Paste brings the text back from the clipboard, Undo takes the paste back to an empty field
    // and Redo repeats it. They can't be reordered without new expectations.
    choose("Select All");
    EXPECT_EQ(field->property("selectedText").toString(), typed);
    choose("Copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), typed);
    choose("Cut");
    EXPECT_EQ(field->property("text").toString(), QString());
    choose("Paste");
    EXPECT_EQ(field->property("text").toString(), typed);
    choose("Undo");
    EXPECT_EQ(field->property("text").toString(), QString());
    choose("Redo");
    EXPECT_EQ(field->property("text").toString(), typed);
}

}  // namespace
}  // namespace shelltest

namespace shelltest {
namespace {

struct Language {
    const char* name;
    bool chinese;
    const char* menu;
    const char* item;
    const char* title;
    const char* button;
};

class AboutDialog : public ShellTest, public testing::WithParamInterface<Language> {
protected:
    // The language override is global to the process. TearDown runs after a failed assertion too,
    // so a Chinese case can't leave its language to the tests after it.
    void TearDown() override { base::L10n::overrideForTesting(false); }
};

TEST_P(AboutDialog, SpeaksTheUsersLanguage) {
    const Language& language = GetParam();
    // Set before the launch, so that texts made during the start are already in the case's
    // language.
    base::L10n::overrideForTesting(language.chinese);
    launch();
    ASSERT_TRUE(waitExposed());
    activateMainWindow();
    QQuickItem* menu =
        findItem(mainWindow().contentItem(), "MenuBarItem", QString::fromUtf8(language.menu));
    ASSERT_NE(menu, nullptr);
    clickItem(*menu);
    QQuickItem* item = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        item = findItem(mainWindow().contentItem(), "MenuItem", QString::fromUtf8(language.item));
        return item != nullptr;
    }));
    clickItem(*item);
    QQuickItem* button = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(20s,
                                           [&] {
                                               button =
                                                   findItem(mainWindow().contentItem(), "Button",
                                                            QString::fromUtf8(language.button));
                                               return button != nullptr;
                                           }))
        << "no button reads " << language.button;
    // The menu item and the dialog's title carry the same words; asking for a "Label" keeps the
    // menu item from passing as the title.
    EXPECT_TRUE(findItem(mainWindow().contentItem(), "Label", QString::fromUtf8(language.title)));
    clickItem(*button);
    // The button going out of sight stands for the dialog having closed.
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] { return !button->isVisible(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AboutDialog,
    testing::Values(Language{"English", false, "Quorix", "About Quorix", "About Quorix", "OK"},
                    Language{"Chinese", true, "Quorix", "关于 Quorix", "关于 Quorix", "好"}),
    [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelltest

namespace shelltest {
namespace {

// The visible item named `name` under `from`.
QQuickItem* findNamed(QQuickItem* from, const QString& name) {
    // isVisible() also takes hidden ancestors into account, so a null result means that the item
    // is either absent or not shown. The button checks below rely on that.
    if (from->isVisible() && from->objectName() == name)
        return from;
    // Searches depth first and returns the first match, so a name used in several cards, such as
    // "streamButton", has to be looked up from its own card and not from the root.
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findNamed(child, name))
            return found;
    }
    return nullptr;
}

TEST_F(ShellTest, EachRemoteDeviceHasACardWithTheControlsItsRoutesAllow) {
    launch();
    ASSERT_TRUE(waitExposed());
    QQuickItem* root = mainWindow().contentItem();
    QQuickItem* lab = nullptr;
    // The cards appear some time after the window does. The assignment inside the condition keeps
    // the card found for the checks below.
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return (lab = findNamed(root, QStringLiteral("deviceCard-rnd-lab"))); }));
    ASSERT_NE(findNamed(root, QStringLiteral("deviceCard-beta-box")), nullptr);
    QQuickItem* gamma = findNamed(root, QStringLiteral("deviceCard-gamma"));
    ASSERT_NE(gamma, nullptr);

    // The name as typed, not as markup.
    EXPECT_EQ(findNamed(lab, QStringLiteral("name"))->property("text").toString(), "R&D Lab");
    // This device can stream, so its card offers streaming and a choice of route, and neither the
    // plain Connect button nor a tunnel restart.
    EXPECT_NE(findNamed(lab, QStringLiteral("streamButton")), nullptr);
    EXPECT_NE(findNamed(lab, QStringLiteral("routeButton")), nullptr);
    EXPECT_EQ(findNamed(lab, QStringLiteral("connectButton")), nullptr);
    EXPECT_EQ(findNamed(lab, QStringLiteral("restartTunnelButton")), nullptr);
    // No LAN address and no mesh: one Connect button, and the tunnel can be restarted.
    EXPECT_EQ(findNamed(gamma, QStringLiteral("streamButton")), nullptr);
    EXPECT_NE(findNamed(gamma, QStringLiteral("connectButton")), nullptr);
    EXPECT_NE(findNamed(gamma, QStringLiteral("restartTunnelButton")), nullptr);
    EXPECT_EQ(findNamed(gamma, QStringLiteral("disconnectButton")), nullptr);
    // pick() chooses by the language in force, so the expected text follows the same choice as the
    // window's.
    EXPECT_EQ(findNamed(root, QStringLiteral("statusText"))->property("text").toString(),
              base::L10n::pick("LAN / Direct mode", "局域网 / 直连模式"));
}

}  // namespace
}  // namespace shelltest
