// The viewer's handling of media datagrams, fed directly and on a clock the test moves: frame
// reassembly, ordered delivery, loss repair, loss reports and statistics.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "transport/ClientMediaReceiver.h"
#include "transport/LossFeedback.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/VideoFrameIds.h"

// The largest single allocation this thread makes while it watches: every operator new of the
// program comes through here. Each plain form is replaced, nothrow and array ones too, so that
// whatever one of them allocates the matching delete frees (the address sanitizer brings its own
// of each and tells a mismatch, which a temporary buffer of a stable sort would otherwise be).
namespace {
thread_local bool watchingAllocations = false;
thread_local size_t largestAllocation = 0;

void* watchedAllocation(size_t size) noexcept {
    if (watchingAllocations)
        largestAllocation = std::max(largestAllocation, size);
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
    if (void* p = watchedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = watchedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return watchedAllocation(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return watchedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace transport {
namespace {

namespace P = UdpFecProto;
using Bytes = std::vector<uint8_t>;
using Time = base::Clock::TimePoint;
using namespace std::chrono_literals;

constexpr uint32_t kSessionId = 77;
const SessionKey kKey = P::deriveAesKey("team pass");

uint32_t droppableId(uint32_t reference, uint32_t sub) {
    return 0x40000000u | (reference << 2) | sub;
}

// A video stream packet whose bytes 2 … 5 name it, so the test can tell deliveries apart.
Bytes video(uint32_t tag, uint8_t videoFlags = 0, size_t size = 12) {
    Bytes p(std::max<size_t>(size, 6), 0xA5);
    p[0] = 2;
    p[1] = videoFlags;
    base::writeU32BE(p, 2, tag);
    return p;
}

uint32_t tagOf(const Bytes& packet) {
    return packet.size() >= 6 ? base::readU32BE(packet, 2) : 0;
}

// The host's side of the wire, built from the frame format: one frame as its shard datagrams.
struct Shards {
    std::vector<Bytes> all;
    int dataShards = 0;
    std::vector<Bytes> pick(std::initializer_list<int> indices) const {
        std::vector<Bytes> out;
        for (int i : indices)
            out.push_back(all.at(i));
        return out;
    }
    std::vector<Bytes> without(std::set<int> indices) const {
        std::vector<Bytes> out;
        for (size_t i = 0; i < all.size(); ++i)
            if (!indices.count(static_cast<int>(i)))
                out.push_back(all[i]);
        return out;
    }
};

Shards shardsOf(uint32_t frameId, uint8_t flags, std::span<const uint8_t> payload, double ratio,
                int minParity) {
    const auto encoded = ReedSolomonFEC::encode(payload, ratio, minParity);
    Shards s;
    s.dataShards = encoded.dataShards;
    for (int i = 0; i < encoded.dataShards + encoded.parityShards; ++i) {
        Bytes d(P::kShardHeaderLength + encoded.shardLen);
        P::ShardHeader{frameId,
                       flags,
                       static_cast<uint8_t>(encoded.dataShards),
                       static_cast<uint8_t>(encoded.parityShards),
                       static_cast<uint8_t>(i),
                       static_cast<uint16_t>(encoded.shardLen),
                       static_cast<uint32_t>(encoded.totalLen)}
            .writeTo(d);
        const auto shard = encoded.shard(i);
        std::copy(shard.begin(), shard.end(), d.begin() + P::kShardHeaderLength);
        s.all.push_back(std::move(d));
    }
    return s;
}

// Sealed with `key` when given, as the host does whenever it has a passphrase.
Shards frame(uint32_t frameId, uint8_t flags, const Bytes& packet,
             std::optional<SessionKey> key = kKey, double ratio = 0, int minParity = 0) {
    if (!key)
        return shardsOf(frameId, flags, packet, ratio, minParity);
    return shardsOf(frameId, flags | P::kFlagSealed, *P::seal(packet, *key), ratio, minParity);
}

// A large frame as blocks of `slice` bytes; each block frame gets an auxiliary id of its own
// and the sealed bit cleared, the whole frame's flags ride inside.
std::vector<Bytes> blocks(uint32_t origId, uint8_t flags, const Bytes& packet, size_t slice,
                          uint32_t firstAuxId, std::optional<SessionKey> key = kKey) {
    const Bytes payload = key ? *P::seal(packet, *key) : packet;
    const uint8_t origFlags = key ? flags | P::kFlagSealed : flags;
    const size_t count = (payload.size() + slice - 1) / slice;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        Bytes block;
        P::BlockHeader{origId, static_cast<uint8_t>(i), static_cast<uint8_t>(count), origFlags}
            .appendTo(block);
        block.insert(block.end(), payload.begin() + i * slice,
                     payload.begin() + std::min(payload.size(), (i + 1) * slice));
        auto s =
            shardsOf(firstAuxId + i, (origFlags & ~P::kFlagSealed) | P::kFlagBlock, block, 0, 0);
        out.insert(out.end(), s.all.begin(), s.all.end());
    }
    return out;
}

Bytes control(uint32_t seq, const Bytes& packet, const SessionKey& key = kKey) {
    return *P::buildControl(kSessionId, seq, packet, key);
}

struct Nack {
    uint32_t frameId = 0;
    std::vector<int> indices;
    bool operator==(const Nack&) const = default;
};

class ReceiverTest : public ::testing::Test {
protected:
    explicit ReceiverTest(std::optional<SessionKey> key = kKey) : key_(key) {}

    void feed(const std::vector<Bytes>& datagrams) {
        for (const Bytes& d : datagrams)
            rx->handleDatagram(d, now);
    }
    void feed(const Bytes& d) { rx->handleDatagram(d, now); }
    void maintain() { rx->runMaintenance(now); }
    // Maintenance passes every millisecond for `span`, as the loop runs them while busy.
    void runFor(base::Clock::Duration span) {
        for (const Time end = now + span; now < end;) {
            now += 1ms;
            maintain();
        }
    }
    // A key frame that starts delivery, at reference id `id`.
    void startAt(uint32_t id) {
        feed(frame(id, P::kFlagKeyFrame, video(id, 1)).all);
        ASSERT_EQ(tags(), std::vector<uint32_t>{id});
        delivered.clear();
    }

    std::vector<uint32_t> tags() const {
        std::vector<uint32_t> out;
        for (const Bytes& p : delivered)
            out.push_back(tagOf(p));
        return out;
    }
    std::vector<Nack> nacks() const {
        std::vector<Nack> out;
        for (const Bytes& d : sent) {
            if (d[1] != P::kNack)
                continue;
            EXPECT_EQ(base::readU32BE(d, 2), kSessionId);
            auto plain = *P::decrypt(std::span(d).subspan(6), kKey);
            Nack n{base::readU32BE(plain, 0), {}};
            for (size_t i = 0; i < plain[4]; ++i)
                n.indices.push_back(plain[5 + i]);
            out.push_back(n);
        }
        return out;
    }
    std::vector<LossFeedback::Report> feedbacks() const {
        std::vector<LossFeedback::Report> out;
        for (const Bytes& d : sent) {
            if (d[1] != P::kFeedback)
                continue;
            auto plain = *P::decrypt(std::span(d).subspan(6), kKey);
            out.push_back({base::readU16BE(plain, 0), plain[2]});
        }
        return out;
    }

    // A new receiver from now on, and nothing of what the old one did.
    void restart() {
        delivered.clear();
        keyFrameRequests = 0;
        stats.clear();
        sent.clear();
        rx = makeReceiver();
    }

    std::unique_ptr<ClientMediaReceiver> makeReceiver() {
        return std::make_unique<ClientMediaReceiver>(
            kSessionId, key_, hello,
            ClientMediaReceiver::Callbacks{
                [this](std::span<const uint8_t> p) { delivered.emplace_back(p.begin(), p.end()); },
                [this] { ++keyFrameRequests; },
                [this](const ReceiverStats& s) { stats.push_back(s); },
                [this](std::span<const uint8_t> d) { sent.emplace_back(d.begin(), d.end()); }},
            now);
    }

    std::optional<SessionKey> key_;
    Time now = Time{} + 1h;
    std::vector<Bytes> delivered;
    int keyFrameRequests = 0;
    std::vector<ReceiverStats> stats;
    std::vector<Bytes> sent;
    const Bytes hello = P::buildHello(kSessionId, "team pass", "studio");
    std::unique_ptr<ClientMediaReceiver> rx = makeReceiver();
};

// ---- acceptance ----

TEST_F(ReceiverTest, MalformedDatagramsChangeNothing) {
    const Bytes good = frame(1, P::kFlagKeyFrame, video(1, 1)).all[0];
    auto with = [&](size_t at, uint8_t value) {
        Bytes d = good;
        d[at] = value;
        return d;
    };
    const std::vector<Bytes> bad = {
        Bytes(good.begin(), good.begin() + 9),  // shorter than any datagram
        with(0, 0x52),                          // not the magic
        with(7, 0),                             // no data shards
        with(7, 121),                           // more data shards than a frame has
        with(9, good[7] + good[8]),             // index past the frame
        Bytes(good.begin(), good.end() - 1),    // shorter than its shard
        with(1, P::kAck),                       // not a kind the receiver takes
    };
    feed(bad);
    EXPECT_TRUE(delivered.empty());
    feed(good);
    EXPECT_EQ(tags(), std::vector<uint32_t>{1});
}

TEST_F(ReceiverTest, HoldingAKeyOnlySealedFramesCount) {
    // Plain frames, and frames sealed under another passphrase, are a stranger's.
    feed(frame(5, P::kFlagKeyFrame, video(5, 1), std::nullopt).all);
    feed(frame(6, P::kFlagKeyFrame, video(6, 1), P::deriveAesKey("guess")).all);
    feed(frame(0x80000001, P::kFlagAudio, {5, 1, 2, 3}, std::nullopt).all);
    // A large frame whose blocks say the whole was never sealed.
    feed(blocks(7, P::kFlagKeyFrame, video(7, 1, 300), 100, 0x80000010, std::nullopt));
    EXPECT_TRUE(delivered.empty());

    // None of them left a mark: the real frame 6 is not taken for a late copy, and the forged
    // frame 0x07000000 far ahead did not make the real ones look stale.
    feed(frame(0x07000000, P::kFlagKeyFrame, video(1, 1), P::deriveAesKey("guess")).all);
    feed(frame(6, P::kFlagKeyFrame, video(6, 1)).all);
    feed(frame(7, 0, video(7)).all);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{6, 7}));

    // The real large frame: blocks with the sealed bit cleared, the whole sealed inside.
    feed(blocks(8, 0, video(8, 0, 300), 100, 0x80000020));
    EXPECT_EQ(tags(), (std::vector<uint32_t>{6, 7, 8}));
}

class ReceiverWithoutKeyTest : public ReceiverTest {
protected:
    ReceiverWithoutKeyTest() : ReceiverTest(std::nullopt) {}
};

TEST_F(ReceiverWithoutKeyTest, PlainFramesPassAndSealedOnesCannot) {
    feed(frame(1, P::kFlagKeyFrame, video(1, 1)).all);
    feed(control(0, {12, 1, 2}));
    EXPECT_TRUE(delivered.empty());
    feed(frame(2, P::kFlagKeyFrame, video(2, 1), std::nullopt).all);
    feed(blocks(3, 0, video(3, 0, 300), 128, 0x80000001, std::nullopt));
    EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3}));
    // No key, nothing to seal a request with: losses are only counted.
    feed(frame(5, 0, video(5), std::nullopt).pick({0}));
    rx->setMeasuredRttMs(10);
    runFor(30ms);
    EXPECT_TRUE(nacks().empty());
}

