#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

#include <thread>

#include "ArdTestServer.h"
#include "FakeHostStreamEngine.h"
#include "NobodyServer.h"
#include "QtPrinters.h"
#include "WebSocketTestPeer.h"
#include "base/Bytes.h"
#include "transport/BridgeHttp.h"
#include "transport/UdpVideoHostServer.h"
#include "transport/WebVncBridge.h"

using transport::WebVncBridge;
using transport::test::WebSocketTestPeer;

namespace {

// The bridge is started with this pair and tickets are minted from it, so both sides have to use
// the same values for a ticket to be accepted.
const QString kSecret = QStringLiteral("correct horse");
const QString kSlug = QStringLiteral("studio-mac");
const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Builds the expected answer with the bridge's own response function, so a comparison covers every
// byte sent but does not check the layout of the response independently.
QByteArray plain(const char* status, const char* body, const char* type = "text/plain") {
    return transport::bridgehttp::plainResponse(status, body, type);
}

// A TCP listener standing in for the screen-sharing server; counts the relay's connections.
class FakeVncServer {
public:
    FakeVncServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        // The zeroed address asked for port 0, so the system picked a free one, and getsockname
        // reads it back. Test runs side by side thus never fight over a fixed port.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FakeVncServer() { ::close(fd_); }

