// The main window's frame, cards and sheets, used through the X server: what its header and
// footer say for a few states of the home, the addresses it opens, the log sheet's copy, files
// dropped on a card by another program, and names that look like markup.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>

#include "DragSource.h"
#include "ShellFixture.h"
#include "base/L10n.h"
#include "ui/Palette.h"

namespace shelltest {
namespace {

// Shared steps for the tests below: settings are written before launch, and items are then looked
// up by name until they show. The waits run the main queue, because the window under test lives in
// this same process and could not draw or answer the X server during a plain sleep.
class MainWindowShell : public ShellTest {
protected:
    // Settings over the fixture's: this machine not shared, no mesh unless asked.
    void writeSettings(const QJsonObject& overrides) {
        QJsonObject settings{{"hostSlug", "studio-linux"},
                             {"hostName", "Studio Linux"},
                             {"builtInEasyTierEnabled", false},
                             {"usePublicEasyTierPeers", false},
                             {"hostEnabled", false}};
        // Inserting an existing key replaces its value, so an override wins over the default
        // above. The mesh case, for example, turns builtInEasyTierEnabled from false to true.
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            settings.insert(it.key(), it.value());
        home.writeSettings(settings);
    }

    // Returns void because gtest's ASSERT macros can be used only in functions that return
    // nothing.
    void launchShown() {
        launch();
        ASSERT_TRUE(waitExposed());
    }

    // The item named `name` once it shows, under `within` or the whole window.
    QQuickItem* waitShown(const QString& name, QQuickItem* within = nullptr) {
        QQuickItem* found = nullptr;
        // The search is repeated on each pass, since the item may be created or become visible
        // late. After 20 seconds the result is null, which callers have to check before using it.
        support::runMainQueueUntil(20s, [&] {
            found = findShown(within ? within : mainWindow().contentItem(), name);
            return found != nullptr;
        });
        return found;
    }
    QString textOf(const QString& name) {
        QQuickItem* item = waitShown(name);
        // A missing item gives a marker text instead of a null access, so a failed comparison says
        // that nothing was shown.
        return item ? item->property("text").toString() : QStringLiteral("<not shown>");
    }

    // An X client run while this process answers the X server, as a clipboard owner must.
    QString runAlongside(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        // A program that cannot start is also NotRunning and gives an empty string. One still
        // running after 20 seconds is killed when the QProcess is destroyed.
        support::runMainQueueUntil(20s, [&] { return process.state() == QProcess::NotRunning; });
        return QString::fromUtf8(process.readAllStandardOutput());
    }
};

// What the frame shows for one state of the home.
struct FrameState {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    bool passphrase;
    const char* controlPlaneURL;
    bool autoDetectProxy;
    // The port the home's proxy probe is given to find. With autoDetectProxy off it must not
    // matter: LanOnlyForcedDirect sets 7890 and still expects "Forced direct".
    std::optional<int> proxyPort;
    // An empty string means that the updater's label must not be shown at all.
    const char* updaterStatus;
    const char* statusText;
    const char* statusDot;
    const char* proxyText;
    const char* footerAction;
    // The footer's link opens this address; none: it opens the set-up.
    const char* opens;
    // The built-in mesh node on, with a stand-in node program that comes up.
    bool mesh = false;
};

// gtest finds this by argument lookup and prints the case's name in failures, instead of the
// struct's raw bytes.
void PrintTo(const FrameState& state, std::ostream* out) {
    *out << state.name;
}

// The tab picker's buttons under `from`.
void collectTabButtons(QQuickItem* from, QList<QQuickItem*>& buttons) {
    for (QQuickItem* child : from->childItems()) {
        // The class name is matched in part because types defined in QML carry a generated suffix.
        // The search does not go below a button it has found, so nothing inside one is collected
        // as a further tab.
        if (QString::fromLatin1(child->metaObject()->className()).contains("TabButton"))
            buttons.append(child);
        else
            collectTabButtons(child, buttons);
    }
}

class FrameStates : public MainWindowShell, public testing::WithParamInterface<FrameState> {};

// Settings, node program, passphrase and proxy port are all in place before the launch, so the
// first state the window settles in is the one under test. The updater's line is pushed in
// afterwards, through its callback. Header, tabs and footer are then read, and the footer link is
// clicked last because it changes what the window shows.
TEST_P(FrameStates, HeaderAndFooterFollowTheHome) {
    const FrameState& state = GetParam();
    writeSettings({{"controlPlaneURL", state.controlPlaneURL},
                   {"autoDetectProxy", state.autoDetectProxy},
                   {"builtInEasyTierEnabled", state.mesh}});
    if (state.mesh) {
        const QString node = home.dir.path() + QStringLiteral("/bin/easytier-core");
        QDir().mkpath(home.dir.path() + QStringLiteral("/bin"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FIXTURES_DIR "/easytier-core"), node));
        // The execute bit is added to whatever permissions the copy has, since the node must be
        // startable as a program.
        QFile::setPermissions(node, QFile::permissions(node) | QFileDevice::ExeOwner);
    }
    // Clearing the passphrase is what makes the FirstStart case report "Setup required".
    if (!state.passphrase)
        home.setPassphrase({});
    home.proxyPort = state.proxyPort;
    launchShown();
    updater->statusLine = QString::fromUtf8(state.updaterStatus);
    // Setting the line does not announce it, so the callback is called by hand. It is checked
    // first because it is empty when nothing listens.
    if (updater->onUpdateStateChanged)
        updater->onUpdateStateChanged();

