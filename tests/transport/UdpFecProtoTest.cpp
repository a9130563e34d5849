/*
 * Pins down the wire format of the datagrams by building each kind and comparing sizes, offsets
 * and bytes with literal values. Integers are big-endian, and a datagram starts with 0x51 followed
 * by a kind byte. Sealed kinds keep a clear header in front, so the tests skip 6 or 10 bytes
 * before calling decrypt with the key from deriveAesKey. Sealing adds 28 bytes, which explains the
 * total sizes expected below. Parsers and builders report refusal through an empty optional.
 */
#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "transport/UdpFecProto.h"

namespace P = transport::UdpFecProto;
using transport::SessionKey;

namespace {

// Given a literal, the view ends at the first NUL, so a zero byte cannot be passed this way.
std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

QString hex(std::span<const uint8_t> b) {
    return QString::fromLatin1(base::toByteArray(b).toHex());
}

TEST(UdpFecProto, HelloAckAndByeLayouts) {
    const auto hello = P::buildHello(7, "team pass", "studio");
    ASSERT_EQ(hello.size(), 14u);
    EXPECT_EQ(hello[0], 0x51);
    EXPECT_EQ(hello[1], 1);
    EXPECT_EQ(base::readU32BE(hello, 2), 7u);
    const auto bye = P::buildHello(7, "team pass", "studio", P::kBye);
    EXPECT_EQ(bye[1], 3);
    // Hello and bye differ only in the kind byte; the session id and the eight bytes after it must
    // match.
    EXPECT_TRUE(std::equal(bye.begin() + 2, bye.end(), hello.begin() + 2));
    EXPECT_EQ(P::buildAck(7), (std::vector<uint8_t>{0x51, 2, 0, 0, 0, 7}));
    EXPECT_EQ(P::buildAck(0x01020304, P::kPunchAck), (std::vector<uint8_t>{0x51, 4, 1, 2, 3, 4}));
}

TEST(UdpFecProto, SessionKeyIsSha256OfLabelAndPassphrase) {
    const SessionKey key = P::deriveAesKey("pässphrase");
    // The label runs straight into the UTF-8 passphrase with no separator or terminator; ä counts
    // as its two bytes, c3 a4.
    const auto expected = base::sha256(bytes("QuorixMediaKey1p\xc3\xa4ssphrase"));
    EXPECT_EQ(hex(key), hex(expected));
}

TEST(UdpFecProto, SealingIsFreshAndAnyFlippedByteFailsToOpen) {
    const SessionKey key = P::deriveAesKey("secret");
    const auto a = *P::seal(bytes("same"), key);
    const auto b = *P::seal(bytes("same"), key);
    EXPECT_NE(a, b);
    EXPECT_EQ(P::decrypt(a, key), bytes("same"));
    EXPECT_EQ(P::decrypt(b, key), bytes("same"));
    // Covers every position, so no part of the sealed output may be ignored when opening.
    for (size_t i = 0; i < a.size(); ++i) {
        auto flipped = a;
        flipped[i] ^= 0x40;
        EXPECT_FALSE(P::decrypt(flipped, key)) << "byte " << i;
    }
    // 27 bytes is one less than sealing adds even to an empty message.
    EXPECT_FALSE(P::decrypt(std::span(a).first(27), key));
    EXPECT_FALSE(P::decrypt(a, P::deriveAesKey("other")));
}

TEST(UdpFecProto, ControlHeaderIsNotAuthenticated) {
    const SessionKey key = P::deriveAesKey("secret");
    auto control = *P::buildControl(5, 9, bytes("\x13xy"), key);
    // 10 header bytes, 28 for sealing and 3 of packet make 41.
    ASSERT_EQ(control.size(), 38u + 3u);
    EXPECT_EQ(base::readU32BE(control, 2), 5u);
    EXPECT_EQ(base::readU32BE(control, 6), 9u);
    control[3] ^= 0xFF;  // session id
    control[8] ^= 0xFF;  // sequence number
    // The sealed part starts at byte 10 and opens without regard to the header, so the changed id
    // and sequence number go unnoticed here.
    EXPECT_EQ(P::decrypt(std::span(control).subspan(10), key), bytes("\x13xy"));
}

TEST(UdpFecProto, FeedbackAndNackLayouts) {
    const SessionKey key = P::deriveAesKey("secret");
    const auto feedback = *P::buildFeedback(3, 1500, 4, key);
    ASSERT_EQ(feedback.size(), 37u);
    EXPECT_EQ(feedback[1], 18);
    // 1500 is 0x05DC, sent high byte first, then the burst in one byte: 6 + 28 + 3 = 37.
    EXPECT_EQ(P::decrypt(std::span(feedback).subspan(6), key),
              (std::vector<uint8_t>{0x05, 0xDC, 4}));

    const std::vector<uint8_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto nack = *P::buildNack(3, 0x80000002, ten, key);
    ASSERT_EQ(nack.size(), 47u);
    // Frame id, count, then indices. Ten were given but only the first eight are sent, and the
    // count says 8: 6 + 28 + 4 + 1 + 8 = 47.
    EXPECT_EQ(P::decrypt(std::span(nack).subspan(6), key),
              (std::vector<uint8_t>{0x80, 0, 0, 2, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
    // With nothing missing there is no datagram to send.
    EXPECT_FALSE(P::buildNack(3, 1, {}, key));
    EXPECT_EQ(P::buildNack(3, 1, ten, key)->size(), 47u);
    EXPECT_EQ(P::buildNack(3, 1, std::span(ten).first(1), key)->size(), 40u);
}

TEST(UdpFecProto, ShardAndBlockHeadersRoundTrip) {
    // The values agree with each other: 44 shards of 1137 bytes hold 50028, enough for 50000, and
    // 61 is the last index of 44 + 18 shards.
    P::ShardHeader h{0x40000015, 0x19, 44, 18, 61, 1137, 50000};
    std::vector<uint8_t> d(16 + 1137);
    h.writeTo(d);
    EXPECT_EQ(d[0], 0x51);
    EXPECT_EQ(d[1], 16);
    auto back = P::ShardHeader::parse(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameId, 0x40000015u);
    EXPECT_EQ(back->flags, 0x19);
    EXPECT_EQ(back->dataShards, 44);
    EXPECT_EQ(back->parityShards, 18);
    EXPECT_EQ(back->index, 61);
    EXPECT_EQ(back->shardLen, 1137);
    EXPECT_EQ(back->totalLen, 50000u);
    EXPECT_FALSE(P::ShardHeader::parse(std::span(d).first(15)));
    // Any other kind byte must be refused even though the rest of the header is intact.
    d[1] = 17;
    EXPECT_FALSE(P::ShardHeader::parse(d));

    std::vector<uint8_t> block;
    P::BlockHeader{0x1234, 2, 3, 0x09}.appendTo(block);
    // Unlike the shard header, this one has no magic or kind byte: four id bytes, index, count,
    // flags.
    EXPECT_EQ(block, (std::vector<uint8_t>{0, 0, 0x12, 0x34, 2, 3, 0x09}));
    auto bh = P::BlockHeader::parse(block);
    ASSERT_TRUE(bh);
    EXPECT_EQ(bh->origFrameId, 0x1234u);
    EXPECT_EQ(bh->blockCount, 3);
}

TEST(UdpFecProto, DiscreteBatchParsing) {
    // A count byte, then per entry a 4-byte sequence number, a 2-byte length and the packet; with
    // 2-byte packets each entry takes 8 bytes.
    std::vector<uint8_t> plain{3};
    for (uint32_t seq : {7u, 8u, 9u}) {
        base::appendU32BE(plain, seq);
        base::appendU16BE(plain, 2);
        plain.push_back(17);
        plain.push_back(static_cast<uint8_t>(seq));
    }
    auto entries = P::parseDiscreteBatch(plain);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[2].seq, 9u);
    EXPECT_EQ((*entries)[2].packet[1], 9);

    struct Case {
        const char* what;
        std::vector<uint8_t> plain;
        std::optional<size_t> entries;
    };
    auto truncated = plain;
    // The third entry still claims two bytes but one is left, so the two before it are kept.
    truncated.pop_back();
    auto zeroLen = plain;
    zeroLen[1 + 8 + 4] = 0;  // the second entry's length
    zeroLen[1 + 8 + 5] = 0;
    auto count0 = plain;
    count0[0] = 0;
    auto count17 = plain;
    count17[0] = 17;
    auto count2 = plain;
    count2[0] = 2;
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"count 0", count0, std::nullopt},
        {"count 17", count17, std::nullopt},
        {"last entry runs past the end", truncated, 2},
        {"length 0 stops the reading", zeroLen, 1},
        {"count below the entries present", count2, 2},
    };
    for (const Case& c : cases) {
        auto got = P::parseDiscreteBatch(c.plain);
        // Stops on a mismatch, so the expected size is read only when both optionals hold a value.
        ASSERT_EQ(got.has_value(), c.entries.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->size(), *c.entries) << c.what;
        }
    }
}

TEST(UdpFecProto, SequenceNumbersCompareAcrossTheWrap) {
    EXPECT_TRUE(P::isNewer(5, 4));
    EXPECT_FALSE(P::isNewer(4, 5));
    EXPECT_FALSE(P::isNewer(5, 5));
    // Order follows the short way round the 32-bit circle: 1 lies two steps after 0xFFFFFFFF,
    // although it is numerically smaller.
    EXPECT_TRUE(P::isNewer(1, 0xFFFFFFFF));
    EXPECT_TRUE(P::isNewer(3, 0xFFFFFFF0));
    // The successor skips 0 at the wrap, so nextSeq does not hand it out.
    EXPECT_EQ(P::nextSeq(0xFFFFFFFF), 1u);
    EXPECT_EQ(P::nextSeq(0), 1u);
    EXPECT_EQ(P::nextSeq(41), 42u);
}

}  // namespace
