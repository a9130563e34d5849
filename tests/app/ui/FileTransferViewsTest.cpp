// The transfer queue view and the stream window's drop hint and toast, against the test host
// on an X server of its own over loopback, driven with real X input on this desktop: the queue's
// cancel, retry, clear and reveal buttons, and files dragged from another program onto the
// picture that reach the host's Downloads folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "DragSource.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "ShellFixture.h"
#include "TestDesktop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "XvfbDisplay.h"
#include "app/PlainStreamWindow.h"
#include "base/Clock.h"
#include "base/MainThreadTimers.h"
#include "files/FileTransferClientSession.h"
#include "files/StreamFileDropState.h"
#include "platform/AudioSystem.h"
#include "ui/FileReveal.h"

namespace shelltest {

// Each test starts a host process whose home lies in a scratch folder, then builds a client
// session that gets its route from the fixture, then puts the queue view or a stream window on
// top. That order matters, because the session's resolver hands out the route that starting the
// host filled in, and both views hold a plain pointer to the session. Clicks and drags go in
// through xdotool as X events, so their effect appears only while the main loop runs, and the
// tests poll with a time limit instead of checking at once. Results are checked on three sides:
// the session's items, the visible QML items and the files on disk, which host and test share.
TestDesktop& desktop();
QStringList openedAddresses();

namespace {

using namespace std::chrono_literals;
using files::FileTransferClientSession;
using files::FileTransferItem;
using files::FileTransferState;

const QString kSecret = QStringLiteral("file views passphrase");
const QString kSlug = QStringLiteral("file-views-host");
const char* const kQueueViewUrl = "qrc:/qt/qml/Quorix/qml/FileTransfer/TransferQueueView.qml";

// Makes the parent folders first, so a test can name a path in a folder that does not exist yet.
// The assertions leave only this helper: a failed write marks the test as failed, but the caller
// goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// A file that is missing or cannot be opened reads as empty, which lets a test poll for expected
// content before the file exists. It cannot tell a missing file from an empty one.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileTransferViews : public testing::Test {
protected:
    // The host's screen is built from folder_, so folder_ has to stay declared before it. The
    // host's home, the local files and the client's downloads get separate folders, so a file
    // found in one of them really went through a transfer.
    FileTransferViews() : hostScreen_(folder_) {
        hostHome_ = QString::fromStdString(folder_.file("host-home"));
        local_ = QString::fromStdString(folder_.file("local"));
        downloads_ = QString::fromStdString(folder_.file("client-downloads"));
        for (const QString& path : {hostHome_, local_, downloads_})
            QDir().mkpath(path);
    }

    // Takes things down from the user inwards: windows are closed and their events handled, then
    // the views go, then the session they point to, and the host last. Destroying the session
    // earlier would leave the queue view and the stream window with a dangling pointer. The checks
    // for null matter because a test can stop before it made a window or a host.
    ~FileTransferViews() override {
        // The address is set through a call on no particular object and would outlast this
        // fixture, so it is put back for the tests that follow.
        ui::FileReveal::setBusAddressForTesting({});
        if (queueWindow_)
            queueWindow_->close();
        if (streamWindow_ && streamWindow_->window())
            streamWindow_->window()->close();
        // Closing a window queues work on the main loop; this lets it run while the objects it
        // concerns still exist.
        support::runMainQueueFor(100ms);
        // The root item was created by the engine and is shown in the window, so it goes before
        // both.
        queueRoot_.reset();
        queueWindow_.reset();
        engine_.reset();
        streamWindow_.reset();
        session_.reset();
        if (host_) {
            host_->terminate();
            host_->waitForFinished(15000);
        }
    }

