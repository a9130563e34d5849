// The viewer's file session against a scripted host on a loopback WebSocket: what the session
// sends and how it answers hosts that differ from ours. Also the progress meter's timing rules.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "files/FileChannelMessages.h"
#include "files/FileTransferClientSession.h"
#include "files/TransferProgressMeter.h"

namespace {

using namespace std::chrono_literals;
using files::FileTransferClientSession;
using files::FileTransferDirection;
using files::FileTransferItem;
using files::FileTransferState;
using support::runMainQueueUntil;

// The table separates two rules. An update is published once 0.1 s have passed since the last
// published one, or when the bytes reach the total; a speed sample needs a longer gap. At 250 ms
// the first sample is 1000 / 0.25 = 4000. From 500 to 750 ms, 2500 more bytes make a rate of
// 10000, blended to 0.35 * 10000 + 0.65 * 4000 = 6100. The last step, 10 ms later, is shown but
// leaves the speed alone.
TEST(TransferProgressMeterTest, PublishesAtMostTenTimesASecondAndSmoothsTheSpeed) {
    struct Step {
        int atMs;
        int64_t bytes;
        bool published;
        double speed;
    };
    // 10,000 bytes in all; times from the start.
    const Step steps[] = {
        {50, 100, false, 0},                             // too soon for either rule
        {100, 200, true, 0},                             // 0.1 s: shown, no speed sample yet
        {150, 300, false, 0},                            //
        {250, 1000, true, 4000},                         // the first sample is the plain rate
        {300, 1100, false, 4000},                        // 0.05 s after the last showing
        {500, 2000, true, 4000},                         // the same rate again
        {750, 4500, true, 0.35 * 10000 + 0.65 * 4000},   // smoothed
        {760, 10000, true, 0.35 * 10000 + 0.65 * 4000},  // the total is always shown
    };
    const base::Clock::TimePoint start{std::chrono::hours(1)};
    files::TransferProgressMeter meter;
    meter.start(start);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        EXPECT_EQ(meter.update(start + std::chrono::milliseconds(step.atMs), step.bytes, 10000),
                  step.published);
        EXPECT_NEAR(meter.speed(), step.speed, 1e-6);
    }
    EXPECT_NEAR(meter.averageSpeed(start + 2s, 10000), 5000, 1e-9);
    // 10 ms counts as 0.05 s here: 10000 / 0.05 is 200000, where the true quotient would be
    // 1000000.
    EXPECT_NEAR(meter.averageSpeed(start + 10ms, 10000), 10000 / 0.05, 1e-6);
}

// A host that says what the test tells it to and records what the viewer sends.
class ScriptedHost {
public:
    ScriptedHost() : server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            // The newest connection replaces the previous one, so after a reconnect json() talks
            // to the new socket, while received keeps the messages of both.
            peer = server.nextPendingConnection();
            // The server hands over its sockets; they go with it.
            peer->setParent(&server);
            ++connections;
            QObject::connect(peer, &QWebSocket::binaryMessageReceived,
                             [this](const QByteArray& message) { received.push_back(message); });
            if (sayHello)
                json({{"op", "hello"}, {"version", 1}, {"downloads", "/dl"}, {"home", "/h"}});
        });
    }

    // The first argument is the type that leads the message. In these tests 1 marks the viewer's
    // JSON, 2 the host's JSON, 3 upload chunks and 4 download chunks. Call this only once a
    // connection exists, since peer is null until then.
    void json(const QJsonObject& object) {
        peer->sendBinaryMessage(files::FileTransferUtils::encodeJSONMessage(2, object));
    }

    std::vector<QJsonObject> requests(const QString& op) const {
        std::vector<QJsonObject> found;
        for (const QByteArray& message : received) {
            if (message.startsWith('\x01')) {
                const QJsonObject object = QJsonDocument::fromJson(message.mid(1)).object();
                if (object.value("op").toString() == op)
                    found.push_back(object);
            }
        }
        return found;
    }

    std::vector<files::DecodedChunk> chunks() const {
        std::vector<files::DecodedChunk> found;
        for (const QByteArray& message : received) {
            if (message.startsWith('\x03')) {
                found.push_back(*files::FileTransferUtils::decodeChunkPacket(
                    std::span(reinterpret_cast<const uint8_t*>(message.constData()),
                              static_cast<std::size_t>(message.size()))));
            }
        }
        return found;
    }

    QWebSocketServer server;
    QWebSocket* peer = nullptr;
    bool sayHello = true;
    int connections = 0;
    std::vector<QByteArray> received;
};