    uint16_t port() const { return port_; }
    // The next connection of the relay, or an invalid peer after the limit.
    std::unique_ptr<WebSocketTestPeer> accept(int limitMs = 5000) {
        pollfd waiting{fd_, POLLIN, 0};
        // Tests also use this null result, with a short limit, to show that no relay reached the
        // server.
        if (::poll(&waiting, 1, limitMs) <= 0)
            return nullptr;
        return std::make_unique<WebSocketTestPeer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_;
    uint16_t port_;
};

// The bridge's deadlines run on this clock. Its timer queue may outlive a test by a moment (a
// relay session still holding it), so the clock lives as long as the program.
base::ManualClock& bridgeClock() {
    // Never deleted, so threads still running at exit can use it. Time moved by one test stays
    // moved for the next, so tests have to work from clock.now() or by relative steps.
    static auto* clock = new base::ManualClock;
    return *clock;
}

class WebVncBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { startBridge(kSecret, kSlug); }
    void TearDown() override {
        bridge->stop();
        // Callbacks in flight may hold the bridge for a moment; the engine must outlive them.
        std::weak_ptr<WebVncBridge> released = bridge;
        bridge.reset();
        // Waits up to two seconds (1000 times 2 ms) for the last holder to let go. The check after
        // it also catches a bridge kept alive by a reference to itself.
        for (int i = 0; i < 1000 && !released.expired(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(released.expired());
    }

    // Start returns before the TCP listener is up, hence the poll of up to one second. The port is
    // read only afterwards, because port 0 leaves the choice to the system. A failure here during
    // SetUp keeps the test body from running.
    void startBridge(const QString& secret, const QString& slug) {
        bridge = WebVncBridge::create(
            0, engine, nullptr, {.clock = &clock, .vncPort = vnc.port(), .loadHostCredential = [] {
                                     return std::optional<model::DeviceCredential>();
                                 }});
        bridge->start(secret, slug);
        for (int i = 0; i < 500 && !bridge->isRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(bridge->isRunning());
        port = bridge->listeningPort();
    }

    std::unique_ptr<WebSocketTestPeer> connect() {
        return std::make_unique<WebSocketTestPeer>(WebSocketTestPeer::connectTo(port));
    }

    // The whole answer to one request.
    QByteArray exchange(const QByteArray& request) {
        auto peer = connect();
        EXPECT_TRUE(peer->write(request));
        return peer->readToEnd().value_or("(connection left open)");
    }

    QString ticket() const { return WebVncBridge::mintLocalTicket(kSecret, kSlug, 600); }

    // Each extra header has to bring its own CR LF, because the last one added here is the blank
    // line that ends the head.
    QByteArray upgrade(const QString& target, const QByteArray& extraHeaders = {}) {
        return "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: " + kKey +
               "\r\n" + extraHeaders + "\r\n";
    }

    // Opens a WebSocket on `target`; the peer is left after the 101 head.
    std::unique_ptr<WebSocketTestPeer> openWebSocket(const QString& target,
                                                     const QByteArray& extraHeaders = {},
                                                     const QByteArray& firstFrames = {}) {
        // Head and first frames go out in one write, so the bridge may receive frame bytes
        // together with the head and has to keep them for the session.
        auto peer = connect();
        EXPECT_TRUE(peer->write(upgrade(target, extraHeaders) + firstFrames));
        auto head = peer->readHead();
        EXPECT_TRUE(head && head->startsWith("HTTP/1.1 101 Switching Protocols\r\n"))
            << head.value_or("(none)").toStdString();
        return peer;
    }

    base::ManualClock& clock = bridgeClock();
    // Members are destroyed in reverse order, so the bridge below goes before the engine and the
    // listener it uses.
    FakeHostStreamEngine engine;
    FakeVncServer vnc;
    std::shared_ptr<WebVncBridge> bridge;
    uint16_t port = 0;
};

}  // namespace

TEST_F(WebVncBridgeTest, PlainRoutes) {
    const QString t = ticket();
    struct Case {
        QByteArray request;
        QByteArray response;
    };
    // Only the exact target /health is open to all: with a query it needs a ticket like the rest.
    // Method and version do not matter there, as the DELETE row shows. The /%zz row carries a good
    // ticket and is refused for its broken escape, and the last row has a good ticket but a blank
    // key, so it gets 400 and not 401.
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\n\r\n", plain("200 OK", "ok")},
        {"DELETE /health\r\nX: y\r\n\r\n", plain("200 OK", "ok")},
        {"GET /health?x=1 HTTP/1.1\r\n\r\n", plain("401 Unauthorized", "Unauthorized")},
        {"GET /info HTTP/1.1\r\n\r\n", plain("401 Unauthorized", "Unauthorized")},
        {"GET /info?ticket=1.ab HTTP/1.1\r\n\r\n", plain("401 Unauthorized", "Unauthorized")},
        {"GET /%zz?ticket=" + t.toUtf8() + " HTTP/1.1\r\n\r\n",
         plain("401 Unauthorized", "Unauthorized")},
        {"GET /stream HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n",
         plain("401 Unauthorized", "Unauthorized")},
        {"GET\r\n\r\n", plain("400 Bad Request", "Bad Request")},
        {"GET /health\xff HTTP/1.1\r\n\r\n", plain("400 Bad Request", "Bad Request")},
        {"GET /stream?ticket=" + t.toUtf8() + " HTTP/1.1\r\nSec-WebSocket-Key:  \r\n\r\n",
         plain("400 Bad Request", "Missing Sec-WebSocket-Key")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.request), c.response) << c.request.toStdString();
    }
}

TEST_F(WebVncBridgeTest, InfoServesTheMetadataWithSlugAndTime) {
    bridge->setHostMetadata({{"displayName", "Studio"}, {"udpPort", 6089}});
    const QByteArray response =
        exchange("GET /info?ticket=" + ticket().toUtf8() + " HTTP/1.1\r\n\r\n");
    const qsizetype bodyAt = response.indexOf("\r\n\r\n") + 4;
    EXPECT_TRUE(response.startsWith(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"));
    const QJsonObject info = QJsonDocument::fromJson(response.mid(bodyAt)).object();
    EXPECT_EQ(info.value("displayName").toString(), QStringLiteral("Studio"));
    EXPECT_EQ(info.value("udpPort").toInt(), 6089);
    EXPECT_EQ(info.value("slug").toString(), kSlug);
    // Compared as a JSON value, so a missing field or the string "true" would fail.
    EXPECT_EQ(info.value("webBridgeEnabled"), QJsonValue(true));
    // The time is in milliseconds since the epoch, and the tolerance of 5000 allows for a slow
    // machine.
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    EXPECT_NEAR(info.value("serverTime").toDouble(), now, 5000);

    // A slug in the metadata wins; the bridge adds its own only when there is none.
    bridge->setHostMetadata({{"slug", "its-own"}});
    const QByteArray second =
        exchange("GET /info?ticket=" + ticket().toUtf8() + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(second.contains("\"slug\":\"its-own\""));
}

TEST_F(WebVncBridgeTest, AnEmptyPassphraseOrSlugShutsEverythingButHealth) {
    for (const auto& [secret, slug] :
         {std::pair{QString(), kSlug}, std::pair{kSecret, QString()}}) {
        bridge->updateConfig(secret, slug);
        // Minted from the very pair the bridge now holds, so the refusal comes from the empty
        // value and not from a signature that does not match.
        const QString t = WebVncBridge::mintLocalTicket(secret, slug, 600);
        EXPECT_EQ(exchange("GET /info?ticket=" + t.toUtf8() + " HTTP/1.1\r\n\r\n"),
                  plain("401 Unauthorized", "Unauthorized"));
        EXPECT_EQ(exchange(upgrade("/control?ticket=" + t)),
                  plain("401 Unauthorized", "Unauthorized"));
        EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), plain("200 OK", "ok"));
    }
}

TEST_F(WebVncBridgeTest, UpgradesAnswerWithTheAcceptKeyAndHandTheRestToTheSession) {
    auto peer = connect();
    // The length is given because the packet contains zero bytes, at which a plain string literal
    // would be cut short.
    const QByteArray button("\x11\x00\x01\x01\x00\x03\x00\x03", 8);
    ASSERT_TRUE(peer->write(upgrade("/stream?ticket=" + ticket(),
                                    "sec-websocket-protocol: chat, binary\r\n"
                                    "CF-Connecting-IP: 203.0.113.4\r\n") +
                            WebSocketTestPeer::clientFrame(2, button)));
    // The true stands for the protocol line: the request named the header in lower case and listed
    // binary second, and both have to be recognised.
    EXPECT_EQ(peer->readHead(), transport::bridgehttp::switchingProtocolsResponse(kKey, true));
    // The frame arrived behind the head in the same write, so a command here proves that bytes
    // read past the head were passed on. It is delivered on another thread, hence the wait.
    ASSERT_TRUE(engine.waitFor([&] { return engine.commands().size() == 1; }));
    EXPECT_EQ(base::toByteArray(engine.commands()[0].packet), button);
    EXPECT_EQ(engine.commands()[0].remotePublicIP, QStringLiteral("203.0.113.4"));
    EXPECT_EQ(engine.subscriberIds().size(), 1u);
    EXPECT_EQ(bridge->activeSessionCount(), 1u);

    // Packets of the engine arrive as binary frames.
    const QByteArray lockState("\x07\x00\x01\x00", 4);
    engine.sendTo(engine.subscriberIds()[0], base::asBytes(lockState));
    auto frame = peer->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 2);
    EXPECT_EQ(frame->payload, lockState);

    // The ticket sits between two other parameters, so it has to be looked up by name and not by
    // position.
    auto control = openWebSocket("/control?x=1&ticket=" + ticket() + "&y=2");
    ASSERT_TRUE(engine.waitFor([&] { return engine.controlSubscriberIds().size() == 1; }));
    EXPECT_EQ(bridge->activeSessionCount(), 2u);

    // A viewer that leaves is forgotten.
    peer.reset();
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().empty(); }));
    // The count belongs to the bridge and may drop a moment after the engine's list does, so it
    // gets its own poll of up to one second.
    for (int i = 0; i < 500 && bridge->activeSessionCount() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(bridge->activeSessionCount(), 1u);
}