    // The mesh node reports itself running a moment after it starts.
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        QQuickItem* status = findShown(mainWindow().contentItem(), QStringLiteral("statusText"));
        return status && status->property("text").toString() == QString::fromUtf8(state.statusText);
    })) << "status: " << textOf(QStringLiteral("statusText")).toStdString();
    QQuickItem* dot = waitShown(QStringLiteral("statusDot"));
    ASSERT_NE(dot, nullptr);
    // The expected colour is looked up by name in the palette, so the case stays valid when the
    // palette's shade changes.
    EXPECT_EQ(dot->property("color").value<QColor>(),
              ui::Palette().named(QString::fromLatin1(state.statusDot)));
    // The proxy probe runs off the main thread and reports later.
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        QQuickItem* proxy = findShown(mainWindow().contentItem(), QStringLiteral("proxyLabel"));
        return proxy && proxy->property("text").toString() == QString::fromUtf8(state.proxyText);
    })) << "proxy label: " << textOf(QStringLiteral("proxyLabel")).toStdString();
    // The mesh indicator only where the mesh node is on.
    QQuickItem* mesh = findShown(mainWindow().contentItem(), QStringLiteral("meshIndicator"));
    EXPECT_EQ(mesh != nullptr, state.mesh);
    if (mesh)
        EXPECT_NE(findItem(mesh, "Text", QStringLiteral("EasyTier P2P")), nullptr);
    EXPECT_EQ(textOf(QStringLiteral("versionText")),
              QStringLiteral("v") + QCoreApplication::applicationVersion());
    // An empty string starts with the null character, which selects the branch that expects a
    // hidden label.
    if (*state.updaterStatus) {
        EXPECT_EQ(textOf(QStringLiteral("updaterStatus")), QString::fromUtf8(state.updaterStatus));
    } else {
        EXPECT_EQ(findShown(mainWindow().contentItem(), QStringLiteral("updaterStatus")), nullptr);
    }

    // Every tab's title keeps 8 pixels from each edge of its segment.
    QList<QQuickItem*> tabs;
    collectTabButtons(waitShown(QStringLiteral("tabPicker")), tabs);
    EXPECT_EQ(tabs.size(), 3);
    for (QQuickItem* tab : tabs) {
        auto* label = tab->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(label, nullptr);
        // The 16 is 8 pixels on each side: a title 60 wide needs a tab of at least 76. The
        // implicit width is the text's natural width, so a title that was shortened to fit still
        // fails here.
        EXPECT_LE(label->implicitWidth() + 16, tab->width())
            << tab->property("text").toString().toStdString();
    }

    QQuickItem* link = waitShown(QStringLiteral("footerAction"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->property("text").toString(), QString::fromUtf8(state.footerAction));
    // Opened addresses pile up in a list, so its length before the click marks where the new ones
    // begin.
    const qsizetype openedBefore = openedAddresses().size();
    clickItem(*link);
    if (state.opens) {
        ASSERT_TRUE(support::runMainQueueUntil(
            20s, [&] { return openedAddresses().size() > openedBefore; }))
            << "nothing reached xdg-open";
        // Comparing the whole tail also catches a second address, if it has been recorded by now.
        EXPECT_EQ(openedAddresses().mid(openedBefore),
                  QStringList{QString::fromUtf8(state.opens)});
        EXPECT_FALSE(delegate->manager()->showingOnboarding());
    } else {
        EXPECT_TRUE(support::runMainQueueUntil(
            20s, [&] { return delegate->manager()->showingOnboarding(); }));
        // Absence cannot be waited for, so a wrongly opened address gets 300 ms to arrive before
        // the count is compared.
        support::runMainQueueFor(300ms);
        EXPECT_EQ(openedAddresses().size(), openedBefore);
    }
}

