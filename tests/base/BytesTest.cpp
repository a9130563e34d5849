/*
 * Checks that big-endian appends, reads and in-place writes agree on byte order and offsets, and
 * that bytes survive conversion to and from QByteArray.
 */
#include "base/Bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, BigEndianRoundTrip) {
    std::vector<uint8_t> out;
    base::appendU8(out, 0x01);
    base::appendU16BE(out, 0x0203);
    base::appendU32BE(out, 0x04050607);
    base::appendU64BE(out, 0x08090A0B0C0D0E0FULL);
    const std::vector<uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ASSERT_EQ(out, expected);
    EXPECT_EQ(base::readU16BE(out, 1), 0x0203);
    EXPECT_EQ(base::readU32BE(out, 3), 0x04050607u);
    EXPECT_EQ(base::readU64BE(out, 7), 0x08090A0B0C0D0E0FULL);

    // The three fields fill the buffer exactly: 2 + 4 + 8 = 14 bytes, at offsets 0, 2 and 6.
    std::vector<uint8_t> buf(14);
    base::writeU16BE(buf, 0, 0xFFFE);
    base::writeU32BE(buf, 2, 0x80000001u);
    base::writeU64BE(buf, 6, 0xFFFFFFFF00000001ULL);
    EXPECT_EQ(base::readU16BE(buf), 0xFFFE);
    EXPECT_EQ(base::readU32BE(buf, 2), 0x80000001u);
    EXPECT_EQ(base::readU64BE(buf, 6), 0xFFFFFFFF00000001ULL);
}

TEST(Bytes, QtConversionsKeepEveryByte) {
    // The explicit length matters: without it the leading zero byte would end the string.
    const QByteArray qt("\x00\xff\x10", 3);
    EXPECT_EQ(base::toVector(qt), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
    EXPECT_EQ(base::toByteArray(base::asBytes(qt)), qt);
}

}  // namespace
