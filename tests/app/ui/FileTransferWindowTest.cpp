// The file-transfer window of a real application state under openbox, against a host file
// session on loopback, driven with real X input: listing, the filter, opening folders, a
// download, the new-folder sheet and its error line, the copied path on the X clipboard, and
// what closing, reopening and switching devices do to the window and the sessions.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>

#include "AppFakes.h"
#include "DeviceCache.h"
#include "DragSource.h"
#include "FileWindowHost.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "TestDesktop.h"
#include "base/L10n.h"

namespace shelltest {

// The fixture writes a home with settings and two known devices, fills the host's folder and wires
// an environment; start() then turns that environment into the application state, and open() or
// openAt() brings up the window. Anything a test changes in the home's files has to come before
// start(). From there input arrives as X events, and each result is polled through the main loop,
// in the visible items, in the window's state and session, or on disk. The accessors for window,
// state and session follow the device selected at the moment, so a test that switches devices
// keeps a pointer to the earlier session.
TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;
using filewindow::remoteDevice;
using filewindow::writeFile;

// The slugs come back in item names such as "device_annex" and as keys of host.resolutions, so
// changing one here means changing it there.
const model::DeviceInfo kLab = remoteDevice("lab", "Lab Linux");
const model::DeviceInfo kAnnex = remoteDevice("annex", "Annex Linux");

// A stream window that only holds its place in the registry.
class StandInStreamViewer final : public app::StreamViewer {
public:
    void show() override {}
    // Stays at LAN whatever the setter is given.
    model::StreamTransportMode selectedTransport() const override {
        return model::StreamTransportMode::lan;
    }
    void setSelectedTransport(model::StreamTransportMode) override {}
    void connect(bool) override {}
    viewer::RestoredStreamSession snapshotForUpdateRelaunch() override { return {}; }
    void applyRestoredSettings(const viewer::RestoredStreamSession&) override {}
};

class FileTransferWindowTest : public testing::Test {
protected:
    // Everything is on disk before start() creates the manager. The tree has folders and files
    // with mixed case in their names, which the sorting and filter tests depend on; Editor.app is
    // a folder despite its suffix.
    FileTransferWindowTest() : host(scratch) {
        home.setPassphrase(QStringLiteral("correct horse battery"));
        home.writeSettings(
            QJsonObject{{"builtInEasyTierEnabled", false}, {"usePublicEasyTierPeers", false}});
        home.writeDeviceCache({kLab, kAnnex});
        writeFile(host.root + "/Alpha Folder/inner.txt", "inner content");
        writeFile(host.root + "/report.PDF", QByteArray(1536, 'r'));
        writeFile(host.root + "/notes.md", "# notes");
        QDir().mkpath(host.root + "/Editor.app");
        environment = home.environment();
        environment.makeStreamViewer = [](app::StreamViewerRequest) {
            return std::make_unique<StandInStreamViewer>();
        };
        host.wireInto(environment);
    }
    // The window is hidden and the manager destroyed before the loop runs once more, so work they
    // left queued is handled while host and home still exist. The first check covers a test that
    // never opened the window.
    ~FileTransferWindowTest() override {
        if (host.window && host.window->window())
            host.window->window()->hide();
        manager.reset();
        support::runMainQueueFor(100ms);
    }

    // Moves the environment away, so it works once per test, and later changes to that member do
    // not reach the manager.
    void start() { manager = std::make_unique<app::QuorManager>(std::move(environment)); }