// Each case pairs a home with the texts it must lead to. The ftp address still counts as a cloud
// in the status text, but it is no web page, so the footer offers "Add Cloud (Optional)" and opens
// the set-up rather than a browser. The closing lambda turns the case's name into the test's name,
// as in Homes/FrameStates.HeaderAndFooterFollowTheHome/FirstStart.
INSTANTIATE_TEST_SUITE_P(
    Homes, FrameStates,
    testing::Values(
        FrameState{"FirstStart", false, "", true, std::nullopt, "", "Setup required", "orange",
                   "Direct (no Clash)", "Quick Setup", nullptr},
        FrameState{"LanOnlyForcedDirect", true, "", false, 7890, "", "LAN / Direct mode", "green",
                   "Forced direct", "Add Cloud (Optional)", nullptr},
        FrameState{"CloudOfflineBehindAProxy", true, "https://portal.example.test/team", true, 7890,
                   "Checking for updates...", "P2P active (cloud offline)", "orange",
                   "Auto proxy 127.0.0.1:7890", "Web Portal (iPhone)",
                   "https://portal.example.test/team"},
        FrameState{"CloudThatIsNoWebPage", true, "ftp://portal.example.test/team", true,
                   std::nullopt, "", "P2P active (cloud offline)", "orange", "Direct (no Clash)",
                   "Add Cloud (Optional)", nullptr},
        FrameState{"MeshNodeRunning", true, "", false, std::nullopt, "", "P2P mesh ready", "cyan",
                   "Forced direct", "Add Cloud (Optional)", nullptr, true}),
    [](const testing::TestParamInfo<FrameState>& info) { return std::string(info.param.name); });