TEST_F(WebVncBridgeTest, OnlyAnUpgradeAskingForBinaryGetsTheProtocolLine) {
    // A browser fails the connection when the answer names a protocol it did not ask for, so the
    // line has to be absent here.
    auto plainUpgrade = connect();
    ASSERT_TRUE(plainUpgrade->write(upgrade("/control?ticket=" + ticket())));
    EXPECT_EQ(plainUpgrade->readHead(),
              transport::bridgehttp::switchingProtocolsResponse(kKey, false));
}

TEST_F(WebVncBridgeTest, OtherPathsGoToTheVncRelayAndFilesIsClosed) {
    // The trailing slash in /stream/ makes it a different path from /stream, so it goes to the
    // relay as well.
    for (const QString& path :
         {QStringLiteral("/"), QStringLiteral("/stream/"), QStringLiteral("/websockify")}) {
        SCOPED_TRACE(path.toStdString());
        auto browser = openWebSocket(path + "?ticket=" + ticket());
        auto server = vnc.accept();
        ASSERT_TRUE(server);
        // Without a saved credential the relay is transparent from the first byte.
        ASSERT_TRUE(server->write("RFB 003.008\n"));
        auto frame = browser->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, QByteArray("RFB 003.008\n"));
        // The server has to receive the bare 12 bytes: the relay removes header and mask in this
        // direction and adds a header in the other.
        ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(2, "RFB 003.003\n")));
        EXPECT_EQ(server->readExactly(12), QByteArray("RFB 003.003\n"));
    }
    // The upgrade itself succeeds and the connection closes afterwards. The short accept then
    // shows that no relay was started for it.
    auto files = openWebSocket("/files?ticket=" + ticket());
    EXPECT_TRUE(files->waitForClose());
    EXPECT_FALSE(vnc.accept(100));
}

