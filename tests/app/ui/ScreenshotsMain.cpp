// Draws every view of the application, in the language its environment asks for (LANGUAGE,
// LANG), over a home folder like a team member's, and writes one picture per window and state:
// <window>-<state>-<en|zh>.png in the folder given.
//
//   quorix-screenshots FOLDER

#include <QApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "AppFakes.h"
#include "DeviceCache.h"
#include "FileWindowHost.h"
#include "HeldSecretStore.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "TestStreamWindow.h"
#include "XvfbDisplay.h"
#include "app/AppDelegate.h"
#include "app/CredentialSheetState.h"
#include "app/SetupWizardState.h"
#include "base/L10n.h"
#include "files/FileTransferListModels.h"
#include "files/FileTransferSession.h"
#include "files/StreamFileDropState.h"
#include "files/TransferQueueRules.h"
#include "stream/StreamPacketsFromHost.h"
#include "ui/Icons.h"
#include "viewer/StreamViewerWindow/ToolbarTipState.h"

// Runs the application twice inside one process, first over a home without devices and then over
// one with three, and photographs its windows. A Shots object ties the output folder to one
// window; it finds items and popups by walking the visual tree, clicks them, waits for them and
// saves the picture. The draw functions each bring up one group of views and return an empty
// string on success or the reason for the first step that failed, and main skips the remaining
// groups after a failure. What is drawn comes from fake homes, a real test host, a loopback bridge
// or a fixture session. Waits run the main loop, so bindings, animations and network answers go on
// while a step waits.
Q_IMPORT_QML_PLUGIN(QuorixPlugin)

namespace {

using namespace std::chrono_literals;

// The menus of the menu bar from the left, as the pictures are named.
constexpr const char* kMenuNames[] = {"quorix", "edit", "view", "window"};

// Borrows the window, which must outlive the object. Pointers it hands out belong to the window's
// tree and hold only as long as the view they come from, so look an item up again after a sheet or
// tab has changed.
class Shots {
public:
    Shots(QString folder, QQuickWindow& window) : folder_(std::move(folder)), window_(window) {}

    bool take(const char* view, const QString& state) {
        // The four parts are filled in by one arg() call, so a percent sign inside the folder's
        // name is not taken for a placeholder. Folder "out", view "main" and state "devices" in
        // English give out/main-devices-en.png.
        const QString path =
            QStringLiteral("%1/%2-%3-%4.png")
                .arg(folder_, QString::fromLatin1(view), state,
                     base::L10n::isChinese() ? QStringLiteral("zh") : QStringLiteral("en"));
        // A grab that fails gives a null image, and saving a null image returns false, so both
        // kinds of failure end here. The picture format follows from the .png suffix.
        if (!window_.grabWindow().save(path)) {
            std::fprintf(stderr, "quorix-screenshots: cannot write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
    }

    // The items of `type` (a class name part) under the window's root, in the order they show.
    QList<QQuickItem*> items(const char* type) const {
        QList<QQuickItem*> found;
        // A std::function, because the lambda has to call itself. The class name is matched in
        // part since types written in QML carry a generated suffix after their name.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->isVisible() &&
                QString::fromLatin1(item->metaObject()->className()).contains(QLatin1String(type)))
                found << item;
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(window_.contentItem());
        // Positions are compared in scene coordinates because the items may have different
        // parents. Items with the same x come in no fixed order.
        std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene({}).x() < b->mapToScene({}).x();
        });
        return found;
    }

    // The first visible item named `name`, in the window or its popups.
    QQuickItem* named(const QString& name) const {
        // Depth first, so where several visible items share a name, the one earliest in the tree
        // is returned. Null when there is none.
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
            if (item->isVisible() && item->objectName() == name)
                return item;
            for (QQuickItem* child : item->childItems()) {
                if (QQuickItem* found = walk(child))
                    return found;
            }
            return nullptr;
        };
        // Starts one level above the content item where it has a parent, so that its siblings are
        // searched as well.
        return walk(window_.contentItem()->parentItem() ? window_.contentItem()->parentItem()
                                                        : window_.contentItem());
    }

    // The open popup (a sheet, a menu) named `name`: its item's owner.
    QObject* popup(const QString& name) const {
        // A popup is a QObject and not an item, so the walk cannot meet it directly. It meets the
        // visible item whose QObject parent is the popup, and checks the type by its class name
        // because QQuickPopup has no public header.
        std::function<QObject*(QQuickItem*)> walk = [&](QQuickItem* item) -> QObject* {
            if (item->isVisible() && item->parent() && item->parent()->objectName() == name &&
                item->parent()->inherits("QQuickPopup"))
                return item->parent();
            for (QQuickItem* child : item->childItems()) {
                if (QObject* found = walk(child))
                    return found;
            }
            return nullptr;
        };
        return walk(window_.contentItem()->parentItem() ? window_.contentItem()->parentItem()
                                                        : window_.contentItem());
    }
    QObject* waitPopup(const QString& name) {
        QObject* found = nullptr;
        // Searches again on each check, as a loader may create the popup late. The last result
        // stays in `found`, so running out of time returns null. A popup found here may still be
        // animating; waitOpened() covers the rest.
        support::runMainQueueUntil(10s, [&] { return (found = popup(name)) != nullptr; });
        return found;
    }

    // Until the item named `name` shows.
    QQuickItem* waitNamed(const QString& name) {
        QQuickItem* found = nullptr;
        // Returns null after 10 seconds without a match, so callers can test the pointer in place
        // of a separate flag.
        support::runMainQueueUntil(10s, [&] { return (found = named(name)) != nullptr; });
        return found;
    }

    void click(QQuickItem& item) {
        // Aims at the middle of the item in scene coordinates. The event goes to whatever lies on
        // top at that point, so the item must be inside the window and uncovered.
        QTest::mouseClick(&window_, Qt::LeftButton, {},
                          item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
    }

    // Until a popup (a menu, a dialog) has finished opening.
    bool waitOpened(QObject& popup) {
        // The property turns true once the enter transition has ended, which keeps half-faded
        // popups out of the pictures.
        return support::runMainQueueUntil(10s, [&] { return popup.property("opened").toBool(); });
    }
    bool waitClosed(QObject& popup) {
        // Waits on `visible` and not on `opened`, because `opened` drops as soon as the exit
        // transition starts while the popup is still on screen. The popup object must survive its
        // closing; for one that is destroyed use waitSheetGone().
        return support::runMainQueueUntil(10s, [&] { return !popup.property("visible").toBool(); });
    }
    // A sheet goes with its loader once closed: until no popup of that name shows.
    bool waitSheetGone(const QString& name) {
        // Looks the sheet up by name on each check and holds no pointer to it, since the object
        // may be deleted while this waits.
        return support::runMainQueueUntil(10s, [&] { return popup(name) == nullptr; });
    }

    QQuickWindow& window() { return window_; }

private:
    QString folder_;
    QQuickWindow& window_;
};