TEST_F(ReceiverTest, ControlDatagramsAreOrderedBySequence) {
    const Bytes clipboard{12, 1}, cursor{4, 1};
    feed(control(5, clipboard));
    feed(control(5, clipboard));  // a repeat of the last one
    feed(control(4, clipboard));  // overtaken: still new
    feed(control(0, clipboard));  // unordered
    feed(control(0, clipboard));
    feed(control(9, cursor));
    feed(control(8, cursor));  // an older cursor would put back a stale image
    feed(control(10, cursor));
    Bytes empty = control(11, {12});
    empty.pop_back();  // a 38-byte datagram: an empty packet
    feed(empty);
    feed(control(12, clipboard, P::deriveAesKey("other")));
    const std::vector<Bytes> expected = {clipboard, clipboard, clipboard,
                                         clipboard, cursor,    cursor};
    EXPECT_EQ(delivered, expected);
}

TEST_F(ReceiverTest, AFrameCompletesWithItsFirstDataShardsCountAndOnlyOnce) {
    startAt(1);
    const auto f = frame(2, 0, video(2, 0, 5000), kKey, 0.5, 2);
    ASSERT_GE(f.all.size(), 6u);
    // Parity stands in for data shard 1; the rest of the parity is not waited for.
    std::vector<Bytes> first = f.without({1});
    first.resize(f.dataShards);
    feed(first);
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
    feed(f.all);
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
}

