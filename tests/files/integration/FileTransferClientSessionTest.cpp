// The viewer's file session against the host's file session behind a real bridge on loopback:
// trees both ways, a cut connection, cancel and retry.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FakeHostStreamEngine.h"
#include "FileChannelBridge.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "base/ChildProcess.h"
#include "files/FileChannelMessages.h"
#include "files/FileTransferClientSession.h"
#include "transport/WebVncBridge.h"

namespace {

using namespace std::chrono_literals;
using files::FileTransferClientSession;
using files::FileTransferDirection;
using files::FileTransferItem;
using files::FileTransferState;
using support::runMainQueueUntil;
using support::ScratchFolder;
using transport::WebVncBridge;

// The bridge is started with these values and the route below mints its tickets from them, so the
// two must stay the same.
const QString kSecret = QStringLiteral("client session passphrase");
const QString kSlug = QStringLiteral("client-files-host");

// Missing parent folders are made first, so tests can name nested paths directly. A failed
// assertion ends this helper but not its caller.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// The shifted term keeps the data from repeating every 256 bytes: byte 0 is 0, byte 1 is 131 and
// byte 2048 is 1. Blocks of 2048 bytes that are swapped nearby or lost therefore show in a
// comparison.
QByteArray pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 11));
    return data;
}

base::ChildProcessResult run(const QString& program, const QStringList& arguments) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeout = 60s;
    return base::runProcess(request);
}

// The client session and the bridge live in one process. Waits for the session go through
// runMainQueueUntil, which keeps the main queue running so that its callbacks can arrive; a plain
// waitUntil serves for the bridge.
class FileTransferClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QString::fromStdString(scratch.file("host"));
        downloads = QString::fromStdString(scratch.file("Downloads"));
        local = QString::fromStdString(scratch.file("local"));
        QDir().mkpath(root);
        QDir().mkpath(local);
        bridge = makeFileChannelBridge(engine, QStringLiteral("Client Test Host"));
        bridge->start(kSecret, kSlug);
        ASSERT_TRUE(support::waitUntil(5s, [&] { return bridge->isRunning(); }));
        port = bridge->listeningPort();
        model::DeviceInfo device;
        device.slug = kSlug;
        device.name = QStringLiteral("Files Host");
        // The session asks this callback for a route when it connects. It answers at once and
        // mints a new ticket on each call, so a reconnect does not depend on the earlier ticket.
        // The route names the /stream path, not a path for files.
        session = std::make_unique<FileTransferClientSession>(
            device, model::StreamTransportMode::lan,
            [this](model::StreamTransportMode, auto done) {
                network::ResolvedStreamRoute route;
                route.routeLabel = QStringLiteral("LAN");
                route.wsURL = QUrl(QStringLiteral("ws://127.0.0.1:%1/stream?ticket=%2")
                                       .arg(port)
                                       .arg(WebVncBridge::mintLocalTicket(kSecret, kSlug, 600)));
                done(route);
            },
            FileTransferClientSession::Options{.downloadsFolder = downloads});
        // The tests read this count before and after a step to see how many notifications the step
        // caused.
        session->setOnTransferActivity([this] { ++activity; });
    }

    void TearDown() override {
        // The session goes first, while the bridge still runs, because its callbacks use members
        // of this fixture. The weak pointer then shows whether anything still owns the bridge.
        session.reset();
        bridge->stop();
        std::weak_ptr<WebVncBridge> released = bridge;
        bridge.reset();
        EXPECT_TRUE(support::waitUntil(2s, [&] { return released.expired(); }));
    }

    // Waiting for the listing to end as well means that a test starts with no listing under way
    // that could mix with its own navigate().
    bool connected() {
        session->connect(false);
        return runMainQueueUntil(10s,
                                 [&] { return session->isConnected() && !session->isListing(); });
    }

    // Waiting transfers count as active too. Failed and cancelled ones do not, so a true result
    // says nothing about success and the tests check each state themselves.
    bool settled() {
        return runMainQueueUntil(60s, [&] { return session->activeTransferCount() == 0; });
    }

    // New items go to the front of the list, so the newest match is found. The tests look an item
    // up again for each check instead of keeping the pointer, and it is null when nothing matches.
    const FileTransferItem* item(FileTransferDirection direction, const QString& name) {
        for (const FileTransferItem& candidate : session->items()) {
            if (candidate.direction == direction && candidate.fileName == name)
                return &candidate;
        }
        return nullptr;
    }

    ScratchFolder scratch;
    QString root;
    QString downloads;
    QString local;
    FakeHostStreamEngine engine;
    std::shared_ptr<WebVncBridge> bridge;
    uint16_t port = 0;
    std::unique_ptr<FileTransferClientSession> session;
    int activity = 0;
};