TEST_F(WebVncBridgeTest, AnUnfinishedHeadIsDroppedAfterTenSeconds) {
    const auto accepted = clock.now();
    auto slow = connect();
    ASSERT_TRUE(slow->write("GET /health HTTP/1.1\r\n"));
    // The clock may move only once the deadline is armed. If it moved earlier, the ten seconds
    // would count from the later time, and the steps of 9900 and 100 ms would not reach them.
    ASSERT_TRUE(clock.waitForWaiterUntil(accepted + std::chrono::seconds(10)));
    clock.advance(std::chrono::milliseconds(9900));
    // 200 ms of real time give the bridge a chance to close too early, at 9.9 seconds on its own
    // clock.
    EXPECT_FALSE(slow->waitForClose(std::chrono::milliseconds(200)));
    clock.advance(std::chrono::milliseconds(100));
    auto rest = slow->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());

    // A head finished in time is answered, and its deadline then does nothing.
    auto quick = connect();
    ASSERT_TRUE(quick->write("GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(quick->readToEnd(), plain("200 OK", "ok"));
}

TEST_F(WebVncBridgeTest, AClosedConnectionKeepsNoMemoryWhileItsHeadDeadlineWaits) {
    // Heads of 16000 bytes without their end, each ended by its sender, while the clock stands
    // still: every deadline is still to come.
    const QByteArray partial = "GET /health HTTP/1.1\r\nX-Padding: " + QByteArray(16000, 'p');
    // The head is 33 + 16000 = 16033 bytes, below the 16384 a head may reach, so it is not dropped
    // for its size. Shutting down only the sending side leaves the peer able to see the bridge
    // close.
    auto openAndAbandon = [&] {
        auto peer = connect();
        ASSERT_TRUE(peer->write(partial));
        ::shutdown(peer->fd(), SHUT_WR);
        // The bridge has read it all once it closes its end.
        ASSERT_TRUE(peer->waitForClose());
    };
    // One round before measuring, so that allocations made once on first use are already part of
    // the starting value.
    openAndAbandon();
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 400; ++i)
        openAndAbandon();
    // 400 heads are 6.4 MB; what little each closed connection may leave is far less.
    constexpr std::size_t kAllowance = 2 * 1024 * 1024;
    // The allowance comes to about 5 KB for each of the 400 connections. Memory may be freed
    // shortly after the socket closes, hence the poll of up to two seconds. The comparison adds to
    // the starting value because an unsigned difference would wrap if usage fell below it.
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
        released = mallinfo2().uordblks < before + kAllowance;
        if (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    EXPECT_TRUE(released) << (mallinfo2().uordblks - before) << " bytes more in use";
}

TEST_F(WebVncBridgeTest, AFullFrontClosesItsOldestUnfinishedHeadForANewcomer) {
    // From loopback, where the tunnel brings everyone: only the total counts.
    std::vector<std::unique_ptr<WebSocketTestPeer>> waiting;
    // Each connection sends a request line without the blank line, so it stays in the head stage
    // and keeps its place. They are opened in order, which makes waiting[0] the oldest.
    for (std::size_t i = 0; i < WebVncBridge::kMaxFrontConnections; ++i) {
        waiting.push_back(connect());
        ASSERT_TRUE(waiting.back()->write("GET /health HTTP/1.1\r\n"));
    }
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), plain("200 OK", "ok"));
    auto rest = waiting.front()->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
    // The newcomer has been answered and gone: the next one finds room without closing anyone.
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), plain("200 OK", "ok"));
    EXPECT_FALSE(waiting[1]->waitForClose(std::chrono::milliseconds(20)));
    // Full again: the next oldest makes room, and the others still wait.
    waiting.push_back(connect());
    // This one refills the place the answered request gave back, so the total is at the limit
    // again and the next request has to push someone out.
    ASSERT_TRUE(waiting.back()->write("GET /health HTTP/1.1\r\n"));
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), plain("200 OK", "ok"));
    EXPECT_TRUE(waiting[1]->waitForClose());
    // Steps of 51 take a sample, since each check costs 20 ms of waiting.
    for (std::size_t i = 2; i < waiting.size(); i += 51)
        EXPECT_FALSE(waiting[i]->waitForClose(std::chrono::milliseconds(20))) << i;
    // The blank line completes the head sent earlier, which shows that a survivor is still served
    // and not just left open.
    ASSERT_TRUE(waiting.back()->write("\r\n"));
    EXPECT_EQ(waiting.back()->readToEnd(), plain("200 OK", "ok"));
}

TEST_F(WebVncBridgeTest, AHeadMayGrowTo16384BytesWithoutItsEnd) {
    QByteArray head = "GET /health HTTP/1.1\r\nX-Padding: ";
    // The text before it is 33 bytes long, so 16351 are added.
    head.append(QByteArray(16384 - head.size(), 'p'));
    ASSERT_EQ(head.size(), 16384);

    auto atLimit = connect();
    ASSERT_TRUE(atLimit->write(head));
    // Gives the bridge time to read exactly 16384 bytes with no end in sight. Without the pause
    // the end could arrive in the same read, and the limit would not be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(atLimit->write("\r\n\r\n"));
    EXPECT_EQ(atLimit->readToEnd(), plain("200 OK", "ok"));

    auto overLimit = connect();
    // With 16385 bytes and no end the connection is closed without any answer.
    ASSERT_TRUE(overLimit->write(head + "p"));
    auto rest = overLimit->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
}

TEST_F(WebVncBridgeTest, StoppingOrChangingThePassphraseEndsOpenSessions) {
    auto stream = openWebSocket("/stream?ticket=" + ticket());
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));

    // The same pair again changes nothing.
    bridge->updateConfig(kSecret, kSlug);
    EXPECT_FALSE(stream->waitForClose(std::chrono::milliseconds(100)));
    EXPECT_EQ(bridge->activeSessionCount(), 1u);

    bridge->updateConfig(QStringLiteral("new passphrase"), kSlug);
    EXPECT_TRUE(stream->waitForClose());
    // Checked without waiting: once the viewer sees the close, its session has to have left the
    // engine and the count already.
    EXPECT_TRUE(engine.subscriberIds().empty());
    EXPECT_EQ(bridge->activeSessionCount(), 0u);
    // Old tickets are refused from now on.
    EXPECT_EQ(exchange("GET /info?ticket=" + ticket().toUtf8() + " HTTP/1.1\r\n\r\n"),
              plain("401 Unauthorized", "Unauthorized"));

    // Minted with the new passphrase, while ticket() keeps using the old one and so stands for a
    // ticket handed out before the change.
    const QString fresh =
        WebVncBridge::mintLocalTicket(QStringLiteral("new passphrase"), kSlug, 600);
    auto control = openWebSocket("/control?ticket=" + fresh);
    ASSERT_TRUE(engine.waitFor([&] { return engine.controlSubscriberIds().size() == 1; }));
    bridge->stop();
    EXPECT_TRUE(control->waitForClose());
    EXPECT_TRUE(engine.controlSubscriberIds().empty());
    EXPECT_FALSE(bridge->isRunning());
    EXPECT_EQ(bridge->activeSessionCount(), 0u);
}