// Members are destroyed in reverse order, so the session goes before the host it talks to, and the
// scratch folder goes last, once nothing uses its files.
class FileTransferClientScriptedHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        local = QString::fromStdString(scratch.file("local"));
        downloads = QString::fromStdString(scratch.file("Downloads"));
        QDir().mkpath(local);
    }

    // Replaces any earlier session. The default times are long, so that neither the ping nor the
    // hello timeout disturbs a test that is about something else.
    void makeSession(std::chrono::milliseconds ping = 15s, std::chrono::milliseconds hello = 5s) {
        model::DeviceInfo device;
        device.slug = "scripted";
        device.name = "Mac";
        session = std::make_unique<FileTransferClientSession>(
            device, model::StreamTransportMode::lan,
            [this](model::StreamTransportMode, auto done) {
                network::ResolvedStreamRoute route;
                route.routeLabel = "LAN";
                route.wsURL = QUrl(QStringLiteral("ws://127.0.0.1:%1/stream?ticket=t")
                                       .arg(host.server.serverPort()));
                done(route);
            },
            FileTransferClientSession::Options{
                .downloadsFolder = downloads, .helloTimeout = hello, .pingInterval = ping});
        session->setOnTransferActivity([this] { ++activity; });
    }

    // Keeps a session the test has already made and builds a default one otherwise. False means
    // that five seconds passed without a connection.
    bool connect() {
        if (!session)
            makeSession();
        session->connect(false);
        return runMainQueueUntil(5s, [&] { return session->isConnected(); });
    }

    void writeFile(const QString& name, qsizetype size) {
        QFile file(local + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(size, 'u')), size);
    }

    // Starts one upload of `size` bytes and answers its start with `ready`.
    void startUpload(qsizetype size, QJsonObject ready) {
        writeFile("up.bin", size);
        ASSERT_TRUE(connect());
        session->enqueueUploads({QUrl::fromLocalFile(local + "/up.bin")}, "/dest");
        ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !host.requests("upload_start").empty(); }));
        // The session picks the transfer id, so the answer has to copy it from the request. The
        // chunk size and window already in ready stay as the test gave them.
        const QJsonObject start = host.requests("upload_start").front();
        EXPECT_EQ(start.value("totalBytes").toInteger(), size);
        ready.insert("op", "upload_ready");
        ready.insert("transferId", start.value("transferId"));
        host.json(ready);
    }

    size_t chunksAfterQuiet() {
        // The condition never holds, so this spends the full 300 ms and lets any chunk beyond the
        // window show up. The result counts the chunks since received was last cleared, not just
        // those from the wait.
        runMainQueueUntil(300ms, [] { return false; });
        return host.chunks().size();
    }

    void ack(int64_t seq, int64_t bytes) {
        host.json({{"op", "upload_ack"},
                   {"transferId", session->items().front().id},
                   {"ackSeq", qint64(seq)},
                   {"receivedBytes", qint64(bytes)}});
    }

    support::ScratchFolder scratch;
    QString local;
    QString downloads;
    ScriptedHost host;
    std::unique_ptr<FileTransferClientSession> session;
    int activity = 0;
};

