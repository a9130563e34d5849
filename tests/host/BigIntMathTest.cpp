/*
 * Checks big-integer multiplication, reduction and modular exponentiation against tables of worked
 * results and against OpenSSL on generated operands. Operands start as big-endian bytes, go to the
 * code under test and, through toBn, to OpenSSL; the results are then compared as BIGNUMs or as
 * padded bytes. ValueSource draws from fixed seeds, so a failing round comes back on the next run.
 * The modPow comparisons share one helper, whose caller chooses the operand lengths and shapes the
 * modulus.
 */
#include "host/BigIntMath.h"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

namespace host::BigIntMath {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn toBn(const Bytes& bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Limbs lie least significant first, so the walk goes from the last to the first and writes each
// limb high byte first: {0x02030405, 1} becomes 00 00 00 01 02 03 04 05. The leading zeros do not
// change the value BN_bin2bn reads.
Bn toBn(const BigUInt& v) {
    Bytes bytes;
    for (size_t i = v.limbs.size(); i-- > 0;) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v.limbs[i] >> shift));
    }
    return toBn(bytes);
}

// Pads with zeros on the left to exactly length bytes. The value has to fit; a remainder written
// at its modulus' length does.
Bytes toBytes(const BIGNUM* b, size_t length) {
    Bytes out(length);
    BN_bn2binpad(b, out.data(), static_cast<int>(length));
    return out;
}

// Zero is stored as no limbs at all; other values need a nonzero top limb.
bool normalised(const BigUInt& v) {
    return v.limbs.empty() || v.limbs.back() != 0;
}

// Values whose 32-bit limbs are mostly 0, 1 and values next to 2^31 and 2^32: they walk the
// carries, borrows and quotient corrections that uniformly random limbs almost never reach.
class ValueSource {
public:
    explicit ValueSource(uint32_t seed) : random_(seed) {}

    // Draws a 32-bit value for each group of four bytes; with edgeLimbs, about three groups in
    // four take one from kEdges instead. A length of 6 uses only two bytes of its second group.
    Bytes bytes(size_t length, bool edgeLimbs) {
        static constexpr uint32_t kEdges[] = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
        Bytes out(length);
        for (size_t i = 0; i < length; i += 4) {
            uint32_t limb = static_cast<uint32_t>(random_());
            if (edgeLimbs && random_() % 4 != 0)
                limb = kEdges[random_() % std::size(kEdges)];
            for (size_t b = 0; b < 4 && i + b < length; ++b)
                out[i + b] = static_cast<uint8_t>(limb >> (8 * b));
        }
        return out;
    }

    size_t below(size_t n) { return random_() % n; }

private:
    std::mt19937 random_;
};