    // Fills bridgePort_ and route_, which the session's resolver needs later. The assertion leaves
    // only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void startHost() {
        const std::string log = folder_.file("host.log");
        host_ = support::startTestHost(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(hostScreen_.name())},
             {QStringLiteral("HOME"), hostHome_},
             {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
             {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
             {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
             {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
            log);
        // The host takes connections only once it is up, so its ready line is awaited; if none
        // comes within 30 s the host's log is printed with the failure.
        const auto ready = support::testHostReadyLine(*host_, 30s);
        ASSERT_TRUE(ready) << support::fileContents(log);
        // The host was started with port 0, so the number to connect to is known only from this
        // line.
        bridgePort_ = ready->value("bridgePort").toInt();
        route_ = support::testHostRoute(bridgePort_, kSecret, kSlug, QStringLiteral("LAN"),
                                        support::TestHostDatagrams::none);
    }

    // The slug is the one the host was started with. The name shows up in the views: the drop hint
    // reads "Drop to send to Views Host's Downloads".
    model::DeviceInfo device() const {
        model::DeviceInfo device;
        device.slug = kSlug;
        device.name = QStringLiteral("Views Host");
        return device;
    }

    // The device's file session; while `holdRoute_` is set its route waits for releaseRoute().
    void makeSession() {
        // The resolver captures this fixture and reads route_ and holdRoute_ when it is called,
        // not when the session is made. The host may therefore be started at any time before the
        // first request, and the session must not outlive the fixture.
        FileTransferClientSession::Options options;
        options.downloadsFolder = downloads_;
        session_ = std::make_unique<FileTransferClientSession>(
            device(), model::StreamTransportMode::lan,
            [this](model::StreamTransportMode,
                   std::function<void(network::ResolvedStreamRoute)> done) {
                // Only one request can be parked: another one arriving while the route is held
                // would replace the callback of the first.
                if (holdRoute_)
                    pendingRoute_ = std::move(done);
                else
                    done(route_);
            },
            options);
    }

    // Clears the hold first, so a request made from within the callback is answered directly. The
    // exchange empties the member before the call, so each parked callback runs once and releasing
    // with nothing parked does nothing.
    void releaseRoute() {
        holdRoute_ = false;
        if (auto done = std::exchange(pendingRoute_, {}))
            done(route_);
    }

    // The queue view alone in a window, as the file-transfer window embeds it.
    void showQueue() {
        engine_ = std::make_unique<QQmlEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The view comes from the program's own resources, so it is expected to be ready at once;
        // a QML error ends the test here with its text.
        QQmlComponent component(engine_.get(), QUrl(QString::fromLatin1(kQueueViewUrl)));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        // The session is an initial property, so it is already there when the view's bindings are
        // first evaluated. The cast gives null when the root object is no QQuickItem.
        queueRoot_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("session"), QVariant::fromValue<QObject*>(session_.get())}})));
        ASSERT_NE(queueRoot_, nullptr);
        queueWindow_ = std::make_unique<QQuickWindow>();
        queueWindow_->resize(560, 240);
        queueWindow_->setColor(Qt::white);
        // This sets the visual parent only; queueRoot_ still owns the item and deletes it.
        queueRoot_->setParentItem(queueWindow_->contentItem());
        queueRoot_->setWidth(560);
        queueWindow_->show();
        // A click sent before the window is on screen would miss it, so the helper returns only
        // once it is exposed.
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return queueWindow_->isExposed(); }));
    }

    // Gives the first item with that file name, so tests use distinct names. The pointer goes into
    // the session's list and should be used at once; waitState() looks the item up again on every
    // poll for that reason.
    const FileTransferItem* item(const QString& name) const {
        for (const FileTransferItem& each : session_->items())
            if (each.fileName == name)
                return &each;
        return nullptr;
    }

    // The item named `name` within the shown row of that file, once it shows.
    QQuickItem* inRow(QQuickItem* root, const QString& row, const QString& name) {
        // Both lookups are repeated on each poll, because the row itself may not exist yet. For
        // row "waiting.bin" and name "cancelButton" it searches "queueRow_waiting.bin" first and
        // then the button inside it. After 10 s without a match the result is null.
        QQuickItem* found = nullptr;
        support::runMainQueueUntil(10s, [&] {
            found = findShown(findShown(root, QStringLiteral("queueRow_") + row), name);
            return found != nullptr;
        });
        return found;
    }

    // Clicks the middle of the item with the real pointer. Scene coordinates count from the
    // window's top left corner, as xdotool's do with --window: an item of 24 by 24 at (500, 20) is
    // clicked at (512, 32). This takes one scene unit as one X pixel.
    void click(QQuickItem& target) {
        const QPoint at =
            target.mapToScene(QPointF(target.width() / 2, target.height() / 2)).toPoint();
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                           QString::number(target.window()->winId()), QString::number(at.x()),
                           QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    }

    // An item that is not in the list counts as not yet in the state, so this can be called right
    // after queuing. It returns false after 20 s.
    bool waitState(const QString& name, FileTransferState state) {
        return support::runMainQueueUntil(20s, [&] {
            const FileTransferItem* found = item(name);
            return found && found->state == state;
        });
    }

    // Declared first and so destroyed last: the screen, the host and the session all use paths in
    // this folder.
    support::ScratchFolder folder_;
    support::XvfbDisplay hostScreen_;
    QString hostHome_;
    QString local_;
    QString downloads_;
    std::unique_ptr<QProcess> host_;
    int bridgePort_ = 0;
    network::ResolvedStreamRoute route_;
    bool holdRoute_ = false;
    // The session's callback while the route is held; empty when no request is waiting.
    std::function<void(network::ResolvedStreamRoute)> pendingRoute_;
    std::unique_ptr<FileTransferClientSession> session_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> queueWindow_;
    std::unique_ptr<QQuickItem> queueRoot_;
    std::unique_ptr<app::PlainStreamWindow> streamWindow_;
};

