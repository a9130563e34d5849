/*
 * Checks the GF(2^8) tables and the kernels that sum shards with them. The tables are compared
 * with ISA-L over all inputs, the scalar kernel with ISA-L's encoder, and each vector kernel with
 * the scalar one, so an error in the scalar path would shake everything after it. RowsCase carries
 * the inputs from random bytes to a kernel call. The generators have fixed seeds, so a failing
 * case comes back on the next run.
 */
#include "transport/GF256.h"

#include <isa-l.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "transport/GF256Kernels.h"

namespace transport::GF256Kernels {
// It has to live in the namespace of Isa, where GoogleTest finds it by argument-dependent lookup.
// The names are indexed by the enum's value, so they must follow its order and grow with it.
void PrintTo(Isa isa, std::ostream* os) {
    constexpr const char* names[] = {"Scalar", "Ssse3", "Avx2", "Avx512bw"};
    *os << names[static_cast<int>(isa)];
}
}  // namespace transport::GF256Kernels

namespace transport {
namespace {

using GF256Kernels::Isa;

TEST(GF256Test, ExpTableWrapsAtTheGeneratorsPeriod) {
    const auto& exp = GF256::expTable();
    EXPECT_EQ(exp[0], 1);
    // The generator is 2, so entry 8 is 0x100, reduced by the field polynomial: 0x100 ^ 0x11D =
    // 0x1D.
    EXPECT_EQ(exp[8], 0x1D);
    EXPECT_EQ(exp[255], 1);
    // Powers repeat every 255 steps and 511 = 2 * 255 + 1, so this equals entry 1. A sum of two
    // logarithms can thus index the table without a modulo.
    EXPECT_EQ(exp[511], 2);
    // Starts at 1 because zero has no logarithm.
    for (unsigned a = 1; a < 256; ++a)
        EXPECT_EQ(exp[GF256::logTable()[a]], a) << a;
}

// ISA-L computes in the same field (0x11D); its own multiply and inverse are the reference.
TEST(GF256Test, EveryTableAgreesWithIsaLsFieldArithmetic) {
    const auto& mul = GF256::mulTable();
    const auto& low = GF256::lowMulTable();
    const auto& high = GF256::highMulTable();
    for (unsigned a = 0; a < 256; ++a) {
        ASSERT_EQ(GF256::invTable()[a], gf_inv(static_cast<uint8_t>(a))) << a;
        for (unsigned b = 0; b < 256; ++b) {
            const uint8_t product = gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            ASSERT_EQ(mul[a * 256 + b], product) << a << "·" << b;
            // A product splits over the halves of b: a times its low four bits, XOR a times its
            // high four. Each half needs only 16 entries per a, which is what a byte shuffle can
            // look up.
            ASSERT_EQ(low[a * 16 + (b & 15)] ^ high[a * 16 + (b >> 4)], product) << a << "·" << b;
        }
    }
    EXPECT_EQ(GF256::invTable()[0], 0);
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// Shard sums of `rows` destinations over `sources` shards of `len` bytes, each destination
// followed by guard bytes that no kernel may touch.
struct RowsCase {
    size_t rows, sources, len;
    // Row by row, `sources` coefficients for each destination.
    std::vector<uint8_t> coefficients;
    std::vector<std::vector<uint8_t>> src;
    std::vector<std::vector<uint8_t>> dst;

    // More than the 64 bytes of the widest register, so a store of one full register beyond the
    // end still lands in the guard.
    static constexpr size_t kGuard = 80;

    // With `zeroDst` the guard bytes are zero as well; otherwise they are random like the rest.
    RowsCase(std::mt19937& rng, size_t rows, size_t sources, size_t len, bool zeroDst)
        : rows(rows), sources(sources), len(len), coefficients(randomBytes(rng, rows * sources)) {
        // Coefficients 0 and 1 take their own paths in the reference.
        if (coefficients.size() > 2) {
            coefficients[0] = 0;
            coefficients[1] = 1;
        }
        for (size_t j = 0; j < sources; ++j)
            src.push_back(randomBytes(rng, len));
        for (size_t r = 0; r < rows; ++r)
            dst.push_back(zeroDst ? std::vector<uint8_t>(len + kGuard)
                                  : randomBytes(rng, len + kGuard));
    }

    // Works on a copy of the destinations, so one case can go through several kernels from the
    // same start. The guard bytes are returned too, and comparing two results therefore also shows
    // a write past the end.
    std::vector<std::vector<uint8_t>> run(Isa isa, bool overwrite = false) const {
        auto out = dst;
        std::vector<const uint8_t*> s;
        std::vector<uint8_t*> d;
        for (const auto& x : src)
            s.push_back(x.data());
        for (auto& x : out)
            d.push_back(x.data());
        if (overwrite)
            GF256Kernels::mulRows(isa, coefficients, s, d, len);
        else
            GF256Kernels::mulAddRows(isa, coefficients, s, d, len);
        return out;
    }
};

// Lengths around 16, 32 and 64 leave tails of different sizes after the full registers; 1141 is 17
// * 64 + 53.
constexpr size_t kOddLengths[] = {1, 7, 15, 16, 17, 31, 33, 47, 63, 64, 65, 100, 127, 129, 1141};

TEST(GF256KernelsTest, ScalarReferenceMatchesIsaLsEncoder) {
    std::mt19937 rng(7);
    for (size_t len : kOddLengths) {
        // ISA-L's encoder writes its sums while the kernel adds, so the two agree only over
        // destinations that start at zero.
        const RowsCase c(rng, 5, 9, len, true);
        // ISA-L expands each coefficient into 32 bytes of lookup tables.
        std::vector<uint8_t> tables(32 * c.rows * c.sources);
        // Copied because ISA-L takes pointers to non-const data.
        auto coefficients = c.coefficients;
        ec_init_tables(int(c.sources), int(c.rows), coefficients.data(), tables.data());
        auto src = c.src;
        auto expected = c.dst;
        std::vector<uint8_t*> s, d;
        for (auto& x : src)
            s.push_back(x.data());
        for (auto& x : expected)
            d.push_back(x.data());
        ec_encode_data(int(len), int(c.sources), int(c.rows), tables.data(), s.data(), d.data());
        EXPECT_EQ(c.run(Isa::scalar), expected) << "len " << len;
    }
}

class GF256VectorKernelTest : public ::testing::TestWithParam<Isa> {};

TEST_P(GF256VectorKernelTest, AddsTheSameProductsAsTheScalarReference) {
    if (!GF256Kernels::supported(GetParam()))
        GTEST_SKIP() << "processor lacks this kernel";
    std::mt19937 rng(11);
    // Row counts on both sides of the kernels' rows per pass; destinations start non-zero
    // because the kernels add into them.
    for (size_t rows : {1, 2, 3, 4, 5, 6, 7, 13})
        for (size_t sources : {1, 3, 10})
            for (size_t len : kOddLengths) {
                const RowsCase c(rng, rows, sources, len, false);
                ASSERT_EQ(c.run(GetParam()), c.run(Isa::scalar))
                    << rows << " rows, " << sources << " sources, len " << len;
            }
}

// Written over destinations full of other bytes, the sums come out as added into zeros, and the
// guard bytes after each destination stay as they were.
TEST(GF256KernelsTest, WritingOverTheDestinationsGivesTheSumsAlone) {
    // With no sources the sum is empty, so overwriting has to leave zeros and not the old bytes.
    std::mt19937 rng(13);
    for (Isa isa : {Isa::scalar, Isa::ssse3, Isa::avx2, Isa::avx512bw}) {
        if (!GF256Kernels::supported(isa))
            continue;
        for (size_t rows : {1, 4, 7})
            for (size_t sources : {0, 1, 10})
                for (size_t len : kOddLengths) {
                    const RowsCase c(rng, rows, sources, len, false);
                    RowsCase zeroed = c;
                    // Only the first `len` bytes are cleared. The guard keeps the random bytes it
                    // shares with `c`, or the comparison would fail there.
                    for (auto& d : zeroed.dst)
                        std::fill_n(d.begin(), len, uint8_t(0));
                    ASSERT_EQ(c.run(isa, true), zeroed.run(Isa::scalar))
                        << testing::PrintToString(isa) << ", " << rows << " rows, " << sources
                        << " sources, len " << len;
                }
    }
}

// The scalar kernel is left out because it is the reference. The printed name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, GF256VectorKernelTest,
                         ::testing::Values(Isa::ssse3, Isa::avx2, Isa::avx512bw),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
}  // namespace transport