TEST_F(WebVncBridgeTest, TheRelayPassesABurstOfSmallFramesInOrder) {
    auto browser = openWebSocket("/?ticket=" + ticket());
    auto server = vnc.accept();
    ASSERT_TRUE(server);
    // Thousands of frames in one write, a ping among them, and a last frame cut in two: the
    // relay keeps its place in what it read and carries the cut bytes over to the next read.
    QByteArray burst;
    QByteArray expected;
    // Each payload is its own number padded to four digits, so a lost, doubled or swapped frame
    // shows up in the joined text. A frame takes 2 + 4 + 4 = 10 bytes, which makes a burst of
    // about 60 KB.
    for (int i = 0; i < 6000; ++i) {
        const QByteArray payload = QByteArray::number(i).rightJustified(4, '0');
        expected += payload;
        burst += WebSocketTestPeer::clientFrame(2, payload);
        if (i == 3000)
            burst += WebSocketTestPeer::clientFrame(9, "mid-burst");
    }
    const QByteArray last = WebSocketTestPeer::clientFrame(2, "last");
    expected += "last";
    // Three bytes are the two header bytes and the first byte of the key, so the relay cannot even
    // unmask yet.
    ASSERT_TRUE(browser->write(burst + last.left(3)));
    // The server has sent nothing, so the pong is the first frame back. The ping is answered by
    // the relay and must not show up in what the server reads.
    auto pong = browser->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, QByteArray("mid-burst"));
    // The 6000 whole frames, 24000 bytes, have to get through without waiting for the cut one.
    EXPECT_EQ(server->readExactly(expected.size() - 4), expected.left(expected.size() - 4));
    ASSERT_TRUE(browser->write(last.mid(3)));
    EXPECT_EQ(server->readExactly(4), QByteArray("last"));
}

TEST_F(WebVncBridgeTest, StoppingClosesConnectionsStillSendingTheirHead) {
    const QByteArray request = upgrade("/stream?ticket=" + ticket());
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "started again" : "stopped");
        // The first round leaves the bridge stopped, so the second needs a new one.
        if (!bridge->isRunning())
            startBridge(kSecret, kSlug);
        auto late = connect();
        ASSERT_TRUE(late->write(request.left(20)));
        // Time for the bridge to take the connection in and read the first bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bridge->stop();
        if (restarted)
            bridge->start(kSecret, kSlug);
        // The result is ignored because the bridge may have closed the connection already. The
        // ticket is still good after a restart, so a connection carried over would be answered
        // with an upgrade and the check for an empty rest would fail.
        late->write(request.mid(20));
        auto rest = late->readToEnd();
        ASSERT_TRUE(rest);
        EXPECT_TRUE(rest->isEmpty()) << rest->toStdString();
        EXPECT_EQ(engine.addCount(), 0);
        EXPECT_EQ(bridge->activeSessionCount(), 0u);
    }
}

TEST_F(WebVncBridgeTest, TheRelayEndsBothSidesTogether) {
    auto browser = openWebSocket("/?ticket=" + ticket());
    auto server = vnc.accept();
    ASSERT_TRUE(server);
    // A close frame from the browser closes the server socket.
    ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(8, {})));
    // The end has to travel both ways: the relay hangs up on the server and also closes the
    // browser that asked for it.
    EXPECT_TRUE(server->waitForClose());
    EXPECT_TRUE(browser->waitForClose());

    // A server that hangs up closes the browser's connection.
    auto second = openWebSocket("/?ticket=" + ticket());
    auto secondServer = vnc.accept();
    ASSERT_TRUE(secondServer);
    secondServer.reset();
    EXPECT_TRUE(second->waitForClose());

    // A ping longer than a control frame may be is answered by the end of both.
    auto third = openWebSocket("/?ticket=" + ticket());
    auto thirdServer = vnc.accept();
    ASSERT_TRUE(thirdServer);
    // 126 is one byte over what a control frame may carry. The browser then gets no pong and no
    // close frame, only the end of the connection.
    ASSERT_TRUE(third->write(WebSocketTestPeer::clientFrame(9, QByteArray(126, 'p'))));
    EXPECT_TRUE(thirdServer->waitForClose());
    auto rest = third->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
}