    // The window open on `device`, on screen and in front.
    void open(const model::DeviceInfo& device) {
        manager->openFileTransfer(device, {});
        ASSERT_NE(host.window, nullptr);
        ASSERT_NE(host.window->rootView(), nullptr) << "the views did not load";
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return window().isExposed(); }));
        // Typed keys go to the window with the focus. xdotool waits for the window manager to
        // activate this one, but Qt learns of it only through its event loop, hence the second
        // wait.
        desktop().xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                           QString::number(window().winId())});
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return window().isActive(); }));
    }
    // The window listing the host's folder `path`.
    void openAt(const model::DeviceInfo& device, const QString& path) {
        open(device);
        // The session lists a folder of its own accord once connected. That listing has to end
        // before navigate(), so that the wait after it is about the folder asked for.
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
            return session().isConnected() && !session().isListing();
        })) << session().errorText().toStdString();
        session().navigate(path);
        ASSERT_TRUE(support::runMainQueueUntil(
            10s, [&] { return session().currentPath() == path && !session().isListing(); }));
        // Gives the list time to lay out its rows before a test aims the pointer at one.
        support::runMainQueueFor(100ms);
    }

    QQuickWindow& window() { return *host.window->window(); }
    app::FileTransferWindowState& state() { return host.window->state(); }
    // The session of the device now selected: after a switch the same call gives another object.
    // It needs an open window.
    files::FileTransferClientSession& session() { return *state().session(); }
    // Reaches the session of a device the window no longer shows. Null when the manager's session
    // is of another type.
    files::FileTransferClientSession* sessionOf(const model::DeviceInfo& device) {
        return dynamic_cast<files::FileTransferClientSession*>(
            manager->fileTransferSession(device));
    }

    // The visible item of that name in the window or its popups.
    QQuickItem* item(const QString& name) {
        // Walks depth first and skips every invisible item with all it contains, so a closed popup
        // or hidden page that still exists does not count as shown. The first match wins where
        // several items share a name, as the rows' "entryDate" may.
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
            if (!at->isVisible())
                return nullptr;
            if (at->objectName() == name)
                return at;
            for (QQuickItem* child : at->childItems())
                if (QQuickItem* found = walk(child))
                    return found;
            return nullptr;
        };
        // Starts one level above the content item where there is one, so that items placed beside
        // it are found as well.
        return walk(window().contentItem()->parentItem() ? window().contentItem()->parentItem()
                                                         : window().contentItem());
    }
    bool shown(const QString& name) { return item(name) != nullptr; }
    // Throws instead of returning null: ASSERT cannot be used in a function that returns a value,
    // and GoogleTest reports the exception as a failure of the test. Since it waits up to 5 s
    // itself, callers need no poll before it.
    QQuickItem& must(const QString& name) {
        QQuickItem* found = nullptr;
        support::runMainQueueUntil(5s, [&] { return (found = item(name)) != nullptr; });
        if (!found)
            throw std::runtime_error("no visible item " + name.toStdString());
        return *found;
    }
    // The names of the rows the browser shows, in order.
    QStringList rows() {
        // Reads names from the model rather than from row items, because a list view creates items
        // only for rows near the visible part. If the model is of another kind the result is
        // empty.
        QQuickItem& list = must(QStringLiteral("browserEntries"));
        QStringList names;
        const int count = list.property("count").toInt();
        QObject* model = list.property("model").value<QObject*>();
        auto* entries = qobject_cast<QAbstractItemModel*>(model);
        for (int i = 0; i < count && entries; ++i)
            names << entries->index(i, 0).data(files::RemoteEntriesModel::NameRole).toString();
        return names;
    }

    // In scene coordinates, which mouse() passes on relative to the window's corner.
    QPoint centreOf(QQuickItem& target) {
        return target.mapToScene(QPointF(target.width() / 2, target.height() / 2)).toPoint();
    }
    // Movement and what follows go to xdotool as one command, so nothing of the test runs between
    // them. With an empty list the pointer only moves, which is how a drag is led across the
    // window.
    void mouse(QPoint at, const QStringList& then) {
        QStringList arguments{QStringLiteral("mousemove"), QStringLiteral("--window"),
                              QString::number(window().winId()), QString::number(at.x()),
                              QString::number(at.y())};
        desktop().xdotool(arguments + then);
    }
    // The button numbers are X's: 1 is the left button and 3 the right one.
    void click(QQuickItem& target, int button = 1) {
        support::runMainQueueFor(50ms);
        mouse(centreOf(target), {QStringLiteral("click"), QString::number(button)});
    }
    // By name, found once the layout has settled: a list may have made its rows anew.
    void click(const QString& name, int button = 1) {
        support::runMainQueueFor(100ms);
        click(must(name), button);
    }
    void doubleClick(const QString& name) {
        support::runMainQueueFor(100ms);
        // The test program takes two clicks for one double click only within 1 ms; a person's
        // interval here.
        const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        // The interval has to stay in force until the loop below has handled the events, since
        // that is when Qt decides whether two presses are a double click. The clicks come 80 ms
        // apart, well within 400 ms.
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(400);
        mouse(centreOf(must(name)),
              {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
               QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
        support::runMainQueueFor(300ms);
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
    }
    // Goes to whatever has the focus, so the field is clicked first. The 20 ms are the pause
    // between keys.
    void type(const QString& text) {
        desktop().xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    }
    void key(const QString& keys) { desktop().xdotool({QStringLiteral("key"), keys}); }

    // Declared before host, which is constructed from it.
    support::ScratchFolder scratch;
    appfakes::TestHome home;
    filewindow::FileWindowHost host;
    app::QuorManagerEnvironment environment;
    // Declared last, so it goes before the home and the host that it works with.
    std::unique_ptr<app::QuorManager> manager;
};

// Takes one session through the whole browser, so each step starts from what the one before left:
// the filter is still set when the folder is opened, and the finished download is what keeps the
// queue area on screen.
TEST_F(FileTransferWindowTest, ListsFiltersOpensAFolderAndDownloadsAFile) {
    start();
    openAt(kLab, host.root);
    EXPECT_EQ(window().title(), QStringLiteral("File Transfer · Lab Linux"));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("browserEntries"); }));
    // The host's order: folders first, then by name.
    EXPECT_EQ(rows(), (QStringList{"Alpha Folder", "Editor.app", "notes.md", "report.PDF"}));
    EXPECT_EQ(must("currentPathText").property("text").toString(), host.root);

    // A filter in capitals with spaces around it finds the lower-case name; never the path.
    click("filterField");
    type(QStringLiteral("  NOTES "));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return rows().size() == 1; }));
    EXPECT_EQ(rows(), QStringList{"notes.md"});
    click("clearFilterButton");
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return rows().size() == 4; }));
    // The button has to clear the state's text too, not just the field, since the list is filtered
    // by the state.
    EXPECT_EQ(state().searchText(), QString());
    click("filterField");
    type(QStringLiteral("host"));
    // No entry has "host" in its name, so the list gives way to the empty view.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("browserEmpty"); }));
    EXPECT_EQ(must("emptyHeadline").property("text").toString(), "No matching files");
    // Spaces alone show every entry.
    state().setSearchText(QStringLiteral("   "));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return rows().size() == 4; }));
    // Left in place on purpose for the next step: opening the folder must clear it, or inner.txt,
    // which does not match "alpha", would stay hidden.
    state().setSearchText(QStringLiteral("alpha"));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return rows().size() == 1; }));

    // A double click opens the folder, unfiltered.
    doubleClick(QStringLiteral("entry_Alpha Folder"));
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
        return session().currentPath() == host.root + "/Alpha Folder" && !session().isListing();
    }));
    EXPECT_EQ(state().searchText(), QString());
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return rows() == QStringList{"inner.txt"}; }));
    EXPECT_FALSE(must("entryDate").property("text").toString().isEmpty());
    EXPECT_TRUE(shown("upButton") && must("upButton").isEnabled());

    // The row's button downloads into the local Downloads folder.
    click(QStringLiteral("download_inner.txt"));
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return QFileInfo::exists(host.downloads + "/inner.txt"); }));
    // The file can exist before it is complete, so its content is read only when no transfer is
    // active. The second condition shows that an item was really queued, as an empty session also
    // has a count of zero.
    ASSERT_TRUE(support::runMainQueueUntil(
        10s, [&] { return session().activeTransferCount() == 0 && !session().items().empty(); }));
    QFile downloaded(host.downloads + "/inner.txt");
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), "inner content");
    // The queue area shows while the session has items, and goes with the last one.
    EXPECT_TRUE(shown("transferQueueArea"));
    session().clearFinished();
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("transferQueueArea"); }));
}