// ---- ordered delivery ----

TEST_F(ReceiverTest, ReferenceFramesAreDeliveredInOrder) {
    startAt(4);
    feed(frame(5, 0, video(5)).all);
    feed(frame(7, 0, video(7)).all);
    EXPECT_EQ(tags(), std::vector<uint32_t>{5});
    feed(frame(6, 0, video(6)).all);
    feed(frame(6, 0, video(66)).all);  // already delivered
    feed(frame(3, 0, video(3)).all);   // older than the key frame
    EXPECT_EQ(tags(), (std::vector<uint32_t>{5, 6, 7}));
}

TEST_F(ReceiverTest, ReferenceIdsWrapToOne) {
    startAt(VideoFrameIds::kMaxReference - 1);
    feed(frame(1, 0, video(1)).all);
    feed(frame(VideoFrameIds::kMaxReference, 0, video(VideoFrameIds::kMaxReference)).all);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{VideoFrameIds::kMaxReference, 1}));
}

struct RecoveryCase {
    int rttMs;
    uint32_t firstRecoveringId;  // after 4 was delivered
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << "rtt " << c.rttMs;
}

class ReceiverEarlyFrameTest : public ReceiverTest,
                               public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(ReceiverEarlyFrameTest, TooFarAheadMeansTheFramesBetweenAreLost) {
    rx->setMeasuredRttMs(GetParam().rttMs);
    startAt(4);
    const uint32_t limit = GetParam().firstRecoveringId;
    feed(frame(limit - 1, 0, video(limit - 1)).all);
    EXPECT_EQ(keyFrameRequests, 0);
    feed(frame(limit, 0, video(limit)).all);
    EXPECT_EQ(keyFrameRequests, 1);

    // Until a key frame comes only other packets go through; the early frames are gone.
    feed(frame(5, 0, video(5)).all);
    feed(frame(0x80000001, P::kFlagAudio, {5, 1, 2}).all);
    feed(control(3, {10, 7}));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (Bytes{5, 1, 2}));
    EXPECT_EQ(delivered[1], (Bytes{10, 7}));
    feed(frame(20, P::kFlagKeyFrame, video(20, 1)).all);
    feed(frame(21, 0, video(21)).all);
    EXPECT_EQ(tagOf(delivered[2]), 20u);
    EXPECT_EQ(tagOf(delivered[3]), 21u);
    EXPECT_EQ(keyFrameRequests, 1);
}