// The sheets of the main window, opened by their buttons as a person opens them.
QString drawSheets(Shots& shots, app::QuorManager& manager) {
    // Returns an empty string once both sheets are drawn and closed again, or the reason for the
    // first step that failed. The other draw functions keep to the same convention.
    QQuickItem* add = shots.waitNamed(QStringLiteral("addMachineButton"));
    if (!add)
        return QStringLiteral("the add-machine button did not show");
    // Below the cards, it may lie under the scroll view's edge.
    QMetaObject::invokeMethod(add, "clicked");
    QObject* sheet = shots.waitPopup(QStringLiteral("addMachineSheet"));
    if (!sheet || !shots.waitOpened(*sheet))
        return QStringLiteral("the add-machine sheet did not open");
    if (!shots.take("main", QStringLiteral("add-machine")))
        return QStringLiteral("the add-machine sheet could not be written");
    shots.click(*shots.named(QStringLiteral("cancelButton")));
    // The sheet has to be gone before the next step: button names such as cancelButton recur in
    // other sheets, and named() takes the first visible match.
    if (!shots.waitSheetGone(QStringLiteral("addMachineSheet")))
        return QStringLiteral("the add-machine sheet did not close");

    // Logged before the sheet is opened, so the lines are there when it first draws. The third one
    // carries tags, and the picture shows whether they appear as typed.
    manager.appendLog(QStringLiteral("design-studio"),
                      QStringLiteral("Stream route [Auto -> LAN]: ws://192.168.7.21:6088/stream"));
    manager.appendLog(QStringLiteral("design-studio"),
                      QStringLiteral("LAN High Performance: vnc://192.168.7.21"));
    manager.appendLog(QStringLiteral("design-studio"),
                      QStringLiteral("<b>not bold</b> a line as the tunnel wrote it, long enough "
                                     "to run past the right edge of the sheet and scroll"));
    QQuickItem* logs = shots.waitNamed(QStringLiteral("logsButton"));
    if (!logs)
        return QStringLiteral("the first card has no log button");
    shots.click(*logs);
    QObject* logSheet = shots.waitPopup(QStringLiteral("logSheet"));
    if (!logSheet || !shots.waitOpened(*logSheet))
        return QStringLiteral("the log sheet did not open");
    if (!shots.take("main", QStringLiteral("log")))
        return QStringLiteral("the log sheet could not be written");
    shots.click(*shots.named(QStringLiteral("closeButton")));
    if (!shots.waitSheetGone(QStringLiteral("logSheet")))
        return QStringLiteral("the log sheet did not close");
    return {};
}

// What did not show as expected; empty once every view has been drawn.
// The set-up wizard in its three modes and with an error, and the two login sheets.
// `keyring` is the secret store behind the application's credential store.
QString drawSetupAndLogins(Shots& shots, app::AppDelegate& delegate, HeldSecretStore& keyring) {
    app::QuorManager& manager = *delegate.manager();
    // Opened through the manager's flag, the same one the "later" button has to clear at the end.
    manager.setShowingOnboarding(true);
    QObject* wizard = shots.waitPopup(QStringLiteral("setupWizard"));
    if (!wizard || !shots.waitOpened(*wizard))
        return QStringLiteral("the set-up wizard did not open");
    // A stored control centre opens the join mode.
    if (!shots.take("main", QStringLiteral("wizard-join")))
        return QStringLiteral("the wizard could not be written");
    // This is the state object behind the open wizard. Text that is not a link makes parse() leave
    // an error, and the short wait lets the bindings redraw before the picture.
    app::SetupWizardState& state = delegate.mainState()->wizardState();
    state.setPairingPaste(QStringLiteral("not a link"));
    state.parse();
    support::runMainQueueFor(100ms);
    if (!shots.take("main", QStringLiteral("wizard-join-error")))
        return QStringLiteral("the wizard's error could not be written");
    // The join mode is already drawn, so the loop visits 0 and 2. Mode 0 clicks the item mode-0
    // and writes main-wizard-quick-start with the language suffix.
    for (const auto& [mode, name] : {std::pair{0, "quick-start"}, std::pair{2, "cloudflare"}}) {
        QQuickItem* tab = shots.named(QStringLiteral("mode-%1").arg(mode));
        if (!tab)
            return QStringLiteral("the wizard has no mode %1").arg(mode);
        shots.click(*tab);
        support::runMainQueueFor(100ms);
        if (!shots.take("main", QStringLiteral("wizard-") + QLatin1String(name)))
            return QStringLiteral("the wizard's mode %1 could not be written").arg(mode);
    }
    shots.click(*shots.named(QStringLiteral("laterButton")));
    // Both ends are checked: the sheet has left the screen and the manager no longer wants it
    // shown. With the flag still set, the wizard would count as open for the steps that follow.
    if (!shots.waitSheetGone(QStringLiteral("setupWizard")) || manager.showingOnboarding())
        return QStringLiteral("the wizard did not close");

    app::CredentialSheetState& logins = delegate.mainState()->credentialSheet();
    // Each picture's name goes with the call that opens its sheet. Of the two devices, build-box
    // must have a stored login beforehand and design-studio none, so the two device sheets differ.
    const std::pair<const char*, std::function<void()>> sheets[] = {
        {"login-device", [&] { logins.openDevice(QStringLiteral("design-studio")); }},
        {"login-device-saved", [&] { logins.openDevice(QStringLiteral("build-box")); }},
        {"login-host", [&] { logins.openHost(); }},
    };
    for (const auto& [name, open] : sheets) {
        open();
        QObject* sheet = shots.waitPopup(QStringLiteral("credentialSheet"));
        // An opened sheet may still be reading its login, so the picture also waits for loading()
        // to end.
        if (!sheet || !shots.waitOpened(*sheet) ||
            !support::runMainQueueUntil(10s, [&] { return !logins.loading(); }))
            return QStringLiteral("the %1 sheet did not open").arg(QLatin1String(name));
        if (!shots.take("main", QLatin1String(name)))
            return QStringLiteral("the %1 sheet could not be written").arg(QLatin1String(name));
        shots.click(*shots.named(QStringLiteral("cancelButton")));
        if (!shots.waitSheetGone(QStringLiteral("credentialSheet")))
            return QStringLiteral("the %1 sheet did not close").arg(QLatin1String(name));
    }
    // A save that the keyring holds, as it does for an unlock prompt.
    logins.openDevice(QStringLiteral("design-studio"));
    QObject* sheet = shots.waitPopup(QStringLiteral("credentialSheet"));
    if (!sheet || !shots.waitOpened(*sheet) ||
        !support::runMainQueueUntil(10s, [&] { return !logins.loading(); }))
        return QStringLiteral("the saving sheet did not open");
    logins.setPassword(QStringLiteral("password"));
    // The store is held before save() starts, so the save cannot finish early. The 300 ms then
    // give the sheet time to show that it is saving.
    keyring.hold();
    logins.save();
    support::runMainQueueFor(300ms);
    const bool drawn = shots.take("main", QStringLiteral("login-device-saving"));
    // Released before the result is looked at, so a picture that could not be written does not
    // leave the save held.
    keyring.release();
    if (!drawn)
        return QStringLiteral("the saving sheet could not be written");
    // Nothing is clicked here: the sheet closes by itself when the save completes, so its going
    // away also shows that the save went through.
    if (!shots.waitSheetGone(QStringLiteral("credentialSheet")))
        return QStringLiteral("the saving sheet did not close");
    return {};
}