// A double click means something else on a file than on a folder: it downloads, and the folder
// shown stays the same.
TEST_F(FileTransferWindowTest, ADoubleClickedFileDownloadsAndItsCopiedPathIsOnTheClipboard) {
    start();
    openAt(kLab, host.root);
    doubleClick(QStringLiteral("entry_notes.md"));
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return QFileInfo::exists(host.downloads + "/notes.md"); }));
    EXPECT_EQ(session().currentPath(), host.root);

    click(QStringLiteral("entry_report.PDF"), 3);
    // Waits until the menu is up; without that, the next check for a missing entry would pass
    // before anything was shown.
    must(QStringLiteral("menuCopyPath"));
    EXPECT_FALSE(shown("menuOpenFolder"));
    EXPECT_TRUE(shown("menuDownload"));
    click("menuCopyPath");
    // The application answers xclip's request for the clipboard, so the main loop runs meanwhile.
    QProcess xclip;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    // xclip has to ask the X server that the window is on, which need not be the one in this
    // process's environment.
    variables.insert(QStringLiteral("DISPLAY"), QString::fromStdString(desktop().display()));
    xclip.setProcessEnvironment(variables);
    xclip.start(QStringLiteral("/usr/bin/xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    // If xclip cannot start it is not running either, so this wait ends at once; the comparison
    // with the expected path then fails on empty output.
    ASSERT_TRUE(
        support::runMainQueueUntil(10s, [&] { return xclip.state() == QProcess::NotRunning; }));
    EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), host.root + "/report.PDF");

    // A folder's menu opens it.
    click(QStringLiteral("entry_Alpha Folder"), 3);
    click("menuOpenFolder");
    ASSERT_TRUE(support::runMainQueueUntil(
        10s, [&] { return session().currentPath() == host.root + "/Alpha Folder"; }));
}

