#include "transport/GF256Kernels.h"

#include <algorithm>

#include "transport/GF256.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers seed results with a self-initialised "undefined" vector, which its
// own flow analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace transport::GF256Kernels {

namespace {

// One pass of the kernels: `rows` destinations over the same sources.
struct Block {
    const uint8_t* coefficients;  // rows × sourceCount, row-major
    const uint8_t* const* src;
    size_t sourceCount;
    uint8_t* const* dst;
    size_t rows;
    size_t len;
    const uint8_t* low;  // nibble product tables, 16 bytes per coefficient
    const uint8_t* high;
};

// Enough rows per pass to reuse each loaded source many times, few enough that the sums stay
// in registers.
constexpr size_t kMaxRows = 6;

// Byte i of a vector loaded from kKeepTail + 64 − o is 0 for i < o, else 0xFF: it drops the o
// bytes at which the last, overlapping chunk of a shard repeats the previous one.
alignas(64) constexpr uint8_t kKeepTail[128] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

void scalarBlock(const Block& b) {
    for (size_t r = 0; r < b.rows; ++r) {
        uint8_t* dst = b.dst[r];
        for (size_t j = 0; j < b.sourceCount; ++j) {
            const uint8_t c = b.coefficients[r * b.sourceCount + j];
            const uint8_t* src = b.src[j];
            if (c == 0)
                continue;
            if (c == 1) {
                for (size_t i = 0; i < b.len; ++i)
                    dst[i] ^= src[i];
                continue;
            }
            const uint8_t* low = b.low + c * 16;
            const uint8_t* high = b.high + c * 16;
            for (size_t i = 0; i < b.len; ++i)
                dst[i] ^= low[src[i] & 15] ^ high[src[i] >> 4];
        }
    }
}

#if defined(__x86_64__)

// Each vector kernel walks the shard in whole vectors; the last one ends at len and overlaps
// its predecessor, its repeated bytes masked off, so no byte is handled by scalar code.
// They need len ≥ their vector width.

template <size_t R>
__attribute__((target("ssse3"))) void ssse3Block(const Block& b) {
    constexpr size_t W = 16;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (size_t done = 0; done < b.len;) {
        const size_t at = std::min(done, b.len - W);
        __m128i sum[R];
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[r] = _mm_setzero_si128();
        for (size_t j = 0; j < b.sourceCount; ++j) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.src[j] + at));
            const __m128i lo = _mm_and_si128(s, nibble);
            const __m128i hi = _mm_and_si128(_mm_srli_epi64(s, 4), nibble);
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r) {
                const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
                const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c));
                const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c));
                sum[r] = _mm_xor_si128(
                    sum[r], _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
            }
        }
        if (at < done) {
            const __m128i keep =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepTail + 64 - (done - at)));
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r)
                sum[r] = _mm_and_si128(sum[r], keep);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            auto* d = reinterpret_cast<__m128i*>(b.dst[r] + at);
            _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), sum[r]));
        }
        done = at + W;
    }
}

template <size_t R>
__attribute__((target("avx2"))) void avx2Block(const Block& b) {
    constexpr size_t W = 32;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    for (size_t done = 0; done < b.len;) {
        const size_t at = std::min(done, b.len - W);
        __m256i sum[R];
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[r] = _mm256_setzero_si256();
        for (size_t j = 0; j < b.sourceCount; ++j) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.src[j] + at));
            const __m256i lo = _mm256_and_si256(s, nibble);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), nibble);
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r) {
                const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
                const __m256i tl = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c)));
                const __m256i th = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c)));
                sum[r] = _mm256_xor_si256(sum[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo),
                                                                   _mm256_shuffle_epi8(th, hi)));
            }
        }
        if (at < done) {
            const __m256i keep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepTail + 64 - (done - at)));
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r)
                sum[r] = _mm256_and_si256(sum[r], keep);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            auto* d = reinterpret_cast<__m256i*>(b.dst[r] + at);
            _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), sum[r]));
        }
        done = at + W;
    }
}