QString drawEverything(Shots& shots, app::QuorManager& manager) {
    // The cards settle once the reachability probe and the credential check have answered.
    support::runMainQueueUntil(10s, [&] {
        // Two answers about two machines: the probe's for design-studio and the credential check's
        // for build-box. Running out of time is no failure; the picture is then taken of what has
        // arrived.
        return manager.lanReachable().contains(QStringLiteral("design-studio")) &&
               manager.savedCredSlugs().contains(QStringLiteral("build-box"));
    });
    if (!shots.take("main", QStringLiteral("devices")))
        return QStringLiteral("the main window could not be written");
    if (QString failure = drawSheets(shots, manager); !failure.isEmpty())
        return failure;

    // items() orders the titles from left to right, which is what lets index i pick the matching
    // entry of kMenuNames.
    const QList<QQuickItem*> menuTitles = shots.items("MenuBarItem");
    if (menuTitles.isEmpty())
        return QStringLiteral("the main window has no menu bar");
    for (qsizetype i = 0; i < menuTitles.size(); ++i) {
        // Four names are listed, so a fifth title, at index 4, would be drawn as "menu5" and not
        // read past the end of the array.
        const QString name = i < qsizetype(std::size(kMenuNames))
                                 ? QString::fromLatin1(kMenuNames[i])
                                 : QStringLiteral("menu%1").arg(i + 1);
        QObject* menu = qvariant_cast<QObject*>(menuTitles[i]->property("menu"));
        if (!menu)
            return QStringLiteral("the menu bar's %1 item has no menu").arg(name);
        shots.click(*menuTitles[i]);
        if (!shots.waitOpened(*menu))
            return QStringLiteral("the %1 menu did not open").arg(name);
        if (!shots.take("main", QStringLiteral("menu-") + name))
            return QStringLiteral("the %1 menu could not be written").arg(name);
        // Closed by its title again: Escape leaves the bar waiting for a second click.
        shots.click(*menuTitles[i]);
        // The next title is clicked only after this menu has left the screen, since an open menu
        // can take that click for itself.
        if (!shots.waitClosed(*menu))
            return QStringLiteral("the %1 menu did not close").arg(name);
    }

    // The About dialog, through the first item of the Quorix menu as a person opens it.
    QObject* menu = qvariant_cast<QObject*>(menuTitles.first()->property("menu"));
    shots.click(*menuTitles.first());
    if (!shots.waitOpened(*menu))
        return QStringLiteral("the Quorix menu did not open again");
    QQuickItem* about = nullptr;
    // itemAt() is reached by name through the meta-object. Menu and caller share a thread, so the
    // call is direct and `about` is filled in when it returns; it stays null if the menu is empty.
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, about), Q_ARG(int, 0));
    if (!about)
        return QStringLiteral("the Quorix menu has no first item");
    shots.click(*about);
    QObject* dialog = nullptr;
    // The dialog is looked for by type among the window's QObject descendants, without needing an
    // object name. If there are several, the last one found is used.
    for (QObject* object : shots.window().findChildren<QObject*>()) {
        if (object->inherits("QQuickDialog"))
            dialog = object;
    }
    if (!dialog || !shots.waitOpened(*dialog))
        return QStringLiteral("the About dialog did not open");
    if (!shots.take("about", QStringLiteral("default")))
        return QStringLiteral("the About dialog could not be written");
    return {};
}

// Shows `window` at a size of its own, once it is on screen.
bool showStreamWindow(app::PlainStreamWindow& window) {
    // Returns false only when the window is not exposed within 20 seconds. The resize comes after
    // that, so a size given while the window is being mapped does not replace it, and a size that
    // is not reached still counts as shown.
    window.show();
    if (!support::runMainQueueUntil(20s, [&] { return window.window()->isExposed(); }))
        return false;
    window.window()->resize(1100, 680);
    support::runMainQueueUntil(5s, [&] { return window.window()->size() == QSize(1100, 680); });
    support::runMainQueueFor(300ms);
    return true;
}

// A device's file session as the queue view and the toast read it, holding a queue of every
// state: transfers on loopback finish before a picture can be taken.
class FixtureFileSession final : public QObject, public files::FileTransferSession {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel* items READ itemsModel CONSTANT)
    Q_PROPERTY(int activeTransferCount READ activeTransferCount CONSTANT)
    Q_PROPERTY(QString queueTitle READ queueTitle CONSTANT)
    Q_PROPERTY(bool showsClearFinished READ showsClearFinished CONSTANT)
    Q_PROPERTY(QString clearFinishedText READ clearFinishedText CONSTANT)
    Q_PROPERTY(QString folderBadgeText READ folderBadgeText CONSTANT)
    Q_PROPERTY(QString cancelTip READ cancelTip CONSTANT)
    Q_PROPERTY(QString revealTip READ revealTip CONSTANT)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)

public:
    // The queue is filled here and the class's own methods do not change it later, which is why
    // the properties can be CONSTANT and carry no notify signals.
    FixtureFileSession() {
        using files::FileTransferDirection;
        using files::FileTransferState;
        using Adjust = std::function<void(files::FileTransferItem&)>;
        // The name doubles as the id, so names must differ. `adjust` sets the fields that just
        // some rows need and runs before the item is moved into the model.
        const auto add = [this](const char* name, FileTransferDirection direction,
                                FileTransferState state, int64_t total, int64_t done, double speed,
                                bool folder = false, const Adjust& adjust = {}) {
            files::FileTransferItem item;
            item.id = QString::fromUtf8(name);
            item.fileName = item.id;
            item.direction = direction;
            item.state = state;
            item.totalBytes = total;
            item.transferredBytes = done;
            item.speedBps = speed;
            item.isDirectory = folder;
            if (adjust)
                adjust(item);
            // Put in front, so the eighth and last item added, design-system-v4.sketch, is row 0
            // and the first, the holiday archive, is row 7.
            items_.prepend(std::move(item));
        };
        // Oldest first: the newest ends on top.
        add("holiday-photos-2025-final-selection-for-print.zip", FileTransferDirection::upload,
            FileTransferState::cancelled, 52428800, 1048576, 0);
        // Failed early on: 10485760 of 734003200 bytes is one seventieth, about 1.4 percent.
        add("render-out.mov", FileTransferDirection::download, FileTransferState::failed, 734003200,
            10485760, 0, false, [](files::FileTransferItem& item) {
                item.failureMessage = QStringLiteral("Connection interrupted");
            });
        // The path saved for an upload lies on the other machine, so this row gets no localPath.
        add("Quarterly report.pdf", FileTransferDirection::upload, FileTransferState::done, 2411724,
            2411724, 3145728, false, [](files::FileTransferItem& item) {
                item.savedPath = QStringLiteral("/Users/mira/Downloads/Quarterly report.pdf");
            });
        add("screenshot 2026-12-01.png", FileTransferDirection::download, FileTransferState::done,
            483328, 483328, 0, false, [](files::FileTransferItem& item) {
                item.savedPath = QStringLiteral("/home/lee/Downloads/screenshot 2026-12-01.png");
                // A finished download lies on this machine, so the saved path is its local path
                // too.
                item.localPath = *item.savedPath;
            });
        // A total of 0 beside 91226112 bytes moved (87 MiB) makes a row without a usable ratio, so
        // its progress cannot be drawn as a share of the total.
        add("assets", FileTransferDirection::download, FileTransferState::finalizing, 0, 91226112,
            0, true);
        add("Project Files", FileTransferDirection::upload, FileTransferState::preparing, 0, 0, 0,
            true);
        add("notes.txt", FileTransferDirection::upload, FileTransferState::queued, 1532, 0, 0);
        // 95 of 150 MiB, about 63 percent. At 12.4 MiB per second the remaining 55 MiB would take
        // some 4.4 seconds.
        add("design-system-v4.sketch", FileTransferDirection::upload, FileTransferState::running,
            157286400, 99614720, 12.4 * 1048576);
    }

    QAbstractListModel* itemsModel() { return &items_; }
    int activeTransferCount() const override {
        int count = 0;
        // Counted from the same items the list shows, so the number and the rows cannot disagree.
        for (const files::FileTransferItem& item : items_.items())
            count += files::isActive(item.state) ? 1 : 0;
        return count;
    }
    // Derived from the number of rows, finished ones included, so the eight rows above give the
    // title for 8.
    QString queueTitle() const {
        return files::transferQueue::headerTitle(int(items_.items().size()));
    }
    bool showsClearFinished() const {
        return files::transferQueue::showsClearFinished(items_.items());
    }
    // These texts come from the transfer queue's own rules and are not spelled out here, so the
    // pictures follow a change of wording there.
    static QString clearFinishedText() { return files::transferQueue::clearFinishedText(); }
    static QString folderBadgeText() { return files::transferQueue::folderBadgeText(); }
    static QString cancelTip() { return files::transferQueue::cancelTip(); }
    static QString revealTip() { return files::transferQueue::revealTip(); }
    static QString retryText() { return files::transferQueue::retryText(); }
    // Invokable so that the view can call them by name; the bodies are empty because the queue
    // must stay as the constructor made it.
    Q_INVOKABLE void cancelTransfer(const QString&) {}
    Q_INVOKABLE void retryTransfer(const QString&) {}
    Q_INVOKABLE void clearFinished() {}

    // The callback is dropped, so this session reports no transfer activity to whoever registers
    // for it.
    void setOnTransferActivity(std::function<void()>) override {}
    void enqueueUploads(const QList<QUrl>&, const QString&) override {}
    void disconnectInternal(bool) override {}