TEST_F(WebVncBridgeTest, TheRelayWaitsForABrowserThatLagsAndGoesOnOnceItCatchesUp) {
    auto browser = openWebSocket("/?ticket=" + ticket());
    auto server = vnc.accept();
    ASSERT_TRUE(server);

    // Far more than the relay and the socket buffers hold together. The check against half of it,
    // 48 MiB, leaves room for buffers that the system enlarges by itself.
    constexpr qsizetype kTotal = 96 * 1024 * 1024;
    constexpr qsizetype kChunk = 64 * 1024;
    QByteArray screen(kTotal, Qt::Uninitialized);
    // The pattern repeats every 251 bytes, which does not divide the chunk size. A missing or
    // doubled 64 KiB block shifts it by 25 and is noticed.
    for (qsizetype i = 0; i < kTotal; ++i)
        screen[i] = static_cast<char>(i % 251);
    // While the browser reads nothing the server can write only what the relay holds back
    // (8 MiB) and the sockets' buffers; a relay that kept reading would take it all.
    qsizetype written = 0;
    while (written < kTotal) {
        // Two seconds without room count as stalled. The send must not block, since a writable
        // socket may have less room than a whole chunk and a blocking call would wait there for
        // the rest.
        pollfd writable{server->fd(), POLLOUT, 0};
        if (::poll(&writable, 1, 2000) <= 0)
            break;
        const ssize_t n = ::send(server->fd(), screen.constData() + written,
                                 static_cast<size_t>(std::min(kChunk, kTotal - written)),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        // No room at this moment is not a failure; the -1 then counts as zero bytes and the loop
        // polls again.
        ASSERT_TRUE(n > 0 || errno == EAGAIN);
        written += std::max<ssize_t>(n, 0);
    }
    EXPECT_LT(written, kTotal / 2);
    // What the browser sends meanwhile waits too.
    ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(2, "input")));
    EXPECT_FALSE(server->readExactly(5, std::chrono::milliseconds(200)));

    // Needs a thread of its own: this write blocks until the browser reads, and the browser is
    // read below. Starting at the count already written keeps the byte sequence whole.
    std::thread writer([&] { ASSERT_TRUE(server->write(screen.mid(written))); });
    QByteArray relayed;
    while (relayed.size() < kTotal) {
        auto frame = browser->readFrame();
        if (!frame)
            break;
        relayed.append(frame->payload);
    }
    writer.join();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 96 MiB of data.
    EXPECT_TRUE(relayed == screen) << relayed.size() << " of " << kTotal << " bytes";
    EXPECT_EQ(server->readExactly(5), QByteArray("input"));
}

TEST_F(WebVncBridgeTest, RunsAtMost32RelaysAtOnceAndTellsTheNextToComeBackLater) {
    // Both ends are kept because closing either would end the relay and free its place. Accepting
    // right after each upgrade pairs the right two.
    struct Relay {
        std::unique_ptr<WebSocketTestPeer> browser;
        std::unique_ptr<WebSocketTestPeer> server;
    };
    std::vector<Relay> relays;
    for (int i = 0; i < 32; ++i) {
        auto browser = openWebSocket("/?ticket=" + ticket());
        auto server = vnc.accept();
        ASSERT_TRUE(server) << i;
        relays.push_back({std::move(browser), std::move(server)});
    }

    // One more is closed with "try again later" (1013) and never reaches the server.
    auto refused = openWebSocket("/?ticket=" + ticket());
    const auto close = refused->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    // The payload is the close code, high byte first: 0x03 times 256 plus 0xF5 is 1013.
    EXPECT_EQ(close->payload, QByteArray("\x03\xf5", 2));
    EXPECT_EQ(refused->readToEnd(), QByteArray());
    EXPECT_FALSE(vnc.accept(100));
    // Streams are not relays.
    auto stream = openWebSocket("/stream?ticket=" + ticket());
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));

    // A relay that ends makes room for the next, once its threads are done.
    relays.front().server.reset();
    ASSERT_TRUE(relays.front().browser->waitForClose());
    std::unique_ptr<WebSocketTestPeer> server;
    // The browser sees the close before the place is free, so early attempts may still be refused.
    // Each refused attempt opens a new connection.
    for (int attempt = 0; attempt < 100 && !server; ++attempt) {
        auto browser = openWebSocket("/?ticket=" + ticket());
        // Either the relay reaches the server or the browser is told to come back later.
        std::optional<WebSocketTestPeer::Frame> frame;
        // Looks at both possible outcomes in turn for 10 ms each, because waiting long on one
        // would miss the other.
        for (int turn = 0; turn < 500 && !server && !frame; ++turn) {
            server = vnc.accept(10);
            if (!server)
                frame = browser->readFrame(std::chrono::milliseconds(10));
        }
        if (!server) {
            ASSERT_TRUE(frame);
            // A refusal has to be a proper close frame; any other frame here would mean the relay
            // had spoken without a server.
            EXPECT_EQ(frame->opcode, 8);
        }
    }
    EXPECT_TRUE(server);
}