TEST(BigUIntTest, ReadsBigEndianBytesIntoNormalisedLimbs) {
    struct Case {
        Bytes bytes;
        std::vector<uint32_t> limbs;
    };
    // The last four bytes make the first limb: 1 2 3 4 5 splits into 02 03 04 05 and a lone 1.
    // Zero limbs at the top go away, while the one below 0xffffffff in the last case has to stay.
    const Case cases[] = {
        {{0, 0, 1}, {1}},
        {{1, 2, 3, 4, 5}, {0x02030405, 1}},
        {{0, 0}, {}},
        {{}, {}},
        {{0, 0, 0, 0, 0, 0xab, 0xcd, 0xef, 0x01}, {0xabcdef01}},
        {{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, {0, 0xffffffff}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BigUInt(c.bytes).limbs, c.limbs) << ::testing::PrintToString(c.bytes);
}

TEST(BigUIntTest, ModuloReturnsASmallerValueUnchangedAndAnEqualOneAsZero) {
    const BigUInt m(Bytes{0x12, 0x34, 0x56, 0x78, 0x9a});
    const BigUInt fewerLimbs(Bytes{0xff, 0xff});
    const BigUInt sameLimbsSmaller(Bytes{0x12, 0x34, 0x56, 0x78, 0x99});
    EXPECT_EQ(BigUInt::modulo(fewerLimbs, m), fewerLimbs);
    EXPECT_EQ(BigUInt::modulo(sameLimbsSmaller, m), sameLimbsSmaller);
    EXPECT_TRUE(BigUInt::modulo(m, m).isZero());
    EXPECT_TRUE(BigUInt::modulo(BigUInt(), m).isZero());
}

TEST(BigUIntTest, MultiplyByZeroIsZero) {
    const BigUInt v(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_TRUE(BigUInt::multiply(v, BigUInt()).isZero());
    EXPECT_TRUE(BigUInt::multiply(BigUInt(), v).isZero());
}

// Operands of every length from 1 to 40 limbs, odd counts included, against OpenSSL.
TEST(BigUIntTest, MultiplyAndModuloAgreeWithOpenSsl) {
    ValueSource source(7);
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    for (int round = 0; round < 3000; ++round) {
        const bool edge = round % 2 == 0;
        const BigUInt a(source.bytes(1 + source.below(160), edge));
        BigUInt m(source.bytes(1 + source.below(80), edge));
        if (m.isZero())
            continue;
        const BigUInt product = BigUInt::multiply(a, m);
        const BigUInt remainder = BigUInt::modulo(a, m);
        // The product is a multiple of m, so its remainder is 0 whatever the operands; this check
        // needs no result from OpenSSL.
        const BigUInt productRemainder = BigUInt::modulo(product, m);
        // Checked apart, because toBn turns a surplus zero limb into leading zeros and BN_cmp
        // would not notice it.
        ASSERT_TRUE(normalised(product) && normalised(remainder));

        Bn expectedProduct(BN_new());
        Bn expectedRemainder(BN_new());
        BN_mul(expectedProduct.get(), toBn(a).get(), toBn(m).get(), ctx.get());
        BN_mod(expectedRemainder.get(), toBn(a).get(), toBn(m).get(), ctx.get());
        ASSERT_EQ(BN_cmp(toBn(product).get(), expectedProduct.get()), 0) << "round " << round;
        ASSERT_EQ(BN_cmp(toBn(remainder).get(), expectedRemainder.get()), 0) << "round " << round;
        ASSERT_TRUE(productRemainder.isZero()) << "round " << round;
    }
}

// Divisions built to reach the corrections of the quotient word estimate, which random
// operands almost never do.
TEST(BigUIntTest, ModuloCorrectsQuotientWordEstimates) {
    struct Case {
        Bytes a;
        Bytes m;
    };
    // 5 · 2^191 mod (2^191 + 1): the estimate 5 passes the two-word check and only adding the
    // divisor back repairs it; then the same shifted, so that the divisor needs normalising.
    Bytes m191(24, 0);
    // Byte 0 of 24 holds bits 184 to 191, so 0x80 is 2^191. In the 25 bytes of a191, 0x02 is 2^193
    // and 0x80 is 2^191, which add up to 5 · 2^191. The true quotient is 4 and the remainder 2^191
    // - 4.
    m191[0] = 0x80;
    m191[23] = 0x01;
    Bytes a191(25, 0);
    a191[0] = 0x02;
    a191[1] = 0x80;
    Bytes m190(24, 0);
    m190[0] = 0x40;
    m190[23] = 0x01;
    Bytes a190(25, 0);
    a190[0] = 0x01;
    a190[1] = 0x40;
    // 2^255 mod (2^191 + 1): the top words tie, so the estimate is a whole word base too large.
    Bytes a255(32, 0);
    // Both top limbs are 0x80000000. The quotient is 2^64 - 1, two limbs of 0xffffffff, and the
    // remainder 2^191 + 1 - 2^64.
    a255[0] = 0x80;
    const Case cases[] = {{a191, m191}, {a190, m190}, {a255, m191}};
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    for (const Case& c : cases) {
        Bn expected(BN_new());
        BN_mod(expected.get(), toBn(c.a).get(), toBn(c.m).get(), ctx.get());
        EXPECT_EQ(BN_cmp(toBn(BigUInt::modulo(BigUInt(c.a), BigUInt(c.m))).get(), expected.get()),
                  0);
    }
}

TEST(ModPowTest, EdgeCases) {
    struct Case {
        const char* name;
        Bytes base;
        Bytes exponent;
        Bytes modulus;
        size_t outputLength;
        Bytes expected;
    };
    // 65538 mod 1000 is 538, whose square 289444 leaves 444 = 0x01bc. A zero exponent gives 1 even
    // for modulus 1, but a zero modulus gives zeros whatever the exponent. The result is
    // big-endian at the requested length: 10 bytes gain three zeros in 13 and lose the top byte in
    // 9.
    const Case cases[] = {
        {"1024 mod 1000", {2}, {10}, {0x03, 0xe8}, 2, {0x00, 0x18}},
        {"base above the modulus", {0x01, 0x00, 0x02}, {2}, {0x03, 0xe8}, 2, {0x01, 0xbc}},
        {"zero exponent", {5}, {}, {7}, 2, {0x00, 0x01}},
        {"zero exponent, modulus 1", {5}, {0, 0}, {1}, 2, {0x00, 0x01}},
        {"zero exponent, zero modulus", {5}, {0}, {0, 0}, 2, {0x00, 0x00}},
        {"modulus 1", {5}, {3}, {1}, 2, {0x00, 0x00}},
        {"zero base", {0, 0}, {3}, {7}, 1, {0x00}},
        {"zero modulus", {2}, {3}, {0, 0}, 3, {0x00, 0x00, 0x00}},
        {"empty modulus", {2}, {3}, {}, 2, {0x00, 0x00}},
        {"output too short keeps the low bytes",
         {0x01, 0x02, 0x03},
         {1},
         {0xff, 0xff, 0xff, 0xff},
         2,
         {0x02, 0x03}},
        {"output length 0", {2}, {10}, {0x03, 0xe8}, 0, {}},
        {"padding across word boundaries",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a},
         {1},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         13,
         {0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}},
        {"cut across word boundaries",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a},
         {1},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         9,
         {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}},
    };
    for (const Case& c : cases)
        EXPECT_THAT(modPow(c.base, c.exponent, c.modulus, c.outputLength),
                    ElementsAreArray(c.expected))
            << c.name;
}

struct Sizes {
    size_t base;
    size_t exponent;
    size_t modulus;
};

// Modulus 1 is left out: OpenSSL reduces a zero exponent's 1 to 0 there, modPow does not.
void expectModPowAgreesWithOpenSsl(uint32_t seed, int rounds, const std::function<Sizes()>& sizes,
                                   const std::function<void(Bytes&)>& shapeModulus) {
    ValueSource source(seed);
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    for (int round = 0; round < rounds; ++round) {
        const Sizes s = sizes();
        const Bytes base = source.bytes(s.base, false);
        const Bytes exponent = source.bytes(s.exponent, false);
        Bytes modulus = source.bytes(s.modulus, false);
        shapeModulus(modulus);
        const Bn m = toBn(modulus);
        if (BN_is_zero(m.get()) || BN_is_one(m.get()))
            continue;
        Bn expected(BN_new());
        ASSERT_EQ(
            BN_mod_exp(expected.get(), toBn(base).get(), toBn(exponent).get(), m.get(), ctx.get()),
            1);
        ASSERT_THAT(modPow(base, exponent, modulus, s.modulus),
                    ElementsAreArray(toBytes(expected.get(), s.modulus)))
            << "round " << round;
    }
}

TEST(ModPowTest, AgreesWithOpenSslOnSmallOperandsOfEveryLength) {
    ValueSource lengths(11);
    expectModPowAgreesWithOpenSsl(
        12, 400,
        [&] {
            // Braces evaluate left to right, which fixes the order of the draws. Base and exponent
            // may be empty, the modulus has at least one byte.
            return Sizes{lengths.below(40), lengths.below(12), 1 + lengths.below(40)};
        },
        [](Bytes&) {});
}

class ModPowAgainstOpenSslTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

// Full-size operands as the login uses them, and a base twice the modulus' length.
TEST_P(ModPowAgainstOpenSslTest, AgreesWithOpenSsl) {
    // The sum below gives four different seeds: 128, 129, 512 and 513. The longer operands get 8
    // rounds instead of 24, as the work grows steeply with the length.
    const auto [bytes, oddModulus] = GetParam();
    int round = 0;
    expectModPowAgreesWithOpenSsl(
        static_cast<uint32_t>(bytes + oddModulus), bytes > 128 ? 8 : 24,
        [&] {
            return Sizes{round++ % 4 == 0 ? 2 * bytes : bytes, bytes, bytes};
        },
        [odd = oddModulus](Bytes& modulus) {
            // The top bit keeps the modulus at its full length, and so away from the 0 and 1 that
            // the helper skips. The low bit fixes the parity, which matters because Montgomery
            // reduction works only for odd moduli.
            modulus.front() |= 0x80;
            if (odd)
                modulus.back() |= 1;
            else
                modulus.back() &= 0xfe;
        });
}

INSTANTIATE_TEST_SUITE_P(Moduli, ModPowAgainstOpenSslTest,
                         ::testing::Combine(::testing::Values(128, 512), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(8 * std::get<0>(info.param)) + "Bit" +
                                    (std::get<1>(info.param) ? "Odd" : "Even");
                         });

}  // namespace
}  // namespace host::BigIntMath