private:
    files::FileTransferItemsModel items_;
};

// The transfer queue alone in a window, as the file-transfer window shows it under its browser.
QString drawTransferQueue(const QString& folder) {
    // Session and engine are declared before the item made from them. Locals are destroyed in
    // reverse order, so the item goes while both still exist.
    FixtureFileSession session;
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(
        &engine, QUrl(QStringLiteral("qrc:/qt/qml/Quorix/qml/FileTransfer/TransferQueueView.qml")));
    // The session is passed as an initial property so that it is set before the view's bindings
    // first run. The cast gives null if loading failed or the root is no item, and errorString()
    // then tells why.
    std::unique_ptr<QQuickItem> queue(
        qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("session"), QVariant::fromValue<QObject*>(&session)}})));
    if (!queue)
        return QStringLiteral("the queue view did not load: ") + component.errorString();
    QQuickWindow window;
    window.setColor(QColor(0xEC, 0xEC, 0xEC));
    // Leaves a strip of 40 pixels above the queue: an implicit height of 300 gives a window of 340
    // with the queue at y 40. The height is still provisional here and is set again after the rows
    // are laid out.
    window.resize(680, int(queue->implicitHeight()) + 40);
    // Sets the visual parent only. The unique_ptr keeps ownership, and the window, declared later,
    // is destroyed first and lets go of the item.
    queue->setParentItem(window.contentItem());
    queue->setY(40);
    queue->setWidth(680);
    window.show();
    if (!support::runMainQueueUntil(10s, [&] { return window.isExposed(); }))
        return QStringLiteral("the queue's window did not show");
    // The list knows its height once its rows are laid out.
    support::runMainQueueFor(300ms);
    window.resize(680, int(queue->implicitHeight()) + 40);
    support::runMainQueueFor(300ms);
    Shots shots(folder, window);
    if (!shots.take("files", QStringLiteral("queue")))
        return QStringLiteral("the queue could not be written");
    // The finished rows further down.
    QQuickItem* list = shots.named(QStringLiteral("queueList"));
    if (!list)
        return QStringLiteral("the queue has no list");
    // Moves the list without a drag. The rows scrolled into view need a moment to be created,
    // hence the wait that follows.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    support::runMainQueueFor(300ms);
    if (!shots.take("files", QStringLiteral("queue-finished")))
        return QStringLiteral("the queue's finished rows could not be written");
    window.close();
    return {};
}

