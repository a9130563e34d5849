#include "transport/GF256Kernels.h"

#include <algorithm>
#include <array>

#include "transport/GF256.h"

#if defined(__x86_64__)
#if !defined(__clang__)
// GCC 12's AVX-512 headers seed results with a self-initialised "undefined" vector, which its
// own flow analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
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
    bool overwrite;  // the sums replace what the destinations held instead of adding to it
};

// Byte i of a vector loaded from kKeepTail + 64 − o is 0 for i < o, else 0xFF: it drops the o
// bytes at which the last, overlapping chunk of a shard repeats the previous one.
alignas(64) constexpr std::array<uint8_t, 128> kKeepTail = [] {
    std::array<uint8_t, 128> t{};
    std::fill(t.begin() + 64, t.end(), 0xFF);
    return t;
}();

void scalarBlock(const Block& b) {
    for (size_t r = 0; r < b.rows; ++r) {
        uint8_t* dst = b.dst[r];
        if (b.overwrite)
            std::fill_n(dst, b.len, uint8_t(0));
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

// Each vector kernel walks the shard in steps of whole vectors, two vectors per step while they
// fit and the sums stay in registers, so that each coefficient's tables serve both. The last
// step is one vector that ends at len and overlaps its predecessor, its repeated bytes masked
// off: no byte is left to scalar code. The kernels need len ≥ their vector width.
// Written over the destinations, that last step stores the repeated bytes' whole sums again.
// A step adds R rows' sums over V vectors from `at`; the first `repeated` bytes are already done.

template <size_t R, size_t V>
__attribute__((target("ssse3"), always_inline)) inline void ssse3Step(const Block& b, size_t at,
                                                                      size_t repeated) {
    constexpr size_t W = 16;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i sum[V][R];
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i)
        sum[i / R][i % R] = _mm_setzero_si128();
    for (size_t j = 0; j < b.sourceCount; ++j) {
        __m128i lo[V], hi[V];
#pragma GCC unroll 2
        for (size_t v = 0; v < V; ++v) {
            const __m128i s =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.src[j] + at + v * W));
            lo[v] = _mm_and_si128(s, nibble);
            hi[v] = _mm_and_si128(_mm_srli_epi64(s, 4), nibble);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
            const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c));
            const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c));
#pragma GCC unroll 2
            for (size_t v = 0; v < V; ++v)
                sum[v][r] = _mm_xor_si128(sum[v][r], _mm_xor_si128(_mm_shuffle_epi8(tl, lo[v]),
                                                                   _mm_shuffle_epi8(th, hi[v])));
        }
    }
    if (repeated && !b.overwrite) {
        const __m128i keep =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepTail.data() + 64 - repeated));
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[0][r] = _mm_and_si128(sum[0][r], keep);
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i) {
        auto* d = reinterpret_cast<__m128i*>(b.dst[i % R] + at + i / R * W);
        _mm_storeu_si128(d, b.overwrite ? sum[i / R][i % R]
                                        : _mm_xor_si128(_mm_loadu_si128(d), sum[i / R][i % R]));
    }
}

template <size_t R>
__attribute__((target("ssse3"))) void ssse3Block(const Block& b) {
    constexpr size_t W = 16;
    size_t done = 0;
    for (; done + 2 * W <= b.len; done += 2 * W)
        ssse3Step<R, 2>(b, done, 0);
    while (done < b.len) {
        const size_t at = std::min(done, b.len - W);
        ssse3Step<R, 1>(b, at, done - at);
        done = at + W;
    }
}

template <size_t R, size_t V>
__attribute__((target("avx2"), always_inline)) inline void avx2Step(const Block& b, size_t at,
                                                                    size_t repeated) {
    constexpr size_t W = 32;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i sum[V][R];
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i)
        sum[i / R][i % R] = _mm256_setzero_si256();
    for (size_t j = 0; j < b.sourceCount; ++j) {
        __m256i lo[V], hi[V];
#pragma GCC unroll 2
        for (size_t v = 0; v < V; ++v) {
            const __m256i s =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.src[j] + at + v * W));
            lo[v] = _mm256_and_si256(s, nibble);
            hi[v] = _mm256_and_si256(_mm256_srli_epi64(s, 4), nibble);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
            const __m256i tl = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c)));
            const __m256i th = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c)));
#pragma GCC unroll 2
            for (size_t v = 0; v < V; ++v)
                sum[v][r] =
                    _mm256_xor_si256(sum[v][r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo[v]),
                                                                 _mm256_shuffle_epi8(th, hi[v])));
        }
    }
    if (repeated && !b.overwrite) {
        const __m256i keep =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepTail.data() + 64 - repeated));
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[0][r] = _mm256_and_si256(sum[0][r], keep);
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i) {
        auto* d = reinterpret_cast<__m256i*>(b.dst[i % R] + at + i / R * W);
        _mm256_storeu_si256(d, b.overwrite
                                   ? sum[i / R][i % R]
                                   : _mm256_xor_si256(_mm256_loadu_si256(d), sum[i / R][i % R]));
    }
}