// A near link (1 … 25 ms) gives up after 5 frames ahead of the next one, any other after 8.
INSTANTIATE_TEST_SUITE_P(ByRoundTrip, ReceiverEarlyFrameTest,
                         ::testing::Values(RecoveryCase{10, 10}, RecoveryCase{0, 13},
                                           RecoveryCase{40, 13}));

TEST_F(ReceiverTest, DroppableFramesFollowTheirReference) {
    startAt(10);
    feed(frame(droppableId(10, 1), P::kFlagDroppable, video(101)).all);  // its reference is here
    feed(frame(droppableId(12, 3), P::kFlagDroppable, video(123)).all);
    feed(frame(droppableId(12, 1), P::kFlagDroppable, video(121)).all);
    feed(frame(droppableId(12, 2), P::kFlagDroppable, video(122)).all);
    feed(frame(droppableId(12, 0), P::kFlagDroppable, video(120)).all);  // a fourth for 12
    feed(frame(droppableId(14, 1), P::kFlagDroppable, video(141)).all);  // four ahead
    feed(frame(droppableId(9, 1), P::kFlagDroppable, video(91)).all);    // behind
    EXPECT_EQ(tags(), std::vector<uint32_t>{101});
    feed(frame(12, 0, video(12)).all);
    EXPECT_EQ(tags(), std::vector<uint32_t>{101});
    feed(frame(11, 0, video(11)).all);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{101, 11, 12, 121, 122, 123}));
}

TEST_F(ReceiverTest, DroppableFramesWaitOnlyBriefly) {
    rx->setMeasuredRttMs(10);
    startAt(10);
    feed(frame(droppableId(11, 1), P::kFlagDroppable, video(111)).all);
    now += 20ms;
    feed(frame(droppableId(12, 1), P::kFlagDroppable, video(121)).all);
    now += 15ms;
    maintain();
    now += 1ms;
    maintain();  // 36 ms: more than a near link's 35
    feed(frame(11, 0, video(11)).all);
    feed(frame(12, 0, video(12)).all);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{11, 12, 121}));
}

TEST_F(ReceiverTest, NothingButAKeyFrameIsDeliveredAtFirst) {
    feed(frame(1, 0, video(1)).all);
    feed(frame(droppableId(1, 1), P::kFlagDroppable, video(11)).all);
    EXPECT_TRUE(delivered.empty());
    feed(frame(2, P::kFlagKeyFrame, video(2, 1)).all);
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
}

// ---- large frames ----

TEST_F(ReceiverTest, LargeFramesJoinUpTo255Blocks) {
    startAt(1);
    // Blocks arrive in any order; 17 and 255 blocks are as good as 3.
    auto b = blocks(2, 0, video(2, 0, 1000), 60, 0x80000001);  // 18 blocks
    std::reverse(b.begin(), b.end());
    feed(b);
    feed(blocks(3, 0, video(3, 0, 255 * 4 - 28), 4, 0x80000100));
    EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3}));
}

TEST_F(ReceiverTest, JoiningAFrameTakesNoMoreMemoryThanItsBlocksHold) {
    startAt(1);
    // 255 blocks of one byte each, as about 6 KB of a stranger's datagrams could be.
    const auto tiny = blocks(2, 0, video(2, 0, 255 - 28), 1, 0x80000100);
    watchingAllocations = true;
    feed(tiny);
    watchingAllocations = false;
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
    EXPECT_LT(largestAllocation, 64u * 1024);
}

TEST_F(ReceiverTest, ABlockClaimingAnotherCountIsARivalAndAFrameMissingABlockIsLost) {
    rx->setMeasuredRttMs(10);
    startAt(1);
    // The second block claims a larger count: it begins a large frame of its own beside the
    // first, which its last block then completes.
    auto a = blocks(2, 0, video(2, 0, 272), 100, 0x80000001);      // 3 blocks
    auto other = blocks(2, 0, video(2, 0, 572), 100, 0x80000010);  // 6 blocks
    feed({a[0], other[5], a[1]});
    runFor(1ms);
    EXPECT_TRUE(delivered.empty());
    feed(a[2]);
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
    EXPECT_EQ(keyFrameRequests, 0);

    // A block of frame 3 never comes; after 0.3 s on a near link the frame is given up,
    // and with it the reference chain.
    auto c = blocks(3, 0, video(3, 0, 272), 100, 0x80000020);
    feed({c[0], c[2]});
    runFor(300ms);
    EXPECT_EQ(keyFrameRequests, 0);
    runFor(1ms);
    EXPECT_EQ(keyFrameRequests, 1);
}

// ---- forged datagrams ----

// A stranger who guesses the port but not the passphrase, sending ahead of the host's frames.
Bytes oneShardBlock(uint32_t id, const Bytes& content) {
    Bytes d(P::kShardHeaderLength);
    P::ShardHeader{id,
                   P::kFlagBlock,
                   1,
                   0,
                   0,
                   static_cast<uint16_t>(content.size()),
                   static_cast<uint32_t>(content.size())}
        .writeTo(d);
    d.insert(d.end(), content.begin(), content.end());
    return d;
}

