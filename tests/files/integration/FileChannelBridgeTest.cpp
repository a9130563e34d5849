// The file channel behind a real bridge: a python-websockets viewer with its own ticket and its
// own reading of the messages, and raw sockets that test the framing's limits while a stream
// session runs on the same bridge.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <fstream>

#include "FakeHostStreamEngine.h"
#include "FileChannelBridge.h"
#include "FileSessionPeer.h"
#include "HelperProcess.h"
#include "QtPrinters.h"
#include "base/Bytes.h"
#include "base/ChildProcess.h"
#include "transport/BridgeTicket.h"
#include "transport/WebVncBridge.h"

namespace {

using namespace std::chrono_literals;
using files::test::FileSessionPeer;
using support::HelperProcess;
using support::ScratchFolder;
using support::waitUntil;
using transport::WebVncBridge;
using transport::test::WebSocketTestPeer;

// The bridge is started with this secret and slug, and both the python viewer and mintLocalTicket
// are given the same pair, so both sides of the handshake change together.
const QString kSecret = QStringLiteral("file channel passphrase");
const QString kSlug = QStringLiteral("files-host");

// The assertions leave only this helper, not the test that called it: a failed write is recorded
// as a failure and the test body still goes on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch wherever
// content is expected.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

base::ChildProcessResult run(const QString& program, const QStringList& arguments) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeout = 30s;
    return base::runProcess(request);
}