// The host's wishes are held between 16384 and 1048576 bytes a chunk and between 2 and 32 chunks
// in flight: 1000 becomes 16384, 4 MiB becomes 1 MiB, 100 becomes 32 and 1 becomes 2. A host that
// names neither gets 262144 and 16.
TEST_F(FileTransferClientScriptedHostTest, TheUploadWindowIsClampedAndMovedByAcknowledgements) {
    struct Case {
        QJsonObject ready;
        int chunkSize;
        size_t window;
    };
    const Case cases[] = {
        {{{"chunkSize", 1000}, {"window", 100}}, 16384, 32},
        {{{"chunkSize", 4 * 1048576}, {"window", 1}}, 1048576, 2},
        {{}, 262144, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunkSize);
        // Both must go before the next case. Old messages would satisfy the wait for upload_start
        // and add to the chunk count, and connect() would keep the old session.
        host.received.clear();
        session.reset();
        // The file must be larger than what any case sends, at most 18 chunks of 262144 bytes or
        // 4.5 MiB. Then the window and not the end of the file stops the sending, and no chunk is
        // a short last one.
        startUpload(40 * 1048576 + 5, c.ready);
        EXPECT_EQ(chunksAfterQuiet(), c.window);
        for (const auto& chunk : host.chunks())
            EXPECT_EQ(chunk.payload.size(), c.chunkSize);
        // Acknowledging seq 1 frees two slots; an older acknowledgement frees nothing.
        ack(1, 2 * c.chunkSize);
        EXPECT_EQ(chunksAfterQuiet(), c.window + 2);
        ack(0, c.chunkSize);
        EXPECT_EQ(chunksAfterQuiet(), c.window + 2);
        // Numbers start at 0. With a window of 32, chunks 0 to 31 go out first and the
        // acknowledgement lets 32 and 33 follow, so the last is 33, which is window + 1.
        EXPECT_EQ(host.chunks().back().seq, c.window + 1);
    }
}

// With nothing to send, upload_ready is followed straight by upload_finish. The item then stays in
// finalizing until upload_done, which brings the name and path the host really used.
TEST_F(FileTransferClientScriptedHostTest, AnEmptyFileFinishesWithoutAChunk) {
    startUpload(0, {});
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !host.requests("upload_finish").empty(); }));
    EXPECT_TRUE(host.chunks().empty());
    EXPECT_EQ(session->items().front().state, FileTransferState::finalizing);
    const QString id = session->items().front().id;
    host.json({{"op", "upload_done"},
               {"transferId", id},
               {"savedPath", "/dest/up (1).bin"},
               {"fileName", "up (1).bin"}});
    ASSERT_TRUE(runMainQueueUntil(
        5s, [&] { return session->items().front().state == FileTransferState::done; }));
    EXPECT_EQ(session->items().front().fileName, "up (1).bin");
    EXPECT_EQ(session->items().front().remotePath, "/dest/up (1).bin");
    // An error for a finished upload leaves it done.
    host.json({{"op", "upload_error"}, {"transferId", id}, {"error", "late"}});
    runMainQueueUntil(200ms, [] { return false; });
    EXPECT_EQ(session->items().front().state, FileTransferState::done);
}

TEST_F(FileTransferClientScriptedHostTest, UnwantedOrShortDownloadsAreRefused) {
    ASSERT_TRUE(connect());
    host.json({{"op", "download_ready"}, {"transferId", "nobody"}, {"totalBytes", 5}});
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !host.requests("download_cancel").empty(); }));
    EXPECT_EQ(host.requests("download_cancel").front().value("transferId"), "nobody");

    session->enqueueDownload({"f.bin", "/h/f.bin", false, 5, 0});
    const QString id = session->items().front().id;
    host.json({{"op", "download_ready"},
               {"transferId", id},
               {"fileName", "f.bin"},
               {"totalBytes", 5},
               {"isArchive", false}});
    // Three bytes are sent where both download_ready and download_done claim five, so the count at
    // the end must fail the item.
    const auto chunk = files::FileTransferUtils::encodeChunkPacket(
        4, id, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
    host.peer->sendBinaryMessage(*chunk);
    host.json({{"op", "download_done"}, {"transferId", id}, {"totalBytes", 5}});
    ASSERT_TRUE(runMainQueueUntil(
        5s, [&] { return session->items().front().state == FileTransferState::failed; }));
    EXPECT_TRUE(QDir(downloads)
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());

    // The same bytes with the host's count matching end as a file showing what was received.
    session->enqueueDownload({"f.bin", "/h/f.bin", false, 5, 0});
    const QString second = session->items().front().id;
    host.json({{"op", "download_ready"},
               {"transferId", second},
               {"fileName", "f.bin"},
               {"totalBytes", 5}});
    host.peer->sendBinaryMessage(*files::FileTransferUtils::encodeChunkPacket(
        4, second, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)));
    // Five bytes were announced, but the count in download_done is the one compared with what
    // arrived: three against three succeeds.
    host.json({{"op", "download_done"}, {"transferId", second}, {"totalBytes", 3}});
    ASSERT_TRUE(runMainQueueUntil(
        5s, [&] { return session->items().front().state == FileTransferState::done; }));
    EXPECT_EQ(session->items().front().transferredBytes, 3);
    EXPECT_EQ(session->items().front().savedPath, downloads + "/f.bin");
    // A download waiting for its answer is cancelled with a message to the host, and one whose
    // answer comes late is refused.
    session->enqueueDownload({"g.bin", "/h/g.bin", false, 5, 0});
    const QString third = session->items().front().id;
    const int before = activity;
    session->cancelTransfer(third);
    EXPECT_EQ(activity, before + 1);
    host.json({{"op", "download_ready"}, {"transferId", third}, {"totalBytes", 5}});
    // The three are the one for nobody, the one sent by cancelTransfer and the one refusing the
    // late answer. That refusal must not move the item out of cancelled.
    ASSERT_TRUE(
        runMainQueueUntil(5s, [&] { return host.requests("download_cancel").size() == 3; }));
    EXPECT_EQ(session->items().front().state, FileTransferState::cancelled);
}