// The sheet must not close before the host has answered: success closes it and refreshes the list,
// a refusal keeps it open with the typed name.
TEST_F(FileTransferWindowTest, TheNewFolderSheetCreatesUnderTheTrimmedNameAndShowsTheHostsError) {
    // A plain file already has the name, so the host cannot create a folder there.
    writeFile(host.root + "/Blocked", "a file where the folder would go");
    start();
    openAt(kLab, host.root);
    click("newFolderButton");
    QQuickItem& name = must(QStringLiteral("newFolderName"));
    EXPECT_EQ(must("newFolderPath").property("text").toString(), host.root);
    EXPECT_FALSE(must("newFolderCreate").isEnabled());
    click(name);
    type(QStringLiteral("   "));
    support::runMainQueueFor(100ms);
    EXPECT_FALSE(must("newFolderCreate").isEnabled());
    // The field now holds "   Fresh  ", spaces from the first typing included, and the folder is
    // created as "Fresh".
    type(QStringLiteral("Fresh  "));
    // Return in the field creates nothing.
    key(QStringLiteral("Return"));
    support::runMainQueueFor(300ms);
    EXPECT_FALSE(QFileInfo::exists(host.root + "/Fresh"));
    EXPECT_TRUE(shown("newFolderSheet") || state().showingNewFolderSheet());
    click("newFolderCreate");
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return !state().showingNewFolderSheet(); }));
    EXPECT_TRUE(QFileInfo(host.root + "/Fresh").isDir());
    // The new folder appears without any navigate() call, so the list was read again after the
    // creation.
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return rows().contains("Fresh"); }));

    // Opened again it starts empty; the host's refusal shows in red and the sheet stays.
    click("newFolderButton");
    // Looked up anew, as the field of the first opening may no longer exist.
    QQuickItem& again = must(QStringLiteral("newFolderName"));
    EXPECT_EQ(again.property("text").toString(), QString());
    EXPECT_FALSE(shown("newFolderError"));
    click(again);
    type(QStringLiteral("Blocked"));
    click("newFolderCreate");
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return shown("newFolderError"); }));
    EXPECT_FALSE(must("newFolderError").property("text").toString().isEmpty());
    EXPECT_EQ(must("newFolderError").property("text").toString(), state().newFolderError());
    EXPECT_TRUE(state().showingNewFolderSheet());
    // The name stays in the field, so it can be corrected instead of typed again.
    EXPECT_EQ(again.property("text").toString(), QStringLiteral("Blocked"));
    click("newFolderCancel");
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("newFolderSheet"); }));
}