namespace {

using host::test::ArdTestServer;

// The relay in front of the tests' own type-30 server, with a saved host credential.
class VncRelayLoginTest : public WebVncBridgeTest {
protected:
    // Replaces the base setup so that no bridge is started yet: each test first needs its server's
    // port and the credential to save. TearDown is still inherited.
    void SetUp() override {}

    void startRelay(ArdTestServer::Options serverOptions,
                    model::DeviceCredential saved = {"relay-user", "pässword"}) {
        // The server comes first because the bridge is told its port when it is created. Calling
        // this again replaces both.
        server = std::make_unique<ArdTestServer>(std::move(serverOptions));
        startBridgeWithCredential(server->port(), std::move(saved));
    }

    void startBridgeWithCredential(uint16_t vncPort, model::DeviceCredential saved) {
        bridge = WebVncBridge::create(
            0, engine, nullptr,
            {.clock = &clock, .vncPort = vncPort, .loadHostCredential = [saved] {
                 return std::optional<model::DeviceCredential>(saved);
             }});
        bridge->start(kSecret, kSlug);
        for (int i = 0; i < 500 && !bridge->isRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        port = bridge->listeningPort();
    }

    std::unique_ptr<ArdTestServer> server;
};

}  // namespace

TEST_F(VncRelayLoginTest, LogsInWithTheSavedCredentialAndPlaysAServerWithoutSecurity) {
    startRelay({.types = {30}, .expectedUser = "relay-user", .expectedPassword = "pässword"});
    auto browser = openWebSocket("/websockify?ticket=" + ticket());
    // The browser has sent nothing beyond its upgrade by now, so the relay logs in on its own
    // before any negotiation with the browser.
    const auto login = server->waitForLogin();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->securityType, 30);
    EXPECT_EQ(login->user, "relay-user");
    EXPECT_EQ(login->password, "pässword");
    EXPECT_TRUE(login->accepted);

    auto version = browser->readFrame();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->payload, QByteArray("RFB 003.008\n"));
    // Version, choice and the client initialisation in one message: the relay answers the
    // first two in order and passes the rest to the server, whose initialisation comes back.
    ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(2, "RFB 003.008\n\x01\x01")));
    auto types = browser->readFrame();
    ASSERT_TRUE(types);
    // One type on offer, number 1, which is no security: the browser is never asked for the
    // credential.
    EXPECT_EQ(types->payload, QByteArray("\x01\x01", 2));
    auto result = browser->readFrame();
    ASSERT_TRUE(result);
    // Four zero bytes are the result for a successful login.
    EXPECT_EQ(result->payload, QByteArray(4, '\0'));
    auto serverInit = browser->readFrame();
    ASSERT_TRUE(serverInit);
    // The fixed part of the server's initialisation is 24 bytes, and the desktop name follows it.
    ASSERT_GE(serverInit->payload.size(), 24);
    EXPECT_TRUE(serverInit->payload.endsWith("test"));
}

TEST_F(VncRelayLoginTest, AServerOfAnotherUserIsRelayedWithoutTheSavedCredential) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a server as another user";
    // Any account may listen on the server's port while no server runs there.
    support::NobodyServer other("RFB 003.008\n");
    ASSERT_NE(other.port(), 0);
    startBridgeWithCredential(other.port(), {"relay-user", "pässword"});
    auto browser = openWebSocket("/?ticket=" + ticket());
    // The server's version reaches the browser, which negotiates on its own.
    auto version = browser->readFrame();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->payload, QByteArray("RFB 003.008\n"));
    // A version different from the server's own, so that the bytes received below can only have
    // come from the browser.
    ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(2, "RFB 003.007\n")));
    browser.reset();
    // Nothing but the browser's 12 bytes may have arrived, which shows that the relay neither
    // spoke for itself nor sent the credential.
    EXPECT_EQ(other.received(), QByteArray("RFB 003.007\n"));
}

TEST_F(VncRelayLoginTest, PrefersNoSecurityWhenTheServerOffersIt) {
    startRelay({.types = {30, 1}});
    auto browser = openWebSocket("/?ticket=" + ticket());
    const auto login = server->waitForLogin();
    ASSERT_TRUE(login);
    // The server lists 30 first, so the choice follows the relay's own preference and not the
    // server's order.
    EXPECT_EQ(login->securityType, 1);
    auto version = browser->readFrame();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->payload, QByteArray("RFB 003.008\n"));
}

