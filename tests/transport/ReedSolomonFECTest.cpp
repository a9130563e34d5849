/*
 * Encodes random payloads into data and parity shards, drops, resizes or forges some of them, and
 * checks what the decoder gives back. Most tests follow one path: randomPayload makes the bytes,
 * RS::encode cuts them, shardsOf picks the shards that "arrived", and decode rebuilds the frame
 * from those and the header values. Parity is also compared with ISA-L's, so the code stays
 * compatible with an independent encoder and not just with its own decoder. Seeds are fixed, so
 * the payloads are the same in each run.
 */
#include "transport/ReedSolomonFEC.h"

#include <isa-l.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace transport {
namespace {

namespace RS = ReedSolomonFEC;
using Bytes = std::vector<uint8_t>;
using Shards = std::map<int, Bytes>;

Bytes randomPayload(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// Copies the listed shards into a map keyed by shard index; an index left out counts as lost.
// Being copies, they can be resized or replaced by a test without touching the encoded frame.
Shards shardsOf(const RS::EncodedFrame& frame, const std::vector<int>& indices) {
    Shards shards;
    for (int i : indices) {
        auto s = frame.shard(i);
        shards[i] = Bytes(s.begin(), s.end());
    }
    return shards;
}

// Decodes with the header values the encoder really produced. Tests of false headers call
// RS::decode directly.
std::optional<RS::DecodeResult> decode(const RS::EncodedFrame& f, const Shards& shards) {
    return RS::decode(f.dataShards, f.parityShards, f.shardLen, f.totalLen, shards);
}

// The coefficient at row i, column j is the field inverse of i xor (128 + j). Row 1, column 0 and
// row 0, column 1 both give 129, hence the same 0x54.
TEST(ReedSolomonFECTest, CauchyMatrixStartsWithTheInversesOf128And129And130) {
    EXPECT_EQ(RS::cauchyCoefficient(0, 0), 0x1B);
    EXPECT_EQ(RS::cauchyCoefficient(0, 1), 0x54);
    EXPECT_EQ(RS::cauchyCoefficient(1, 0), 0x54);
    EXPECT_EQ(RS::cauchyCoefficient(0, 2), 0xA1);
}

// The first three fields go into encode; k (data shards), m (parity shards) and shardLen are what
// must come out.
struct Geometry {
    size_t payload;
    double ratio;
    int minParity;
    int k, m, shardLen;
};

// k is the payload over 1140, rounded up and held between 1 and 120, and shardLen is the payload
// over k, rounded up: 6841 bytes give k 7 and shardLen 978. At 136,801 bytes k can't grow, so the
// shard does, to 1141. Ratio 1.0 yields only 96 parity shards for 120 data shards. A requested
// minimum may also be held down: 3 gives 1 at k 2, and 5 gives 3 at k 3.
constexpr Geometry kGeometries[] = {
    {0, 0.5, 3, 1, 0, 0},
    {1, 0, 0, 1, 0, 1},
    {1, 0, 1, 1, 1, 1},
    {1140, 0.3, 0, 1, 2, 1140},
    {1140, 0.1, 2, 1, 2, 1140},
    {1141, 0, 0, 2, 0, 571},
    {1141, 0.2, 0, 2, 1, 571},
    {1141, 0.1, 3, 2, 1, 571},
    {3000, 0.5, 0, 3, 2, 1000},
    {3000, 0.5, 5, 3, 3, 1000},
    {6840, 0.25, 1, 6, 2, 1140},
    {6841, 0.25, 1, 7, 2, 978},
    {50000, 0.4, 2, 44, 18, 1137},
    {136800, 1.0, 0, 120, 96, 1140},
    {136801, 0.4, 0, 120, 48, 1141},
    {136800, 0, 4, 120, 4, 1140},
};

TEST(ReedSolomonFECTest, GeometryFollowsPayloadRatioAndMinimum) {
    for (const Geometry& g : kGeometries) {
        SCOPED_TRACE(testing::Message()
                     << g.payload << " bytes, r " << g.ratio << ", p " << g.minParity);
        const Bytes payload = randomPayload(g.payload, 1);
        const RS::EncodedFrame f = RS::encode(payload, g.ratio, g.minParity);
        EXPECT_EQ(f.dataShards, g.k);
        EXPECT_EQ(f.parityShards, g.m);
        EXPECT_EQ(f.shardLen, g.shardLen);
        EXPECT_EQ(f.totalLen, static_cast<int>(g.payload));
        // The flat buffer holds the data shards, then the parity shards, without gaps. The payload
        // lies at its start and zeros fill the last data shard: 1141 bytes in two shards of 571
        // leave one zero byte.
        ASSERT_EQ(f.flatBuffer.size(), static_cast<size_t>((g.k + g.m) * g.shardLen));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.flatBuffer.begin()));
        const auto padding =
            std::span(f.flatBuffer).subspan(g.payload, g.k * g.shardLen - g.payload);
        EXPECT_TRUE(std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; }));
        if (g.k == 1) {  // a repetition code
            for (int s = 1; s <= g.m; ++s)
                EXPECT_TRUE(std::ranges::equal(f.shard(s), f.shard(0)));
        }
    }
}