// Two lifetimes are checked here. The window is made once and only hidden on closing, while a
// session stays connected past the close only if its device also has a stream window.
TEST_F(FileTransferWindowTest, ClosingHidesTheOneWindowAndSwitchingKeepsTheFirstSession) {
    start();
    openAt(kLab, host.root);
    QQuickWindow* first = &window();
    EXPECT_EQ(first->size(), QSize(820, 600));
    EXPECT_EQ(first->minimumSize(), QSize(680, 460));
    // Kept as a pointer because session() gives the other device's session after the switch.
    files::FileTransferClientSession* lab = sessionOf(kLab);

    // Another device: the window's view moves, the first session stays connected.
    open(kAnnex);
    EXPECT_EQ(host.windowsMade, 1);
    EXPECT_EQ(&window(), first);
    EXPECT_EQ(window().title(), QStringLiteral("File Transfer · Annex Linux"));
    EXPECT_EQ(must("deviceName").property("text").toString(), "Annex Linux");
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return session().isConnected(); }));
    EXPECT_NE(&session(), lab);
    EXPECT_TRUE(lab->isConnected());
    EXPECT_EQ(lab->currentPath(), host.root);

    // A record of the selected slug with another name keeps the selection, not the title.
    model::DeviceInfo renamed = kAnnex;
    renamed.name = QStringLiteral("Annex Renamed");
    // Devices are matched by slug, so this counts as the device already selected: only the title
    // takes the new name.
    host.window->switchDevice(renamed);
    EXPECT_EQ(state().selectedDevice().name, "Annex Linux");
    EXPECT_EQ(window().title(), QStringLiteral("File Transfer · Annex Renamed"));

    // The device with a stream window keeps its session through the close; the other goes.
    manager->openStreamViewer(kLab);
    // Differs from the initial 820 by 600, so finding 760 by 540 after reopening proves the size
    // was kept and not set again.
    first->resize(760, 540);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return first->size() == QSize(760, 540); }));
    // Goes through the window manager like a user's close, so the window receives a real close
    // request.
    key(QStringLiteral("alt+F4"));
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return !first->isVisible(); }));
    EXPECT_FALSE(manager->isFileTransferWindowOpen());
    EXPECT_TRUE(lab->isConnected());
    // The selection survives the close: session() still gives the other device's session, which is
    // now neither connected nor trying to be.
    EXPECT_FALSE(session().isConnected());
    EXPECT_FALSE(session().isConnecting());

    // The same window comes back as it was and reconnects its idle session.
    open(kAnnex);
    EXPECT_EQ(&window(), first);
    EXPECT_EQ(host.windowsMade, 1);
    EXPECT_TRUE(manager->isFileTransferWindowOpen());
    EXPECT_EQ(first->size(), QSize(760, 540));
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return session().isConnected(); }));
}

// The two failures have separate views: without a connection there is nothing to list, whereas a
// failed listing leaves the session connected and offers a way back.
TEST_F(FileTransferWindowTest, TheBrowserShowsAConnectionFailureAndAListingFailure) {
    start();
    open(remoteDevice("offline", "Offline Box"));
    ASSERT_TRUE(support::runMainQueueUntil(15s, [&] { return shown("browserConnectionError"); }));
    EXPECT_EQ(must("connectionErrorMessage").property("text").toString(), session().errorText());
    // The host counts route requests per slug, so one more than before shows that the button
    // started exactly one new attempt.
    const int before = host.resolutions["offline"];
    click("retryButton");
    ASSERT_TRUE(
        support::runMainQueueUntil(10s, [&] { return host.resolutions["offline"] == before + 1; }));

    openAt(kLab, host.root);
    session().navigate(host.root + "/missing");
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return shown("browserListingError"); }));
    EXPECT_EQ(must("listErrorMessage").property("text").toString(), session().listErrorText());
    // The entries still in the session's list stay hidden.
    EXPECT_FALSE(session().entries().empty());
    EXPECT_FALSE(shown("browserEntries"));
    // Back to the host's Downloads folder.
    click("goToDownloadsButton");
    // The expected folder is built from this process's own home directory.
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
        return !session().listError() && !session().isListing() &&
               session().currentPath() == QDir::homePath() + "/Downloads";
    }));
    EXPECT_FALSE(shown("browserListingError"));
}

