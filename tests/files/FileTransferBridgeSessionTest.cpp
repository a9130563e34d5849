// The host's file session over a real socket pair, the test playing the viewer with masked
// client frames, in a home folder of the test's own.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FileSessionPeer.h"
#include "HelperProcess.h"
#include "QtPrinters.h"
#include "base/DispatchQueue.h"
#include "files/FileTransferBridgeSession.h"

namespace {

using namespace std::chrono_literals;
using files::FileTransferBridgeSession;
using files::test::FileSessionPeer;
using files::test::str;
using support::ScratchFolder;
using support::waitUntil;
using transport::test::WebSocketTestPeer;

// 36 ASCII characters, so chunks carry it uncut. It also becomes part of the temporary file's name
// in the upload tests.
const QString kId = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// The assertion leaves only this helper, not the calling test, which goes on and fails later on
// the missing content.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A file that cannot be opened reads as empty, so comparing with non-empty content also proves
// that the file is there.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat does not follow links, so a link to nothing still counts as existing.
bool exists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The names in a folder starting with ".quorix-": what the session leaves behind.
QStringList leftovers(const QString& folder) {
    // The names start with a dot, so without the Hidden flag the list would be empty whatever was
    // left behind.
    return QDir(folder).entryList({QStringLiteral(".quorix-*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Read from /proc because umask() can only tell the value by replacing it, for all threads of the
// process at once. The field is octal, hence base 8; without such a line the common 022 is
// assumed.
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

QByteArray pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    // i * 31 alone repeats after 256 bytes, which would make all full chunks equal. The slow term
    // i / 977 sets them apart: byte 0 is 0, while byte 262144, the first of the second chunk, is
    // 268 & 0xff = 12. Swapped or repeated chunks therefore show in a comparison.
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
    return data;
}

class FileTransferBridgeSessionTest : public ::testing::Test {
protected:
    // The environment has to be redirected before open() creates a session, so that "~", the
    // Downloads folder and temporary archives all land in the scratch folder and not in the home
    // of whoever runs the tests.
    void SetUp() override {
        home = QString::fromStdString(scratch.file("home"));
        QDir().mkpath(home);
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
        // Where folder downloads pack their archives.
        temp = QString::fromStdString(scratch.file("tmp"));
        QDir().mkpath(temp);
        savedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", temp.toUtf8());
    }

    // Doubles as a leak check for each test. After the shutdown the fixture gives up its own
    // reference, and the session must then be destroyed within two seconds; a callback still
    // holding it would fail the test. The wait allows for work that is finishing on other threads.
    // The environment is restored only after that, so the session does not see it change back
    // while it is alive.
    void TearDown() override {
        if (session)
            session->shutdown();
        std::weak_ptr<FileTransferBridgeSession> released = session;
        session.reset();
        EXPECT_TRUE(waitUntil(2s, [&] { return released.expired(); }));
        qputenv("HOME", savedHome);
        qputenv("XDG_CONFIG_HOME", savedConfig);
        // qgetenv returns a null array for a variable that was not set. Restoring that with
        // qputenv would leave TMPDIR set to an empty string instead of unset.
        if (savedTemp.isNull()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", savedTemp);
        }
    }

    // Opens the channel; `leftover` stands for bytes that came with the upgrade request.
    QJsonObject open(const QByteArray& leftover = {}) {
        // One end of the pair goes to the host's connection and the other to the viewer. The
        // greeting is read here and returned, so the first message a test reads afterwards belongs
        // to its own requests. The connection is started on the bridge queue before the session is
        // created on top of it.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection = transport::TcpConnection::adopt(fds[0]);
        connection->start(
            [queue = bridgeQueue](std::function<void()> task) { queue->async(std::move(task)); });
        peer = std::make_unique<FileSessionPeer>(fds[1]);
        session = FileTransferBridgeSession::create({.connection = connection,
                                                     .initialData = leftover,
                                                     .onClose = [this] { ++closes; },
                                                     .hostName = QStringLiteral("Test Machine")});
        session->start();
        return peer->nextJSON();
    }

    // The fixed reqId lets callers check that it comes back in the reply.
    QJsonObject list(const QString& path) {
        return peer->ask({{"op", "list"}, {"reqId", "r"}, {"path", path}});
    }

    QJsonObject startUpload(const QString& id, const QString& destDir, const QString& name,
                            qint64 total, bool isArchive = false) {
        return peer->ask({{"op", "upload_start"},
                          {"transferId", id},
                          {"destDir", destDir},
                          {"fileName", name},
                          {"totalBytes", total},
                          {"isArchive", isArchive}});
    }

    // Sends the whole content in full chunks and finishes; the acknowledgements' seqs are
    // collected, and the reply to the finish is returned.
    QJsonObject upload(const QString& id, const QString& destDir, const QString& name,
                       const QByteArray& content, std::vector<int>* acks = nullptr,
                       bool isArchive = false) {
        // All chunks are sent before any reply is read, so the acknowledgements queue up in front
        // of the final answer. The loop steps over them and ends at the first other message. A
        // timeout ends it too: nextJSON() then returns an empty object, whose op is not
        // upload_ack. Empty content sends no chunk at all.
        const QJsonObject ready = startUpload(id, destDir, name, content.size(), isArchive);
        EXPECT_EQ(ready.value("op").toString(), "upload_ready") << str(ready);
        uint32_t seq = 0;
        // 600000 bytes go out as seq 0 and 1 with 262144 bytes each and seq 2 with the remaining
        // 75712, since mid() stops at the end of the data.
        for (qsizetype at = 0; at < content.size(); at += files::kFileChunkSize, ++seq)
            EXPECT_TRUE(peer->sendChunk(id, seq, content.mid(at, files::kFileChunkSize)));
        EXPECT_TRUE(peer->send({{"op", "upload_finish"}, {"transferId", id}}));
        for (;;) {
            const QJsonObject reply = peer->nextJSON(20s);
            if (reply.value("op") != QStringLiteral("upload_ack"))
                return reply;
            if (acks)
                acks->push_back(reply.value("ackSeq").toInt());
        }
    }

    // Declared first and so destroyed last, after the session, the peer and the connection that
    // may still use files inside it.
    ScratchFolder scratch;
    QString home;
    QByteArray savedHome;
    QByteArray savedConfig;
    QString temp;
    QByteArray savedTemp;
    std::shared_ptr<base::DispatchQueue> bridgeQueue =
        std::make_shared<base::DispatchQueue>(QStringLiteral("test.bridge"));
    std::shared_ptr<transport::TcpConnection> connection;
    std::unique_ptr<FileSessionPeer> peer;
    std::shared_ptr<FileTransferBridgeSession> session;
    // Atomic because the test thread polls it while onClose may run on another thread.
    std::atomic<int> closes = 0;
};

TEST_F(FileTransferBridgeSessionTest, HelloNamesTheUsersFoldersAndTheChunkTerms) {
    const QJsonObject hello = open();
    // The whole object is compared, so an extra field fails as well as a missing one. None of the
    // three folders exists yet; they are named all the same. The window of 16 chunks is the one
    // the download tests run into.
    EXPECT_EQ(hello, QJsonObject({{"op", "hello"},
                                  {"version", 1},
                                  {"hostName", "Test Machine"},
                                  {"home", home},
                                  {"downloads", home + "/Downloads"},
                                  {"desktop", home + "/Desktop"},
                                  {"documents", home + "/Documents"},
                                  {"chunkSize", 262144},
                                  {"window", 16}}))
        << str(hello);
}

TEST_F(FileTransferBridgeSessionTest, ListsFoldersFirstInTheBrowserOrderWithoutHiddenNames) {
    open();
    const QString folder = home + "/Mixed";
    // Five bytes each, which is the size checked below. The two names with a leading dot must not
    // be listed, the session's own kind of temporary file among them.
    for (const char* name : {"b", "A", "file10", "file9", ".hidden", ".quorix-upload-x.part"})
        writeFile(folder + "/" + name, "12345");
    QDir().mkpath(folder + "/z");
    QDir().mkpath(home + "/Target");
    ASSERT_EQ(::symlink(QFile::encodeName(home + "/Target").constData(),
                        QFile::encodeName(folder + "/linked").constData()),
              0);
    ASSERT_EQ(::symlink("/nonexistent", QFile::encodeName(folder + "/dangling").constData()), 0);

    const QJsonObject reply = list(folder);
    EXPECT_EQ(reply.value("path").toString(), folder);
    EXPECT_EQ(reply.value("parent").toString(), home);
    QStringList names;
    for (const QJsonValue& entry : reply.value("entries").toArray())
        names << entry.toObject().value("name").toString();
    // A link to a folder counts as the folder; one to nothing as an empty file.
    EXPECT_EQ(names, QStringList({"linked", "z", "A", "b", "dangling", "file9", "file10"}));

    const QJsonArray entries = reply.value("entries").toArray();
    const QJsonObject linked = entries[0].toObject();
    EXPECT_EQ(linked.value("isDir"), QJsonValue(true));
    // The default of -1 tells a missing field from a real 0.
    EXPECT_EQ(linked.value("size").toInt(-1), 0);
    const QJsonObject a = entries[2].toObject();
    EXPECT_EQ(a.keys(), QStringList({"isDir", "modifiedAt", "name", "path", "size"}));
    EXPECT_EQ(a.value("path").toString(), folder + "/A");
    EXPECT_EQ(a.value("isDir"), QJsonValue(false));
    EXPECT_EQ(a.value("size").toInt(), 5);
    // The reply counts in seconds and Qt in milliseconds, hence the division; one second of
    // tolerance covers rounding.
    EXPECT_NEAR(a.value("modifiedAt").toDouble(),
                QFileInfo(folder + "/A").lastModified().toMSecsSinceEpoch() / 1000.0, 1.0);
    const QJsonObject dangling = entries[4].toObject();
    EXPECT_EQ(dangling.value("size").toInt(-1), 0);
    EXPECT_EQ(dangling.value("modifiedAt").toDouble(-1), 0.0);
}

TEST_F(FileTransferBridgeSessionTest, ListedPathsAreResolvedAndMissingOnesAnswered) {
    open();
    writeFile(home + "/plain.txt", "x");
    QDir().mkpath(home + "/Desktop");
    // x/a is left out on purpose: "x/a/../b" must resolve by its text alone, as the file system
    // would fail on the missing folder.
    QDir().mkpath(home + "/x/b");
    struct Case {
        const char* name;
        QString path;
        QString resolved;
        QString parent;
        QString error;  // empty: listed
    };
    // A failed listing still returns the resolved path, so the viewer can tell which folder was
    // meant, but it has no entries. The blanks and the newline around "~/Desktop" are trimmed.
    const Case cases[] = {
        {"nothing: the Downloads folder, made", "", home + "/Downloads", home, ""},
        {"a lone tilde", "~", home, QFileInfo(home).path(), ""},
        {"tilde and a folder", " ~/Desktop\n", home + "/Desktop", home, ""},
        {"dot-dot resolved", home + "/x/a/../b", home + "/x/b", home + "/x", ""},
        {"the root", "/", "/", "", ""},
        {"missing", home + "/none", home + "/none", "", "Directory not found: " + home + "/none"},
        {"a regular file", home + "/plain.txt", home + "/plain.txt", "",
         QString::fromLocal8Bit(std::strerror(ENOTDIR))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = list(c.path);
        EXPECT_EQ(reply.value("op").toString(), "list_result");
        EXPECT_EQ(reply.value("reqId").toString(), "r");
        EXPECT_EQ(reply.value("path").toString(), c.resolved);
        if (c.error.isEmpty()) {
            EXPECT_FALSE(reply.contains("error")) << str(reply);
            EXPECT_EQ(reply.value("parent").toString(), c.parent);
            EXPECT_TRUE(reply.value("entries").isArray());
        } else {
            EXPECT_EQ(reply.value("error").toString(), c.error);
            EXPECT_FALSE(reply.contains("entries"));
        }
    }
    // Blanks name the Downloads folder too, but as a path given: a missing one is not made.
    ASSERT_TRUE(QDir(home + "/Downloads").removeRecursively());
    EXPECT_EQ(list("  ").value("error").toString(), "Directory not found: " + home + "/Downloads");
    EXPECT_FALSE(exists(home + "/Downloads"));
    // A request without its id is answered with an empty one.
    const QJsonObject noId = peer->ask({{"op", "list"}, {"path", "~"}});
    EXPECT_EQ(noId.value("reqId"), QJsonValue(""));
}

TEST_F(FileTransferBridgeSessionTest, MkdirMakesOneSafeNameAndWhateverIsMissingAboveIt) {
    open();
    writeFile(home + "/blocker", "x");
    QDir().mkpath(home + "/Existing");
    struct Case {
        const char* name;
        QString parent;
        QString folder;
        QString made;  // empty: refused
    };
    // A slash inside the name becomes an underscore instead of a second level, and an empty name
    // falls back to "file". A folder that already exists counts as success. Only the parent that
    // is a regular file is refused, since nothing can be made below it.
    const Case cases[] = {
        {"a/b", home, "a/b", home + "/a_b"},
        {"no name", home, "", home + "/file"},
        {"an existing folder", home, "Existing", home + "/Existing"},
        {"a missing parent", home + "/new/parent", "leaf", home + "/new/parent/leaf"},
        {"the Downloads folder for no parent", "", "In Downloads",
         home + "/Downloads/In Downloads"},
        {"a file in the way", home + "/blocker", "inside", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = peer->ask(
            {{"op", "mkdir"}, {"reqId", "m"}, {"parentPath", c.parent}, {"name", c.folder}});
        EXPECT_EQ(reply.value("op").toString(), "mkdir_result");
        EXPECT_EQ(reply.value("reqId").toString(), "m");
        EXPECT_EQ(reply.value("ok").toBool(), !c.made.isEmpty()) << str(reply);
        if (c.made.isEmpty()) {
            EXPECT_FALSE(reply.value("error").toString().isEmpty());
        } else {
            EXPECT_EQ(reply.value("path").toString(), c.made);
            EXPECT_TRUE(QFileInfo(c.made).isDir());
        }
    }
}

TEST_F(FileTransferBridgeSessionTest, AnUploadIsAcknowledgedAfterOddChunksAndTheLast) {
    open();
    const QByteArray content = pattern(600000);
    std::vector<int> acks;
    const QJsonObject done = upload(kId, "~/In", "data.bin", content, &acks);
    // Of the three chunks, seq 0 is even and not the last, so it gets no answer. Seq 1 is odd, and
    // seq 2 is even but brings the count to the announced 600000 bytes.
    EXPECT_EQ(acks, std::vector<int>({1, 2}));
    EXPECT_EQ(done, QJsonObject({{"op", "upload_done"},
                                 {"transferId", kId},
                                 {"savedPath", home + "/In/data.bin"},
                                 {"fileName", "data.bin"}}))
        << str(done);
    EXPECT_EQ(readFile(home + "/In/data.bin"), content);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(home + "/In/data.bin").constData(), &info), 0);
    // The finished file must have the rights of one created normally, 0644 under a umask of 022,
    // and not the tighter ones temporary files often have. The mask 07777 includes the special
    // bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~processUmask());
    EXPECT_TRUE(leftovers(home + "/In").isEmpty());
}

TEST_F(FileTransferBridgeSessionTest, UploadsThatEndEarlyLeaveNoTemporaryFile) {
    open();
    const QString dest = home + "/Up";
    // The transfer id alone decides this name, which is why a repeated id below works in the same
    // file.
    const QString part = dest + "/.quorix-upload-" + kId + ".part";

    // Half of what was announced.
    ASSERT_EQ(startUpload(kId, dest, "half.bin", 1000).value("op").toString(), "upload_ready");
    EXPECT_TRUE(exists(part));
    // Seq 0 is even and leaves the upload incomplete, so no acknowledgement is sent and the next
    // message is the error that ask() expects.
    ASSERT_TRUE(peer->sendChunk(kId, 0, pattern(500)));
    const QJsonObject error = peer->ask({{"op", "upload_finish"}, {"transferId", kId}});
    EXPECT_EQ(error, QJsonObject({{"op", "upload_error"},
                                  {"transferId", kId},
                                  {"error", "Incomplete upload (500/1000 bytes)"}}))
        << str(error);
    EXPECT_FALSE(exists(part));

    // Cancelled: the file goes, nothing is said; a cancel of an unknown id does nothing either.
    ASSERT_EQ(startUpload(kId, dest, "c.bin", 10).value("op").toString(), "upload_ready");
    ASSERT_TRUE(peer->send({{"op", "upload_cancel"}, {"transferId", kId}}));
    ASSERT_TRUE(peer->send({{"op", "upload_cancel"}, {"transferId", "unknown"}}));
    // The silence covers both cancels, and the wait gives the session time to handle them before
    // the file is looked for.
    EXPECT_TRUE(peer->quiet());
    EXPECT_FALSE(exists(part));

    // A repeated id drops the upload it names, and the new one runs in the same file.
    ASSERT_EQ(startUpload(kId, dest, "first.bin", 4).value("op").toString(), "upload_ready");
    // Four bytes complete the announced size, so even seq 0 is acknowledged. Reading that answer
    // here proves the old content had arrived before the id is used again. If any of it survived,
    // second.bin would not hold just "new!".
    ASSERT_TRUE(peer->sendChunk(kId, 0, "old!"));
    ASSERT_EQ(peer->nextJSON().value("op").toString(), "upload_ack");
    const QJsonObject again = upload(kId, dest, "second.bin", "new!");
    EXPECT_EQ(again.value("op").toString(), "upload_done") << str(again);
    EXPECT_EQ(readFile(dest + "/second.bin"), "new!");
    EXPECT_FALSE(exists(dest + "/first.bin"));

    // The session ends with an upload open.
    ASSERT_EQ(startUpload(kId, dest, "open.bin", 10).value("op").toString(), "upload_ready");
    ASSERT_TRUE(peer->socket.write(WebSocketTestPeer::clientFrame(8, {})));
    EXPECT_TRUE(peer->socket.waitForClose());
    // Polled because the socket may close slightly before the file is removed.
    EXPECT_TRUE(waitUntil(2s, [&] { return !exists(part); }));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(leftovers(dest), QStringList());
}

TEST_F(FileTransferBridgeSessionTest, AnUploadAnnouncedAsEmptyAcknowledgesEveryChunk) {
    open();
    ASSERT_EQ(startUpload(kId, home, "any.bin", 0).value("op").toString(), "upload_ready");
    // With a total of 0 the even seqs 0 and 2 are acknowledged too, and receivedBytes runs 2, 4,
    // 6. Going past the announced size is no error here: the upload still finishes with all six
    // bytes.
    for (uint32_t seq = 0; seq < 3; ++seq) {
        ASSERT_TRUE(peer->sendChunk(kId, seq, "ab"));
        const QJsonObject ack = peer->nextJSON();
        EXPECT_EQ(ack.value("ackSeq").toInt(), static_cast<int>(seq));
        EXPECT_EQ(ack.value("receivedBytes").toInt(), 2 * static_cast<int>(seq + 1));
    }
    const QJsonObject done = peer->ask({{"op", "upload_finish"}, {"transferId", kId}});
    EXPECT_EQ(done.value("op").toString(), "upload_done") << str(done);
    EXPECT_EQ(readFile(home + "/any.bin"), "ababab");
}

TEST_F(FileTransferBridgeSessionTest, TwoUploadsOfOneNameKeepBoth) {
    open();
    const QJsonObject first = upload(kId, home, "report.pdf", "one");
    const QJsonObject second = upload(kId + "2", home, "report.pdf", "two");
    EXPECT_EQ(first.value("savedPath").toString(), home + "/report.pdf");
    // The number goes before the extension, so the file keeps its type.
    EXPECT_EQ(second.value("savedPath").toString(), home + "/report (1).pdf");
    EXPECT_EQ(second.value("fileName").toString(), "report (1).pdf");
    EXPECT_EQ(readFile(home + "/report.pdf"), "one");
    EXPECT_EQ(readFile(home + "/report (1).pdf"), "two");
}

// Chunks of a download until `count` arrived or the host paused; their seqs.
std::vector<uint32_t> chunkSeqs(FileSessionPeer& peer, std::size_t count,
                                std::chrono::milliseconds wait = 2s) {
    // Ends early at a timeout or at the first message that is not a chunk, and that message is
    // used up. Asking for one chunk more than expected, with a short wait, is how the tests prove
    // that the host has paused.
    std::vector<uint32_t> seqs;
    while (seqs.size() < count) {
        const auto incoming = peer.next(wait);
        if (!incoming || !incoming->chunk)
            break;
        seqs.push_back(incoming->chunk->seq);
    }
    return seqs;
}

// Half open: range(16, 18) is 16 and 17.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> values;
    for (uint32_t i = from; i < to; ++i)
        values.push_back(i);
    return values;
}

TEST_F(FileTransferBridgeSessionTest, ADownloadRunsSixteenChunksAheadOfItsAcknowledgements) {
    open();
    // 21 chunks, the last of 100 bytes. The pause after 16 can therefore not be mistaken for the
    // end of the file.
    const QByteArray content = pattern(20 * files::kFileChunkSize + 100);
    writeFile(home + "/big.bin", content);
    ASSERT_TRUE(peer->send({{"op", "download_start"}, {"transferId", kId}, {"path", "~/big.bin"}}));
    EXPECT_EQ(peer->nextJSON(), QJsonObject({{"op", "download_ready"},
                                             {"transferId", kId},
                                             {"fileName", "big.bin"},
                                             {"totalBytes", content.size()},
                                             {"isArchive", false},
                                             {"chunkSize", 262144}}));
    EXPECT_EQ(chunkSeqs(*peer, 17, 300ms), range(0, 16));
    ASSERT_TRUE(peer->send({{"op", "download_ack"}, {"transferId", kId}, {"ackSeq", 1}}));
    // Acknowledging seq 1 also covers seq 0, so the window moves by two and the host may send up
    // to seq 1 + 16 = 17.
    EXPECT_EQ(chunkSeqs(*peer, 3, 300ms), range(16, 18));
    // An older acknowledgement moves nothing.
    ASSERT_TRUE(peer->send({{"op", "download_ack"}, {"transferId", kId}, {"ackSeq", 0}}));
    EXPECT_TRUE(peer->quiet());

    // Cancelled: no more chunks, and a later acknowledgement finds nothing.
    ASSERT_TRUE(peer->send({{"op", "download_cancel"}, {"transferId", kId}}));
    // Without the cancel this acknowledgement would release the remaining seqs 18 to 20.
    ASSERT_TRUE(peer->send({{"op", "download_ack"}, {"transferId", kId}, {"ackSeq", 17}}));
    EXPECT_TRUE(peer->quiet());
}

TEST_F(FileTransferBridgeSessionTest, DownloadsEndRightAfterTheirLastChunk) {
    open();
    // The size is a whole number of chunks, so the file ends exactly where a chunk does. No empty
    // fourth chunk may come before download_done. Three chunks stay below the window, and no
    // acknowledgement is needed.
    const QByteArray exact = pattern(3 * files::kFileChunkSize);
    writeFile(home + "/exact.bin", exact);
    writeFile(home + "/empty.bin", "");

    ASSERT_TRUE(
        peer->send({{"op", "download_start"}, {"transferId", "e"}, {"path", home + "/exact.bin"}}));
    EXPECT_EQ(peer->nextJSON().value("totalBytes").toInt(), exact.size());
    QByteArray received;
    for (uint32_t seq = 0; seq < 3; ++seq) {
        const auto incoming = peer->next();
        ASSERT_TRUE(incoming && incoming->chunk);
        EXPECT_EQ(incoming->chunk->transferId, "e");
        EXPECT_EQ(incoming->chunk->seq, seq);
        received += incoming->chunk->payload;
    }
    EXPECT_EQ(received, exact);
    EXPECT_EQ(
        peer->nextJSON(),
        QJsonObject({{"op", "download_done"}, {"transferId", "e"}, {"totalBytes", exact.size()}}));

    ASSERT_TRUE(
        peer->send({{"op", "download_start"}, {"transferId", "z"}, {"path", home + "/empty.bin"}}));
    EXPECT_EQ(peer->nextJSON().value("totalBytes").toInt(-1), 0);
    EXPECT_EQ(peer->nextJSON(),
              QJsonObject({{"op", "download_done"}, {"transferId", "z"}, {"totalBytes", 0}}));

    EXPECT_EQ(
        peer->ask(
            {{"op", "download_start"}, {"transferId", "m"}, {"path", home + "/a/../missing"}}),
        QJsonObject({{"op", "download_error"},
                     {"transferId", "m"},
                     {"error", "File not found: " + home + "/missing"}}));

    // Ignored without a word: no id, no path, an id that chunks could not carry.
    ASSERT_TRUE(peer->send({{"op", "download_start"}, {"path", home + "/exact.bin"}}));
    ASSERT_TRUE(peer->send({{"op", "download_start"}, {"transferId", "p"}, {"path", ""}}));
    // 200 two-byte characters make 400 bytes, more than the 255 a chunk's id length can state.
    ASSERT_TRUE(peer->send({{"op", "download_start"},
                            {"transferId", QString(200, QChar(0x00e9))},
                            {"path", home + "/exact.bin"}}));
    // One silence checks all three requests: a reply to any of them would end it.
    EXPECT_TRUE(peer->quiet());
}

TEST_F(FileTransferBridgeSessionTest, AViewerThatAcknowledgesChunksItNeverReadIsCutOff) {
    open();
    // Sparse: large on paper, nothing on the disk.
    const QString path = home + "/sparse.bin";
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 256ll * 1024 * 1024), 0);
        ::close(fd);
    }
    ASSERT_TRUE(peer->send({{"op", "download_start"}, {"transferId", kId}, {"path", path}}));
    // No chunk has so high a number, so this opens the window for the whole 256 MiB at once. The
    // test reads nothing, so the data can only pile up on the host's side until the session gives
    // up and reports its close.
    ASSERT_TRUE(peer->send({{"op", "download_ack"}, {"transferId", kId}, {"ackSeq", 1e9}}));
    EXPECT_TRUE(waitUntil(10s, [&] { return closes.load() == 1; }));
}