// An upload waiting for its route is cancelled from its row; one that the host refuses shows
// its failure and is retried from its row once the host can take it; "Clear Finished" shows
// with the first finished item and empties the queue of finished ones.
TEST_F(FileTransferViews, QueueRowsCancelRetryAndClearFinished) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    // Has to be set before the upload is queued, since that upload must find no route and stay in
    // the queue long enough to be cancelled.
    holdRoute_ = true;
    makeSession();
    ASSERT_NO_FATAL_FAILURE(showQueue());
    QQuickItem* root = queueRoot_.get();

    writeFile(local_ + "/waiting.bin", "waits for its route");
    session_->enqueueUploads({QUrl::fromLocalFile(local_ + "/waiting.bin")}, QString());
    QQuickItem* queued = inRow(root, "waiting.bin", "status_text");
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->property("text").toString(), "Queued");
    // The upload is still queued, so nothing in the list counts as finished.
    EXPECT_EQ(findShown(root, "clearFinishedButton"), nullptr) << "nothing is finished yet";
    QQuickItem* cancel = inRow(root, "waiting.bin", "cancelButton");
    ASSERT_NE(cancel, nullptr);
    EXPECT_NE(findShown(findShown(root, "queueRow_waiting.bin"), "progressBar"), nullptr);
    click(*cancel);
    ASSERT_TRUE(waitState("waiting.bin", FileTransferState::cancelled));
    // The session's state changes first and the row follows through its bindings, so the button's
    // disappearance needs a wait of its own.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
        return findShown(findShown(root, "queueRow_waiting.bin"), "cancelButton") == nullptr;
    }));
    EXPECT_EQ(inRow(root, "waiting.bin", "status_text")->property("text").toString(), "Cancelled");
    EXPECT_EQ(findShown(findShown(root, "queueRow_waiting.bin"), "progressBar"), nullptr);
    EXPECT_NE(findShown(root, "clearFinishedButton"), nullptr);

    // A file stands where the destination folder should be: the host refuses the upload.
    releaseRoute();
    // The test never calls connect(): the request parked since the first upload is what now brings
    // the session up.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return session_->isConnected(); }));
    const QString destination = hostHome_ + "/inbox";
    writeFile(destination, "not a folder");
    writeFile(local_ + "/report.txt", "the report");
    session_->enqueueUploads({QUrl::fromLocalFile(local_ + "/report.txt")}, destination);
    ASSERT_TRUE(waitState("report.txt", FileTransferState::failed));
    QQuickItem* failure = inRow(root, "report.txt", "secondLine");
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(failure->property("text").toString().isEmpty());
    // Compares with the session's own message, so the test does not depend on the host's wording;
    // the check before it rules out that both are empty.
    EXPECT_EQ(failure->property("text").toString(), item("report.txt")->failureMessage);
    EXPECT_EQ(inRow(root, "report.txt", "status_text")->property("text").toString(), "Failed");

    // The same path becomes a real folder, so retrying the unchanged item can now succeed.
    ASSERT_TRUE(QFile::remove(destination));
    ASSERT_TRUE(QDir().mkpath(destination));
    QQuickItem* retry = inRow(root, "report.txt", "retryButton");
    ASSERT_NE(retry, nullptr);
    click(*retry);
    ASSERT_TRUE(waitState("report.txt", FileTransferState::done));
    EXPECT_EQ(contentOf(destination + "/report.txt"), "the report");
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
        QQuickItem* line = findShown(findShown(root, "queueRow_report.txt"), "secondLine");
        return line && line->property("text").toString() ==
                           "Saved on remote: " + destination + "/report.txt";
    }));
    QQuickItem* doneRow = findShown(root, "queueRow_report.txt");
    // A done upload has nothing left to cancel or retry, and its file lies on the host, so there
    // is nothing to reveal here either.
    for (const char* button : {"cancelButton", "retryButton", "revealButton"})
        EXPECT_EQ(findShown(doneRow, button), nullptr) << button << " on a done upload";
    // The cancelled waiting.bin and the done report.txt make two; the retry reused its item,
    // otherwise there would be three.
    EXPECT_EQ(findShown(root, "queueTitle")->property("text").toString(), "Transfers (2)");

    QQuickItem* clear = findShown(root, "clearFinishedButton");
    ASSERT_NE(clear, nullptr);
    click(*clear);
    // Cancelled and done both count as finished, so the list ends up empty.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return session_->items().empty(); }));
    EXPECT_EQ(findShown(root, "clearFinishedButton"), nullptr);
}