TEST_F(VncRelayLoginTest, ClosesTheBrowserWhenTheLoginCannotBeMade) {
    struct Case {
        const char* name;
        ArdTestServer::Options options;
    };
    // Three different failures with one outcome. The key length of 513 is the first value over the
    // limit.
    const Case cases[] = {
        {"only the VNC password type", {.types = {2}}},
        {"a key length over 512", {.types = {30}, .keyLength = 513}},
        {"credentials refused",
         {.types = {30}, .expectedUser = "someone", .expectedPassword = "else"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startRelay(c.options);
        auto browser = openWebSocket("/?ticket=" + ticket());
        auto rest = browser->readToEnd();
        ASSERT_TRUE(rest);
        // The browser never sees an RFB message.
        EXPECT_TRUE(rest->isEmpty());
        // Ends this round's bridge before the next round replaces it and the server it was
        // connected to.
        bridge->stop();
    }
}

TEST_F(VncRelayLoginTest, ACredentialWithoutPasswordLeavesTheBrowserToNegotiate) {
    // The same offer with a password closes the browser in the test above. An empty password
    // counts as no credential, so the relay passes the bytes through instead.
    startRelay({.types = {2}}, {"relay-user", ""});
    auto browser = openWebSocket("/?ticket=" + ticket());
    auto version = browser->readFrame();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->payload, QByteArray("RFB 003.008\n"));
    // The server's own security types reach the browser once it sent its version.
    ASSERT_TRUE(browser->write(WebSocketTestPeer::clientFrame(2, "RFB 003.008\n")));
    auto types = browser->readFrame();
    ASSERT_TRUE(types);
    EXPECT_EQ(types->payload, QByteArray("\x01\x02", 2));
}

TEST_F(WebVncBridgeTest, ARelayLoginThatHangsIsGivenUpAfterTenSeconds) {
    // The bridge from SetUp has no credential and would not log in, so it is replaced by one that
    // has.
    bridge->stop();
    bridge = WebVncBridge::create(
        0, engine, nullptr,
        {.clock = &clock, .vncPort = vnc.port(), .loadHostCredential = [] {
             return std::optional<model::DeviceCredential>({"relay-user", "secret"});
         }});
    bridge->start(kSecret, kSlug);
    for (int i = 0; i < 500 && !bridge->isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    port = bridge->listeningPort();

    auto browser = openWebSocket("/?ticket=" + ticket());
    // The server gives its version and then says nothing more. The relay's answer shows that it
    // is logging in, so its deadline was armed before, while the clock still stood at the start.
    auto server = vnc.accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->write("RFB 003.008\n"));
    EXPECT_EQ(server->readExactly(12), QByteArray("RFB 003.008\n"));
    // Stops 100 ms short of the ten seconds, so the two steps show that the login ends at its
    // deadline and not before.
    clock.advance(std::chrono::milliseconds(9900));
    EXPECT_FALSE(browser->waitForClose(std::chrono::milliseconds(200)));
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(browser->waitForClose());
    EXPECT_TRUE(server->waitForClose());
}

TEST_F(WebVncBridgeTest, StartsAndStopsTheDatagramServerWithItself) {
    transport::UdpVideoHostServer::Options datagramOptions;
    datagramOptions.port = 0;
    auto datagrams = transport::UdpVideoHostServer::create(engine, datagramOptions);
    bridge->stop();
    WebVncBridge::Options options;
    options.clock = &clock;
    bridge = WebVncBridge::create(0, engine, datagrams, options);
    bridge->start(kSecret, kSlug);
    // Checked right after start without polling: the datagram server has to be up when the call
    // returns, unlike the TCP listener. The same holds for stop below.
    EXPECT_TRUE(datagrams->isRunning());
    EXPECT_NE(datagrams->boundPort(), 0);
    bridge->stop();
    EXPECT_FALSE(datagrams->isRunning());
}

TEST_F(WebVncBridgeTest, AFailedListenerIsReportedAndLeavesTheBridgeStoppedUntilTheNextStart) {
    // The report may come from a thread of the bridge while the test reads the list, so both sides
    // take this lock.
    std::mutex reportsLock;
    QStringList reports;
    auto reportCount = [&] {
        std::lock_guard guard(reportsLock);
        return reports.size();
    };
    // Another bridge already holds the port.
    auto second = WebVncBridge::create(port, engine, nullptr,
                                       {.clock = &clock,
                                        .vncPort = vnc.port(),
                                        .loadHostCredential = {},
                                        .onListenFailed = [&](const QString& reason) {
                                            std::lock_guard guard(reportsLock);
                                            reports << reason;
                                        }});
    // The second round shows that a failed start does not block a later one, and that the count
    // grows by exactly one each time.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        second->start(kSecret, kSlug);
        for (int i = 0; i < 500 && reportCount() < attempt; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(reportCount(), attempt) << "one report for each start that failed";
        EXPECT_FALSE(second->isRunning());
    }
    {
        std::lock_guard guard(reportsLock);
        // value(0) gives an empty string when there is no report, so the check fails normally
        // instead of reading past the list.
        EXPECT_EQ(reports.value(0),
                  QStringLiteral("cannot listen on TCP port %1: address already in use").arg(port));
    }

    // Frees the port, so the same object that failed twice can now listen on it.
    bridge->stop();
    second->start(kSecret, kSlug);
    for (int i = 0; i < 500 && !second->isRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(second->isRunning());
    EXPECT_EQ(second->listeningPort(), port);
    // TearDown knows only the fixture's bridge, so this one is stopped here. The count below stays
    // at two because a start that succeeds reports nothing.
    second->stop();
    EXPECT_EQ(reportCount(), 2);
}