// The test host on a 1920x1080 screen of its own painted `colour`, serving the screenshots'
// device on ports of its own.
struct ScreenshotHost {
    ScreenshotHost(support::ScratchFolder& scratch, const QString& colour)
        : screen(scratch, "1920x1080x24"), log(scratch.file("host.log")) {
        // Painted before the host starts, so the first picture it captures already has the colour.
        support::paintRoot(screen.name(), colour);
        process = support::startTestHost(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(screen.name())},
             {QStringLiteral("QUORIX_TEST_SECRET"), secret()},
             {QStringLiteral("QUORIX_TEST_SLUG"), slug()},
             {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
             {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
            log);
        // Left empty if no ready line comes within 30 seconds. The constructor does not report
        // that itself; callers test `ready` and then use failure().
        ready = support::testHostReadyLine(*process, 30s);
    }
    ~ScreenshotHost() {
        // The destructor's body runs before the members are destroyed, so the host is asked to
        // leave while its X screen is still up, and gets 15 seconds to do so.
        process->terminate();
        process->waitForFinished(15000);
    }
    ScreenshotHost(const ScreenshotHost&) = delete;
    ScreenshotHost& operator=(const ScreenshotHost&) = delete;

    // Host and viewer must agree on secret and slug, so callers building a route take them from
    // here.
    static QString secret() { return QStringLiteral("screenshots passphrase"); }
    static QString slug() { return QStringLiteral("design-studio"); }
    // Reads the log when called, so it includes what the host wrote up to that moment.
    QString failure() const {
        return QStringLiteral("the test host did not start: ") +
               QString::fromStdString(support::fileContents(log));
    }

    // The order matters: the process needs the screen and the log path when it starts. In reverse,
    // the process object is destroyed before the display it ran on.
    support::XvfbDisplay screen;
    std::string log;
    std::unique_ptr<QProcess> process;
    std::optional<QJsonObject> ready;
};

// The stream window's drop hint and transfer toast over the test host's picture.
QString drawStreamFileDrop(const QString& folder) {
    // Declared ahead of the host and the window, whose log and settings live in this folder.
    support::ScratchFolder scratch;
    const ScreenshotHost host(scratch, QStringLiteral("#4a6d52"));
    if (!host.ready)
        return host.failure();
    const QString secret = ScreenshotHost::secret();
    const QString slug = ScreenshotHost::slug();
    const std::optional<QJsonObject>& ready = host.ready;
    // The request below stores a plain pointer to the session, so it is declared first and
    // outlives the window.
    FixtureFileSession session;
    const network::ResolvedStreamRoute route =
        support::testHostRoute(ready->value("bridgePort").toInt(), secret, slug,
                               QStringLiteral("LAN"), support::TestHostDatagrams::none);
    app::StreamViewerRequest request;
    request.device.slug = slug;
    request.device.name = QStringLiteral("Design Studio");
    request.initialTransport = model::StreamTransportMode::lan;
    // The route is captured by value and handed over at once, so connecting does not wait for a
    // lookup.
    request.resolveRoute = [route](model::StreamTransportMode,
                                   std::function<void(network::ResolvedStreamRoute)> done) {
        done(route);
    };
    request.fileTransferSession = &session;
    request.onClosed = [] {};
    viewer::StreamViewerController::Environment environment;
    environment.audio = platform::makeSystemAudio();
    app::PlainStreamWindow window(std::move(request), std::move(environment),
                                  model::ConfigPaths(QString::fromStdString(scratch.file("home"))));
    if (!showStreamWindow(window))
        return QStringLiteral("the stream window did not show");
    if (!support::runMainQueueUntil(30s, [&] { return window.controller().isConnected(); }))
        return QStringLiteral("the stream window did not connect to the test host");
    // Gives the host's picture time to settle before the hint is laid over it.
    support::runMainQueueFor(1500ms);
    Shots shots(folder, *window.window());
    files::StreamFileDropState& drop = *window.controller().fileDropState();
    // The count is set before the flag, so the hint comes up already saying 2. Taking it down goes
    // the other way round, so it does not show 0 files on its way out.
    drop.setHoveredFileCount(2);
    drop.setHoveringFiles(true);
    support::runMainQueueFor(300ms);
    if (!shots.take("stream", QStringLiteral("drop-hint")))
        return QStringLiteral("the drop hint could not be written");
    drop.setHoveringFiles(false);
    drop.setHoveredFileCount(0);
    // The fixture session discards its activity callback, so it sends nothing that could end the
    // toast before the picture.
    drop.showToastUntilActivity();
    support::runMainQueueFor(300ms);
    if (!shots.take("stream", QStringLiteral("toast")))
        return QStringLiteral("the toast could not be written");
    window.window()->close();
    support::runMainQueueFor(200ms);
    return {};
}

// The menus of the stream window's band, opened by their buttons.
QString drawStreamMenus(Shots& shots) {
    // Each button stands beside the popup it opens. The picture's name is the popup's without
    // "Menu": telemetryMenu is written as stream-menu-telemetry with the language suffix.
    const std::pair<const char*, const char*> menus[] = {{"telemetryMenuButton", "telemetryMenu"},
                                                         {"displayMenuButton", "displayMenu"},
                                                         {"moreMenuButton", "moreMenu"}};
    for (const auto& [button, name] : menus) {
        QQuickItem* opener = shots.named(QString::fromLatin1(button));
        if (!opener)
            return QStringLiteral("the stream window has no %1").arg(QLatin1String(button));
        shots.click(*opener);
        QObject* menu = shots.waitPopup(QString::fromLatin1(name));
        if (!menu || !shots.waitOpened(*menu))
            return QStringLiteral("the %1 did not open").arg(QLatin1String(name));
        support::runMainQueueFor(200ms);
        if (!shots.take("stream", QStringLiteral("menu-") +
                                      QString::fromLatin1(name).remove(QStringLiteral("Menu"))))
            return QStringLiteral("the %1 could not be written").arg(QLatin1String(name));
        // Closed by its own method and waited for, because an open menu could take the click meant
        // for the next button.
        QMetaObject::invokeMethod(menu, "close");
        if (!shots.waitClosed(*menu))
            return QStringLiteral("the %1 did not close").arg(QLatin1String(name));
    }
    return {};
}

// The stream window live against the test host on a screen of its own: the band, its menus, a
// tip, the performance overlay and the lock's pill.
QString drawLiveStreamWindow(const QString& folder) {
    support::ScratchFolder scratch;
    const ScreenshotHost host(scratch, QStringLiteral("#35577d"));
    if (!host.ready)
        return host.failure();
    const QString secret = ScreenshotHost::secret();
    const QString slug = ScreenshotHost::slug();
    const std::optional<QJsonObject>& ready = host.ready;
    // The datagram port is passed along with the route, since this window uses direct datagrams.
    // The host was started with port 0, so both numbers come from its ready line.
    const auto window = support::makeStreamWindow(
        support::testHostRoute(ready->value("bridgePort").toInt(), secret, slug,
                               QStringLiteral("LAN"), support::TestHostDatagrams::direct),
        slug, QStringLiteral("Design Studio"),
        model::ConfigPaths(QString::fromStdString(scratch.file("home"))),
        uint16_t(ready->value("datagramPort").toInt()));
    if (!showStreamWindow(*window))
        return QStringLiteral("the stream window did not show");
    if (!support::runMainQueueUntil(30s, [&] { return window->controller().isConnected(); }))
        return QStringLiteral("the stream window did not connect to the test host");
    // The counters of a second or two.
    support::runMainQueueFor(2500ms);
    Shots shots(folder, *window->window());
    if (!shots.take("stream", QStringLiteral("live")))
        return QStringLiteral("the live stream window could not be written");
    if (QString failure = drawStreamMenus(shots); !failure.isEmpty())
        return failure;

    QQuickItem* files = shots.named(QStringLiteral("fileTransferButton"));
    if (!files)
        return QStringLiteral("the stream window has no file button");
    // Moves the pointer over the middle of the button without pressing it. A tip may come up after
    // a delay, so the code waits for the tip's state and not for a fixed time.
    QTest::mouseMove(window->window(),
                     files->mapToScene(QPointF(files->width() / 2, files->height() / 2)).toPoint());
    if (!support::runMainQueueUntil(3s, [&] { return window->controller().tipState()->hasTip(); }))
        return QStringLiteral("the file button's tip did not show");
    support::runMainQueueFor(300ms);
    if (!shots.take("stream", QStringLiteral("tip")))
        return QStringLiteral("the tip could not be written");
    // Takes the pointer off the button and onto the stage, inside the 1100 by 680 window, so that
    // the tip is not held open for the next picture.
    QTest::mouseMove(window->window(), QPoint(500, 400));

    // The overlay and the lock's pill are switched on together and share one picture. The wait
    // gives the overlay time to fill in its figures.
    window->controller().perfStats()->setShowPerfHud(true);
    window->controller().setRelativeMouseLock(true);
    support::runMainQueueFor(1200ms);
    if (!shots.take("stream", QStringLiteral("overlay-lock")))
        return QStringLiteral("the overlay could not be written");
    // The lock is let go before the window closes, so it does not close with the pointer still
    // captured.
    window->controller().setRelativeMouseLock(false);
    window->window()->close();
    support::runMainQueueFor(200ms);
    return {};
}

// The panels on the stage: connecting, the host's lock with a failed unlock, and a route that
// cannot be reached.
QString drawStreamPanels(const QString& folder) {
    support::ScratchFolder scratch;
    const model::ConfigPaths paths(QString::fromStdString(scratch.file("home")));
    // A bridge in place of a host: no picture is sent through it here, so the window stays in its
    // connecting state until the lock packet arrives.
    support::LoopbackBridge bridge;
    network::ResolvedStreamRoute route;
    route.wsURL = bridge.streamURL();
    route.routeLabel = QStringLiteral("P2P·UDP");
    const auto locked = support::makeStreamWindow(route, QStringLiteral("build-box"),
                                                  QStringLiteral("Build Box"), paths);
    if (!showStreamWindow(*locked))
        return QStringLiteral("the stream window did not show");
    Shots shots(folder, *locked->window());
    if (!shots.take("stream", QStringLiteral("connecting")))
        return QStringLiteral("the connecting window could not be written");
    // A lock state sent before the control connection is open would have no one to receive it.
    if (!support::runMainQueueUntil(10s, [&] { return bridge.isOpen(QStringLiteral("/control")); }))
        return QStringLiteral("the stream window did not reach the bridge");
    // One packet brings both things the picture needs, the locked screen and the answer to an
    // unlock with a wrong password.
    bridge.send(QStringLiteral("/control"),
                stream::buildLockState({true, true, stream::UnlockStatus::wrongPassword}));
    if (!support::runMainQueueUntil(5s, [&] { return locked->controller().remoteScreenLocked(); }))
        return QStringLiteral("the lock did not show");
    support::runMainQueueFor(300ms);
    if (!shots.take("stream", QStringLiteral("locked")))
        return QStringLiteral("the lock panel could not be written");
    locked->window()->close();
    support::runMainQueueFor(200ms);

    // Carries a label but no address, so there is nothing to connect to and the window has to
    // report an error.
    network::ResolvedStreamRoute unreachable;
    unreachable.routeLabel = QStringLiteral("EasyTier");
    const auto failed = support::makeStreamWindow(unreachable, QStringLiteral("attic"),
                                                  QStringLiteral("Attic"), paths);
    if (!showStreamWindow(*failed))
        return QStringLiteral("the failing stream window did not show");
    // The error is waited for as a value in the controller; the panel that shows it needs the
    // extra 300 ms.
    if (!support::runMainQueueUntil(
            5s, [&] { return failed->controller().errorMessage().has_value(); }))
        return QStringLiteral("the unreachable route showed no error");
    support::runMainQueueFor(300ms);
    Shots failedShots(folder, *failed->window());
    if (!failedShots.take("stream", QStringLiteral("error")))
        return QStringLiteral("the error panel could not be written");
    failed->window()->close();
    support::runMainQueueFor(200ms);
    return {};
}

// Scrolls the scroll view named `name` to its end.
bool scrollToEnd(Shots& shots, const QString& name) {
    // What just changed is laid out first.
    support::runMainQueueFor(200ms);
    QQuickItem* scroll = shots.named(name);
    // A ScrollView keeps its Flickable in the contentItem property. A missing view and one without
    // a content item both end as null, which the caller sees as false.
    auto* flickable = scroll ? scroll->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!flickable)
        return false;
    // The end is the content height less the visible height: 1400 in a view of 600 gives 800.
    // Content shorter than the view, say 400, would give -200 and is held at 0.
    flickable->setProperty("contentY", std::max(0.0, flickable->property("contentHeight").toReal() -
                                                         flickable->height()));
    support::runMainQueueFor(300ms);
    return true;
}