// A finished download's folder button asks the file manager on the session bus to show the
// file; without a file manager the file's folder is opened instead.
TEST_F(FileTransferViews, RevealShowsTheDownloadInTheFileManagerElseItsFolder) {
    // A private session bus keeps the desktop's own file manager out of the test. With --nofork
    // the daemon stays the process that the helper started, and --print-address=1 writes its
    // address to standard output, where readLine() picks it up.
    support::HelperProcess bus("/usr/bin/dbus-daemon",
                               {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                               folder_.file("bus.log"), {.environment = {}, .talk = true});
    const std::optional<std::string> address = bus.readLine(15s);
    ASSERT_TRUE(address && !address->empty());
    support::HelperProcess fileManager(
        "/usr/bin/python3", {std::string(FIXTURES_DIR) + "/fake-file-manager.py"},
        folder_.file("fake-file-manager.log"),
        {.environment = {{"DBUS_SESSION_BUS_ADDRESS", *address}}, .talk = true});
    // The reveal call needs a file manager on the bus, so the test goes on only after the script
    // has said it is ready.
    ASSERT_EQ(fileManager.readLine(15s), std::string("ready"));
    ui::FileReveal::setBusAddressForTesting(QString::fromStdString(*address));

    ASSERT_NO_FATAL_FAILURE(startHost());
    makeSession();
    ASSERT_NO_FATAL_FAILURE(showQueue());
    // Written straight into the host's home, as host and test run on one file system.
    const QString remote = hostHome_ + "/Downloads/notes 1.txt";
    writeFile(remote, "some notes");
    session_->connect();
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return session_->isConnected(); }));
    // The 10 is the length of "some notes" in bytes.
    session_->enqueueDownload({QStringLiteral("notes 1.txt"), remote, false, 10, 0});
    ASSERT_TRUE(waitState("notes 1.txt", FileTransferState::done));
    const QString saved = downloads_ + "/notes 1.txt";
    EXPECT_EQ(contentOf(saved), "some notes");

    QQuickItem* reveal = inRow(queueRoot_.get(), "notes 1.txt", "revealButton");
    ASSERT_NE(reveal, nullptr);
    click(*reveal);
    // The click and the call go through this main loop.
    std::optional<std::string> asked;
    // Each poll waits at most 50 ms for the script's line and then gives the loop its turn; one
    // long blocking read would keep the click from ever being handled.
    ASSERT_TRUE(
        support::runMainQueueUntil(10s, [&] { return (asked = fileManager.readLine(50ms)); }));
    // The file travels as an encoded URL, so the space in the name arrives as "notes%201.txt"; the
    // script puts a tab and "[]" after it.
    EXPECT_EQ(QString::fromStdString(*asked),
              QString::fromLatin1(QUrl::fromLocalFile(saved).toEncoded()) + "\t[]");

    // The bus without a file manager: the folder opens through xdg-open.
    ui::FileReveal::setBusAddressForTesting(QStringLiteral("unix:path=") +
                                            QString::fromStdString(folder_.file("no-bus")));
    // No socket exists at the new address, so the call to the file manager fails and the fallback
    // is taken.
    click(*reveal);
    EXPECT_TRUE(support::runMainQueueUntil(10s, [&] {
        // The fallback opens the folder that holds the file, not the file itself.
        return openedAddresses().contains(downloads_);
    })) << openedAddresses().join(", ").toStdString();
}