TEST(ReedSolomonFECTest, MinimumParityBeyondTheCauchyLimitIsHeldAt127) {
    const Bytes payload = randomPayload(136800, 2);
    const RS::EncodedFrame f = RS::encode(payload, 0, 500);
    EXPECT_EQ(f.parityShards, 127);
    // Parity alone, the highest rows included, still rebuilds the frame.
    std::vector<int> parity;
    // Takes parity rows 7 to 126, which is 120 rows, just as many as there are data shards.
    for (int i = 127 - 120; i < 127; ++i)
        parity.push_back(120 + i);
    auto decoded = decode(f, shardsOf(f, parity));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->data, payload);
}

// ISA-L's encoder with the same Cauchy rows, built from ISA-L's own field inverse.
std::vector<Bytes> isaLParity(const RS::EncodedFrame& f) {
    // Rows stay below 128 while 128 + j has the top bit set, so the xor is never zero and always
    // has an inverse. With at most 120 columns, 128 + j also fits in a byte.
    const int k = f.dataShards, m = f.parityShards;
    Bytes matrix(static_cast<size_t>(k) * m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j)
            matrix[i * k + j] = gf_inv(static_cast<uint8_t>(i ^ (128 + j)));
    // ISA-L expands each coefficient into a 32-byte lookup table.
    Bytes tables(32 * matrix.size());
    ec_init_tables(k, m, matrix.data(), tables.data());
    // ISA-L takes pointers to non-const data, so it gets a copy of the data shards. The pointers
    // below go into this copy and into the parity vectors, neither of which may be resized before
    // the encode call.
    Bytes data(f.flatBuffer.begin(), f.flatBuffer.begin() + k * f.shardLen);
    std::vector<Bytes> parity(m, Bytes(f.shardLen));
    std::vector<uint8_t*> in, out;
    for (int j = 0; j < k; ++j)
        in.push_back(data.data() + j * f.shardLen);
    for (auto& p : parity)
        out.push_back(p.data());
    ec_encode_data(f.shardLen, k, m, tables.data(), in.data(), out.data());
    return parity;
}

// Each payload is above 1140 bytes, so k is at least 2. A one-shard frame has plain copies as
// parity and would not match the Cauchy rows.
TEST(ReedSolomonFECTest, ParityEqualsIsaLsEncoderByteForByte) {
    const struct {
        size_t payload;
        double ratio;
    } cases[] = {{1141, 0.2},  {3000, 0.5},   {6841, 0.25},  {9001, 0.6},
                 {50000, 0.4}, {136800, 1.0}, {136801, 0.4}, {200000, 0.3}};
    for (const auto& c : cases) {
        const RS::EncodedFrame f = RS::encode(randomPayload(c.payload, 3), c.ratio, 0);
        // Without parity the loop below would compare nothing and pass.
        ASSERT_GT(f.parityShards, 0);
        const auto expected = isaLParity(f);
        for (int i = 0; i < f.parityShards; ++i)
            ASSERT_TRUE(std::ranges::equal(f.shard(f.dataShards + i), expected[i]))
                << c.payload << " bytes: parity shard " << i;
    }
}

// Checks one set of received shards: the payload comes back, with usedFec exactly when a data
// shard is missing.
void expectRebuilt(const RS::EncodedFrame& f, const Bytes& payload, const std::vector<int>& got) {
    // The ASSERT macros leave only this helper, not the test that called it, so a caller goes on
    // to its next set of shards after a failure.
    auto decoded = decode(f, shardsOf(f, got));
    ASSERT_TRUE(decoded) << testing::PrintToString(got);
    ASSERT_EQ(decoded->data, payload) << testing::PrintToString(got);
    const int dataPresent = static_cast<int>(
        std::count_if(got.begin(), got.end(), [&](int i) { return i < f.dataShards; }));
    ASSERT_EQ(decoded->usedFec, dataPresent < f.dataShards) << testing::PrintToString(got);
}