TEST_F(MainWindowShell, CopyAllPutsTheLogOnTheClipboardAndSaysCopiedFor1500Ms) {
    launchShown();
    // The tags in this line must reach the clipboard as typed, which shows that the copy takes the
    // log's plain text and not a rendered form of it.
    delegate->manager()->appendLog(QStringLiteral("rnd-lab"), QStringLiteral("first <b>line</b>"));
    delegate->manager()->appendLog(QStringLiteral("rnd-lab"), QStringLiteral("second line"));
    QQuickItem* card = waitShown(QStringLiteral("deviceCard-rnd-lab"));
    ASSERT_NE(card, nullptr);
    clickItem(*findShown(card, QStringLiteral("logsButton")));
    // The sheet is a popup: its items are in the window's overlay.
    QQuickItem* copy = waitShown(QStringLiteral("copyButton"));
    ASSERT_NE(copy, nullptr) << "the log sheet did not open";
    ASSERT_EQ(copy->property("label").toString(), QStringLiteral("Copy All"));

    clickItem(*copy);
    // Started after the click returns, so the measured time may begin slightly later than the copy
    // itself.
    QElapsedTimer sinceCopy;
    sinceCopy.start();
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return copy->property("label").toString() == QStringLiteral("Copied"); }));
    // Read through a separate X client, so the text must really be offered to other programs. The
    // two lines are joined by one newline, with none at the end.
    EXPECT_EQ(runAlongside(QStringLiteral("/usr/bin/xclip"),
                           {QStringLiteral("-o"), QStringLiteral("-selection"),
                            QStringLiteral("clipboard")}),
              QStringLiteral("first <b>line</b>\nsecond line"));
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return copy->property("label").toString() == QStringLiteral("Copy All"); }));
    // The lower bound is 100 ms under the nominal 1500 to allow for the late timer start. The
    // upper one leaves room for the xclip run and the polling.
    EXPECT_GE(sinceCopy.elapsed(), 1400);
    EXPECT_LE(sinceCopy.elapsed(), 3000);
}

TEST_F(MainWindowShell, ANameThatLooksLikeAnImageShowsAsTypedAndFetchesNothing) {
    QTcpServer listener;
    // Without a port argument the system picks a free one, which is then written into the device's
    // name. An attempt to load the image would therefore show up as a connection here.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        // One signal can stand for several waiting connections, so the queue is emptied each time
        // to keep the count right.
        while (QTcpSocket* peer = listener.nextPendingConnection()) {
            ++connections;
            peer->deleteLater();
        }
    });
    const QString name =
        QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(listener.serverPort());
    model::DeviceInfo device = lanDevice("markup", "", "192.168.7.30");
    device.name = name;
    // Written before the launch, so the card is built from the cached device with the markup
    // already in its name.
    home.writeFile(kDevicesFile, deviceCache({device}));
    launchShown();

    QQuickItem* card = waitShown(QStringLiteral("deviceCard-markup"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(findShown(card, QStringLiteral("name"))->property("text").toString(), name);
    // Its log sheet's title holds the name too.
    clickItem(*findShown(card, QStringLiteral("logsButton")));
    QQuickItem* title = waitShown(QStringLiteral("logTitle"));
    ASSERT_NE(title, nullptr) << "the log sheet did not open";
    EXPECT_TRUE(title->property("text").toString().contains(name));
    // A fetch would run in the background, so the listener is given 1.5 seconds in which a
    // connection could arrive. Both the card and the log title are on show by then.
    support::runMainQueueFor(1500ms);
    EXPECT_EQ(connections, 0) << "the view fetched the name's image";
}

// Files dragged from another program onto a card: the card lights up while they hover, and the
// file-transfer window opens with the local files that exist, in the order dragged.
TEST_F(MainWindowShell, FilesDroppedOnACardFromAnotherProgramGoToItsFileTransfer) {
    QTemporaryDir folder;
    // Makes one small file and returns its local URL. It uses EXPECT because ASSERT cannot be used
    // in a lambda that returns a value.
    auto makeFile = [&](const QString& name) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content");
        return QUrl::fromLocalFile(file.fileName());
    };
    const QUrl second = makeFile(QStringLiteral("second file.txt"));
    const QUrl first = makeFile(QStringLiteral("first.txt"));
    // Four entries in an order that is not alphabetical: a real file, a web address, a path that
    // does not exist and another real file. Only the first and last may get through, so the upload
    // must be second, then first; sorting or reversing them would fail.
    const QStringList dragged{second.toString(), QStringLiteral("https://example.test/page.txt"),
                              QUrl::fromLocalFile(folder.filePath("gone.txt")).toString(),
                              first.toString()};
    launchShown();
    QQuickItem* card = waitShown(QStringLiteral("deviceCard-rnd-lab"));
    ASSERT_NE(card, nullptr);

    DragSource source;
    ASSERT_TRUE(source.start(dragged)) << "the drag source did not show";
    source.press();
    const QPoint target =
        card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint();
    // The drag follows the pointer a few steps onto the card.
    for (const QPoint step : {target + QPoint(-40, -20), target + QPoint(-10, -5), target}) {
        // The pause before each move lets this process answer the drag's messages. With a card
        // centre at (330, 200), the pointer goes to (290, 180), (320, 195) and then (330, 200).
        support::runMainQueueFor(100ms);
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                           QString::number(step.x()), QString::number(step.y())});
    }
    // An EXPECT, so the test still goes on to release the mouse button when the highlight is
    // missing.
    EXPECT_TRUE(support::runMainQueueUntil(
        20s, [&] { return card->property("isDropTargeted").toBool(); }))
        << "the card did not light up under the drag";
    EXPECT_NE(findShown(card, QStringLiteral("dropHint")), nullptr);
    // The border is a grouped QML property, so its width is read through the object it holds.
    EXPECT_EQ(qvariant_cast<QObject*>(card->property("border"))->property("width").toInt(), 2);

    desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        const appfakes::FakeFileTransferSession* session =
            files.sessionOf(QStringLiteral("rnd-lab"));
        // There may be no session until the drop has opened the transfer, so null counts as not
        // yet.
        return session && !session->uploads.empty();
    })) << "the drop did not reach the file transfer";
    const appfakes::FakeFileTransferSession* session = files.sessionOf(QStringLiteral("rnd-lab"));
    // Both files have to arrive in one upload call, not one call per file.
    ASSERT_EQ(session->uploads.size(), 1u);
    EXPECT_EQ(session->uploads[0].first, (QList<QUrl>{second, first}));
    ASSERT_NE(files.window, nullptr);
    EXPECT_EQ(files.window->device.slug, QStringLiteral("rnd-lab"));
    EXPECT_GE(files.window->shows, 1);

    EXPECT_EQ(source.answer(), QByteArray("dropped 1")) << "the drop was not taken as a copy";
    EXPECT_FALSE(card->property("isDropTargeted").toBool());
}