// Two files dragged from another program over the picture show the drop hint with their count;
// dropped, the toast lists them, they reach the host's Downloads folder, and the toast goes
// 6 s after the last activity on the window's timers.
TEST_F(FileTransferViews, FilesDroppedOnTheStreamWindowShowTheHintThenTheToastAndReachTheHost) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    makeSession();
    // The window's timers follow this clock, which moves only through advance(), so the toast's 6
    // s pass without waiting and no slow transfer can use them up.
    base::ManualClock clock;
    const std::unique_ptr<base::MainThreadTimers> timers = base::makeClockMainThreadTimers(clock);
    int panelOpened = 0;
    app::StreamViewerRequest request;
    request.device = device();
    request.initialTransport = model::StreamTransportMode::lan;
    request.resolveRoute = [this](model::StreamTransportMode,
                                  std::function<void(network::ResolvedStreamRoute)> done) {
        done(route_);
    };
    // The window borrows the fixture's session, so drops and later uploads made directly on
    // session_ feed the same toast.
    request.fileTransferSession = session_.get();
    request.onOpenFileTransfer = [&] { ++panelOpened; };
    request.onClosed = [] {};
    viewer::StreamViewerController::Environment environment;
    environment.audio = platform::makeSystemAudio();
    environment.timers = timers.get();
    streamWindow_ = std::make_unique<app::PlainStreamWindow>(
        std::move(request), std::move(environment),
        model::ConfigPaths(QString::fromStdString(folder_.file("home"))));
    streamWindow_->show();
    ASSERT_NE(streamWindow_->rootView(), nullptr) << "the views did not load";
    ASSERT_TRUE(
        support::runMainQueueUntil(10s, [&] { return streamWindow_->window()->isExposed(); }));
    QQuickItem* content = streamWindow_->window()->contentItem();
    // The state belongs to the window's controller, so the reference is good only while
    // streamWindow_ lives.
    files::StreamFileDropState& drop = *streamWindow_->controller().fileDropState();

    writeFile(local_ + "/first.txt", "first file");
    writeFile(local_ + "/second one.txt", "second file");
    DragSource source;
    ASSERT_TRUE(source.start({QUrl::fromLocalFile(local_ + "/first.txt").toString(),
                              QUrl::fromLocalFile(local_ + "/second one.txt").toString()}))
        << "the drag source did not show";
    source.press();
    const QPoint target = streamWindow_->videoRect().center().toPoint();
    const QString windowId = QString::number(streamWindow_->window()->winId());
    // The pointer comes in by three steps, because a drag is announced to its target through
    // pointer movement. The stream window lives in this process, so the loop has to run between
    // steps for it to answer the source.
    for (const QPoint step : {target + QPoint(-40, -20), target + QPoint(-10, -5), target}) {
        support::runMainQueueFor(100ms);
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                           QString::number(step.x()), QString::number(step.y())});
    }
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return drop.isHoveringFiles(); }))
        << "the picture did not take the drag";
    EXPECT_EQ(drop.hoveredFileCount(), 2);
    QQuickItem* hint = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return (hint = findShown(content, QStringLiteral("dropHint"))) != nullptr; }));
    EXPECT_EQ(findShown(hint, "dropHintTitle")->property("text").toString(),
              "Drop to send to Views Host's Downloads");
    EXPECT_EQ(findShown(hint, "dropHintCount")->property("text").toString(),
              "2 item(s) · Folders auto-unpacked");
    EXPECT_EQ(findShown(content, "transferToast"), nullptr);

    // No position is given: the pointer already rests on the picture, so letting go there is the
    // drop.
    desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        return findShown(content, "transferToast") != nullptr;
    })) << "no toast after the drop";
    EXPECT_EQ(findShown(content, "dropHint"), nullptr);
    QQuickItem* toast = findShown(content, "transferToast");
    for (const char* name : {"first.txt", "second one.txt"})
        EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
            return findShown(toast, QStringLiteral("toastRow_") + name) != nullptr;
        })) << name;

    const QString hostDownloads = hostHome_ + "/Downloads";
    // The right content alone does not show that the session has finished its bookkeeping, so the
    // count of active transfers must be zero too; the toast's dismissal depends on that.
    ASSERT_TRUE(support::runMainQueueUntil(30s, [&] {
        return contentOf(hostDownloads + "/first.txt") == "first file" &&
               contentOf(hostDownloads + "/second one.txt") == "second file" &&
               session_->activeTransferCount() == 0;
    })) << "the dropped files did not reach the host";
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
        QQuickItem* title = findShown(content, "toastTitle");
        return title && title->property("text").toString() == "File Transfer";
    }));

    QQuickItem* panel = findShown(content, "toastPanelButton");
    ASSERT_NE(panel, nullptr);
    click(*panel);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return panelOpened == 1; }));

    // Nothing is active now: the toast stays until 6 s after the last activity.
    ASSERT_TRUE(drop.dismissalPending());
    // 5900 ms is just short of the 6000 ms limit and the next 200 ms go past it. The 300 ms of
    // real loop time in between give a toast that goes too early the chance to show it.
    clock.advance(5900ms);
    support::runMainQueueFor(300ms);
    EXPECT_TRUE(drop.toastVisible());
    EXPECT_NE(findShown(content, "transferToast"), nullptr);
    clock.advance(200ms);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return findShown(content, "transferToast") == nullptr;
    })) << "the toast did not go";
    EXPECT_FALSE(drop.toastVisible());

    // More uploads bring it back with the three newest, and its close button hides it at once.
    writeFile(local_ + "/third.txt", "third file");
    writeFile(local_ + "/fourth.txt", "fourth file");
    // With these two the session has four uploads, one more than the toast has rows, so first.txt
    // drops out.
    session_->enqueueUploads(
        {QUrl::fromLocalFile(local_ + "/third.txt"), QUrl::fromLocalFile(local_ + "/fourth.txt")},
        QString());
    // Waiting for dismissalPending() as well makes sure the close button has a pending dismissal
    // to cancel, which the last check relies on.
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        return contentOf(hostDownloads + "/fourth.txt") == "fourth file" &&
               session_->activeTransferCount() == 0 && drop.dismissalPending();
    }));
    QQuickItem* close = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return (close = findShown(content, "toastCloseButton")) != nullptr; }));
    for (const char* shown : {"fourth.txt", "third.txt", "second one.txt"})
        EXPECT_NE(findShown(content, QStringLiteral("toastRow_") + shown), nullptr) << shown;
    EXPECT_EQ(findShown(content, "toastRow_first.txt"), nullptr) << "more than three rows";
    click(*close);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return findShown(content, "transferToast") == nullptr;
    })) << "the close button left the toast";
    // Closing also drops the pending dismissal, so no later timer acts on a toast that is already
    // hidden.
    EXPECT_FALSE(drop.dismissalPending());
}

}  // namespace
}  // namespace shelltest