// The share tab, and the settings tab from the top and, with its groups open, from the bottom.
QString drawTabs(Shots& shots, app::MainWindowState& main) {
    // Tab 1 is sharing, 2 the settings and 0 the devices. The tab is chosen through the state and
    // not by a click, so the wait for an item of the tab is what shows that the switch took
    // effect.
    main.setSelectedTab(1);
    if (!shots.waitNamed(QStringLiteral("sharingCard")))
        return QStringLiteral("the share tab did not show");
    support::runMainQueueFor(600ms);
    if (!shots.take("main", QStringLiteral("share")))
        return QStringLiteral("the share tab could not be written");
    // The credential row's "Set Up" opens the host sheet over the tab.
    QQuickItem* credentialRow = shots.named(QStringLiteral("hostRow7"));
    QQuickItem* setUp = nullptr;
    // Looks among the row's direct children only, because other rows have a button of the same
    // name. If the row itself is missing, the loop runs over an empty list and the check below
    // reports it.
    for (QQuickItem* child : credentialRow ? credentialRow->childItems() : QList<QQuickItem*>())
        if (child->isVisible() && child->objectName() == QStringLiteral("hostRowButton"))
            setUp = child;
    if (!setUp)
        return QStringLiteral("the credential row has no button");
    shots.click(*setUp);
    QObject* sheet = shots.waitPopup(QStringLiteral("credentialSheet"));
    // The login is read after the sheet opens, so the picture waits for that as well as for the
    // animation.
    if (!sheet || !shots.waitOpened(*sheet) ||
        !support::runMainQueueUntil(10s, [&] { return !main.credentialSheet().loading(); }))
        return QStringLiteral("the credential row did not open the host sheet");
    support::runMainQueueFor(200ms);
    if (!shots.take("main", QStringLiteral("share-hostlogin")))
        return QStringLiteral("the host sheet over the share tab could not be written");
    shots.click(*shots.named(QStringLiteral("cancelButton")));
    if (!shots.waitSheetGone(QStringLiteral("credentialSheet")))
        return QStringLiteral("the host sheet did not close");
    // The first row's "Open Settings" leaves its red line under the sharing form.
    if (QQuickItem* button = shots.named(QStringLiteral("hostRowButton")))
        shots.click(*button);
    // scrollToEnd() waits before it measures, so the line the click adds is part of the content
    // height by then.
    if (!scrollToEnd(shots, QStringLiteral("shareScroll")))
        return QStringLiteral("the share tab does not scroll");
    if (!shots.take("main", QStringLiteral("share-sharing")))
        return QStringLiteral("the sharing card could not be written");
    main.setSelectedTab(2);
    if (!shots.waitNamed(QStringLiteral("networkCard")))
        return QStringLiteral("the settings tab did not show");
    support::runMainQueueFor(300ms);
    if (!shots.take("main", QStringLiteral("settings")))
        return QStringLiteral("the settings tab could not be written");
    for (const char* group : {"tokenGroup", "peersGroup"}) {
        QQuickItem* title = shots.named(QString::fromLatin1(group));
        if (!title)
            return QStringLiteral("the settings tab has no %1").arg(QString::fromLatin1(group));
        // Opened through the property and not by clicks, so the groups need not be in view. The
        // layout then gets time to grow before the scrolling below measures it.
        title->setProperty("expanded", true);
    }
    support::runMainQueueFor(200ms);
    if (!scrollToEnd(shots, QStringLiteral("settingsScroll")))
        return QStringLiteral("the settings tab does not scroll");
    if (!shots.take("main", QStringLiteral("settings-network")))
        return QStringLiteral("the network card could not be written");
    // Back to the devices, so a caller finds the window on its first tab again.
    main.setSelectedTab(0);
    support::runMainQueueFor(200ms);
    return {};
}

}  // namespace