TEST(ReedSolomonFECTest, EveryKShardsOfASmallFrameRebuildIt) {
    const struct {
        size_t payload;
        double ratio;
        int minParity;
    } frames[] = {{1, 0, 1},      {1140, 0.3, 0},  {700, 0.5, 0},   {1141, 0.2, 0}, {3000, 0.5, 0},
                  {3000, 0.5, 5}, {6840, 0.25, 1}, {6841, 0.25, 1}, {9000, 0.5, 0}};
    for (const auto& c : frames) {
        const Bytes payload = randomPayload(c.payload, 4);
        const RS::EncodedFrame f = RS::encode(payload, c.ratio, c.minParity);
        const int n = f.dataShards + f.parityShards;
        // Twelve shards mean at most 4096 subsets, few enough to try them all. The 9000-byte frame
        // reaches that limit with k 8 and m 4.
        ASSERT_LE(n, 12);
        SCOPED_TRACE(testing::Message() << "k " << f.dataShards << ", m " << f.parityShards);
        // Every subset of at least k shards.
        for (unsigned mask = 0; mask < (1u << n); ++mask) {
            if (std::popcount(mask) < f.dataShards)
                continue;
            std::vector<int> got;
            for (int i = 0; i < n; ++i)
                if (mask & (1u << i))
                    got.push_back(i);
            expectRebuilt(f, payload, got);
        }
    }
}

TEST(ReedSolomonFECTest, RandomKShardsOfALargeFrameRebuildIt) {
    std::mt19937 rng(5);
    for (const Geometry& g : kGeometries) {
        // Small frames are left to the exhaustive test above, and a frame without parity has no
        // loss to repair.
        if (g.k + g.m <= 12 || g.m == 0)
            continue;
        const Bytes payload = randomPayload(g.payload, 6);
        const RS::EncodedFrame f = RS::encode(payload, g.ratio, g.minParity);
        SCOPED_TRACE(testing::Message() << "k " << f.dataShards << ", m " << f.parityShards);
        std::vector<int> all(f.dataShards + f.parityShards);
        std::iota(all.begin(), all.end(), 0);
        // The worst loss first: every parity shard stands in for a data shard.
        expectRebuilt(f, payload, std::vector<int>(all.begin() + f.parityShards, all.end()));
        for (int trial = 0; trial < 12; ++trial) {
            std::shuffle(all.begin(), all.end(), rng);
            // Between k and k + m shards arrive: 120 to 124 for the frame with k 120 and m 4.
            const int count = f.dataShards + static_cast<int>(rng() % (f.parityShards + 1));
            std::vector<int> got(all.begin(), all.begin() + count);
            std::sort(got.begin(), got.end());
            expectRebuilt(f, payload, got);
        }
    }
}

TEST(ReedSolomonFECTest, OneShardFrameComesBackFromAnyCopy) {
    const Bytes payload = randomPayload(900, 7);
    const RS::EncodedFrame f = RS::encode(payload, 0.5, 0);
    ASSERT_EQ(f.parityShards, 3);
    // Copies 1 to 3 are the parity shards of a one-shard frame, so each counts as FEC when used
    // alone. With shard 0 present, as in the last check, it does not.
    for (int copy = 1; copy <= 3; ++copy)
        expectRebuilt(f, payload, {copy});
    expectRebuilt(f, payload, {0, 2});
}

TEST(ReedSolomonFECTest, OnlyTheFirstKIndicesAreUsedAndAParityIndexBeyondMFails) {
    const Bytes payload = randomPayload(1141, 8);
    const RS::EncodedFrame f = RS::encode(payload, 0.2, 0);  // k 2, m 1
    Shards shards = shardsOf(f, {0, 2});
    shards[3] = Bytes(f.shardLen, 0xEE);  // no such parity shard

    // Index 3 would be parity row 1, but m is 1 and only row 0 exists. Here it is among the first
    // two indices and has to be used, so decoding fails.
    EXPECT_FALSE(decode(f, {{0, shards[0]}, {3, shards[3]}}));
    auto decoded = decode(f, shards);  // 0 and 2 are chosen, 3 is never read
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->data, payload);
    EXPECT_TRUE(decoded->usedFec);
}

TEST(ReedSolomonFECTest, EmptyFrameNeedsAsManyShardsAsItHasDataShards) {
    // A total length of 0 does not waive the shard count: two shards satisfy k 2, one does not.
    const Shards two = {{0, Bytes(4)}, {1, Bytes(4)}};
    auto empty = RS::decode(2, 1, 4, 0, two);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_FALSE(empty->usedFec);
    EXPECT_FALSE(RS::decode(2, 1, 4, 0, {{0, Bytes(4)}}));
    // What an empty payload is sent as: one empty data shard.
    auto decoded = RS::decode(1, 0, 0, 0, {{0, {}}});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->data.empty());
}