TEST_F(FileTransferWindowTest, FilesDroppedFromAnotherProgramGoUpIntoTheFolderShown) {
    writeFile(host.root + "/../local/first.txt", "first");
    writeFile(host.root + "/../local/second file.txt", "second");
    // Resolves the ".." so that the dragged URLs carry plain paths. It gives an empty string for a
    // path that does not exist, so the files are written first.
    const QString local = QFileInfo(host.root + "/../local").canonicalFilePath();
    start();
    openAt(kLab, host.root + "/Alpha Folder");
    // The middle URL is no local file and has to be left out: three are dragged, two become
    // transfers.
    const QStringList dragged{QUrl::fromLocalFile(local + "/first.txt").toString(),
                              QStringLiteral("https://example.test/page.txt"),
                              QUrl::fromLocalFile(local + "/second file.txt").toString()};
    DragSource source;
    ASSERT_TRUE(source.start(dragged)) << "the drag source did not show";
    source.press();
    const QPoint target = centreOf(must(QStringLiteral("browserArea")));
    // Several small moves with loop time between them, as the browser learns of the drag from
    // movement and must answer the other program while it goes on.
    for (const QPoint step : {target + QPoint(-40, -20), target + QPoint(-10, -5), target}) {
        support::runMainQueueFor(100ms);
        mouse(step, {});
    }
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return shown("dropHighlight"); }))
        << "the browser did not light up under the drag";
    EXPECT_EQ(must("dropTargetText").property("text").toString(),
              "Drop to upload into Alpha Folder");

    desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        return QFileInfo::exists(host.root + "/Alpha Folder/first.txt") &&
               QFileInfo::exists(host.root + "/Alpha Folder/second file.txt") &&
               session().activeTransferCount() == 0;
    })) << "the dropped files did not arrive";
    // One item for each local file and none for the web address.
    EXPECT_EQ(session().items().size(), 2u);
    EXPECT_FALSE(shown("dropHighlight"));
    // The source prints the chosen action as a number, and 1 is Qt::CopyAction; a move would allow
    // the other program to remove its files.
    EXPECT_EQ(source.answer(), QByteArray("dropped 1")) << "the drop was not taken as a copy";
}

// Marks a file, a folder and a file that is unmarked again, to show that the chooser sends what is
// marked at the end and takes a folder with its content.
TEST_F(FileTransferWindowTest, TheChooserSendsTheMarkedFilesAndFoldersIntoTheFolderShown) {
    writeFile(host.root + "/../picks/one.txt", "one");
    writeFile(host.root + "/../picks/Bundle/inside.txt", "inside");
    writeFile(host.root + "/../picks/left out.txt", "not sent");
    const QString picks = QFileInfo(host.root + "/../picks").canonicalFilePath();
    start();
    openAt(kLab, host.root + "/Alpha Folder");
    click("sendButton");
    QQuickItem& title = must(QStringLiteral("chooserTitle"));
    EXPECT_EQ(title.property("text").toString(), "Send Files to Lab Linux");
    EXPECT_FALSE(must("chooserSend").isEnabled());
    // Down into the folder of the picks from its parent, by a double click.
    QObject* chooser = title.parentItem()->parentItem()->parent();
    ASSERT_TRUE(chooser && chooser->inherits("QQuickPopup"));
    // Functions declared in QML without parameter types take QVariant, so the URL is passed as
    // one.
    QMetaObject::invokeMethod(chooser, "openAt",
                              Q_ARG(QVariant, QUrl::fromLocalFile(QFileInfo(picks).path())));
    doubleClick(QStringLiteral("chooserItem_picks"));
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return must("chooserFolder").property("text").toString() == picks; }));
    click("chooserItem_one.txt");
    click("chooserItem_Bundle");
    click("chooserItem_left out.txt");
    // The second click takes the mark away again. The two stay single clicks because click() lets
    // the loop run in between for longer than this program's short double-click interval.
    click("chooserItem_left out.txt");
    EXPECT_TRUE(must("chooserSend").isEnabled());
    click("chooserSend");
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        return QFileInfo::exists(host.root + "/Alpha Folder/one.txt") &&
               QFileInfo::exists(host.root + "/Alpha Folder/Bundle/inside.txt") &&
               session().activeTransferCount() == 0;
    })) << "the chosen items did not arrive";
    // The folder counts as one transfer however many files it holds, so one.txt and Bundle make
    // two.
    EXPECT_EQ(session().items().size(), 2u);
    EXPECT_FALSE(QFileInfo::exists(host.root + "/Alpha Folder/left out.txt"));
}

