// The viewer's receiver against the real host server and sender on loopback, through a relay
// that loses shards in a seeded pattern, and through a real SOCKS5 proxy.

#include <QTemporaryDir>

#include <condition_variable>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "FakeHostStreamEngine.h"
#include "LossyUdpRelay.h"
#include "StunRelayPeers.h"
#include "base/Bytes.h"
#include "transport/UdpVideoClientReceiver.h"
#include "transport/UdpVideoHostServer.h"
#include "transport/VideoFrameIds.h"

namespace transport {
namespace {

namespace P = UdpFecProto;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const QString kSecret = "team pass";
const QString kSlug = "studio";
constexpr uint8_t kKeyFrameRequest = 21;
constexpr size_t kFrameBytes = 40'000;      // a 1080p60 frame
constexpr size_t kKeyFrameBytes = 300'000;  // travels as blocks

// A video stream packet that names itself: its number in the stream and the count of
// reference frames up to it (its own, or for a droppable frame that of the one it follows).
Bytes videoPacket(uint32_t number, uint8_t videoFlags, uint32_t reference, size_t size) {
    Bytes p(size);
    for (size_t i = 10; i < size; ++i)
        p[i] = static_cast<uint8_t>(i * 7 + number);
    p[0] = 2;
    p[1] = videoFlags;
    base::writeU32BE(p, 2, number);
    base::writeU32BE(p, 6, reference);
    return p;
}

struct Delivered {
    uint32_t number = 0;
    bool key = false;
    bool droppable = false;
    uint32_t reference = 0;
};

class ReceiverOverLoopback : public ::testing::Test {
protected:
    void connect(uint16_t port, std::shared_ptr<Socks5UdpRelay> socks = nullptr) {
        UdpVideoClientReceiver::Options options;
        options.host = "127.0.0.1";
        options.port = port;
        options.secret = kSecret;
        options.slug = kSlug;
        options.socks5Relay = std::move(socks);
        rx = UdpVideoClientReceiver::create(
            options, {[this](std::span<const uint8_t> p) { record(p); },
                      [this] {
                          // As the stream session does: ask the host for a key frame.
                          {
                              std::lock_guard lock(mutex);
                              ++recoveries;
                              // Until the first key frame the receiver asks on its own.
                              recoveriesWhileFlowing += !delivered.empty();
                          }
                          if (auto self = weakRx.lock())
                              self->sendControlPayload(Bytes{kKeyFrameRequest}, 2, false);
                      },
                      {}});
        ASSERT_TRUE(rx);
        weakRx = rx;
        rx->setMeasuredRttMs(10);
        rx->start();
        ASSERT_TRUE(engine.waitFor([&] { return !engine.subscriberIds().empty(); }));
        subscriber = engine.subscriberIds().front();
    }

    void startServer() {
        server = UdpVideoHostServer::create(
            engine, {0, dir.path() + "/udp-punch.log", &base::Clock::system()});
        ASSERT_TRUE(server->start(kSecret, kSlug));
        server->setPacing(20'000, 60, false);
    }

    void TearDown() override {
        if (rx)
            rx->stop();
        rx.reset();
        // The callbacks use this fixture; they can run until the loop lets go of the receiver.
        while (!weakRx.expired())
            std::this_thread::sleep_for(1ms);
        if (server)
            server->stop();
    }

    void record(std::span<const uint8_t> p) {
        if (p.size() < 10 || p[0] != 2)
            return;
        std::lock_guard lock(mutex);
        delivered.push_back(
            {base::readU32BE(p, 2), (p[1] & 1) != 0, (p[1] & 4) != 0, base::readU32BE(p, 6)});
        changed.notify_all();
    }

    int keyFrameRequests() const {
        int n = 0;
        for (const auto& c : engine.commands())
            n += !c.packet.empty() && c.packet[0] == kKeyFrameRequest;
        return n;
    }

    // Plays the engine: 60 frames a second, a key frame first and after every request for one,
    // every third frame droppable.
    void stream(int count, size_t keyFrameBytes = kKeyFrameBytes) {
        int requestsSeen = 0;
        uint32_t references = 0;
        auto next = std::chrono::steady_clock::now();
        for (uint32_t number = 1; number <= static_cast<uint32_t>(count); ++number) {
            const int requests = keyFrameRequests();
            const bool key = number == 1 || requests > requestsSeen;
            requestsSeen = requests;
            Bytes packet;
            if (key)
                packet = videoPacket(number, 0x01, ++references, keyFrameBytes);
            else if (number % 3 == 0)
                packet = videoPacket(number, 0x04, references, kFrameBytes);
            else
                packet = videoPacket(number, 0x00, ++references, kFrameBytes);
            engine.sendTo(subscriber, packet);
            next += 16667us;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(300ms);
    }

    // Every reference frame came in order; a gap is only ever closed by a key frame, which the
    // host sends only when asked. Droppable frames come right behind their reference frame.
    void expectOrderedOrCleanlyRecovered() {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(delivered.empty());
        EXPECT_TRUE(delivered.front().key);
        uint32_t last = 0;
        for (const Delivered& d : delivered) {
            if (d.droppable) {
                EXPECT_EQ(d.reference, last) << "droppable " << d.number;
                continue;
            }
            EXPECT_GT(d.reference, last) << d.number;
            if (d.reference != last + 1) {
                EXPECT_TRUE(d.key) << "gap before " << d.number;
            }
            last = d.reference;
        }
    }

    int referencesDelivered() {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(delivered.begin(), delivered.end(),
                                              [](const Delivered& d) { return !d.droppable; }));
    }

    QTemporaryDir dir;
    FakeHostStreamEngine engine;
    std::shared_ptr<UdpVideoHostServer> server;
    std::shared_ptr<UdpVideoClientReceiver> rx;
    std::weak_ptr<UdpVideoClientReceiver> weakRx;
    QUuid subscriber;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> delivered;
    int recoveries = 0;
    int recoveriesWhileFlowing = 0;
};

struct LossCase {
    const char* name;
    LossyUdpRelay::Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverOverLossyLink : public ReceiverOverLoopback,
                              public ::testing::WithParamInterface<LossCase> {};

TEST_P(ReceiverOverLossyLink, ReferenceFramesArriveInOrderOrRecoverCleanly) {
    startServer();
    LossyUdpRelay relay(server->boundPort(), GetParam().loss);
    connect(relay.port());
    constexpr int kFrames = 180;
    stream(kFrames);

    expectOrderedOrCleanlyRecovered();
    // Parity, repairs and loss reports keep most of the stream.
    EXPECT_GE(referencesDelivered(), kFrames * 2 / 3 * 8 / 10);
    EXPECT_GT(relay.shardsDropped(), relay.shardsSeen() / 20);
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(delivered.back().number, static_cast<uint32_t>(kFrames - 10));
    }

