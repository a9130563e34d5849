/*
 * Runs a StreamBridgeSession over one end of a real socket pair, with the test as WebSocket viewer
 * at the other end and a fake engine behind the session. Frames the viewer writes reach the engine
 * as commands; packets the engine sends to a subscriber, or hands to a command's reply, come back
 * to the viewer as frames. The connection's work runs on a queue, so tests wait for effects at the
 * engine, the socket or the close counter. Limits that depend on time use a manual clock, which
 * moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "FakeHostStreamEngine.h"
#include "QtPrinters.h"
#include "WebSocketTestPeer.h"
#include "base/Bytes.h"
#include "base/ConcurrentQueue.h"
#include "transport/StreamBridgeSession.h"

using transport::StreamBridgeSession;
using transport::test::WebSocketTestPeer;

namespace {

QByteArray packet(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

QByteArray binary(const QByteArray& payload) {
    return WebSocketTestPeer::clientFrame(2, payload);
}

// Connections may complete work (a cancelled receive) after a test has ended, so their queue
// lives as long as the program, as the bridge's own does.
base::ConcurrentQueue& connectionQueue() {
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("test.bridge"));
    return *queue;
}

// The fake engine, with a step run on each subscribe before the subscriber is stored: where
// another thread's shutdown of the session may land while the session starts.
class EngineWithSubscribeStep final : public host::HostStreamEngineInterface {
public:
    explicit EngineWithSubscribeStep(FakeHostStreamEngine& engine) : engine_(engine) {}

    // Does nothing by default but must stay callable: calling an empty std::function throws.
    std::function<void()> beforeSubscribe = [] {};
    int subscribeCalls = 0;

    void addSubscriber(const QUuid& id, bool isUdp, SendFn send) override {
        ++subscribeCalls;
        // Runs on the caller's thread before the entry is passed on, so a shutdown() made here
        // finds nothing in the engine, and the entry is stored after it.
        beforeSubscribe();
        engine_.addSubscriber(id, isUdp, std::move(send));
    }
    void addControlSubscriber(const QUuid& id, SendFn send) override {
        ++subscribeCalls;
        beforeSubscribe();
        engine_.addControlSubscriber(id, std::move(send));
    }
    void removeSubscriber(const QUuid& id) override { engine_.removeSubscriber(id); }
    void removeControlSubscriber(const QUuid& id) override { engine_.removeControlSubscriber(id); }
    void handleClientCommand(std::span<const uint8_t> packet, const QString& remotePublicIP,
                             SendFn reply) override {
        engine_.handleClientCommand(packet, remotePublicIP, std::move(reply));
    }
    void requestKeyFrame() override { engine_.requestKeyFrame(); }
    void resetPacingDrops() override { engine_.resetPacingDrops(); }

private:
    FakeHostStreamEngine& engine_;
};

// The sessions' clock; like the queue, it may be used for a moment after a test has ended.
base::ManualClock& sessionClock() {
    static auto* clock = new base::ManualClock;
    return *clock;
}

// A session over one end of a socket pair; the test is the viewer at the other end.
class StreamBridgeSessionTest : public ::testing::Test {
protected:
    // Another call within a test replaces peer and session, while the engine, the clock and the
    // count of closes carry on.
    void open(bool controlOnly = false, QByteArray initialData = {}, int sendBuffer = 0) {
        create(engine, controlOnly, std::move(initialData), sendBuffer);
        session->start();
    }

    void create(host::HostStreamEngineInterface& sessionEngine, bool controlOnly = false,
                QByteArray initialData = {}, int sendBuffer = 0) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (sendBuffer > 0) {
            setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        peer = std::make_unique<WebSocketTestPeer>(fds[1]);
        auto connection = transport::TcpConnection::adopt(fds[0]);
        connection->start(
            [](std::function<void()> task) { connectionQueue().async(std::move(task)); });
        session = StreamBridgeSession::create(sessionEngine, clock,
                                              {.connection = connection,
                                               .initialData = std::move(initialData),
                                               .controlOnly = controlOnly,
                                               .remotePublicIP = QStringLiteral("198.51.100.7"),
                                               .onClose = [this] { ++closes; }});
    }

    std::vector<QByteArray> commandPackets() const {
        std::vector<QByteArray> packets;
        for (const auto& command : engine.commands()) {
            packets.push_back(base::toByteArray(command.packet));
        }
        return packets;
    }

    // Polls for about two seconds at most, 1000 times 2 ms. Since the final comparison is for
    // equality, a session that has reported its end twice by then fails it as well.
    bool waitForCloses(int count) {
        for (int i = 0; i < 1000 && closes.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return closes.load() == count;
    }

    bool waitForCommands(std::size_t count) {
        return engine.waitFor([&] { return engine.commands().size() >= count; });
    }

    // Shared by the tests of this fixture and not set back between them, so only differences in
    // time mean anything.
    base::ManualClock& clock = sessionClock();
    FakeHostStreamEngine engine;
    std::unique_ptr<WebSocketTestPeer> peer;
    std::shared_ptr<StreamBridgeSession> session;
    // Counts the ends of all sessions of one test. Atomic, as onClose may run on the connection's
    // queue while the test reads it.
    std::atomic<int> closes{0};
};

// The moves differ in their bytes, which shows which one of a run got through.
const QByteArray kMoveA = packet({16, 0, 1, 0, 1});
const QByteArray kMoveB = packet({16, 0, 2, 0, 2});
const QByteArray kMoveC = packet({16, 0, 3, 0, 3});
const QByteArray kButton = packet({17, 0, 1, 1, 0, 3, 0, 3});
const QByteArray kKeyFrameRequest = packet({21});

}  // namespace

TEST_F(StreamBridgeSessionTest, StreamAndControlSessionsSubscribeAsTheirKind) {
    open(false);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    EXPECT_EQ(engine.subscriberIds()[0], session->subscriberId());
    EXPECT_TRUE(engine.controlSubscriberIds().empty());

    // Keeps the first session alive, as open() is about to overwrite the member.
    auto stream = session;
    open(true);
    EXPECT_EQ(engine.controlSubscriberIds(), std::vector{session->subscriberId()});
    EXPECT_EQ(engine.subscriberIds().size(), 1u);

    // Ending the control session removes exactly its own entry.
    session->shutdown();
    EXPECT_TRUE(engine.controlSubscriberIds().empty());
    EXPECT_EQ(engine.subscriberIds(), std::vector{stream->subscriberId()});
    stream->shutdown();
}

TEST_F(StreamBridgeSessionTest, ASessionEndedBeforeOrDuringItsStartLeavesNoSubscriber) {
    EngineWithSubscribeStep stepped(engine);
    for (bool controlOnly : {false, true}) {
        SCOPED_TRACE(controlOnly ? "control" : "stream");
        // Ended by the bridge in the middle of its hand-off, before it was started.
        create(stepped, controlOnly);
        session->shutdown();
        // start() must notice that the session has already ended and not subscribe; otherwise the
        // engine would keep an entry that nobody removes.
        session->start();
        EXPECT_EQ(stepped.subscribeCalls, 0);
        ASSERT_TRUE(peer->waitForClose());

        // Ended while it subscribes: shutdown() found nothing to remove yet.
        create(stepped, controlOnly);
        // shutdown() returns before the engine stores the entry, so the entry has to be removed
        // again once subscribing is done.
        stepped.beforeSubscribe = [this] { session->shutdown(); };
        session->start();
        stepped.beforeSubscribe = [] {};
        EXPECT_TRUE(engine.subscriberIds().empty());
        EXPECT_TRUE(engine.controlSubscriberIds().empty());
        ASSERT_TRUE(peer->waitForClose());
        stepped.subscribeCalls = 0;
    }
    // Two sessions for each of two kinds, each reporting its end once, even those ended before
    // their start.
    EXPECT_EQ(closes.load(), 4);
}

TEST_F(StreamBridgeSessionTest, RunsOfPointerMovesReachTheEngineAsTheirLast) {
    // The bytes the front read after the request head are the first input.
    open(false, binary(kMoveA) + binary(kMoveB) + binary(kMoveC) + binary(kButton) +
                    binary(kMoveA) + binary(kMoveB) + binary(kMoveC));
    ASSERT_TRUE(waitForCommands(3));
    // Of each run of moves only the last is kept, but the button press separates the runs: seven
    // frames become three commands, and the press still comes after the move that preceded it.
    EXPECT_EQ(commandPackets(), (std::vector{kMoveC, kButton, kMoveC}));
    EXPECT_EQ(engine.commands()[0].remotePublicIP, QStringLiteral("198.51.100.7"));
}

TEST_F(StreamBridgeSessionTest, FramesSplitAcrossReadsAndTextOrFragmentsAreMessagesToo) {
    open();
    // The continuation frame (opcode 0) follows no unfinished message, yet is delivered as a
    // message of its own.
    const QByteArray frames = binary(kButton) +
                              WebSocketTestPeer::clientFrame(1, kKeyFrameRequest) +
                              WebSocketTestPeer::clientFrame(0, packet({37}));
    // The first frame has eight bytes of payload behind its header, so five bytes cannot complete
    // it.
    ASSERT_TRUE(peer->write(frames.left(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(engine.commands().empty());
    ASSERT_TRUE(peer->write(frames.mid(5)));
    ASSERT_TRUE(waitForCommands(3));
    EXPECT_EQ(commandPackets(), (std::vector{kButton, kKeyFrameRequest, packet({37})}));
}

TEST_F(StreamBridgeSessionTest, AnswersPingsWithTheirPayloadAndEndsOnClose) {
    open();
    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(9, "are you there")));
    auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, QByteArray("are you there"));

    // The button arrives in the same write, behind the close, and must no longer reach the engine.
    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(8, {}) + binary(kButton)));
    // No close frame comes back, only the end of the connection.
    auto rest = peer->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
    EXPECT_TRUE(waitForCloses(1));
    EXPECT_TRUE(engine.commands().empty());
    EXPECT_EQ(engine.removedIds(), std::vector{session->subscriberId()});

    session->shutdown();
    EXPECT_EQ(closes.load(), 1);
}

TEST_F(StreamBridgeSessionTest, PingsOfUpTo125BytesAreAnsweredAndLongerOnesEndTheSession) {
    open();
    // 125 bytes is the longest payload WebSocket allows in a control frame; one more needs the
    // extended length field.
    const QByteArray longest(125, 'p');
    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(9, longest)));
    auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, longest);

    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(9, longest + "p")));
    auto rest = peer->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
    EXPECT_TRUE(waitForCloses(1));
}

TEST_F(StreamBridgeSessionTest, EndsWhenTheViewerStopsSendingOrAnnouncesAHugeFrame) {
    open();
    ::shutdown(peer->fd(), SHUT_WR);
    // Only the viewer's sending direction was closed; it could still read, yet the end of its
    // input is enough to end the session.
    ASSERT_TRUE(peer->waitForClose());
    EXPECT_TRUE(waitForCloses(1));

    open();
    // 0x82 is a final binary frame, and 0xFF a set mask bit with length code 127, which puts the
    // length in the next eight bytes: 2^40, a tebibyte. The last four bytes are the mask key. No
    // payload follows, so the announced length alone must end the session.
    ASSERT_TRUE(peer->write(packet({0x82, 0xFF, 0, 0, 0x01, 0, 0, 0, 0, 0, 1, 2, 3, 4})));
    ASSERT_TRUE(peer->waitForClose());
    EXPECT_TRUE(waitForCloses(2));
}

TEST_F(StreamBridgeSessionTest, EightBytePongsCarryTheDropCount) {
    open();
    ASSERT_TRUE(peer->write(binary(packet({22, 1, 2, 3, 4}))));
    ASSERT_TRUE(waitForCommands(1));
    const auto reply = engine.commands()[0].reply;

    const QByteArray enginePong = packet({3, 1, 2, 3, 4, 60, 0x13, 0x88});
    reply(base::asBytes(enginePong));
    auto lengthened = peer->readFrame();
    ASSERT_TRUE(lengthened);
    EXPECT_EQ(lengthened->opcode, 2);
    // The eight bytes gain a ninth, the number of packets dropped, here 0.
    EXPECT_EQ(lengthened->payload, enginePong + packet({0}));
    EXPECT_EQ(engine.pacingDropResets(), 1);

    const QByteArray shortPong = packet({3, 1, 2, 3, 4});
    reply(base::asBytes(shortPong));
    auto unchanged = peer->readFrame();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->payload, shortPong);
    // The five-byte pong passes unchanged and leaves the engine's pacing drops alone, so there is
    // still just one reset.
    EXPECT_EQ(engine.pacingDropResets(), 1);
}

TEST_F(StreamBridgeSessionTest, AStalledViewerLosesSpareFramesButNotKeyFrames) {
    // A small kernel buffer, so that sends stay in flight while the viewer does not read.
    open(false, {}, 4096);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    const QUuid id = session->subscriberId();

    QByteArray frame(60000, 'v');
    frame[0] = 2;
    frame[1] = 0;
    QByteArray keyFrame = frame;
    keyFrame[1] = 1;
    for (int i = 0; i < 60; ++i)
        engine.sendTo(id, base::asBytes(frame));
    engine.sendTo(id, base::asBytes(keyFrame));
    // The clock stands still, so however many frames are refused, the two checks together demand
    // exactly one request.
    EXPECT_GE(engine.keyFrameRequests(), 1);
    EXPECT_LE(engine.keyFrameRequests(), 1);  // at most one per 3 s

    int videoFrames = 0;
    bool sawKeyFrame = false;
    while (!sawKeyFrame) {
        auto received = peer->readFrame();
        ASSERT_TRUE(received);
        ++videoFrames;
        sawKeyFrame = static_cast<uint8_t>(received->payload[1]) == 1;
    }
    EXPECT_LT(videoFrames, 61);
    // Frames of this class are admitted with 0 to 18 sends in flight, so the first 19 go whatever
    // the kernel takes.
    EXPECT_GE(videoFrames, 19);

    // The next pong tells the viewer how many went.
    ASSERT_TRUE(peer->write(binary(packet({22, 9, 9, 9, 9}))));
    ASSERT_TRUE(waitForCommands(1));
    engine.commands()[0].reply(base::asBytes(packet({3, 9, 9, 9, 9, 60, 0, 100})));
    auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->payload.size(), 9);
    // Of 61 frames, those not received were dropped: if 20 arrive, the byte says 41.
    EXPECT_EQ(static_cast<uint8_t>(pong->payload[8]), 61 - videoFrames);
}

TEST_F(StreamBridgeSessionTest, AViewerThatReadsNothingIsGivenUpOnceItsBacklogIsTooLarge) {
    // With its frame header, one mebibyte on the wire.
    QByteArray keyFrame(1024 * 1024 - 10, 'k');
    keyFrame[0] = 2;
    keyFrame[1] = 1;
    const auto sendKeyFrames = [&](int count) {
        for (int i = 0; i < count; ++i)
            engine.sendTo(session->subscriberId(), base::asBytes(keyFrame));
    };

    // Nine key frames, more than 8 MiB, may wait for a slow viewer for ten seconds.
    open(false, {}, 4096);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    sendKeyFrames(9);
    clock.advance(std::chrono::seconds(10));
    sendKeyFrames(1);
    // Ten seconds exactly are still allowed, and ten frames are far below 64 MiB; the millisecond
    // that follows makes the difference.
    EXPECT_EQ(closes.load(), 0);
    clock.advance(std::chrono::milliseconds(1));
    sendKeyFrames(1);
    EXPECT_TRUE(waitForCloses(1));
    EXPECT_TRUE(peer->waitForClose());

    // More than 64 MiB ends the session at once.
    open(false, {}, 4096);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    sendKeyFrames(64);
    // This is still the close of the first session: 64 MiB is the limit itself, and only the 65th
    // frame goes over it. The clock does not move during this second session, so the ten-second
    // rule plays no part.
    EXPECT_EQ(closes.load(), 1);
    sendKeyFrames(1);
    EXPECT_TRUE(waitForCloses(2));
    EXPECT_TRUE(peer->waitForClose());
}

TEST_F(StreamBridgeSessionTest, PingsWhileAPongWaitsToGoAreAnsweredOnlyForTheNewest) {
    // A viewer that does not read: a frame fills the small kernel buffer, so the first pong
    // waits behind it, and a thousand pings more would pile their pongs up behind that.
    open(false, {}, 4096);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    QByteArray frame(60000, 'v');
    frame[0] = 2;
    frame[1] = 0x01;
    engine.sendTo(session->subscriberId(), base::asBytes(frame));
    QByteArray pings;
    for (int i = 0; i < 1000; ++i)
        pings += WebSocketTestPeer::clientFrame(9, "ping " + QByteArray::number(i));
    ASSERT_TRUE(peer->write(pings + binary(kButton)));
    // The button follows the pings on the same connection, so once its command arrives, the pings
    // have been handled.
    ASSERT_TRUE(waitForCommands(1));

    std::vector<QByteArray> pongs;
    while (pongs.empty() || pongs.back() != "ping 999") {
        auto received = peer->readFrame();
        ASSERT_TRUE(received);
        if (received->opcode == 10)
            pongs.push_back(received->payload);
    }
    // Ping 0 was already being answered when the rest came; pings 1 to 998 were each superseded
    // while waiting.
    EXPECT_EQ(pongs, (std::vector<QByteArray>{"ping 0", "ping 999"}));
    // Answered at once again when nothing waits.
    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(9, "later")));
    auto later = peer->readFrame();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->opcode, 10);
    EXPECT_EQ(later->payload, QByteArray("later"));
}

TEST_F(StreamBridgeSessionTest, PongsAnsweringPingsCountAmongTheSendsInFlight) {
    // A small kernel buffer and a viewer that reads nothing yet: every send stays in flight.
    open(false, {}, 4096);
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    const QUuid id = session->subscriberId();
    QByteArray frame(60000, 'v');
    frame[0] = 2;
    frame[1] = 0;
    for (int i = 0; i < 8; ++i)
        engine.sendTo(id, base::asBytes(frame));
    // The pong makes nine in flight, where droppable frames start to go.
    ASSERT_TRUE(peer->write(WebSocketTestPeer::clientFrame(9, "still there?") + binary(kButton)));
    // The button's command shows that the ping before it was handled before the next frame is
    // sent.
    ASSERT_TRUE(waitForCommands(1));
    // With 8 in flight it would still be sent, with 9 it is dropped, so it tells whether the pong
    // was counted.
    QByteArray droppable = frame;
    droppable[1] = 0x04;
    engine.sendTo(id, base::asBytes(droppable));
    // Never dropped, so it reliably marks the end of what the viewer has to read.
    QByteArray keyFrame = frame;
    keyFrame[1] = 0x01;
    engine.sendTo(id, base::asBytes(keyFrame));

    int referenceFrames = 0, droppableFrames = 0, pongs = 0;
    for (bool sawKeyFrame = false; !sawKeyFrame;) {
        auto received = peer->readFrame();
        ASSERT_TRUE(received);
        if (received->opcode == 10) {
            ++pongs;
            continue;
        }
        const uint8_t flags = static_cast<uint8_t>(received->payload[1]);
        referenceFrames += flags == 0;
        droppableFrames += flags == 0x04;
        sawKeyFrame = flags == 0x01;
    }
    EXPECT_EQ(referenceFrames, 8);
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ(droppableFrames, 0);
}