TEST_F(FileTransferBridgeSessionTest, AFinishedDownloadsLastWindowStillOnItsWayIsNoBacklog) {
    open();
    // Sixteen chunks: the end of the file is found only after the first acknowledgement, while
    // the viewer has not read the window yet.
    const QByteArray content = pattern(16 * files::kFileChunkSize);
    writeFile(home + "/window.bin", content);
    ASSERT_TRUE(peer->send(
        {{"op", "download_start"}, {"transferId", kId}, {"path", home + "/window.bin"}}));
    // The first pause lets the host fill the window and stop at seq 15. The acknowledgement then
    // lets it read on and meet the end of the file, and the second pause gives it time to do so
    // while all sixteen chunks are still unread.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(peer->send({{"op", "download_ack"}, {"transferId", kId}, {"ackSeq", 1}}));
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(peer->nextJSON().value("op").toString(), "download_ready");
    QByteArray received;
    for (int i = 0; i < 16; ++i) {
        const auto incoming = peer->next();
        ASSERT_TRUE(incoming && incoming->chunk) << i;
        received += incoming->chunk->payload;
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(peer->nextJSON().value("op").toString(), "download_done");
    // Unread data alone must not count as a stalled viewer: the session is still open after
    // everything has been delivered.
    EXPECT_EQ(closes.load(), 0);
}

// A download through to its end, acknowledging by the rule; its ready message and bytes.
std::pair<QJsonObject, QByteArray> downloadAll(FileSessionPeer& peer, const QString& id,
                                               const QString& path) {
    EXPECT_TRUE(peer.send({{"op", "download_start"}, {"transferId", id}, {"path", path}}));
    // For a folder the ready message comes only once the archive is packed and its size known,
    // hence the long limit.
    const QJsonObject ready = peer.nextJSON(30s);
    EXPECT_EQ(ready.value("op").toString(), "download_ready") << str(ready);
    QByteArray received;
    for (;;) {
        const auto incoming = peer.next();
        // The first message that is not a chunk ends the download and has to be download_done. A
        // timeout also ends the loop, with a failure.
        if (!incoming || !incoming->chunk) {
            EXPECT_TRUE(incoming && incoming->json &&
                        incoming->json->value("op") == QStringLiteral("download_done"));
            return {ready, received};
        }
        received += incoming->chunk->payload;
        const uint32_t seq = incoming->chunk->seq;
        // The same rule the host follows for uploads: odd seqs, and the chunk that completes the
        // total. For three chunks that means acknowledging 1 and 2. Without these messages a
        // download of more than 16 chunks would stop at the window.
        if (seq % 2 == 1 || received.size() >= ready.value("totalBytes").toInteger())
            EXPECT_TRUE(
                peer.send({{"op", "download_ack"}, {"transferId", id}, {"ackSeq", qint64(seq)}}));
    }
}

QStringList packedArchives(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("quorix-dl-*")}, QDir::Files | QDir::Hidden);
}

