/*
 * Runs a real UdpVideoHostServer against a fake engine and a client that speaks the datagram
 * protocol over loopback. Hellos, control datagrams, loss reports and shard requests go in through
 * the client and show up as engine commands, statistics or log lines; packets given to the engine
 * come back to the client as shards or sealed control datagrams. The server works on threads of
 * its own, so tests wait for an effect before checking it and wait a short while to show that
 * nothing happened. Timing tests replace the server with one on a manual clock.
 */
#include <QFile>
#include <QTemporaryDir>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include <set>

#include "../ShardFrames.h"
#include "DatagramTestClient.h"
#include "FakeHostStreamEngine.h"
#include "HelperProcess.h"
#include "base/PrivateFile.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/UdpVideoHostServer.h"

using transport::UdpVideoHostServer;
using Bytes = DatagramTestClient::Bytes;

namespace {

constexpr std::string_view kSecret = "team pass";
constexpr std::string_view kSlug = "studio";

// Fills the packet with a pattern that repeats only every 256 bytes, so lost, swapped or shifted
// pieces show up in a comparison. The size must be at least 1, since the type is written
// unconditionally. For type 2, a second byte of 1 makes a key frame.
Bytes packetOf(uint8_t type, size_t size, uint8_t second = 0) {
    Bytes p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(i * 131 + 7);
    p[0] = type;
    if (size > 1)
        p[1] = second;
    return p;
}

// A box that does not open yields an empty vector, just as an empty packet would, so compare the
// result with a packet that has content.
Bytes open(std::span<const uint8_t> box) {
    auto plain = base::openBox(DatagramTestClient::key(kSecret), box);
    return plain.value_or(Bytes{});
}

class HostServerTest : public ::testing::Test {
protected:
    // Tests that need the manual clock call startServer() again, which replaces this server and
    // its client.
    void SetUp() override { startServer(base::Clock::system()); }

    void startServer(base::Clock& clock) {
        // The old server is let go before the new one is created on the same engine. The client is
        // rebuilt afterwards because port 0 gives each server its own port.
        server.reset();
        server = UdpVideoHostServer::create(engine, {0, logPath(), &clock});
        ASSERT_TRUE(server->start(QString::fromUtf8(kSecret.data(), kSecret.size()),
                                  QString::fromUtf8(kSlug.data(), kSlug.size())));
        client = std::make_unique<DatagramTestClient>(server->boundPort());
    }

    QString logPath() const { return dir.path() + "/udp-punch.log"; }
    QString log() const { return QString::fromUtf8(base::readWholeFile(logPath()).value_or("")); }

    // Says hello and takes both acks.
    QUuid connect(uint32_t sessionId) {
        // The hello does not return the subscriber's id, so the new one is found by comparing the
        // list before and after. The session id must therefore be unused: a repeated hello adds
        // nobody and the wait below fails.
        const auto before = engine.subscriberIds();
        client->send(DatagramTestClient::hello(sessionId, kSecret, kSlug));
        // Both acks are taken here, or a later receive() would return one in place of the datagram
        // it is after.
        EXPECT_TRUE(client->receive());
        EXPECT_TRUE(client->receive());
        EXPECT_TRUE(
            engine.waitFor([&] { return engine.subscriberIds().size() == before.size() + 1; }));
        for (const QUuid& id : engine.subscriberIds())
            if (std::find(before.begin(), before.end(), id) == before.end())
                return id;
        return {};
    }

    QTemporaryDir dir;
    // Declared before the server, and so destroyed after it: the server keeps a pointer to this
    // clock.
    base::ManualClock manualClock;
    FakeHostStreamEngine engine;
    std::shared_ptr<UdpVideoHostServer> server;
    std::unique_ptr<DatagramTestClient> client;
};

// The ack is the magic byte, type 2 and the session id in big-endian order.
TEST_F(HostServerTest, HelloIsAckedTwiceAndMakesOneSubscriber) {
    client->send(DatagramTestClient::hello(7, kSecret, kSlug));
    const Bytes ack{0x51, 2, 0, 0, 0, 7};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->receive(), ack);
    EXPECT_EQ(client->receive(), ack);
    // The second copy is held back a moment instead of following at once, so the two are less
    // likely to be lost together.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
    ASSERT_TRUE(engine.waitFor([&] { return engine.addCount() == 1; }));
    EXPECT_TRUE(log().contains(
        QStringLiteral("] CONNECTED sid=7 peer=127.0.0.1:%1\n").arg(client->port())));