// The window at its smallest, in Chinese, whose texts are the widest: the longest popups still
// reach their last item.
class SmallestChineseWindow : public MainWindowShell {
protected:
    // The language is switched and the devices are cached here, before the test body launches the
    // window. The slug also gives each device its own web host, for example alpha.example.test.
    SmallestChineseWindow() {
        base::L10n::overrideForTesting(true);
        // Three cards that can stream, each with every route of the menu.
        QList<model::DeviceInfo> devices;
        for (const char* slug : {"alpha", "bravo", "charlie"}) {
            model::DeviceInfo device = lanDevice(slug, slug, "192.168.7.40");
            device.webVncHost = QStringLiteral("%1.example.test").arg(QString::fromUtf8(slug));
            devices.append(device);
        }
        home.writeFile(kDevicesFile, deviceCache(devices));
    }
    // The override is global to the process, so it is switched off again for the tests that run
    // afterwards.
    ~SmallestChineseWindow() override { base::L10n::overrideForTesting(false); }

    void launchSmallest() {
        launchShown();
        // Asked for less, the window keeps its minimum size.
        desktop().xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), windowId(),
                           QStringLiteral("400"), QStringLiteral("300")});
        // The request for 400 by 300 must end at 660 by 490. Positions checked later rely on this
        // exact size.
        ASSERT_TRUE(
            support::runMainQueueUntil(20s, [&] { return mainWindow().size() == QSize(660, 490); }))
            << "window size " << mainWindow().width() << "x" << mainWindow().height();
        support::runMainQueueFor(200ms);
    }

    // Wheel turns over `item` (down: button 5) until `done`, at most 30.
    bool wheelUntil(QQuickItem& item, const std::function<bool()>& done) {
        // The condition is tested before each turn, so an item already in view is not scrolled
        // past. The centre is worked out again each time in case the item has moved.
        for (int turn = 0; turn < 30 && !done(); ++turn) {
            const QPoint at =
                item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint();
            desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                               QString::number(at.x()), QString::number(at.y()),
                               QStringLiteral("click"), QStringLiteral("5")});
            support::runMainQueueFor(100ms);
        }
        return done();
    }

    // The item's whole rectangle lies in the window and in `within`'s.
    bool wholeIn(QQuickItem& item, QQuickItem* within = nullptr) {
        // Both rectangles are compared in scene coordinates, where the window starts at (0, 0). An
        // item at x 600 and 80 wide ends at 680, so it fails in a window 660 wide. Without
        // `within`, the window alone decides.
        const QRectF rect = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
        if (!QRectF(QPointF(0, 0), QSizeF(mainWindow().size())).contains(rect))
            return false;
        return !within || within->mapRectToScene(QRectF(0, 0, within->width(), within->height()))
                              .contains(rect);
    }
};