TEST_F(FileTransferClientSessionTest, ATreeTravelsBothWaysAndNamesStayFree) {
    const QString tree = local + "/Tree";
    // A file without any bytes has no data to send, yet it must still appear on the other side.
    writeFile(tree + "/empty", {});
    writeFile(tree + "/größe ✓.txt", "unicode");
    // Three full chunks and a rest of 17 bytes, two folders down.
    writeFile(tree + "/sub/deep/big.bin", pattern(3 * files::kFileChunkSize + 17));
    QDir().mkpath(tree + "/sub/nothing");
    // The target is relative to the link's own folder, so the link still resolves wherever the
    // tree is copied.
    ASSERT_TRUE(QFile::link("größe ✓.txt", tree + "/link"));
    // A decomposed name at the top of the tree.
    const QString nfd = QString::fromUtf8("Cafe\xCC\x81.txt");
    // The accent is a separate code point after the "e", so the name differs in bytes from the
    // composed spelling. The size is exactly one chunk, with no rest.
    writeFile(local + "/" + nfd, pattern(files::kFileChunkSize));

    ASSERT_TRUE(connected());
    session->navigate(root);
    // The path alone is not enough: the entries are complete only when the listing has ended.
    ASSERT_TRUE(runMainQueueUntil(
        5s, [&] { return session->currentPath() == root && !session->isListing(); }));
    // The same file is given twice, so the second copy meets a name that is already taken on the
    // host.
    session->enqueueUploads({QUrl::fromLocalFile(tree), QUrl::fromLocalFile(local + "/" + nfd),
                             QUrl::fromLocalFile(local + "/" + nfd)},
                            root);
    ASSERT_EQ(session->items().size(), 3u);
    EXPECT_EQ(session->items().back().fileName, "Tree");  // the first URL is at the bottom
    ASSERT_TRUE(settled());
    for (const FileTransferItem& done : session->items())
        EXPECT_EQ(done.state, FileTransferState::done)
            << done.fileName.toStdString() << done.failureMessage.toStdString();
    EXPECT_EQ(run("/usr/bin/diff", {"-r", tree, root + "/Tree"}).exitCode, 0);
    // diff follows links and would accept a plain copy of the target, so the link itself is
    // checked here.
    EXPECT_TRUE(QFileInfo(root + "/Tree/link").isSymLink());
    // Two files show that the second upload did not overwrite the first. Their names are read from
    // the disk and not spelled out, because the host picks the free one.
    const QStringList landed = QDir(root).entryList(QDir::Files);
    EXPECT_EQ(landed.size(), 2) << landed.join(", ").toStdString();
    // The host's listing was refreshed after the uploads landed in the folder shown.
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return session->entries().size() == 3; }));

    for (const files::RemoteFileEntry& entry : session->entries())
        session->enqueueDownload(entry);
    ASSERT_TRUE(settled());
    for (const FileTransferItem& done : session->items())
        EXPECT_EQ(done.state, FileTransferState::done)
            << done.fileName.toStdString() << done.failureMessage.toStdString();
    EXPECT_EQ(run("/usr/bin/diff", {"-r", tree, downloads + "/Tree"}).exitCode, 0);
    // Both files came from the same source, so each download is compared with that one.
    for (const QString& name : landed) {
        EXPECT_EQ(run("/usr/bin/cmp", {local + "/" + nfd, downloads + "/" + name}).exitCode, 0)
            << name.toStdString();
    }
    EXPECT_TRUE(
        QDir(downloads).entryList({".quorix-download-*"}, QDir::Hidden | QDir::Files).isEmpty());
    // The system's temporary folder lies outside the scratch folder, so it needs a check of its
    // own.
    EXPECT_TRUE(QDir::temp().entryList({"quorix-up-*"}).isEmpty());
    // Another download of the same folder takes the next free name.
    for (const files::RemoteFileEntry& entry : session->entries()) {
        // Only the folder is fetched again. "Tree" already exists in the downloads folder, so the
        // new copy becomes "Tree (1)".
        if (entry.isDir)
            session->enqueueDownload(entry);
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(session->items().front().fileName, "Tree (1)");
    EXPECT_EQ(session->items().front().savedPath, downloads + "/Tree (1)");
    EXPECT_EQ(run("/usr/bin/diff", {"-r", tree, downloads + "/Tree (1)"}).exitCode, 0);
}