Bytes blockOf(uint32_t origId, uint8_t index, uint8_t count) {
    Bytes b;
    P::BlockHeader{origId, index, count, P::kFlagSealed}.appendTo(b);
    b.resize(60, 0x5A);
    return b;
}

struct ForgeryCase {
    const char* name;
    std::function<std::vector<Bytes>()> forged;
};

void PrintTo(const ForgeryCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverForgeryTest : public ReceiverTest,
                            public ::testing::WithParamInterface<ForgeryCase> {};

// The host's frames: frame 2 in three blocks (ids 0x80000011 … 13), then frame 3 in several
// shards.
TEST_P(ReceiverForgeryTest, ForgedDatagramsUnderComingIdsSpoilNoFrame) {
    startAt(1);
    const auto large = blocks(2, 0, video(2, 0, 272), 100, 0x80000011);
    const auto next = frame(3, 0, video(3, 0, 3000), kKey, 0.5, 2).all;
    feed(GetParam().forged());
    feed(large);
    feed(next);
    EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3}));
    // Every id of both frames is done, the blocks' too: their datagrams again are late ones.
    feed(large);
    feed(next);
    EXPECT_FALSE(rx->hasWorkInFlight());
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ReceiverForgeryTest,
    ::testing::Values(
        ForgeryCase{
            "shardOfAnotherShape",
            [] { return frame(3, 0, video(3, 0, 5000), P::deriveAesKey("guess")).pick({0}); }},
        ForgeryCase{"fourShapesForOneId",
                    [] {
                        std::vector<Bytes> out;
                        for (size_t size : {4000, 5000, 6000, 7000})
                            out.push_back(
                                frame(3, 0, video(3, 0, size), P::deriveAesKey("guess")).all[0]);
                        return out;
                    }},
        // 19 bytes that decode on their own as the second block frame.
        ForgeryCase{"oneShardBlockFrame",
                    [] {
                        return std::vector<Bytes>{oneShardBlock(0x80000012, {1, 2, 3})};
                    }},
        ForgeryCase{
            "blockClaimingAnotherCount",
            [] { return std::vector<Bytes>{oneShardBlock(0x80000019, blockOf(2, 0, 2))}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, ALargeFrameGivenUpForRivalsIsRebuiltWhenItsBlocksComeAgain) {
    startAt(1);
    const auto large = blocks(2, 0, video(2, 0, 272), 100, 0x80000011);  // 3 blocks
    feed(large[1]);
    // Four rivals naming frame 2 with other counts: the oldest of the five candidates, the
    // host's, makes room.
    for (uint8_t i = 0; i < 4; ++i)
        feed(oneShardBlock(0x80000031 + i, blockOf(2, 0, 4 + i)));
    EXPECT_TRUE(delivered.empty());
    // The host sends the blocks again: the one that was rebuilt is rebuilt anew, not taken
    // for a late copy of a frame that no longer waits.
    feed(large);
    EXPECT_EQ(tags(), std::vector<uint32_t>{2});
}

TEST_F(ReceiverTest, FramesThatNeverOpenLeaveTheLossReportAlone) {
    startAt(1);
    runFor(1100ms);
    sent.clear();
    for (uint32_t i = 0; i < 20; ++i)
        feed(oneShardBlock(0x80000100 + i, blockOf(40 + i, 0, 1)));
    runFor(1100ms);
    EXPECT_TRUE(feedbacks().empty());
    EXPECT_TRUE(delivered.empty());
}

// ---- loss repair ----

enum class Kind { reference, key, block, droppable };

struct NackCase {
    const char* name;
    Kind kind;
    int rttMs;
    int missing;                     // data shards kept back, with no parity to stand in
    std::optional<int> nackAfterMs;  // none: never nacked
};

void PrintTo(const NackCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverNackTimingTest : public ReceiverTest,
                               public ::testing::WithParamInterface<NackCase> {};

TEST_P(ReceiverNackTimingTest, NackComesOnceWhenARetransmissionCanStillArrive) {
    const NackCase& c = GetParam();
    rx->setMeasuredRttMs(c.rttMs);
    startAt(9);
    uint32_t id = 10;
    Shards f;
    const Bytes big = video(10, 0, 12'000);  // 11 data shards
    switch (c.kind) {
        case Kind::reference:
            f = frame(id, 0, big);
            break;
        case Kind::key:
            f = frame(id, P::kFlagKeyFrame, video(10, 1, 12'000));
            break;
        case Kind::droppable:
            id = droppableId(9, 1);
            f = frame(id, P::kFlagDroppable, big);
            break;
        case Kind::block: {
            Bytes block;
            P::BlockHeader{10, 0, 2, P::kFlagSealed}.appendTo(block);
            block.resize(12'000, 0x33);
            id = 0x80000005;
            f = shardsOf(id, P::kFlagBlock, block, 0, 0);
            break;
        }
    }
    std::set<int> kept;
    for (int i = 1; i <= c.missing; ++i)
        kept.insert(i);
    feed(f.without(kept));

    std::optional<int> nackedAt;
    for (int ms = 1; ms <= 40 && !nackedAt; ++ms) {
        now += 1ms;
        maintain();
        if (!nacks().empty())
            nackedAt = ms;
    }
    EXPECT_EQ(nackedAt, c.nackAfterMs);
    if (!nackedAt)
        return;
    runFor(5ms);
    const std::vector<int> indices(kept.begin(), kept.end());
    EXPECT_EQ(nacks(), (std::vector<Nack>{{id, indices}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverNackTimingTest,
    ::testing::Values(
        // Short round trips wait one and a half of them, at least 4 ms; longer ones 14 ms.
        NackCase{"Rtt10WaitsOneAndAHalf", Kind::reference, 10, 1, 15},
        NackCase{"Rtt2WaitsTheMinimum", Kind::reference, 2, 1, 4},
        NackCase{"Rtt20Waits14", Kind::reference, 20, 1, 14},
        NackCase{"UnknownRttNeverNacks", Kind::reference, 0, 1, std::nullopt},
        NackCase{"Rtt200TooSlowForAReference", Kind::reference, 200, 1, std::nullopt},
        NackCase{"Rtt200StillWorthItForAKeyFrame", Kind::key, 200, 1, 14},
        NackCase{"Rtt200StillWorthItForABlock", Kind::block, 200, 2, 14},
        NackCase{"Rtt241TooSlowForAnything", Kind::key, 241, 1, std::nullopt},
        NackCase{"FourMissingIsASmallGap", Kind::reference, 10, 4, 15},
        NackCase{"FiveMissingIsTooManyForAReference", Kind::reference, 10, 5, std::nullopt},
        NackCase{"FiveMissingIsFineForAKeyFrame", Kind::key, 10, 5, 15},
        NackCase{"SevenMissingIsTooManyForAKeyFrame", Kind::key, 10, 7, std::nullopt},
        NackCase{"DroppableOfTheNewestReference", Kind::droppable, 10, 1, 15}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Gapped { reference, key, droppable, sound, keyBlock, droppableBlock, otherBlock };

// A frame with one shard held back, as the host would send it after key frame 9.
struct GappedFrame {
    std::vector<Bytes> first;
    Bytes late;
    Bytes packet;  // what the viewer gets once the frame is whole
};

GappedFrame gapped(Gapped kind) {
    GappedFrame g;
    std::vector<Bytes> all;
    // Three data shards and no parity: without its second shard the frame cannot be rebuilt.
    switch (kind) {
        case Gapped::reference:
            g.packet = video(10, 0, 3000);
            all = frame(10, 0, g.packet).all;
            break;
        case Gapped::key:
            g.packet = video(10, 1, 3000);
            all = frame(10, P::kFlagKeyFrame, g.packet).all;
            break;
        case Gapped::droppable:
            g.packet = video(91, 0, 3000);
            all = frame(droppableId(9, 1), P::kFlagDroppable, g.packet).all;
            break;
        case Gapped::sound:
            g.packet = Bytes(3000, 0x77);
            g.packet[0] = 5;
            all = frame(0x80000001, P::kFlagAudio, g.packet).all;
            break;
        // Three blocks of which the first lacks a shard.
        case Gapped::keyBlock:
            g.packet = video(10, 1, 6000);
            all = blocks(10, P::kFlagKeyFrame, g.packet, 3000, 0x80000001);
            break;
        case Gapped::droppableBlock:
            g.packet = video(91, 0, 6000);
            all = blocks(droppableId(9, 1), P::kFlagDroppable, g.packet, 3000, 0x80000001);
            break;
        case Gapped::otherBlock:
            g.packet = video(10, 0, 6000);
            all = blocks(10, 0, g.packet, 3000, 0x80000001);
            break;
    }
    g.late = all.at(1);
    all.erase(all.begin() + 1);
    g.first = std::move(all);
    return g;
}

TEST_F(ReceiverTest, AMissingShardIsTakenUpToTheFramesLimitAndNotAMillisecondLater) {
    struct Case {
        const char* name;
        Gapped kind;
        int rttMs;
        int newerReferences;  // complete reference frames after it, arriving with it
        int heldMs;           // the last age at which its missing shard still completes it
        bool nacked;          // the shard asked for again by then
    };
    // 10 ms is a near link; 40 ms and a round trip not measured yet are far ones.
    const Case cases[] = {
        {"reference, near", Gapped::reference, 10, 0, 65, true},
        {"reference, far", Gapped::reference, 40, 0, 105, true},
        {"reference, unknown round trip", Gapped::reference, 0, 0, 105, false},
        {"reference overtaken, near", Gapped::reference, 10, 1, 35, true},
        {"reference overtaken, far", Gapped::reference, 40, 1, 80, true},
        {"key frame, near", Gapped::key, 10, 0, 220, true},
        {"key frame, far", Gapped::key, 40, 0, 300, true},
        {"key frame 11 behind", Gapped::key, 10, 11, 220, true},
        {"key frame 12 behind", Gapped::key, 40, 12, 0, false},
        {"droppable, near", Gapped::droppable, 10, 0, 45, true},
        {"droppable, far", Gapped::droppable, 40, 0, 75, true},
        {"sound, near", Gapped::sound, 10, 0, 65, false},
        {"sound, far", Gapped::sound, 40, 0, 105, false},
        {"key frame block, near", Gapped::keyBlock, 10, 0, 220, true},
        {"key frame block, far", Gapped::keyBlock, 40, 0, 300, true},
        {"droppable block, near", Gapped::droppableBlock, 10, 0, 45, true},
        {"droppable block, far", Gapped::droppableBlock, 40, 0, 75, true},
        {"reference block, near", Gapped::otherBlock, 10, 0, 65, true},
        {"reference block, far", Gapped::otherBlock, 40, 0, 105, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int ageMs : {c.heldMs, c.heldMs + 1}) {
            restart();
            rx->setMeasuredRttMs(c.rttMs);
            startAt(9);
            const GappedFrame g = gapped(c.kind);
            feed(g.first);
            for (uint32_t id = 11; id <= 10u + c.newerReferences; ++id)
                feed(frame(id, 0, video(id)).all);
            runFor(ageMs * 1ms);
            const bool asked = !nacks().empty();
            feed(g.late);
            const bool completed =
                std::find(delivered.begin(), delivered.end(), g.packet) != delivered.end();
            EXPECT_EQ(completed, ageMs == c.heldMs) << "at " << ageMs << " ms";
            if (ageMs == c.heldMs) {
                EXPECT_EQ(asked, c.nacked);
            }
        }
    }
}

TEST_F(ReceiverTest, ANackListsAtMostEightMissingDataShards) {
    rx->setMeasuredRttMs(10);
    startAt(9);
    // Parity stands in for most of the gap: one shard still needed, ten data shards missing.
    const auto f = frame(10, 0, video(10, 0, 30'000), kKey, 0.5, 9);
    std::set<int> skipped;
    for (int i = 0; i < 10; ++i)
        skipped.insert(i);
    std::vector<Bytes> some = f.without(skipped);
    some.resize(f.dataShards - 1);
    feed(some);
    runFor(15ms);
    EXPECT_EQ(nacks(), (std::vector<Nack>{{10, {0, 1, 2, 3, 4, 5, 6, 7}}}));
}

TEST_F(ReceiverTest, AFrameOvertakenByANewerOneIsNackedAtOnceOrGivenUp) {
    rx->setMeasuredRttMs(10);
    startAt(1);
    feed(frame(2, 0, video(2, 0, 3000)).without({1}));
    feed(frame(3, 0, video(3)).all);
    maintain();
    EXPECT_EQ(nacks(), (std::vector<Nack>{{2, {1}}}));

    for (uint32_t id = 4; id <= 6; ++id)
        feed(frame(id, 0, video(id)).all);
    maintain();
    EXPECT_TRUE(rx->hasWorkInFlight());
    // A key frame five ahead: frame 2 is given up at once on a near link, and since the key
    // frame has made it moot, no other key frame is asked for.
    feed(frame(7, P::kFlagKeyFrame, video(7, 1)).all);
    EXPECT_EQ(tags(), std::vector<uint32_t>{7});
    maintain();
    EXPECT_FALSE(rx->hasWorkInFlight());
    EXPECT_EQ(keyFrameRequests, 0);
}

TEST_F(ReceiverTest, ReferenceLossGivenUpStartsRecoveryAtTheAgeLimit) {
    rx->setMeasuredRttMs(10);
    startAt(1);
    feed(frame(2, 0, video(2, 0, 3000)).without({0}));
    runFor(65ms);
    EXPECT_EQ(keyFrameRequests, 0);
    EXPECT_EQ(nacks().size(), 1u);
    runFor(1ms);
    EXPECT_EQ(keyFrameRequests, 1);
}

TEST_F(ReceiverTest, DroppableFramesBehindTheNewestReferenceAreNotRepaired) {
    rx->setMeasuredRttMs(10);
    startAt(1);
    feed(frame(2, 0, video(2)).all);
    feed(frame(droppableId(1, 1), P::kFlagDroppable, video(11, 0, 3000)).without({0}));
    runFor(20ms);
    EXPECT_TRUE(nacks().empty());
    // Two behind: given up at once, without touching the reference chain.
    feed(frame(3, 0, video(3)).all);
    feed(frame(4, 0, video(4)).all);
    feed(frame(droppableId(2, 1), P::kFlagDroppable, video(21, 0, 3000)).without({0}));
    maintain();
    EXPECT_FALSE(rx->hasWorkInFlight());
    EXPECT_EQ(keyFrameRequests, 0);
}

TEST_F(ReceiverTest, StaleShardsAreNotGathered) {
    startAt(100);
    feed(frame(67, 0, video(67, 0, 3000)).pick({0}));  // 33 behind
    feed(frame(droppableId(95, 1), P::kFlagDroppable, video(951, 0, 3000)).pick({0}));
    EXPECT_FALSE(rx->hasWorkInFlight());
    feed(frame(68, 0, video(68, 0, 3000)).pick({0}));
    EXPECT_TRUE(rx->hasWorkInFlight());
}

struct RepeatCase {
    int rttMs;
    std::vector<int> expectedMs;  // when the key frame is asked for again, within a second
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << "rtt " << c.rttMs;
}

class ReceiverKeyFrameRepeatTest : public ReceiverTest,
                                   public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ReceiverKeyFrameRepeatTest, TheKeyFrameIsAskedForAgainWhileItDoesNotCome) {
    rx->setMeasuredRttMs(GetParam().rttMs);
    std::vector<int> at;
    for (int ms = 10; ms <= 1000; ms += 10) {
        now += 10ms;
        maintain();
        if (keyFrameRequests > static_cast<int>(at.size()))
            at.push_back(ms);
    }
    EXPECT_EQ(at, GetParam().expectedMs);
    EXPECT_EQ(stats.back().unrecoverableTotal, 0);  // asking again is not a new loss
}

INSTANTIATE_TEST_SUITE_P(ByRoundTrip, ReceiverKeyFrameRepeatTest,
                         ::testing::Values(RepeatCase{0, {380, 760}}, RepeatCase{200, {440, 880}},
                                           RepeatCase{10, {220, 440, 660, 880}}));

// ---- loss reports ----

TEST_F(ReceiverTest, LossReportsCountDataShardsThatNeverCame) {
    // 20 data shards, two of them replaced by parity; a third is lost and found again late.
    const auto lossy = frame(2, 0, video(2, 0, 22'000), kKey, 0.2, 3);
    ASSERT_EQ(lossy.dataShards, 20);
    feed(lossy.without({3, 4, 5}));
    now += 10ms;
    feed(lossy.pick({5}));
    sent.clear();
    now += 300ms;
    maintain();
    ASSERT_EQ(feedbacks().size(), 1u);
    // 2 of 20 make 100 per mille; rising from 0 on few shards it counts for 0.45.
    EXPECT_EQ(feedbacks()[0].lossPermille, 45);
    EXPECT_EQ(feedbacks()[0].maxBurst, 2);
}

struct SmoothingStep {
    int expected, missing;  // data shards since the step before
    base::Clock::Duration after;
    std::optional<int> reported;
};

TEST(ReceiverLossFeedback, ReportsAreDueBySampleSizeAndSmoothed) {
    Time now = Time{} + 1h;
    LossFeedback feedback(now);
    uint32_t frameId = 1;
    const std::vector<SmoothingStep> steps = {
        {20, 2, 300ms, 45},            // sample 100, rising on few shards: 0.45 of it
        {20, 0, 300ms, 27},            // falling: 0.4 of the sample, 0.6 of the previous
        {3, 0, 5s, std::nullopt},      // too few shards, however long
        {1, 1, 10ms, 127},             // carried over: 1 of 4, sample 250
        {30, 30, 250ms, 782},          // rising on many shards: 0.75 of the sample
        {16, 0, 249ms, std::nullopt},  // not yet a quarter of a second
        {0, 0, 1ms, 469},
    };
    for (const SmoothingStep& step : steps) {
        if (step.missing > 0) {
            feedback.frameGivenUp(step.expected, step.expected - step.missing);
        } else if (step.expected > 0) {
            std::set<int> all;
            for (int i = 0; i < step.expected; ++i)
                all.insert(i);
            feedback.frameCompleted(frameId++, step.expected, all, now);
        }
        now += step.after;
        const auto report = feedback.takeReport(now);
        ASSERT_EQ(report.has_value(), step.reported.has_value()) << step.after.count();
        if (report) {
            EXPECT_EQ(report->lossPermille, *step.reported);
        }
    }
}

// ---- statistics and keep-alive ----

TEST(ReceiverStatisticsWindow, RatesAreTakenOverTheWindow) {
    Time now = Time{} + 1h;
    ReceiverStatistics s(now);
    for (int i = 0; i < 30; ++i)
        s.videoFrameDelivered();
    for (int i = 0; i < 300; ++i)
        s.shardReceived(1250);
    s.frameCompleted(40, 10);
    s.videoFrameReassembled(4);
    s.videoFrameReassembled(-1);  // a clock step back counts as 0
    s.fecRecovered();
    EXPECT_FALSE(s.flushIfDue(now + 999ms, false, 0));
    const auto w = s.flushIfDue(now + 1s, false, 12);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rxFps, 30);
    EXPECT_EQ(w->rxKbps, 3000);
    EXPECT_EQ(w->fecOverheadPct, 25);
    EXPECT_DOUBLE_EQ(w->avgReassembleMs, 2);
    EXPECT_EQ(w->fecRecoveredWindow, 1);
    EXPECT_EQ(w->shardLossPermille, 12);

    // Forced, half a second is enough; the totals carry on.
    for (int i = 0; i < 30; ++i)
        s.videoFrameDelivered();
    EXPECT_FALSE(s.flushIfDue(now + 1s + 499ms, true, 0));
    const auto forced = s.flushIfDue(now + 1600ms, true, 0);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->rxFps, 50);
    EXPECT_EQ(forced->fecRecoveredWindow, 0);
    EXPECT_EQ(forced->fecRecoveredTotal, 1);
}

TEST_F(ReceiverTest, AHelloEverySecondKeepsTheSessionAndFlushesStatistics) {
    runFor(999ms);
    EXPECT_TRUE(sent.empty());
    runFor(1ms);
    EXPECT_EQ(sent, std::vector<Bytes>{hello});
    ASSERT_EQ(stats.size(), 1u);
    runFor(1s);
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace transport