// The file-transfer window against a host file session on loopback, in the browser's five states
// and with the new-folder sheet showing the host's refusal.
QString drawFileWindow(const QString& folder) {
    support::ScratchFolder scratch;
    filewindow::FileWindowHost host(scratch);
    // A fixed time, so the dates in the listing are the same on each run.
    const QDateTime stamp(QDate(2026, 3, 14), QTime(9, 41));
    // The names cover various kinds of file. "Blocked" is a plain file on purpose: later a folder
    // of that name is asked for, and the host has to refuse it.
    for (const char* name : {"IMG_0042.JPG", "holiday.mov", "podcast.mp3", "backup.tar.gz",
                             "manual.pdf", "main.cpp", "notes.md", "Makefile", "Blocked"}) {
        const QString path = host.root + QLatin1Char('/') + QString::fromLatin1(name);
        // The size comes from the name's hash modulo 90000, so it lies between 0 and 89999 and
        // varies from file to file without a table of sizes.
        filewindow::writeFile(path, QByteArray(int(qHash(QString::fromLatin1(name)) % 90000), 'x'));
        // The time is set after the content is written, since writing would move it again, and
        // setFileTime() needs the file open.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(stamp, QFileDevice::FileModificationTime);
    }
    for (const char* name : {"Projects", "Editor.app", "Empty"})
        QDir().mkpath(host.root + QLatin1Char('/') + QString::fromLatin1(name));

    appfakes::TestHome home;
    // Passphrase, settings and device list are written before the manager is built over this home.
    home.setPassphrase(QStringLiteral("correct horse battery"));
    home.writeSettings(
        QJsonObject{{"builtInEasyTierEnabled", false}, {"usePublicEasyTierPeers", false}});
    const model::DeviceInfo studio = filewindow::remoteDevice("design-studio", "Design Studio");
    const model::DeviceInfo offline = filewindow::remoteDevice("offline", "Build Box");
    const model::DeviceInfo silent = filewindow::remoteDevice("silent", "Attic");
    home.writeDeviceCache({studio, offline, silent});
    app::QuorManagerEnvironment environment = home.environment();
    // The host's hooks have to be in the environment before it is moved into the manager. Through
    // them the window the manager opens becomes reachable as host.window.
    host.wireInto(environment);
    app::QuorManager manager(std::move(environment));

    // This first call creates the window. The later calls for the other two devices switch that
    // same window, so the references taken below stay in use for all three.
    manager.openFileTransfer(offline, {});
    if (!host.window || !host.window->rootView())
        return QStringLiteral("the file-transfer window's views did not load");
    QQuickWindow& window = *host.window->window();
    if (!support::runMainQueueUntil(20s, [&] { return window.isExposed(); }))
        return QStringLiteral("the file-transfer window did not show");
    Shots shots(folder, window);
    app::FileTransferWindowState& state = host.window->state();
    // Waits for the item that marks a state, lets it settle, then looks again, since the state may
    // have passed in the meantime. False means that it was not showing or that the picture could
    // not be written.
    const auto take = [&](const char* shown, const char* name) {
        support::runMainQueueUntil(
            10s, [&] { return shots.named(QString::fromLatin1(shown)) != nullptr; });
        support::runMainQueueFor(300ms);
        return shots.named(QString::fromLatin1(shown)) != nullptr &&
               shots.take("files", QString::fromLatin1(name));
    };
    if (!take("browserConnectionError", "connection-error"))
        return QStringLiteral("the connection error could not be drawn");
    manager.openFileTransfer(silent, {});
    if (!take("browserConnecting", "connecting"))
        return QStringLiteral("the connecting state could not be drawn");

    manager.openFileTransfer(studio, {});
    files::FileTransferClientSession* session = state.session();
    // A connected session may still be loading its first folder. Navigating before that ends would
    // mix the first listing with the one asked for.
    if (!support::runMainQueueUntil(
            10s, [&] { return session->isConnected() && !session->isListing(); }))
        return QStringLiteral("the file session did not connect");
    // True means the request was answered, not that it succeeded. For root/Missing the current
    // path stays as it was and the error ends the wait; for root/Empty the path itself changes.
    const auto list = [&](const QString& path) {
        session->navigate(path);
        // A folder that cannot be listed stays where it was, with the host's reason.
        return support::runMainQueueUntil(10s, [&] {
            return !session->isListing() &&
                   (session->currentPath() == path || session->listError().has_value());
        });
    };
    if (!list(host.root + QStringLiteral("/Missing")) ||
        !take("browserListingError", "listing-error"))
        return QStringLiteral("the listing error could not be drawn");
    if (!list(host.root + QStringLiteral("/Empty")) || !take("browserEmpty", "empty"))
        return QStringLiteral("the empty folder could not be drawn");
    if (!list(host.root) || !take("browserEntries", "entries"))
        return QStringLiteral("the entries could not be drawn");
    // Files hovering over the browser, as a drag of local files marks it.
    if (QQuickItem* browser = shots.named(QStringLiteral("browserArea"))) {
        // The mark is set by hand, as no real drag takes place, and is cleared before the result
        // is looked at so that it does not reach later pictures.
        browser->setProperty("isDropTargeted", true);
        const bool drawn = take("dropHighlight", "drop-highlight");
        browser->setProperty("isDropTargeted", false);
        if (!drawn)
            return QStringLiteral("the drop highlight could not be drawn");
    }
    QQuickItem* devices = shots.named(QStringLiteral("deviceMenuButton"));
    if (!devices)
        return QStringLiteral("the file-transfer window has no device menu");
    shots.click(*devices);
    QObject* deviceMenu = shots.waitPopup(QStringLiteral("deviceMenu"));
    // Entries are named device_ followed by the slug. Waiting for that of design-studio makes sure
    // the menu has its rows when it is drawn.
    if (!deviceMenu || !shots.waitOpened(*deviceMenu) ||
        !take("device_design-studio", "device-menu"))
        return QStringLiteral("the device menu could not be drawn");
    QMetaObject::invokeMethod(deviceMenu, "close");
    shots.waitClosed(*deviceMenu);

    state.openNewFolderSheet();
    QObject* sheet = shots.waitPopup(QStringLiteral("newFolderSheet"));
    if (!sheet || !shots.waitOpened(*sheet))
        return QStringLiteral("the new-folder sheet did not open");
    // The window is showing the host's root, where "Blocked" is already a file, so making the
    // folder fails there and the sheet stays open with the reason.
    state.setNewFolderName(QStringLiteral("Blocked"));
    state.createFolder();
    if (!take("newFolderError", "new-folder-error"))
        return QStringLiteral("the new-folder sheet's error could not be drawn");
    // The refused request leaves the sheet up, so it is closed through the state.
    state.setShowingNewFolderSheet(false);
    shots.waitClosed(*sheet);

    QQuickItem* send = shots.named(QStringLiteral("sendButton"));
    if (!send)
        return QStringLiteral("the file-transfer window has no send button");
    shots.click(*send);
    QObject* chooser = shots.waitPopup(QStringLiteral("sendFilesChooser"));
    if (!chooser || !shots.waitOpened(*chooser))
        return QStringLiteral("the file chooser did not open");
    // In a folder with something to pick, two items marked.
    QMetaObject::invokeMethod(chooser, "openAt", Q_ARG(QVariant, QUrl::fromLocalFile(host.root)));
    // A QML function with untyped parameters appears to the meta-object as taking QVariant, so
    // each URL is wrapped in one; a plain QUrl argument would not match. One folder and one file
    // are marked.
    for (const char* name : {"Projects", "notes.md"})
        QMetaObject::invokeMethod(chooser, "toggle",
                                  Q_ARG(QVariant, QUrl::fromLocalFile(host.root + QLatin1Char('/') +
                                                                      QString::fromLatin1(name))));
    // The chooser may fill its list after openAt() returns, so one of the marked rows is waited
    // for before the picture.
    shots.waitNamed(QStringLiteral("chooserItem_notes.md"));
    support::runMainQueueFor(300ms);
    if (!shots.take("files", QStringLiteral("chooser")))
        return QStringLiteral("the file chooser could not be written");
    // Closed without being accepted, so the two marked items are not sent.
    QMetaObject::invokeMethod(chooser, "close");
    shots.waitClosed(*chooser);

    // The queue under the entries: a finished download above one under way. The large file is
    // sparse on the host, and its download is cancelled once drawn.
    {
        // 4 GiB, or 4294967296 bytes. The 4 is widened before the shift because the result does
        // not fit an int. The block ends the file's life here, so it is closed before the host
        // lists or reads it.
        QFile image(host.root + QStringLiteral("/disk-image.iso"));
        if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(4) << 30))
            return QStringLiteral("the large file could not be made");
    }
    // The listing on hand was made before the image existed, so the folder is read again to get an
    // entry for it.
    if (!list(host.root))
        return QStringLiteral("the folder could not be listed again");
    // Returns a copy, so the result stays valid when a later listing replaces the session's
    // entries.
    const auto entryNamed = [&](const char* name) -> std::optional<files::RemoteFileEntry> {
        for (const files::RemoteFileEntry& entry : session->entries())
            if (entry.name == QLatin1String(name))
                return entry;
        return std::nullopt;
    };
    const std::optional<files::RemoteFileEntry> notes = entryNamed("notes.md");
    const std::optional<files::RemoteFileEntry> image = entryNamed("disk-image.iso");
    if (!notes || !image)
        return QStringLiteral("the listing lacks the files to download");
    // The front item is the one queued last. An empty queue counts as not there yet, so front() is
    // not called on it.
    const auto newest = [&](files::FileTransferState state) {
        return !session->items().empty() && session->items().front().state == state;
    };
    session->enqueueDownload(*notes);
    // The small file has to finish before the large one is queued; from then on the front item is
    // the large one and the finished row lies below it.
    if (!support::runMainQueueUntil(20s, [&] { return newest(files::FileTransferState::done); }))
        return QStringLiteral("the small download did not finish");
    session->enqueueDownload(*image);
    // Some bytes must have arrived as well, so that the row shows progress. At 4 GiB the transfer
    // has plenty left to do while the picture is taken.
    if (!support::runMainQueueUntil(20s, [&] {
            return newest(files::FileTransferState::running) &&
                   session->items().front().transferredBytes > 0;
        }))
        return QStringLiteral("the large download did not start");
    const bool drawn = take("transferQueueArea", "queue-running");
    // Cancelled before the result is looked at, so that the large copy does not go on after a
    // picture that could not be drawn. The wait gives the session time to wind the transfer down.
    session->cancelTransfer(session->items().front().id);
    support::runMainQueueUntil(10s, [&] { return session->activeTransferCount() == 0; });
    if (!drawn)
        return QStringLiteral("the running queue could not be drawn");
    window.hide();
    return {};
}