template <size_t R>
__attribute__((target("avx512f,avx512bw"))) void avx512Block(const Block& b) {
    constexpr size_t W = 64;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    for (size_t done = 0; done < b.len;) {
        const size_t at = std::min(done, b.len - W);
        __m512i sum[R];
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[r] = _mm512_setzero_si512();
        for (size_t j = 0; j < b.sourceCount; ++j) {
            const __m512i s = _mm512_loadu_si512(b.src[j] + at);
            const __m512i lo = _mm512_and_si512(s, nibble);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(s, 4), nibble);
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r) {
                const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
                const __m512i tl = _mm512_broadcast_i32x4(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c)));
                const __m512i th = _mm512_broadcast_i32x4(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c)));
                // 0x96: the three-way XOR sum ^ lowProduct ^ highProduct in one instruction.
                sum[r] = _mm512_ternarylogic_epi64(sum[r], _mm512_shuffle_epi8(tl, lo),
                                                   _mm512_shuffle_epi8(th, hi), 0x96);
            }
        }
        if (at < done) {
            const __m512i keep = _mm512_loadu_si512(kKeepTail + 64 - (done - at));
#pragma GCC unroll 8
            for (size_t r = 0; r < R; ++r)
                sum[r] = _mm512_and_si512(sum[r], keep);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            uint8_t* d = b.dst[r] + at;
            _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(d), sum[r]));
        }
        done = at + W;
    }
}

using BlockKernel = void (*)(const Block&);

// Kernels by row count: entry n − 1 handles n rows.
constexpr BlockKernel kSsse3[kMaxRows] = {ssse3Block<1>, ssse3Block<2>, ssse3Block<3>,
                                          ssse3Block<4>, ssse3Block<5>, ssse3Block<6>};
constexpr BlockKernel kAvx2[kMaxRows] = {avx2Block<1>, avx2Block<2>, avx2Block<3>,
                                         avx2Block<4>, avx2Block<5>, avx2Block<6>};
constexpr BlockKernel kAvx512[kMaxRows] = {avx512Block<1>, avx512Block<2>, avx512Block<3>,
                                           avx512Block<4>, avx512Block<5>, avx512Block<6>};

size_t vectorWidth(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return 1;
        case Isa::ssse3:
            return 16;
        case Isa::avx2:
            return 32;
        case Isa::avx512bw:
            return 64;
    }
    return 1;
}

#endif

void runBlock([[maybe_unused]] Isa isa, const Block& b) {
#if defined(__x86_64__)
    // A shard shorter than the vector goes to the next narrower kernel that fits it.
    while (isa != Isa::scalar && vectorWidth(isa) > b.len)
        isa = static_cast<Isa>(int(isa) - 1);
    switch (isa) {
        case Isa::scalar:
            break;
        case Isa::ssse3:
            return kSsse3[b.rows - 1](b);
        case Isa::avx2:
            return kAvx2[b.rows - 1](b);
        case Isa::avx512bw:
            return kAvx512[b.rows - 1](b);
    }
#endif
    scalarBlock(b);
}

}  // namespace

bool supported(Isa isa) {
#if defined(__x86_64__)
    switch (isa) {
        case Isa::scalar:
            return true;
        case Isa::ssse3:
            return __builtin_cpu_supports("ssse3");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        case Isa::avx512bw:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }
    return false;
#else
    return isa == Isa::scalar;
#endif
}

Isa fastest() {
    static const Isa best = [] {
        for (Isa isa : {Isa::avx512bw, Isa::avx2, Isa::ssse3})
            if (supported(isa))
                return isa;
        return Isa::scalar;
    }();
    return best;
}

void mulAddRows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
                std::span<uint8_t* const> dst, size_t len) {
    if (len == 0 || src.empty())
        return;
    const uint8_t* low = GF256::lowMulTable().data();
    const uint8_t* high = GF256::highMulTable().data();
    for (size_t first = 0; first < dst.size(); first += kMaxRows) {
        const size_t rows = std::min(kMaxRows, dst.size() - first);
        runBlock(isa, {coefficients.data() + first * src.size(), src.data(), src.size(),
                       dst.data() + first, rows, len, low, high});
    }
}

}  // namespace transport::GF256Kernels