TEST_F(SmallestChineseWindow, TheLowestCardsRouteMenuReachesItsLastRoute) {
    launchSmallest();
    QQuickItem* scroll = waitShown(QStringLiteral("devicesScroll"));
    QQuickItem* card = waitShown(QStringLiteral("deviceCard-charlie"));
    ASSERT_TRUE(scroll && card);
    QQuickItem* button = findShown(card, QStringLiteral("routeButton"));
    ASSERT_NE(button, nullptr);
    // The list scrolled until the card's route button is just inside its bottom edge, where the
    // menu has the least room below it.
    auto flickable = qobject_cast<QQuickItem*>(scroll->property("contentItem").value<QObject*>());
    ASSERT_NE(flickable, nullptr);
    // Measured in the coordinates of the list's content, so the value does not depend on how far
    // the list is scrolled.
    const qreal buttonBottom =
        button
            ->mapRectToItem(flickable->property("contentItem").value<QQuickItem*>(),
                            QRectF(0, 0, button->width(), button->height()))
            .bottom();
    // With a button bottom at 700 and a view 400 high, contentY becomes 304 and the button ends at
    // 396, 4 pixels above the edge. The maximum with 0 keeps a short list from being scrolled
    // above its top.
    flickable->setProperty("contentY", std::max<qreal>(0, buttonBottom - flickable->height() + 4));
    support::runMainQueueFor(200ms);
    ASSERT_TRUE(wholeIn(*button, scroll)) << "the route button is not in the list's view";

    clickItem(*button);
    // Searched among QObject children, because a popup is not a visual child item of its button.
    auto* menu = button->findChild<QObject*>(QStringLiteral("routeMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return menu->property("opened").toBool(); }))
        << "the route menu did not open";
    const int count = menu->property("count").toInt();
    ASSERT_EQ(count, 4);
    QQuickItem* last = nullptr;
    // Called by name through the meta-object system. If the call fails, `last` stays null and the
    // next check stops the test.
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, last),
                              Q_ARG(int, count - 1));
    ASSERT_NE(last, nullptr);
    // Keeps what follows the first double space, so a label of the form "prefix  局域网直连" is
    // compared by its route name alone.
    EXPECT_EQ(last->property("text").toString().section(QStringLiteral("  "), 1),
              QStringLiteral("局域网直连"));
    auto* list = menu->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    auto* frame = menu->property("background").value<QQuickItem*>();
    ASSERT_NE(frame, nullptr);
    // The menu fits in the window within its margins, or scrolls there.
    const QRectF menuRect = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
    // The margins leave x from 8 to 652 and y from 8 to 482 for the menu's frame.
    EXPECT_TRUE(QRectF(8, 8, 660 - 16, 490 - 16).contains(menuRect))
        << "menu at " << menuRect.x() << "," << menuRect.y() << " " << menuRect.width() << "x"
        << menuRect.height();
    // The entry has to be whole within the list as well as the window, since a row clipped by the
    // list's edge could still lie inside the window.
    EXPECT_TRUE(wheelUntil(*list, [&] { return wholeIn(*last, list); }))
        << "the last route is out of sight";

    // Taken before the click, so only a viewer opened by this menu entry ends the wait.
    const size_t viewersBefore = home.viewers.made.size();
    clickItem(*last);
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        return home.viewers.made.size() > viewersBefore;
    })) << "the last route opened nothing";
    EXPECT_EQ(home.viewers.made.back()->request.device.slug, QStringLiteral("charlie"));
    EXPECT_EQ(home.viewers.made.back()->transport, model::StreamTransportMode::lan);
}