// Choosing a route always reconnects, even the one in use, while choosing a device leaves the
// earlier session alone.
TEST_F(FileTransferWindowTest, TheMenusSwitchTheDeviceAndReconnectOnTheSameRoute) {
    start();
    openAt(kLab, host.root);
    const int before = host.resolutions["lab"];
    click("routeMenuButton");
    // This entry is the route already selected, so the transport is still LAN afterwards and only
    // the count of route requests shows that anything happened.
    click(QStringLiteral("route_3"));
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
        return host.resolutions["lab"] == before + 1;
    })) << "choosing the selected route did not reconnect";
    EXPECT_EQ(session().selectedTransport(), model::StreamTransportMode::lan);

    click("deviceMenuButton");
    click(QStringLiteral("device_annex"));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return state().deviceSlug() == "annex"; }));
    EXPECT_EQ(window().title(), QStringLiteral("File Transfer · Annex Linux"));
    EXPECT_TRUE(sessionOf(kLab)->isConnected());
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return session().isConnected(); }));
}

// A name that looks like markup shows as typed and fetches nothing.
TEST_F(FileTransferWindowTest, ANameThatLooksLikeAnImageShowsAsTypedAndFetchesNothing) {
    QTcpServer watcher;
    // Listens on a free port of the loopback address, which is then written into the device's
    // name. A text item that took the name as markup would have to connect here to load the image.
    ASSERT_TRUE(watcher.listen(QHostAddress::LocalHost));
    int fetches = 0;
    QObject::connect(&watcher, &QTcpServer::newConnection, [&] { ++fetches; });
    const QString name =
        QStringLiteral("<img src=\"http://127.0.0.1:%1/x\"> Box").arg(watcher.serverPort());
    model::DeviceInfo marked = remoteDevice("offline", "");
    marked.name = name;
    // Replaces the fixture's cache before start(), so that the device menu lists the marked name
    // too.
    home.writeDeviceCache({kLab, marked});
    start();
    open(marked);
    ASSERT_TRUE(support::runMainQueueUntil(15s, [&] { return shown("browserConnectionError"); }));
    click("deviceMenuButton");
    must(QStringLiteral("device_offline"));
    // A fetch would arrive through the main loop, so it gets half a second to show up before the
    // count is checked.
    support::runMainQueueFor(500ms);
    EXPECT_EQ(must("deviceName").property("text").toString(), name);
    EXPECT_EQ(fetches, 0);
    key(QStringLiteral("Escape"));
}

// The window at its smallest, in Chinese, whose texts are the widest: the route menu and the
// chooser still show their last items inside the window.
TEST_F(FileTransferWindowTest, TheLongestPopupsReachTheirLastItemsAtTheSmallestSizeInChinese) {
    // Set before start(), so the views have Chinese texts from the beginning.
    base::L10n::overrideForTesting(true);
    start();
    openAt(kLab, host.root);
    window().resize(window().minimumSize());
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return window().size() == QSize(680, 460); }));
    // The window's area in scene coordinates, from (0, 0) to (680, 460). An item has to lie in it
    // completely: one of height 30 at y 440 would end at 470 and fail.
    const QRectF inside(QPointF(0, 0), QSizeF(window().size()));
    const auto within = [&](const QString& name) {
        QQuickItem& item = must(name);
        return inside.contains(item.mapRectToScene(QRectF(0, 0, item.width(), item.height())));
    };
    click("routeMenuButton");
    EXPECT_TRUE(within(QStringLiteral("route_3")));
    key(QStringLiteral("Escape"));
    // The menu has to be gone before the next click, which it could otherwise catch.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("route_3"); }));
    click("sendButton");
    EXPECT_TRUE(within(QStringLiteral("chooserSend")));
    EXPECT_TRUE(within(QStringLiteral("chooserTitle")));
    click("chooserCancel");
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("chooserSend"); }));
    // Opened through the state, as only the sheet's size matters here and not the way to it.
    state().openNewFolderSheet();
    EXPECT_TRUE(within(QStringLiteral("newFolderCreate")));
    // The override holds for the whole process, so it is lifted for the tests that come after.
    base::L10n::overrideForTesting(std::nullopt);
}

}  // namespace
}  // namespace shelltest