template <size_t R>
__attribute__((target("avx2"))) void avx2Block(const Block& b) {
    constexpr size_t W = 32;
    size_t done = 0;
    for (; done + 2 * W <= b.len; done += 2 * W)
        avx2Step<R, 2>(b, done, 0);
    while (done < b.len) {
        const size_t at = std::min(done, b.len - W);
        avx2Step<R, 1>(b, at, done - at);
        done = at + W;
    }
}

template <size_t R, size_t V>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void avx512Step(const Block& b,
                                                                                  size_t at,
                                                                                  size_t repeated) {
    constexpr size_t W = 64;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    __m512i sum[V][R];
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i)
        sum[i / R][i % R] = _mm512_setzero_si512();
    for (size_t j = 0; j < b.sourceCount; ++j) {
        __m512i lo[V], hi[V];
#pragma GCC unroll 2
        for (size_t v = 0; v < V; ++v) {
            const __m512i s = _mm512_loadu_si512(b.src[j] + at + v * W);
            lo[v] = _mm512_and_si512(s, nibble);
            hi[v] = _mm512_and_si512(_mm512_srli_epi64(s, 4), nibble);
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            const size_t c = b.coefficients[r * b.sourceCount + j] * 16u;
            const __m512i tl = _mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.low + c)));
            const __m512i th = _mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.high + c)));
            // 0x96: the three-way XOR sum ^ lowProduct ^ highProduct in one instruction.
#pragma GCC unroll 2
            for (size_t v = 0; v < V; ++v)
                sum[v][r] = _mm512_ternarylogic_epi64(sum[v][r], _mm512_shuffle_epi8(tl, lo[v]),
                                                      _mm512_shuffle_epi8(th, hi[v]), 0x96);
        }
    }
    if (repeated && !b.overwrite) {
        const __m512i keep = _mm512_loadu_si512(kKeepTail.data() + 64 - repeated);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            sum[0][r] = _mm512_and_si512(sum[0][r], keep);
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < V * R; ++i) {
        uint8_t* d = b.dst[i % R] + at + i / R * W;
        _mm512_storeu_si512(d, b.overwrite
                                   ? sum[i / R][i % R]
                                   : _mm512_xor_si512(_mm512_loadu_si512(d), sum[i / R][i % R]));
    }
}

template <size_t R>
__attribute__((target("avx512f,avx512bw"))) void avx512Block(const Block& b) {
    constexpr size_t W = 64;
    size_t done = 0;
    for (; done + 2 * W <= b.len; done += 2 * W)
        avx512Step<R, 2>(b, done, 0);
    while (done < b.len) {
        const size_t at = std::min(done, b.len - W);
        avx512Step<R, 1>(b, at, done - at);
        done = at + W;
    }
}

#endif

using BlockKernel = void (*)(const Block&);

// Kernels by the number of rows they take per pass (entry n − 1: n rows): enough rows to reuse
// each loaded source vector many times, few enough that two vectors' sums stay in registers
// (16 of them up to AVX2, 32 with AVX-512).
constexpr BlockKernel kScalar[] = {scalarBlock};
#if defined(__x86_64__)
constexpr BlockKernel kSsse3[] = {ssse3Block<1>, ssse3Block<2>, ssse3Block<3>, ssse3Block<4>};
constexpr BlockKernel kAvx2[] = {avx2Block<1>, avx2Block<2>, avx2Block<3>, avx2Block<4>};
constexpr BlockKernel kAvx512[] = {avx512Block<1>, avx512Block<2>, avx512Block<3>,
                                   avx512Block<4>, avx512Block<5>, avx512Block<6>};
#endif

// The kernels of `isa`, or of the next narrower one when a shard is shorter than its vector.
std::span<const BlockKernel> kernelsFor([[maybe_unused]] Isa isa, [[maybe_unused]] size_t len) {
#if defined(__x86_64__)
    if (isa == Isa::avx512bw && len >= 64)
        return kAvx512;
    if (isa >= Isa::avx2 && len >= 32)
        return kAvx2;
    if (isa >= Isa::ssse3 && len >= 16)
        return kSsse3;
#endif
    return kScalar;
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

namespace {

void rows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
          std::span<uint8_t* const> dst, size_t len, bool overwrite) {
    if (len == 0)
        return;
    if (src.empty()) {
        if (overwrite)
            for (uint8_t* d : dst)
                std::fill_n(d, len, uint8_t(0));
        return;
    }
    const uint8_t* low = GF256::lowMulTable().data();
    const uint8_t* high = GF256::highMulTable().data();
    const auto kernels = kernelsFor(isa, len);
    for (size_t first = 0; first < dst.size(); first += kernels.size()) {
        const size_t count = std::min(kernels.size(), dst.size() - first);
        kernels[count - 1]({coefficients.data() + first * src.size(), src.data(), src.size(),
                            dst.data() + first, count, len, low, high, overwrite});
    }
}

}  // namespace

void mulAddRows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
                std::span<uint8_t* const> dst, size_t len) {
    rows(isa, coefficients, src, dst, len, false);
}

void mulRows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
             std::span<uint8_t* const> dst, size_t len) {
    rows(isa, coefficients, src, dst, len, true);
}

}  // namespace transport::GF256Kernels