TEST_F(FileTransferBridgeSessionTest, FoldersGoAndComeAsArchivesUnderFreeNames) {
    open();
    writeFile(home + "/Photos/one.jpg", pattern(1000));
    writeFile(home + "/Photos/trip/two.jpg", pattern(70000));
    // Followed: a link to the folder sends the folder.
    ASSERT_EQ(::symlink(QFile::encodeName(home + "/Photos").constData(),
                        QFile::encodeName(home + "/Linked").constData()),
              0);
    const auto [ready, zip] = downloadAll(*peer, kId, "~/Linked");
    EXPECT_EQ(ready.value("isArchive"), QJsonValue(true));
    // The download is named after the link that was asked for, not after the folder it points to.
    EXPECT_EQ(ready.value("fileName").toString(), "Linked");
    EXPECT_EQ(ready.value("totalBytes").toInteger(), zip.size());
    EXPECT_TRUE(zip.startsWith("PK\x03\x04"));
    // Polled because the archive may be deleted a little after download_done is sent.
    EXPECT_TRUE(waitUntil(2s, [&] { return packedArchives(temp).isEmpty(); }));

    // The archive sent back lands beside the folder it came from, under the next free name.
    const QString incoming = home + "/Incoming";
    // This folder takes the name, so the upload has to move on to "Linked (1)".
    QDir().mkpath(incoming + "/Linked");
    const QJsonObject done = upload(kId, incoming, "Linked", zip, nullptr, true);
    EXPECT_EQ(done.value("op").toString(), "upload_done") << str(done);
    EXPECT_EQ(done.value("savedPath").toString(), incoming + "/Linked (1)");
    EXPECT_EQ(done.value("fileName").toString(), "Linked (1)");
    // The contents sit directly in the new folder, with no second "Linked" level in between, and
    // the nested folder survives the round trip.
    EXPECT_EQ(readFile(incoming + "/Linked (1)/trip/two.jpg"), pattern(70000));
    EXPECT_TRUE(waitUntil(2s, [&] { return leftovers(incoming).isEmpty(); }));

    // An archive that does not unpack is an error, and leaves nothing either.
    const QJsonObject refused = upload(kId, incoming, "Broken", "not a zip at all", nullptr, true);
    EXPECT_EQ(refused.value("op").toString(), "upload_error") << str(refused);
    EXPECT_FALSE(refused.value("error").toString().isEmpty());
    EXPECT_TRUE(waitUntil(2s, [&] { return leftovers(incoming).isEmpty(); }));
    EXPECT_FALSE(QFileInfo::exists(incoming + "/Broken"));
}