TEST_F(FileTransferClientSessionTest, ADisconnectInTheMiddleSettlesEveryItem) {
    // Both large files have 64 MiB so that they are still on their way when the connection is cut.
    writeFile(local + "/huge.bin", pattern(64 * 1024 * 1024));
    writeFile(local + "/next.bin", "next");
    writeFile(root + "/remote.bin", pattern(64 * 1024 * 1024));
    ASSERT_TRUE(connected());
    session->enqueueDownload({"remote.bin", root + "/remote.bin", false, 64 * 1024 * 1024, 0});
    // Uploads run one at a time: huge.bin starts and next.bin waits behind it. The download runs
    // beside them.
    session->enqueueUploads(
        {QUrl::fromLocalFile(local + "/huge.bin"), QUrl::fromLocalFile(local + "/next.bin")}, root);
    // Both directions must have moved some bytes, or the cut would hit transfers that had not
    // begun.
    ASSERT_TRUE(runMainQueueUntil(10s, [&] {
        const FileTransferItem* up = item(FileTransferDirection::upload, "huge.bin");
        const FileTransferItem* down = item(FileTransferDirection::download, "remote.bin");
        return up && down && up->transferredBytes > 0 && down->transferredBytes > 0;
    }));
    const int before = activity;
    // With true, running transfers fail and waiting ones stay queued for the next connection. With
    // false, as at the end of this test, a queued upload is cancelled and nothing stays active.
    session->disconnectInternal(true);
    EXPECT_EQ(session->activeTransferCount(), 1);  // next.bin keeps waiting for a new hello
    EXPECT_EQ(item(FileTransferDirection::upload, "huge.bin")->failureMessage,
              "Connection interrupted");
    EXPECT_EQ(item(FileTransferDirection::download, "remote.bin")->state,
              FileTransferState::failed);
    // Two items failed but there is one notification for the whole disconnect. It comes within the
    // call, as the main queue does not run in between.
    EXPECT_EQ(activity, before + 1);
    EXPECT_TRUE(
        QDir(downloads).entryList({".quorix-download-*"}, QDir::Hidden | QDir::Files).isEmpty());

    // next.bin is not enqueued again: connecting is enough to send it.
    ASSERT_TRUE(connected());
    ASSERT_TRUE(settled());
    EXPECT_EQ(item(FileTransferDirection::upload, "next.bin")->state, FileTransferState::done);

    session->enqueueUploads({QUrl::fromLocalFile(local + "/huge.bin")}, root);
    // The main queue has not run since the upload was enqueued, so the item is dropped before it
    // could make progress.
    session->disconnectInternal(false);
    EXPECT_EQ(session->items().front().state, FileTransferState::cancelled);
    EXPECT_EQ(session->activeTransferCount(), 0);
}