// Exit code 2 is for wrong usage and 1 for a folder or view that failed, with the reason on
// standard error. 0 means that the run reached its end.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorix-screenshots FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // Qt reads the platform when the application object is built, and the graphics API has to be
    // chosen before the first window renders, so these settings come before both.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The same pixels on every machine: Mesa's software rasteriser.
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorix"));
    QApplication::setApplicationVersion(QStringLiteral(QUORIX_VERSION));
    // mkpath() also succeeds when the folder is already there, so a second run overwrites the
    // pictures of the first.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "quorix-screenshots: cannot make %s\n", argv[1]);
        return 1;
    }

    // No other machine of the team yet.
    {
        // The block ends this first delegate and its home before the second application is built,
        // so the two do not run at the same time.
        appfakes::TestHome home;
        home.setPassphrase(QStringLiteral("correct horse battery"));
        app::AppDelegate delegate(
            home.environment(), update::makeUpdater(),
            {.mainWindow =
                 QUrl(QStringLiteral("qrc:/qt/qml/Quorix/qml/MainWindow/MainWindow.qml"))});
        delegate.applicationDidFinishLaunching(false);
        QQuickWindow* window = delegate.mainWindow();
        // The pointer is tested first because the wait dereferences it.
        if (!window || !support::runMainQueueUntil(20s, [&] { return window->isExposed(); })) {
            std::fprintf(stderr, "quorix-screenshots: the main window did not show\n");
            return 1;
        }
        support::runMainQueueFor(300ms);
        Shots shots(folder, *window);
        if (!shots.take("main", QStringLiteral("no-devices")))
            return 1;
        // The tabs are drawn in this first run because this home has no control centre set; the
        // second run draws the share tab again with one.
        if (const QString failure = drawTabs(shots, *delegate.mainState()); !failure.isEmpty()) {
            std::fprintf(stderr, "quorix-screenshots: %s\n", qPrintable(failure));
            return 1;
        }
    }

    // Three machines: one answering on the LAN, one known to the control centre with a saved
    // login and a Cloudflare host, one with no route a stream could take.
    appfakes::TestHome home;
    // The third name is markup with an image address on loopback, so the pictures show whether a
    // view draws a device's name as plain text.
    QList<model::DeviceInfo> devices{
        shelltest::lanDevice("design-studio", "Design Studio", "192.168.7.21"),
        shelltest::lanDevice("build-box", "Build Box", ""),
        shelltest::lanDevice("attic", "<img src=\"http://127.0.0.1:9/x\"> Attic", "")};
    devices[0].sshUser = QStringLiteral("maria");
    devices[0].meshIp = QStringLiteral("100.64.0.21");
    // build-box has no LAN address; being online and having the hosts below are what its card has
    // to show.
    devices[1].online = true;
    devices[1].vncHost = QStringLiteral("vnc-build.example.com");
    devices[1].webVncHost = QStringLiteral("stream-build.example.com");
    devices[1].sshHost = QStringLiteral("ssh-build.example.com");
    devices[1].sshUser = QStringLiteral("ci");
    devices[1].localPortHint = 5902;
    home.writeFile(QStringLiteral(".config/quor-remote/devices-cache.json"),
                   shelltest::deviceCache(devices));
    home.writeSettings(QJsonObject{{"builtInEasyTierEnabled", false},
                                   {"usePublicEasyTierPeers", false},
                                   {"controlPlaneURL", "https://quorix.example.com"}});
    home.setPassphrase(QStringLiteral("correct horse battery"));
    // One store with two holders: the keychain reads and saves through it, and
    // drawSetupAndLogins() gets it to hold a save half-way.
    const auto keyring = std::make_shared<HeldSecretStore>(home.secrets, 10s);
    model::KeychainStore keychain(home.paths(), keyring);
    // Saved after the device's fields are filled in and before the application starts, so that its
    // first credential check can find a login for build-box.
    keychain.saveDeviceCredential({QStringLiteral("ci"), QStringLiteral("pw")}, devices[1]);
    app::QuorManagerEnvironment environment = home.environment();
    // A plain pointer: the keychain is declared before the delegate and so outlives it.
    environment.keychain = &keychain;
    // Answers by address instead of opening a connection, so the result does not depend on the
    // network the program runs in. Only the address of design-studio counts as open.
    environment.probes.isHostPortOpen = [](const QString& host, int, int) {
        return host == QStringLiteral("192.168.7.21");
    };
    app::AppDelegate delegate(
        std::move(environment), update::makeUpdater(),
        {.mainWindow = QUrl(QStringLiteral("qrc:/qt/qml/Quorix/qml/MainWindow/MainWindow.qml")),
         .trayIcon = ui::Icons::symbolIcon(QStringLiteral("rectangle.connected.to.line.below"))});
    delegate.applicationDidFinishLaunching(false);
    QQuickWindow* window = delegate.mainWindow();
    if (!window || !support::runMainQueueUntil(20s, [&] { return window->isExposed(); })) {
        std::fprintf(stderr, "quorix-screenshots: the main window did not show\n");
        return 1;
    }
    Shots shots(folder, *window);
    QString failure;
    // With a control centre: the bind button, and no hint row.
    delegate.mainState()->setSelectedTab(1);
    // The conditions stop at the first that fails: the button must show before the tab is
    // scrolled, and the picture is taken last.
    if (!shots.waitNamed(QStringLiteral("bindButton")) ||
        !scrollToEnd(shots, QStringLiteral("shareScroll")) ||
        !shots.take("main", QStringLiteral("share-cloud")))
        failure = QStringLiteral("the share tab with a control centre could not be drawn");
    // The devices tab has to be in front again, because drawEverything() begins with its picture.
    // The steps below each run only while no failure is recorded, so the first reason is the one
    // printed.
    delegate.mainState()->setSelectedTab(0);
    support::runMainQueueFor(300ms);
    if (failure.isEmpty())
        failure = drawEverything(shots, *delegate.manager());
    if (failure.isEmpty())
        failure = drawSetupAndLogins(shots, delegate, *keyring);
    // From here on each function opens windows of its own and needs just the folder, while the
    // main window stays open beside them.
    if (failure.isEmpty())
        failure = drawLiveStreamWindow(folder);
    if (failure.isEmpty())
        failure = drawStreamPanels(folder);
    if (failure.isEmpty())
        failure = drawTransferQueue(folder);
    if (failure.isEmpty())
        failure = drawStreamFileDrop(folder);
    if (failure.isEmpty())
        failure = drawFileWindow(folder);
    if (failure.isEmpty())
        return 0;
    // Pictures written before the failure stay in the folder; their paths have already gone to
    // standard output.
    std::fprintf(stderr, "quorix-screenshots: %s\n", qPrintable(failure));
    return 1;
}

#include "ScreenshotsMain.moc"