TEST_F(FileTransferBridgeSessionTest, AnArchiveBeingSentGoesWithTheSession) {
    open();
    // Noise does not pack smaller: the archive takes more than one window.
    QByteArray noise(24 * files::kFileChunkSize, Qt::Uninitialized);
    uint32_t state = 6088;
    // A linear congruential generator with a fixed start, so each run sees the same bytes.
    // Unsigned arithmetic wraps as intended, and the top eight bits are used because the low ones
    // of such a generator repeat after short cycles.
    for (char& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    writeFile(home + "/Noise/noise.bin", noise);
    ASSERT_TRUE(
        peer->send({{"op", "download_start"}, {"transferId", kId}, {"path", home + "/Noise"}}));
    EXPECT_EQ(peer->nextJSON(30s).value("isArchive"), QJsonValue(true));
    // 16 of at least 24 chunks arrive and none is acknowledged, so the host is held in
    // mid-transfer and its archive must still be on the disk.
    EXPECT_EQ(chunkSeqs(*peer, 17, 500ms).size(), 16u);
    EXPECT_EQ(packedArchives(temp).size(), 1);

    ASSERT_TRUE(peer->socket.write(WebSocketTestPeer::clientFrame(8, {})));
    // No cancel was sent: the close alone has to remove the archive.
    EXPECT_TRUE(waitUntil(2s, [&] { return packedArchives(temp).isEmpty(); }));
}

TEST_F(FileTransferBridgeSessionTest, FramesOfEveryKind) {
    // A request that came with the upgrade is answered right after the greeting.
    const QJsonObject hello = open(WebSocketTestPeer::clientFrame(
        2, files::FileTransferUtils::encodeJSONMessage(
               1, {{"op", "list"}, {"reqId", "early"}, {"path", "~"}})));
    EXPECT_EQ(hello.value("op").toString(), "hello");
    EXPECT_EQ(peer->nextJSON().value("reqId").toString(), "early");

    // A text frame is read like a binary one, an unmasked frame like a masked one.
    QByteArray unmasked = WebSocketTestPeer::clientFrame(
        1, files::FileTransferUtils::encodeJSONMessage(
               1, {{"op", "list"}, {"reqId", "plain"}, {"path", "~"}}));
    // The masked frame is rebuilt by hand. After the first byte come the length with the mask bit
    // on top, four key bytes, and the payload XORed with the key in turn; a second XOR gives back
    // the plain bytes. The offsets 2 and 6 hold only while the length fits in its seven bits,
    // which the assertion below checks.
    const qsizetype length = static_cast<uint8_t>(unmasked[1]) & 0x7F;
    const QByteArray key = unmasked.mid(2, 4);
    QByteArray body = unmasked.mid(6);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(body[i] ^ key[i % 4]);
    ASSERT_LT(length, 126);
    // The length byte is written again without the mask bit, and the key is left out.
    unmasked = unmasked.left(1) + QByteArray(1, static_cast<char>(length)) + body;
    ASSERT_TRUE(peer->socket.write(unmasked));
    EXPECT_EQ(peer->nextJSON().value("reqId").toString(), "plain");

    // Pings are answered with their payload, pongs and unknown operations pass unanswered.
    ASSERT_TRUE(peer->socket.write(WebSocketTestPeer::clientFrame(10, "pong")));
    ASSERT_TRUE(peer->send({{"op", "no_such_op"}}));
    ASSERT_TRUE(peer->socket.write(WebSocketTestPeer::clientFrame(9, "abc")));
    const auto pong = peer->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "abc");

    // A close ends the session without a close frame back, telling the bridge once.
    ASSERT_TRUE(peer->socket.write(WebSocketTestPeer::clientFrame(8, {})));
    // Reads until the host closes the socket. An empty rest means that not even a close frame was
    // sent.
    const auto rest = peer->socket.readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
    EXPECT_TRUE(waitUntil(2s, [&] { return closes.load() == 1; }));
    // Shutting down a session that has already ended must not report the close a second time.
    session->shutdown();
    EXPECT_EQ(closes.load(), 1);
}

}  // namespace