// Each test gets its own bridge, port and scratch folder. Viewers and raw sockets reach the bridge
// through `port`, and `root` is the folder that paths are checked against.
class FileChannelBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QString::fromStdString(scratch.file("root"));
        QDir().mkpath(root);
        bridge = makeFileChannelBridge(engine, QStringLiteral("Bridge Test Host"));
        bridge->start(kSecret, kSlug);
        // The port is read only once the bridge reports that it runs. If it never does, the fatal
        // failure skips the test body, while TearDown still runs.
        ASSERT_TRUE(waitUntil(5s, [&] { return bridge->isRunning(); }));
        port = bridge->listeningPort();
    }

    void TearDown() override {
        bridge->stop();
        // The weak pointer expires only when the last owner lets go, so a session or callback that
        // still holds the bridge after stop() fails the test instead of leaking unseen.
        std::weak_ptr<WebVncBridge> released = bridge;
        bridge.reset();
        EXPECT_TRUE(waitUntil(2s, [&] { return released.expired(); }));
    }

    // Runs the python viewer's steps; what it saw, or an empty object after a failure.
    QJsonObject runClient(const std::string& steps) {
        // The passphrase goes through the environment and not the argument list. The step list is
        // part of the log's name, so runs with different steps in one test keep separate logs.
        HelperProcess client(
            "/usr/bin/python3",
            {FIXTURES_DIR "/file-channel-client.py", "--port", std::to_string(port), "--slug",
             kSlug.toStdString(), "--prefix", transport::kBridgeTicketPrefix, "--root",
             root.toStdString(), "--steps", steps},
            scratch.file("client-" + steps + ".log"),
            {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
        // The client reports everything in a single line of JSON, so this wait has to cover all of
        // its steps. A bad exit code is recorded, but a line that did arrive is still parsed.
        const auto line = client.readLine(120s);
        EXPECT_EQ(client.waitForExit(10s), 0) << line.value_or("") << client.log();
        if (!line)
            return {};
        // Text that is not JSON parses to an empty object, and the caller's checks on its values
        // then fail.
        const QJsonObject result =
            QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
        EXPECT_FALSE(result.contains("error")) << *line;
        return result;
    }

    // A WebSocket on `target` with the 101 head read.
    std::unique_ptr<WebSocketTestPeer> openWebSocket(const QString& path) {
        auto peer = std::make_unique<WebSocketTestPeer>(WebSocketTestPeer::connectTo(port));
        const QString ticket = WebVncBridge::mintLocalTicket(kSecret, kSlug, 600);
        // The ticket travels in the query string. These checks do not abort, so a peer is returned
        // even after a refused upgrade, and the caller's first read or write has to notice it.
        EXPECT_TRUE(peer->write("GET " + path.toUtf8() + "?ticket=" + ticket.toUtf8() +
                                " HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        const auto head = peer->readHead();
        EXPECT_TRUE(head && head->startsWith("HTTP/1.1 101 "));
        return peer;
    }

    ScratchFolder scratch;
    QString root;
    // Declared before the bridge that is built on it, so that it is destroyed after it.
    FakeHostStreamEngine engine;
    std::shared_ptr<WebVncBridge> bridge;
    uint16_t port = 0;
};

TEST_F(FileChannelBridgeTest, APythonViewerBrowsesUploadsAndDownloads) {
    // The names pin the order of a listing: the folder z first, then files without regard to case
    // (A before b), numbers by value (file9 before file10), and .hidden left out.
    for (const char* name : {"b", "A", "file10", "file9", ".hidden"})
        writeFile(root + "/Browse/" + name, "x");
    QDir().mkpath(root + "/Browse/z");
    // Forty full chunks and a short one of 12345 bytes make the 41 chunks expected below.
    QByteArray big(40 * files::kFileChunkSize + 12345, Qt::Uninitialized);
    // The buffer starts uninitialized, so every byte is set here. i * 131 alone would repeat every
    // 256 bytes; the shifted term changes every 2048, so byte 0 is 0 and byte 2048 is 1.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 11));
    writeFile(root + "/big.bin", big);

    // The upload is expected inside root/Made, the folder that the mkdir step reports, so mkdir is
    // listed before it.
    const QJsonObject result = runClient("list,mkdir,upload,download");
    EXPECT_EQ(result.value("hello").toObject().value("hostName").toString(), "Bridge Test Host");
    EXPECT_EQ(result.value("list").toArray(), QJsonArray({"z", "A", "b", "file9", "file10"}));
    EXPECT_EQ(result.value("mkdir").toString(), root + "/Made");

    const QJsonObject upload = result.value("upload").toObject();
    EXPECT_EQ(upload.value("acks").toArray(), QJsonArray({1, 2}));
    EXPECT_EQ(upload.value("savedPath").toString(), root + "/Made/blob.bin");
    EXPECT_EQ(sha256Hex(readFile(root + "/Made/blob.bin")),
              upload.value("sha256").toString().toLatin1());

    const QJsonObject download = result.value("download").toObject();
    EXPECT_EQ(download.value("beforeAck").toInt(), 16);
    EXPECT_EQ(download.value("chunks").toInt(), 41);
    EXPECT_EQ(download.value("sha256").toString().toLatin1(), sha256Hex(big));
    // The temporary names start with a dot, so without QDir::Hidden this list would be empty even
    // if files were left over.
    EXPECT_TRUE(
        QDir(root + "/Made").entryList({".quorix-*"}, QDir::Hidden | QDir::Files).isEmpty());
}

TEST_F(FileChannelBridgeTest, FoldersTravelAsZipArchivesThatOtherToolsRead) {
    writeFile(root + "/Tree/top.txt", "top\n");
    writeFile(root + "/Tree/sub/inner.bin", QByteArray(300000, 'i'));
    // No file path implies an empty folder, so it survives only if the archive has an entry of its
    // own for it, "Tree/empty/".
    QDir().mkpath(root + "/Tree/empty");

    const QJsonObject result = runClient("getfolder,putzip");
    const QJsonObject folder = result.value("getfolder").toObject();
    EXPECT_EQ(folder.value("isArchive"), QJsonValue(true));
    EXPECT_EQ(folder.value("fileName").toString(), "Tree");
    const QString zip = folder.value("path").toString();
    // unzip tests the stored checksums, zipinfo gives the entry names, and python's zipfile
    // compares the contents.
    const auto tested = run("/usr/bin/unzip", {"-t", zip});
    EXPECT_TRUE(tested.succeeded()) << tested.standardOutput.toStdString();
    const auto listed = run("/usr/bin/zipinfo", {zip});
    EXPECT_TRUE(listed.succeeded());
    for (const char* entry : {"Tree/top.txt", "Tree/sub/inner.bin", "Tree/empty/"})
        EXPECT_TRUE(listed.standardOutput.contains(entry))
            << entry << listed.standardOutput.toStdString();
    // A failed assert makes python exit with an error and a traceback on standard error, which the
    // check below prints.
    const auto python =
        run("/usr/bin/python3", {"-c",
                                 "import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "assert z.read('Tree/top.txt') == b'top\\n'\n"
                                 "assert z.read('Tree/sub/inner.bin') == b'i' * 300000\n",
                                 zip});
    EXPECT_TRUE(python.succeeded()) << python.standardError.toStdString();

    const QJsonObject album = result.value("putzip").toObject();
    EXPECT_EQ(album.value("savedPath").toString(), root + "/Album");
    EXPECT_EQ(album.value("fileName").toString(), "Album");
    EXPECT_EQ(readFile(root + "/Album/one.txt"), "first photo\n");
    EXPECT_EQ(readFile(root + "/Album/deeper/two.txt"), QByteArray("second photo\n").repeated(100));
    // The metadata folder must be missing both beside the unpacked folder and inside it.
    EXPECT_FALSE(QFileInfo::exists(root + "/__MACOSX"));
    EXPECT_FALSE(QFileInfo::exists(root + "/Album/__MACOSX"));
    // AllEntries also catches a leftover temporary folder, which a filter for files alone would
    // miss.
    EXPECT_TRUE(QDir(root).entryList({".quorix-*"}, QDir::Hidden | QDir::AllEntries).isEmpty());
}

// A frame header announcing `length` in the 64-bit form, unmasked.
QByteArray longHeader(uint8_t first, uint64_t length) {
    QByteArray header;
    header.append(static_cast<char>(first));
    // The value 127 selects the 64-bit length that follows. The mask bit above it stays clear, so
    // no masking key is sent.
    header.append(static_cast<char>(127));
    // The length goes out with its highest byte first: 32 MiB becomes 00 00 00 00 02 00 00 00.
    for (int i = 0; i < 8; ++i)
        header.append(static_cast<char>(length >> (56 - 8 * i)));
    return header;
}

// The request is a message of type 1; the replies that nextListReply accepts start with byte 2.
QByteArray listRequest(const char* reqId) {
    return files::FileTransferUtils::encodeJSONMessage(
        1, {{"op", "list"}, {"reqId", reqId}, {"path", "/"}});
}

// The reqId of the next list_result, skipping nothing else.
QString nextListReply(WebSocketTestPeer& peer) {
    // A timeout, a closed socket or another message type gives an empty string, which equals none
    // of the expected ids. The first byte is the type and is cut off before parsing.
    const auto frame = peer.readFrame(10s);
    if (!frame || !frame->payload.startsWith('\x02'))
        return QString();
    return QJsonDocument::fromJson(frame->payload.mid(1)).object().value("reqId").toString();
}

TEST_F(FileChannelBridgeTest, RawFramesUpTo32MiBWhileAStreamRunsBeside) {
    auto stream = openWebSocket("/stream");
    // The 101 answer alone does not show that the stream session has subscribed, and the viewer's
    // id exists only after that.
    ASSERT_TRUE(waitUntil(10s, [&] { return engine.subscriberIds().size() == 1; }));
    const QUuid viewer = engine.subscriberIds().front();

    auto files = openWebSocket("/files");
    ASSERT_TRUE(files->readFrame());  // hello
    // Unmasked, as well as masked.
    const QByteArray unmasked = listRequest("plain");
    // This short header has room for a length of at most 125, so the request must stay below that.
    // 0x82 is a final binary frame.
    ASSERT_TRUE(files->write(QByteArray(1, '\x82') +
                             QByteArray(1, static_cast<char>(unmasked.size())) + unmasked));
    EXPECT_EQ(nextListReply(*files), "plain");
    // A message of exactly 32 MiB is read (and ignored: type 0 is no message of the channel).
    constexpr uint64_t kLimit = 32ull * 1024 * 1024;
    ASSERT_TRUE(files->write(longHeader(0x82, kLimit) + QByteArray(kLimit, '\0')));
    // A reply with this id shows two things: the session outlived the large message, and that
    // message produced no reply of its own.
    ASSERT_TRUE(files->write(WebSocketTestPeer::clientFrame(2, listRequest("after"))));
    EXPECT_EQ(nextListReply(*files), "after");
    // One byte more ends the session before any of its payload.
    ASSERT_TRUE(files->write(longHeader(0x82, kLimit + 1)));
    EXPECT_TRUE(files->waitForClose(10s));

    // Fragments that join to more than 32 MiB end a session too.
    auto fragments = openWebSocket("/files");
    ASSERT_TRUE(fragments->readFrame());
    const QByteArray half(kLimit / 2, 'h');
    // Opcode 2 without the final bit opens the message and opcode 0 continues it. The two halves
    // of 16 MiB reach the limit exactly, and the single byte after them goes over it.
    ASSERT_TRUE(fragments->write(longHeader(0x02, half.size()) + half));
    ASSERT_TRUE(fragments->write(longHeader(0x00, half.size()) + half));
    ASSERT_TRUE(fragments->write(WebSocketTestPeer::clientFrame(0, "!")));
    EXPECT_TRUE(fragments->waitForClose(10s));

    // The stream session never noticed.
    const QByteArray packet = QByteArray::fromHex("07000100");
    // The id was taken before the oversized messages, so this send succeeds only if the same
    // subscription is still there.
    ASSERT_TRUE(engine.sendTo(viewer, base::asBytes(packet)));
    const auto frame = stream->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, packet);
    // Only the stream session may remain. A closed session may leave the count a moment after its
    // socket closes, hence the wait.
    EXPECT_TRUE(waitUntil(5s, [&] { return bridge->activeSessionCount() == 1; }));
}

}  // namespace