// Two failures get different texts: silence until the hello timeout, and a chunk arriving where
// the hello should be. The session takes the second for a host of an older version.
TEST_F(FileTransferClientScriptedHostTest, HostsWithoutTheServiceGetTheirOwnTexts) {
    host.sayHello = false;
    writeFile("q.bin", 10);
    makeSession(15s, 300ms);
    // There is no connect() here: queueing an upload starts the connection by itself, and when
    // that fails the queued item fails with the same text.
    session->enqueueUploads({QUrl::fromLocalFile(local + "/q.bin")}, "");
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !session->isConnecting(); }));
    EXPECT_EQ(session->errorMessage().value_or(""),
              "Timed out waiting for file service on Mac. Make sure Mac is updated to Quorix "
              "v2.1.47+.");
    EXPECT_EQ(session->items().front().failureMessage, session->errorMessage());
    EXPECT_EQ(session->items().front().remotePath, "~/Downloads/q.bin");

    session->connect(true);
    // The count is waited for because peer keeps pointing at the first socket until the second
    // connection replaces it.
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return host.connections == 2 && host.peer; }));
    host.peer->sendBinaryMessage(
        *files::FileTransferUtils::encodeChunkPacket(4, "x", 0, std::span<const uint8_t>()));
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !session->isConnecting(); }));
    EXPECT_EQ(session->errorMessage().value_or(""),
              "Mac is running an older Quorix version that doesn't support File Transfer yet. "
              "Update Quorix on Mac to v2.1.47+ and retry.");
}

// A host that completes the opening handshake, says hello and then reads nothing, so that no
// ping is ever answered; it may keep talking.
class MuteHost {
public:
    // Plain TCP is used because a QWebSocket answers pings by itself, which would break the
    // silence this host needs.
    MuteHost() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, [this] {
                if (upgraded)
                    return;  // frames, pings included, go unread from now on
                // TCP may deliver the request in pieces, so they are collected until the blank
                // line that ends the HTTP head.
                head += socket->readAll();
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const qsizetype keyAt = head.indexOf("Sec-WebSocket-Key: ") + 19;
                const QByteArray key = head.mid(keyAt, head.indexOf("\r\n", keyAt) - keyAt);
                // The client compares this hash of its own random key with the one it expects and
                // refuses the connection on a mismatch, so it has to be computed for each
                // connection.
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                             QCryptographicHash::Sha1)
                        .toBase64();
                socket->write(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept + "\r\n\r\n");
                upgraded = true;
                // The frame may go out only after the upgrade response on the same stream. This
                // hello has no version or folders, and the session still counts as connected.
                say({{"op", "hello"}});
            });
        });
    }

    void say(const QJsonObject& object) {
        const QByteArray message = files::FileTransferUtils::encodeJSONMessage(2, object);
        QByteArray frame;
        // 0x82 marks a complete binary message in one frame. Server frames carry no mask, so the
        // next byte is the bare length. That holds up to 125 bytes; 126 and 127 announce a longer
        // length field, so messages here must stay short.
        frame.append(char(0x82));
        frame.append(char(message.size()));
        socket->write(frame + message);
    }

    QTcpServer server;
    QTcpSocket* socket = nullptr;
    QByteArray head;
    bool upgraded = false;
};