TEST(ReedSolomonFECTest, HeaderValuesOutOfRangeGiveNothing) {
    const Shards one = {{0, Bytes(8)}};
    // k must lie in 1 to 120, and neither length may be negative.
    EXPECT_FALSE(RS::decode(0, 0, 8, 8, one));
    EXPECT_FALSE(RS::decode(121, 0, 8, 8, one));
    EXPECT_FALSE(RS::decode(1, 0, -1, 8, one));
    EXPECT_FALSE(RS::decode(1, 0, 8, -1, one));
    EXPECT_FALSE(RS::decode(2, 1, 8, 8, one));  // fewer shards than data shards
}

// Shards whose length differs from the header's shardLen, on each decoding path.
TEST(ReedSolomonFECTest, ShortShardsGiveNothingAndLongOnesAreCut) {
    const Bytes payload = randomPayload(3000, 9);
    const RS::EncodedFrame f = RS::encode(payload, 0.5, 0);  // k 3, m 2, shardLen 1000
    // Changes one received shard by delta bytes, padding with 0x77 when it grows, so that stray
    // bytes would show up in the result.
    auto resized = [&](std::vector<int> indices, int which, int delta) {
        Shards s = shardsOf(f, indices);
        s[which].resize(s[which].size() + delta, 0x77);
        return s;
    };
    EXPECT_FALSE(decode(f, resized({0, 1, 2}, 1, -1)));  // all data, a shard too short
    EXPECT_FALSE(decode(f, resized({0, 2, 3}, 3, -1)));  // rebuilding from a short parity
    EXPECT_FALSE(decode(f, resized({0, 2, 3}, 2, -1)));  // rebuilding next to a short data shard

    // The last shard gets five extra bytes: a data shard when nothing is missing, parity shard 4
    // when data is rebuilt. Only the first shardLen bytes may count.
    for (const auto& got : {std::vector<int>{0, 1, 2}, std::vector<int>{0, 3, 4}}) {
        auto decoded = decode(f, resized(got, got.back(), 5));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->data, payload);
    }
    // The last data shard only needs the bytes of the payload that it carries.
    const RS::EncodedFrame odd = RS::encode(randomPayload(2999, 9), 0.5, 0);
    // Two shards of 1000 bytes leave 999 of the 2999 for the last one. At 999 bytes it lacks only
    // padding; at 998 a payload byte is gone.
    Shards s = shardsOf(odd, {0, 1, 2});
    s[2].resize(999);
    EXPECT_TRUE(decode(odd, s));
    s[2].resize(998);
    EXPECT_FALSE(decode(odd, s));
}

// Header values that a forged or damaged shard datagram may carry: none may make the decoder
// allocate more than the shards can fill, or read past them.
TEST(ReedSolomonFECTest, ForgedHeadersGiveNothing) {
    const Bytes payload = randomPayload(3000, 10);
    const RS::EncodedFrame f = RS::encode(payload, 0.5, 0);  // k 3, m 2, shardLen 1000
    const Shards allData = shardsOf(f, {0, 1, 2});
    const Shards withParity = shardsOf(f, {0, 1, 3});
    const Shards tenBytes = {{0, Bytes(10)}, {1, Bytes(10)}};
    // Case keeps a reference to its shards. The maps written inline live as long as the array
    // because this is aggregate initialization; with a constructor in Case they would dangle. The
    // huge shardLen values are picked so that k times shardLen passes INT_MAX: 2 * 1073741824 is
    // 2^31, so the bounds need arithmetic wider than int.
    struct Case {
        const char* what;
        int k, m, shardLen, totalLen;
        const Shards& shards;
    } cases[] = {
        {"totalLen one beyond k·shardLen, all data", 3, 2, 1000, 3001, allData},
        {"totalLen one beyond k·shardLen, rebuilding", 3, 2, 1000, 3001, withParity},
        {"two shards announcing 2 GiB", 2, 0, 10, INT_MAX, tenBytes},
        {"shardLen far beyond the shards, all data", 2, 0, INT_MAX / 2 + 1, INT_MAX, tenBytes},
        {"shardLen far beyond the shards, rebuilding", 3, 2, INT_MAX / 3 + 1, INT_MAX, withParity},
        {"one-shard frame longer than its shard", 1, 0, 11, 11, tenBytes},
        {"one-shard frame from a copy longer than the copy", 1, 2, 11, 11, Shards{{2, Bytes(10)}}},
        {"a negative index", 2, 1, 10, 20, Shards{{-1, Bytes(10)}, {0, Bytes(10)}}},
        {"a parity row outside the Cauchy matrix", 2, 200, 10, 20,
         Shards{{0, Bytes(10)}, {2 + 130, Bytes(10)}}},
        {"a parity row beyond any byte", 2, INT_MAX, 10, 20,
         Shards{{0, Bytes(10)}, {100000, Bytes(10)}}},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(RS::decode(c.k, c.m, c.shardLen, c.totalLen, c.shards)) << c.what;
}

}  // namespace
}  // namespace transport