TEST_F(SmallestChineseWindow, TheAddMachineSheetScrollsToItsLastFieldAndAdds) {
    launchSmallest();
    QQuickItem* scroll = waitShown(QStringLiteral("devicesScroll"));
    ASSERT_NE(scroll, nullptr);
    QQuickItem* add = waitShown(QStringLiteral("addMachineButton"));
    ASSERT_NE(add, nullptr);
    // At this window size the button may lie below the list's view, and the click needs it
    // visible.
    ASSERT_TRUE(wheelUntil(*scroll, [&] { return wholeIn(*add, scroll); }))
        << "the add-machine button is out of sight";
    clickItem(*add);

    // The sheet is a popup: its items are in the window's overlay.
    QQuickItem* slug = waitShown(QStringLiteral("field-slug"));
    ASSERT_NE(slug, nullptr) << "the add-machine sheet did not open";
    QQuickItem* form = waitShown(QStringLiteral("addMachineScroll"));
    QQuickItem* port = waitShown(QStringLiteral("field-localPort"));
    QQuickItem* confirm = waitShown(QStringLiteral("addButton"));
    QQuickItem* cancel = waitShown(QStringLiteral("cancelButton"));
    ASSERT_TRUE(form && port && confirm && cancel);
    // The buttons stay in the window; the form scrolls to its last field.
    EXPECT_TRUE(wholeIn(*confirm));
    EXPECT_TRUE(wholeIn(*cancel));
    // Checks the test's own premise: if the last field were already in view, the scrolling below
    // would prove nothing.
    EXPECT_FALSE(wholeIn(*port, form)) << "the form is short enough not to scroll";

    // The sheet opens where it ends, not while it moves in.
    QPointF slugAt;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        // Two positions in a row, taken about 100 ms apart, must be equal. The first is compared
        // with (0, 0), so it does not count as still unless the field sits exactly there.
        const QPointF now = slug->mapToScene(QPointF(0, 0));
        const bool still = now == slugAt;
        slugAt = now;
        support::runMainQueueFor(100ms);
        return still;
    }));
    clickItem(*slug);
    // Typed keys go to whatever has the focus, so the test waits for the field to get it.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return slug->hasActiveFocus(); }));
    // Selects the field's present text, so that the typing replaces it instead of adding to it.
    key(QStringLiteral("ctrl+a"));
    desktop().xdotool({QStringLiteral("type"), QStringLiteral("delta-box")});
    ASSERT_TRUE(wheelUntil(*form, [&] { return wholeIn(*port, form); }))
        << "the last field is out of sight";
    clickItem(*port);
    key(QStringLiteral("ctrl+a"));
    desktop().xdotool({QStringLiteral("type"), QStringLiteral("6123")});
    // The typed keys arrive as events, so the button may enable a little later. Clicking before
    // then would add nothing.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return confirm->isEnabled(); }))
        << "slug " << slug->property("text").toString().toStdString() << ", port "
        << port->property("text").toString().toStdString();
    clickItem(*confirm);

    const model::DeviceInfo* added = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        for (const model::DeviceInfo& device : delegate->manager()->devices()) {
            if (device.slug == QStringLiteral("delta-box"))
                added = &device;
        }
        return added != nullptr;
    })) << "the machine was not added";
    // The typed text must come out as a number in the new device's record, which shows that the
    // field reached by scrolling was the one filled in.
    EXPECT_EQ(added->localPortHint, 6123);
}

}  // namespace
}  // namespace shelltest