TEST_F(FileTransferClientScriptedHostTest, APingFailsOnlyWhenTheHostFellSilent) {
    MuteHost mute;
    model::DeviceInfo device;
    device.name = "Mac";
    session = std::make_unique<FileTransferClientSession>(
        device, model::StreamTransportMode::lan,
        [&](model::StreamTransportMode, auto done) {
            network::ResolvedStreamRoute route;
            route.routeLabel = "LAN";
            route.wsURL = QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(mute.server.serverPort()));
            done(route);
        },
        FileTransferClientSession::Options{.downloadsFolder = downloads, .pingInterval = 200ms});
    session->connect(false);
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return session->isConnected(); }));
    // Any message between two ticks stands in for the pong queued behind it.
    QTimer talk;
    QObject::connect(&talk, &QTimer::timeout, [&] { mute.say({{"op", "noise"}}); });
    // About four messages fall into each 200 ms ping interval. Over 1200 ms some six pings go
    // unanswered, and the session must stay connected all the same.
    talk.start(50);
    runMainQueueUntil(1200ms, [] { return false; });
    EXPECT_TRUE(session->isConnected());
    talk.stop();
    // With the talk stopped nothing arrives between two ticks any more, so the next unanswered
    // ping ends the connection.
    ASSERT_TRUE(runMainQueueUntil(2s, [&] { return !session->isConnected(); }));
    EXPECT_FALSE(session->errorMessage().value_or("").isEmpty());
}

}  // namespace

namespace {

// The reset counter is shared by both models. A reset makes a view drop its selection, so both
// models have to get by with signals for single rows.
TEST(FileTransferListModelsTest, ChangesReachOnlyTheRowsThatChanged) {
    files::FileTransferItemsModel items;
    int changed = 0;
    int resets = 0;
    int lastRow = -1;
    QObject::connect(&items, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex&) {
                         ++changed;
                         lastRow = from.row();
                     });
    QObject::connect(&items, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Prepending a, b and c gives the rows c, b, a, so a sits in row 2.
    for (const char* id : {"a", "b", "c"})
        items.prepend({.id = id, .fileName = id});
    EXPECT_TRUE(items.update("a", [](FileTransferItem& item) { item.transferredBytes = 5; }));
    EXPECT_EQ(lastRow, 2);  // the oldest item is at the bottom
    // The result tells whether the id was found, not whether anything changed: this repeated
    // update gives true, the unknown id below gives false.
    EXPECT_TRUE(items.update("a", [](FileTransferItem& item) { item.transferredBytes = 5; }));
    EXPECT_FALSE(items.update("none", [](FileTransferItem&) {}));
    EXPECT_EQ(changed, 1);  // an update that changes nothing announces nothing
    EXPECT_EQ(items.data(items.index(2), files::FileTransferItemsModel::TransferredBytesRole),
              QVariant::fromValue<qint64>(5));

    files::RemoteEntriesModel entries;
    int inserted = 0;
    int removed = 0;
    changed = 0;
    QObject::connect(&entries, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         changed += to.row() - from.row() + 1;
                     });
    QObject::connect(
        &entries, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&entries, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(&entries, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // The first list inserts three rows, the second drops c and changes b, and the third adds d: 3
    // + 1 inserted, 1 removed, 1 changed. The unchanged a must not be announced.
    entries.replace({{"a", "/a"}, {"b", "/b"}, {"c", "/c"}});
    entries.replace({{"a", "/a"}, {"b", "/b", false, 7}});
    entries.replace({{"a", "/a"}, {"b", "/b", false, 7}, {"d", "/d"}});
    EXPECT_EQ(inserted, 4);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(entries.entries().back().name, "d");
}

}  // namespace