    // A client whose acks were lost repeats its hello. It is acked again, but the session and its
    // subscriber stay the same and nothing more is logged.
    client->send(DatagramTestClient::hello(7, kSecret, kSlug));
    EXPECT_EQ(client->receive(), ack);
    EXPECT_EQ(client->receive(), ack);
    EXPECT_EQ(engine.addCount(), 1);
    EXPECT_EQ(log().count("CONNECTED"), 1);
    EXPECT_EQ(server->sessionCount(), 1);
}

TEST_F(HostServerTest, EmptyDatagramsDoNotHoldUpTheOnesBehindThem) {
    // A stranger's flood of empty datagrams, read as fast as it comes: the hello behind 300 of
    // them is answered within the usual wait.
    for (int i = 0; i < 300; ++i)
        client->send({});
    // Sent through the same socket as the flood, so it queues behind the empty datagrams.
    client->send(DatagramTestClient::hello(7, kSecret, kSlug));
    EXPECT_EQ(client->receive(), (Bytes{0x51, 2, 0, 0, 0, 7}));
    EXPECT_TRUE(engine.waitFor([&] { return engine.addCount() == 1; }));
}

// Sessions 8 and 9 both use kind 2, yet only the one with the wrong passphrase is logged: a bad
// check value is reported whatever the kind, while a good one of the wrong kind is dropped without
// a word.
TEST_F(HostServerTest, ForgedHellosAreLoggedAndUnanswered) {
    client->send(DatagramTestClient::hello(7, kSecret, "other"));
    client->send(DatagramTestClient::hello(8, "wrong", kSlug, 2));
    client->send(DatagramTestClient::hello(9, kSecret, kSlug, 2));  // right value, wrong kind
    // Besides proving silence, this wait gives the server time to write the log lines read below.
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(300)));
    EXPECT_EQ(engine.addCount(), 0);
    const QString text = log();
    EXPECT_TRUE(
        text.contains(QStringLiteral("AUTH_FAIL sid=7 from=127.0.0.1:%1 expectedSlug=studio")
                          .arg(client->port())));
    EXPECT_TRUE(text.contains("AUTH_FAIL sid=8 "));
    EXPECT_FALSE(text.contains("sid=9"));
}

TEST_F(HostServerTest, ShortUnknownAndUndecryptableDatagramsAreDroppedSilently) {
    const QUuid id = connect(3);
    // Ten header bytes, 28 bytes that sealing adds and 4 of packet make 42. The same layout with
    // an empty packet gives the 38 bytes checked further down.
    Bytes control = DatagramTestClient::sealed(17, 3, 1, packetOf(19, 4), kSecret);
    Bytes tampered = control;
    // 42 / 2 = 21, which lies beyond the ten header bytes.
    tampered[tampered.size() / 2] ^= 1;  // inside the box
    Bytes wrongMagic = control;
    wrongMagic[0] = 0x52;
    const Bytes emptyPacket = DatagramTestClient::sealed(17, 3, 2, {}, kSecret);  // 38 bytes
    const Bytes otherKey = [] {
        Bytes d{0x51, 17, 0, 0, 0, 3, 0, 0, 0, 3};
        const auto box = base::sealBox(DatagramTestClient::key("other"), packetOf(19, 4));
        d.insert(d.end(), box.begin(), box.end());
        return d;
    }();
    const Bytes unknownSession = DatagramTestClient::sealed(17, 99, 4, packetOf(19, 4), kSecret);
    for (const Bytes& d :
         {tampered, wrongMagic, emptyPacket, otherKey, unknownSession,
          Bytes(control.begin(), control.begin() + 9), Bytes{0x51, 1, 0, 0, 0, 3, 1, 2, 3}})
        client->send(d);
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(300)));
    EXPECT_TRUE(engine.commands().empty());
    // The nine-byte hello is too short to hold a check value and so is not reported as a failed
    // one.
    EXPECT_FALSE(log().contains("AUTH_FAIL"));
    EXPECT_EQ(emptyPacket.size(), 38u);

    // The tampered copy carried the same sequence number, 1. That this one is still applied shows
    // that a datagram which fails to open does not use up its number.
    client->send(control);  // 39 bytes and more: applied
    EXPECT_TRUE(engine.waitFor([&] { return engine.commands().size() == 1; }));
    EXPECT_EQ(engine.commands()[0].packet, packetOf(19, 4));
    EXPECT_EQ(engine.commands()[0].remotePublicIP, "");
    (void)id;
}