    // The viewer's loss reports raised the protection of the host's reference frames.
    EXPECT_GT(relay.upstreamOfKind(P::kFeedback), 0);
    std::vector<double> ratios;
    for (const auto& f : relay.frames())
        if (VideoFrameIds::isReference(f.frameId) &&
            !(f.flags & (P::kFlagKeyFrame | P::kFlagBlock)))
            ratios.push_back(double(f.parityShards) / f.dataShards);
    ASSERT_GT(ratios.size(), 60u);
    EXPECT_LT(ratios.front(), 0.25);  // before any report
    const auto lastThird = ratios.end() - static_cast<std::ptrdiff_t>(ratios.size() / 3);
    EXPECT_GT(std::accumulate(lastThird, ratios.end(), 0.0) / (ratios.end() - lastThird), 0.35);
    EXPECT_GE(server->consumeDiagSnapshot().maxLossPermille, 50);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ReceiverOverLossyLink,
                         ::testing::Values(LossCase{"TenPercentAtRandom", {0.10, 1, 7}},
                                           LossCase{"BurstsOfThree", {0.10, 3, 11}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverOverLoopback, NacksRepairSingleGaps) {
    startServer();
    // Reference frames 10 and 25 lose data shard 0 and every parity shard on their first way:
    // only a retransmission can complete them.
    std::set<std::pair<uint32_t, int>> passed;
    LossyUdpRelay relay(server->boundPort(), {}, [&](const P::ShardHeader& h) {
        if (h.frameId != 10 && h.frameId != 25)
            return false;
        if (h.index != 0 && h.index < h.dataShards)
            return false;
        return passed.insert({h.frameId, h.index}).second;
    });
    connect(relay.port());
    // Key frames as single frames too: should one be asked for, it keeps its reference id.
    stream(50, kFrameBytes);

    EXPECT_GE(relay.upstreamOfKind(P::kNack), 2);
    EXPECT_GE(server->consumeDiagSnapshot().nackCount, 2);
    std::lock_guard lock(mutex);
    std::vector<uint32_t> references;
    for (const Delivered& d : delivered)
        if (!d.droppable)
            references.push_back(d.number);
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= 50; ++n)
        if (n % 3 != 0)
            expected.push_back(n);
    EXPECT_EQ(references, expected);
    EXPECT_EQ(recoveriesWhileFlowing, 0);
}

TEST_F(ReceiverOverLoopback, AFrameLostForGoodEndsInAKeyFrame) {
    startServer();
    // Every shard of reference frame 15, retransmissions included.
    LossyUdpRelay relay(server->boundPort(), {},
                        [](const P::ShardHeader& h) { return h.frameId == 15; });
    connect(relay.port());
    stream(60);

    expectOrderedOrCleanlyRecovered();
    EXPECT_GE(keyFrameRequests(), 1);
    std::lock_guard lock(mutex);
    EXPECT_GE(recoveries, 1);
    const auto keys =
        std::count_if(delivered.begin(), delivered.end(), [](const Delivered& d) { return d.key; });
    EXPECT_GE(keys, 2);
    EXPECT_GE(delivered.back().number, 58u);
}

TEST_F(ReceiverOverLoopback, ThroughASocksProxyAndGoneWithTheBye) {
    test::DanteServer dante;
    startServer();
    auto socks = Socks5UdpRelay::establish(dante.port(), 2000);
    ASSERT_TRUE(socks);
    connect(server->boundPort(), socks);
    // The proxy's own socket buffer would lose most of a large key frame's burst.
    stream(10, kFrameBytes);
    // A proxy on a busy machine may still hold the last frame after the stream's pause.
    support::waitUntil(5s, [&] {
        std::lock_guard lock(mutex);
        return !delivered.empty() && delivered.back().number == 10u;
    });
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.front().number, 1u);
        EXPECT_EQ(delivered.back().number, 10u);
    }
    rx->stop();
    EXPECT_TRUE(engine.waitFor([&] { return engine.removedIds().size() == 1; }));
}

}  // namespace
}  // namespace transport