TEST_F(FileTransferClientSessionTest, CancelAndRetryInEveryState) {
    // The 32 MiB files leave time to cancel while they are still moving.
    writeFile(local + "/a.bin", pattern(32 * 1024 * 1024));
    writeFile(local + "/b.bin", "b");
    writeFile(root + "/r.bin", pattern(32 * 1024 * 1024));
    ASSERT_TRUE(connected());

    // Waiting upload: cancelled, the running one goes on.
    session->enqueueUploads(
        {QUrl::fromLocalFile(local + "/a.bin"), QUrl::fromLocalFile(local + "/b.bin")}, root);
    // The ids are copied now because they are needed for the retries, long after the items have
    // changed.
    const QString a = item(FileTransferDirection::upload, "a.bin")->id;
    const QString b = item(FileTransferDirection::upload, "b.bin")->id;
    session->cancelTransfer(b);
    EXPECT_EQ(item(FileTransferDirection::upload, "b.bin")->state, FileTransferState::cancelled);
    // Running upload: cancelled, the host drops its temporary file.
    ASSERT_TRUE(runMainQueueUntil(10s, [&] {
        return item(FileTransferDirection::upload, "a.bin")->state == FileTransferState::running;
    }));
    session->cancelTransfer(a);
    EXPECT_EQ(item(FileTransferDirection::upload, "a.bin")->state, FileTransferState::cancelled);
    // A download before its "download_ready" and one that is receiving.
    session->enqueueDownload({"r.bin", root + "/r.bin", false, 0, 0});
    const QString early = session->items().front().id;
    // No main queue run lies between the request and this cancel, so the session cannot have
    // handled the host's answer yet.
    session->cancelTransfer(early);
    EXPECT_EQ(session->items().front().state, FileTransferState::cancelled);
    // The entry gives a size of 0 although the file has 32 MiB. The retries of these downloads
    // must still complete, so the listed size does not decide when a download is done.
    session->enqueueDownload({"r.bin", root + "/r.bin", false, 0, 0});
    const QString receiving = session->items().front().id;
    ASSERT_TRUE(runMainQueueUntil(
        10s, [&] { return session->items().front().state == FileTransferState::running; }));
    session->cancelTransfer(receiving);
    EXPECT_EQ(session->items().front().state, FileTransferState::cancelled);
    // The condition is never true, so this runs the queue for the full 500 ms. Late messages for
    // the cancelled transfers arrive in that time and must not revive an item or create a file.
    runMainQueueUntil(500ms, [] { return false; });
    EXPECT_EQ(session->activeTransferCount(), 0);
    // Without NoDotAndDotDot the list would hold "." and ".." and never be empty.
    EXPECT_TRUE(QDir(downloads)
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    // The one file is r.bin, so neither a.bin nor b.bin reached the host. Hidden files are not
    // counted, but the failure message lists them.
    EXPECT_TRUE(QDir(root).entryList(QDir::Files).size() == 1)
        << QDir(root).entryList(QDir::Files | QDir::Hidden).join(",").toStdString();

    // Retrying each of them makes a new item that completes; cancelling a finished one does
    // nothing.
    for (const QString& id : {a, b, early, receiving})
        session->retryTransfer(id);
    // Four and not eight: each new item takes the place of the one it retries.
    ASSERT_EQ(session->items().size(), 4u);
    ASSERT_TRUE(settled());
    for (const FileTransferItem& done : session->items())
        EXPECT_EQ(done.state, FileTransferState::done)
            << done.fileName.toStdString() << done.failureMessage.toStdString();
    // This is a copy, so the comparison after the cancel covers every compared field of the
    // earlier state.
    const FileTransferItem first = session->items().front();
    session->cancelTransfer(first.id);
    EXPECT_EQ(session->items().front(), first);
    session->clearFinished();
    EXPECT_TRUE(session->items().empty());

    // A download retried while offline keeps its item and connects.
    session->enqueueDownload({"r.bin", root + "/missing", false, 0, 0});
    // The path does not exist on the host, so the download fails while the connection is still up
    // and leaves a failed item to retry.
    ASSERT_TRUE(runMainQueueUntil(
        5s, [&] { return session->items().front().state == FileTransferState::failed; }));
    session->disconnectInternal(true);
    const QString failed = session->items().front().id;
    // While connected, a retry made a new item; here the id has to stay the same. The retry starts
    // connecting by itself, before the main queue runs again.
    session->retryTransfer(failed);
    EXPECT_EQ(session->items().front().id, failed);
    EXPECT_TRUE(session->isConnecting());
}

TEST_F(FileTransferClientSessionTest, FoldersAreMadeAndListedOnTheHost) {
    ASSERT_TRUE(connected());
    session->navigate(root);
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return session->currentPath() == root; }));
    // An empty optional means that the callback has not run, which keeps "no answer yet" apart
    // from an answer that holds an error.
    std::optional<files::FileTransferPathResult> made;
    session->createFolder("New", [&](files::FileTransferPathResult result) { made = result; });
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return made.has_value(); }));
    EXPECT_EQ(made->path, root + "/New");
    // The new folder appears without another navigate(), so creating it refreshes the listing of
    // the folder shown.
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return session->entries().size() == 1; }));
    EXPECT_EQ(session->parentPath(), QFileInfo(root).path());

    session->navigate(root + "/absent");
    ASSERT_TRUE(
        runMainQueueUntil(5s, [&] { return !session->listError().value_or("").isEmpty(); }));
    // A failed navigation sets the error but keeps the last good path and its entries, here the
    // single folder "New".
    EXPECT_EQ(session->currentPath(), root);
    EXPECT_EQ(session->entries().size(), 1u);

    // A creation still waiting when the connection goes fails with "Disconnected".
    std::optional<files::FileTransferPathResult> cut;
    session->createFolder("Later", [&](files::FileTransferPathResult result) { cut = result; });
    // The pending callback runs inside this call, so `cut` can be checked at once without running
    // the main queue.
    session->disconnectInternal(true);
    ASSERT_TRUE(cut && cut->error);
    EXPECT_EQ(cut->error->code, -1);
    EXPECT_EQ(cut->error->message, "Disconnected");
    std::optional<files::FileTransferPathResult> offline;
    session->createFolder("Offline",
                          [&](files::FileTransferPathResult result) { offline = result; });
    // Without a connection the callback runs before createFolder returns, and its message differs
    // from that of a request that was cut off.
    ASSERT_TRUE(offline && offline->error);
    EXPECT_EQ(offline->error->message, "Not connected");
}

}  // namespace