// Seven datagrams go in and exactly five may be applied. The sequence numbers cover a repeat, a
// late arrival and zero sent twice, and a second packet type arrives with its numbers in falling
// order.
TEST_F(HostServerTest, ControlDatagramsAreAppliedOnceAndRepliesComeBackSealed) {
    connect(3);
    for (uint32_t seq : {5u, 5u, 4u, 0u, 0u})
        client->send(DatagramTestClient::sealed(17, 3, seq, packetOf(19, 3), kSecret));
    client->send(DatagramTestClient::sealed(17, 3, 9, packetOf(16, 9), kSecret));
    client->send(DatagramTestClient::sealed(17, 3, 8, packetOf(16, 9), kSecret));
    ASSERT_TRUE(engine.waitFor([&] { return engine.commands().size() == 5; }));
    // Waits for a sixth command that must not come; the check above would pass before a late
    // duplicate had been handled.
    EXPECT_FALSE(engine.waitFor([&] { return engine.commands().size() > 5; },
                                std::chrono::milliseconds(200)));

    // The engine answers a ping: a control datagram with the host's own sequence numbers.
    const Bytes pong = packetOf(3, 8);
    // Replies to two different commands draw on one counter for the session, so they arrive
    // numbered 1 and 2, whatever numbers the client used.
    engine.commands()[0].reply(pong);
    engine.commands()[1].reply(pong);
    for (uint32_t seq : {1u, 2u}) {
        auto d = client->receive();
        ASSERT_TRUE(d);
        ASSERT_GE(d->size(), 38u);
        EXPECT_EQ((*d)[1], 17);
        EXPECT_EQ(base::readU32BE(*d, 2), 3u);
        EXPECT_EQ(base::readU32BE(*d, 6), seq);
        EXPECT_EQ(open(std::span(*d).subspan(10)), pong);
    }
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(100)));  // not lossy: no copies
}

// Batches overlap on purpose, so that an entry lost with one datagram can arrive with the next;
// the server has to pick out what it has not applied yet.
TEST_F(HostServerTest, DiscreteBatchesApplyOnlyNewEntries) {
    connect(4);
    // An entry is a four-byte sequence number, a two-byte length and a packet of that length, here
    // type 17 and the number's low byte. The count is passed separately so that it can contradict
    // the content.
    auto batch = [](std::initializer_list<uint32_t> seqs, uint8_t count) {
        Bytes plain{count};
        for (uint32_t seq : seqs) {
            base::appendU32BE(plain, seq);
            base::appendU16BE(plain, 2);
            plain.push_back(17);
            plain.push_back(static_cast<uint8_t>(seq));
        }
        return DatagramTestClient::sealed(20, 4, std::nullopt, plain, kSecret);
    };
    client->send(batch({7, 8}, 2));
    client->send(batch({7, 8, 9}, 3));
    // Counts of 0 and 17 make the whole batch invalid, so entries 10 and 11 are never applied.
    client->send(batch({10}, 0));
    client->send(batch({11}, 17));
    ASSERT_TRUE(engine.waitFor([&] { return engine.commands().size() == 3; }));
    EXPECT_FALSE(engine.waitFor([&] { return engine.commands().size() > 3; },
                                std::chrono::milliseconds(200)));
    // The second byte of each packet tells which entry it came from. The order counts as well: 9
    // follows although 7 and 8 were repeated in front of it.
    std::vector<int> applied;
    for (const auto& c : engine.commands())
        applied.push_back(c.packet[1]);
    EXPECT_EQ(applied, (std::vector<int>{7, 8, 9}));
}

// The first two bytes are the loss in big-endian order, 0x05DC = 1500, which is cut to 1000. The
// third is the longest run of lost shards.
TEST_F(HostServerTest, FeedbackIsClampedIntoTheStatistics) {
    connect(5);
    Bytes report{0x05, 0xDC, 3};  // 1500 per mille
    client->send(DatagramTestClient::sealed(18, 5, std::nullopt, report, kSecret));
    // The report reaches no engine, so the snapshot is polled.
    host::DatagramDiagSnapshot s;
    // Gives up after 200 tries of 10 ms and stops at the first snapshot that shows the loss,
    // because a later one need not show it again.
    for (int i = 0; i < 200 && s.maxLossPermille == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = server->consumeDiagSnapshot();
    }
    EXPECT_EQ(s.maxLossPermille, 1000);
    EXPECT_EQ(s.maxBurst, 3);
    EXPECT_EQ(s.sessionCount, 1);
    EXPECT_GT(s.receiveBufferBytes, 0);
}

// Measures the same key frame after each step, using the paced time in the statistics to tell a
// burst from a paced send. The manual clock moves through the ten-second quiet period without
// waiting for it.
TEST_F(HostServerTest, ReportedRunsOfLossPaceKeyFramesUntilTheReportsHaveBeenCleanForAWhile) {
    base::ManualClock& clock = manualClock;
    startServer(clock);
    client->send(DatagramTestClient::hello(5, kSecret, kSlug));
    ASSERT_TRUE(engine.waitFor([&] { return engine.subscriberIds().size() == 1; }));
    const QUuid id = engine.subscriberIds()[0];
    server->setPacing(5000, 60, true);  // a viewer on the LAN: key frames go out in bursts
    int lossPermille = 10;
    // Each report a different loss, so that it is known to have been taken.
    const auto report = [&](uint8_t burst) {
        // The loss fits in the low byte because the test sends only a few reports, starting at 11
        // per mille.
        ++lossPermille;
        Bytes plain{0, static_cast<uint8_t>(lossPermille), burst};
        client->send(DatagramTestClient::sealed(18, 5, std::nullopt, plain, kSecret));
        ASSERT_TRUE(support::waitUntil(std::chrono::seconds(5), [&] {
            return server->consumeDiagSnapshot().maxLossPermille == lossPermille;
        }));
    };
    // How long a 100 KB key frame took to go out (0 for bursts, which keep no window).
    const auto keyFramePacedMs = [&] {
        // Draining the client empties the socket for the next measurement, and the count confirms
        // that the frame really went out.
        EXPECT_TRUE(engine.sendTo(id, packetOf(2, 100'000, 0x01)));
        EXPECT_GT(client->drain().size(), 80u);
        double paced = 0;
        // The result is ignored on purpose: for a burst nothing ever appears, the wait runs out
        // and 0 is the answer.
        support::waitUntil(std::chrono::milliseconds(500), [&] {
            paced = server->consumeDiagSnapshot().maxPacedMs;
            return paced > 0;
        });
        return paced;
    };
    EXPECT_EQ(keyFramePacedMs(), 0);

    report(3);  // a run of three lost shards: about 100 shards at 24 Mbit/s take 40 ms
    EXPECT_GT(keyFramePacedMs(), 25);
    report(0);  // clean, but just after the run
    EXPECT_GT(keyFramePacedMs(), 25);
    // Six seconds now and four below make the ten. If the short run had restarted the period, only
    // four would have passed at the last report and the frame would still be paced.
    clock.advance(std::chrono::seconds(6));
    report(2);  // a short run neither starts nor ends it
    EXPECT_GT(keyFramePacedMs(), 25);
    clock.advance(std::chrono::seconds(4));
    report(0);  // clean 10 s after the last run
    EXPECT_EQ(keyFramePacedMs(), 0);
}

// Sends one packet of each shape and rebuilds them from the shards, so ids, flags, splitting and
// sealing are checked together from the receiver's side.
TEST_F(HostServerTest, FramesArriveAsShardsThatRebuildTheSealedPackets) {
    const QUuid id = connect(6);
    const Bytes key = packetOf(2, 1000, 0x01);
    const Bytes reference = packetOf(2, 50'000, 0x00);
    // Sealed, 28 bytes longer: three blocks of 100,000, 100,000 and 90,028 bytes.
    const Bytes large = packetOf(2, 290'000, 0x00);
    const Bytes sound = packetOf(5, 300);
    for (const Bytes* p : {&key, &reference, &large, &sound})
        ASSERT_TRUE(engine.sendTo(id, *p));

    const auto frames = transport::test::rebuildFrames(client->drain());
    // Reference ids 1, 2, 3; the sound and the large frame's three blocks take auxiliary ids.
    ASSERT_TRUE(frames.count(1) && frames.count(2));
    // Bit 0x08 is in the flags of each frame whose payload opens by itself. The blocks of a split
    // frame lack it there and carry it in byte 6 of their own header instead.
    EXPECT_EQ(frames.at(1).flags, 0x01 | 0x08);
    EXPECT_EQ(open(frames.at(1).payload), key);
    EXPECT_EQ(frames.at(2).flags, 0x08);
    EXPECT_EQ(open(frames.at(2).payload), reference);

    std::vector<uint32_t> blockIds;
    // Relies on the frames coming in ascending order of id, which puts the blocks in their order
    // within the large frame.
    Bytes joined;
    for (const auto& [frameId, frame] : frames) {
        if (!(frame.flags & 0x20))
            continue;
        blockIds.push_back(frameId);
        EXPECT_EQ(frame.flags, 0x20);
        // Seven bytes precede the data of a block: the whole frame's id in four, then the block's
        // index, the number of blocks and the whole frame's flags.
        EXPECT_EQ(base::readU32BE(frame.payload, 0), 3u);  // the whole frame's id
        EXPECT_EQ(frame.payload[4], blockIds.size() - 1);
        EXPECT_EQ(frame.payload[5], 3);
        EXPECT_EQ(frame.payload[6], 0x08);
        joined.insert(joined.end(), frame.payload.begin() + 7, frame.payload.end());
    }
    ASSERT_EQ(blockIds.size(), 3u);
    EXPECT_EQ(blockIds[1], blockIds[0] + 1);
    EXPECT_EQ(blockIds[2], blockIds[1] + 1);
    // The packet was sealed once and then cut, so no block can be opened alone; only the joined
    // bytes form a box.
    EXPECT_EQ(open(joined), large);

    bool soundSeen = false;
    for (const auto& [frameId, frame] : frames)
        if (frame.flags == (0x04 | 0x08)) {
            soundSeen = true;
            // Auxiliary ids have the top bit set, which keeps them clear of the reference ids
            // counted up from 1.
            EXPECT_GE(frameId, 0x80000001u);
            EXPECT_EQ(open(frame.payload), sound);
        }
    EXPECT_TRUE(soundSeen);
}

// A viewer can decode a key frame only with the parameter sets the encoder put in front of it,
// so those leave first, although video goes paced and other frames at once.
TEST_F(HostServerTest, ParameterSetsLeaveBeforeTheKeyFrameBehindThem) {
    const QUuid id = connect(9);
    // Repeated because a race between the two ways of sending might not show in a single round.
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(engine.sendTo(id, packetOf(1, 40)));
        ASSERT_TRUE(engine.sendTo(id, packetOf(2, 6000, 0x01)));
    }
    // The frames in the order their shards arrived, a run of shards of one frame counted once.
    std::vector<uint8_t> order;
    uint32_t lastId = 0;
    for (const Bytes& d : client->drain()) {
        const auto header = transport::UdpFecProto::ShardHeader::parse(d);
        // Starting from 0 hides no frame, since reference ids begin at 1. If shards of two frames
        // were mixed, an id would come back after another and add an entry, failing the
        // comparison.
        if (!header || header->frameId == lastId)
            continue;
        lastId = header->frameId;
        order.push_back(header->flags & (transport::UdpFecProto::kFlagConfig |
                                         transport::UdpFecProto::kFlagKeyFrame));
    }
    std::vector<uint8_t> expected;
    for (int round = 0; round < kRounds; ++round)
        expected.insert(expected.end(), {transport::UdpFecProto::kFlagConfig,
                                         transport::UdpFecProto::kFlagKeyFrame});
    EXPECT_EQ(order, expected);
}

// Shows the size limit and the number of copies for each type: 1100 bytes still fit in a control
// datagram, while 1101 are dropped.
TEST_F(HostServerTest, SmallStatePacketsTravelAsControlDatagrams) {
    const QUuid id = connect(6);
    engine.sendTo(id, packetOf(12, 1100));  // clipboard: sent twice
    engine.sendTo(id, packetOf(11, 200));   // diagnostics: once
    engine.sendTo(id, packetOf(11, 1101));  // too large: not at all
    engine.sendTo(id, packetOf(3, 8));      // pongs only go as replies
    const auto all = client->drain();
    ASSERT_EQ(all.size(), 3u);
    // Datagrams of different packets may pass each other; what counts is which arrive.
    std::multiset<Bytes> packets;
    // Skips the ten header bytes to reach the box. A multiset keeps both copies of the clipboard
    // packet, where a set would merge them.
    for (const auto& datagram : all)
        packets.insert(open(std::span(datagram).subspan(10)));
    EXPECT_EQ(packets,
              (std::multiset<Bytes>{packetOf(12, 1100), packetOf(12, 1100), packetOf(11, 200)}));
}

TEST_F(HostServerTest, RequestedShardsAreSentAgain) {
    const QUuid id = connect(8);
    ASSERT_TRUE(engine.sendTo(id, packetOf(2, 5000, 0x01)));
    const auto first = client->drain();
    ASSERT_FALSE(first.empty());
    // Bytes 7 and 8 of a shard hold the frame's two shard counts. Indexes run from 0 to their sum
    // minus 1, so the sum itself is the first index beyond the frame.
    const int total = first[0][7] + first[0][8];

    Bytes request;
    // A request is the frame id in four bytes, the number of indexes and then the indexes.
    base::appendU32BE(request, 1);
    request.push_back(3);
    for (uint8_t i : {uint8_t(1), uint8_t(total), uint8_t(0)})
        request.push_back(i);
    client->send(DatagramTestClient::sealed(19, 8, std::nullopt, request, kSecret));
    const auto again = client->drain();
    ASSERT_EQ(again.size(), 2u);  // the index beyond the frame is skipped
    // Shards come back in the order they were asked for, 1 before 0, and byte for byte as first
    // sent.
    EXPECT_EQ(again[0], first[1]);
    EXPECT_EQ(again[1], first[0]);

    Bytes unknown;
    // 0x101 is 257, exactly 256 past frame 1. Without a comparison of the stored id, shards of the
    // wrong frame would be sent.
    base::appendU32BE(unknown, 0x101);  // same ring slot, another frame
    unknown.push_back(1);
    unknown.push_back(0);
    client->send(DatagramTestClient::sealed(19, 8, std::nullopt, unknown, kSecret));
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(200)));
    // Counts requests, not shards: the second one is included although nothing was sent for it.
    EXPECT_EQ(server->consumeDiagSnapshot().nackCount, 2);
}

// Loads the server with work that holds the socket, stops it and starts it again on the same port
// straight away. A socket still open after stop() would make that start fail.
TEST_F(HostServerTest, StopLetsGoOfThePortBeforeItReturns) {
    // A port of its own, for a start again on the very same one.
    const uint16_t port = [] {
        // The probe closes when the lambda returns, which leaves its port free for the server.
        const auto probe = transport::UdpSocket::bindAny(0);
        return probe->localPort();
    }();
    server = UdpVideoHostServer::create(engine, {port, logPath()});
    ASSERT_TRUE(server->start("team pass", "studio"));
    client = std::make_unique<DatagramTestClient>(port);
    const QUuid id = connect(1);
    // Frames waiting to be paced out and a punch spraying for seconds both hold the socket.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(engine.sendTo(id, packetOf(2, 290'000, 0x01)));
    const auto target = transport::UdpSocket::bindAny(0);
    std::promise<void> replied;
    UdpVideoHostServer::PunchRequest punch;
    punch.sessionId = 2;
    punch.clientPubIP = "127.0.0.1";
    // The target stays open but never says hello, so the spray is still running when stop() is
    // called.
    punch.clientPort1 = punch.clientPort2 = target->localPort();
    server->handlePunchRequest(punch,
                               [&](const UdpVideoHostServer::PunchReply&) { replied.set_value(); });
    ASSERT_EQ(replied.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    server->stop();
    ASSERT_TRUE(server->start("team pass", "studio"));
    EXPECT_EQ(server->boundPort(), port);
    // A stranger's socket on that port: the next start fails and says why.
    server->stop();
    const auto squatter = transport::UdpSocket::bindAny(port);
    ASSERT_TRUE(squatter);
    QString reason;
    server = UdpVideoHostServer::create(
        engine, {.port = port,
                 .punchLogPath = logPath(),
                 .onBindFailed = [&](const QString& englishReason) { reason = englishReason; }});
    // The callback runs before start() returns, so the reason can be read without waiting.
    EXPECT_FALSE(server->start("team pass", "studio"));
    EXPECT_EQ(reason,
              QStringLiteral("UDP port %1 cannot be opened: another program uses it").arg(port));
}

TEST_F(HostServerTest, ByeAndStopRemoveSubscribers) {
    // Both sessions share one client socket and are told apart by their session ids.
    const QUuid a = connect(1);
    const QUuid b = connect(2);
    // Kind 3 is the bye. It carries the same kind of check value as a hello, so the right
    // passphrase and slug are needed here too.
    client->send(DatagramTestClient::hello(1, kSecret, kSlug, 3));
    ASSERT_TRUE(engine.waitFor([&] { return engine.removedIds().size() == 1; }));
    EXPECT_EQ(engine.removedIds()[0], a);

    server->stop();
    // No wait here, unlike after the bye: stop() has to remove the remaining subscribers before it
    // returns.
    EXPECT_EQ(engine.removedIds().size(), 2u);
    EXPECT_EQ(engine.removedIds()[1], b);
    EXPECT_FALSE(server->isRunning());

    // Started again with another passphrase, the old clients' hellos fail their check.
    ASSERT_TRUE(server->start("new pass", "studio"));
    client = std::make_unique<DatagramTestClient>(server->boundPort());
    client->send(DatagramTestClient::hello(1, kSecret, kSlug));
    EXPECT_FALSE(client->receive(std::chrono::milliseconds(300)));
    EXPECT_TRUE(log().contains("AUTH_FAIL sid=1 "));
}

// Holds one hello inside the engine while stop() begins and queues a second behind it. Whichever
// way the two threads meet, no subscriber may be left when stop() returns.
TEST_F(HostServerTest, AHelloHandledWhileTheServerStopsLeavesNoSubscriber) {
    std::promise<void> entered, release;
    const std::shared_future<void> released = release.get_future().share();
    bool first = true;
    engine.beforeAddSubscriber = [&] {
        // Only the first call blocks. A second pass would set the promise again, which throws.
        if (!std::exchange(first, false))
            return;
        entered.set_value();
        released.wait();
    };
    client->send(DatagramTestClient::hello(1, kSecret, kSlug));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Read only once the stop has begun, while the first is still being handled.
    client->send(DatagramTestClient::hello(2, kSecret, kSlug));
    // On a thread of its own, because stop() may have to wait for the handler that this test is
    // still holding.
    std::thread stopping([&] { server->stop(); });
    // isRunning() turns false early in the stop, which makes it the sign that stopping has begun.
    // The handler is released only then, or the hello could finish before the stop.
    for (int i = 0; i < 5000 && server->isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    stopping.join();
    EXPECT_TRUE(engine.subscriberIds().empty());
    EXPECT_EQ(server->sessionCount(), 0);
}

// The hello comes at 0 s. The sweep at 10 s finds ten seconds of silence, which is not more than
// the limit, so the session stays; the one at 15 s removes it.
TEST_F(HostServerTest, SilentSessionsAreSwept) {
    base::ManualClock& clock = manualClock;
    // The sweep runs every 5 s from the start and takes sessions silent for more than 10 s.
    const auto start = clock.now();
    startServer(clock);
    // Once the server waits for the next sweep, the previous one is done. Checking or advancing
    // sooner would race with it.
    const auto sweepArmedFor = [&](std::chrono::seconds at) {
        return clock.waitForWaiterUntil(start + at);
    };
    client->send(DatagramTestClient::hello(1, kSecret, kSlug));
    ASSERT_TRUE(engine.waitFor([&] { return server->sessionCount() == 1; }));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(sweepArmedFor(std::chrono::seconds(10)));

    // Only nacks, 5 s in: they are no sign of life, so the session still counts as silent
    // since its hello.
    Bytes request{0, 0, 0, 1, 1, 0};
    client->send(DatagramTestClient::sealed(19, 1, std::nullopt, request, kSecret));
    int nacks = 0;
    ASSERT_TRUE(support::waitUntil(std::chrono::seconds(5), [&] {
        // Each snapshot covers only what happened since the last, so the counts are added up
        // across polls.
        nacks += server->consumeDiagSnapshot().nackCount;
        return nacks == 1;
    }));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(sweepArmedFor(std::chrono::seconds(15)));
    EXPECT_EQ(server->sessionCount(), 1);
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(sweepArmedFor(std::chrono::seconds(20)));
    // Had the nack at 5 s counted as a sign of life, the silence would be just ten seconds here
    // and the session would remain.
    EXPECT_EQ(server->sessionCount(), 0);
    EXPECT_EQ(engine.removedIds().size(), 1u);
}

}  // namespace
