/*
 * Converts BGRX rows to full-range I420 two at a time, because one row of chroma samples covers
 * two rows of luma. The entry point checks its row range, picks a path once per call and hands
 * each pair of rows to the scalar or the AVX2 routine. The AVX2 routine takes blocks of 32 columns
 * and leaves the remaining columns to the scalar one, so both must compute identical bytes or a
 * seam would show. No mutable state is shared, so calls on separate row ranges write separate
 * bytes.
 */
#include "platform/linux/BgrxToI420.h"

#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace {

// These add up to 32768, so white gives (255 * 32768 + 16384) >> 15 = 255 and luma needs no clamp.
// Each coefficient must also fit a signed 16-bit half for the AVX2 multiply.
constexpr int kYR = 6966, kYG = 23436, kYB = 2366;
// Each row adds up to zero, which cancels equal R, G and B and leaves grey at the bias alone.
constexpr int kCbR = -3754, kCbG = -12630, kCbB = 16384;
constexpr int kCrR = 16384, kCrG = -14882, kCrB = -1502;
// Chroma shifts by 17 rather than 15 because its inputs are sums of four pixels, which divides by
// 4 as well. The second term rounds to nearest.
constexpr int kChromaBias = (128 << 17) + (1 << 16);

// Needed at the top of the chroma range: four pure blue pixels give (16384 * 1020 + kChromaBias)
// >> 17 = 256, which a bare cast would turn into 0.
inline uint8_t clampByte(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

inline uint8_t luma(const uint8_t* pixel) {
    return static_cast<uint8_t>((kYR * pixel[2] + kYG * pixel[1] + kYB * pixel[0] + (1 << 14)) >>
                                15);
}

// Columns [from, to) of one pair of rows; `from` and `to` are even.
void pairScalar(const uint8_t* top, const uint8_t* bottom, uint8_t* yTop, uint8_t* yBottom,
                uint8_t* u, uint8_t* v, int from, int to) {
    // Each step reads pixels x and x + 1 of both rows, so an odd `to` would read and write one
    // column too far.
    for (int x = from; x < to; x += 2) {
        const uint8_t* a = top + 4 * x;
        const uint8_t* b = bottom + 4 * x;
        yTop[x] = luma(a);
        yTop[x + 1] = luma(a + 4);
        yBottom[x] = luma(b);
        yBottom[x + 1] = luma(b + 4);
        const int sumB = a[0] + a[4] + b[0] + b[4];
        const int sumG = a[1] + a[5] + b[1] + b[5];
        const int sumR = a[2] + a[6] + b[2] + b[6];
        u[x / 2] = clampByte((kCbR * sumR + kCbG * sumG + kCbB * sumB + kChromaBias) >> 17);
        v[x / 2] = clampByte((kCrR * sumR + kCrG * sumG + kCrB * sumB + kChromaBias) >> 17);
    }
}

// One chroma sample's multipliers for the 16-bit halves of two pixel sums: Cb's in the low 32
// bits, Cr's in the high.
constexpr int64_t chromaCoefficients(int cbLow, int cbHigh, int crLow, int crHigh) {
    // The casts to uint16_t keep a negative coefficient from spreading its sign bits over its
    // neighbour: -3754 becomes 61782 in its own 16 bits.
    const auto half = [](int low, int high) {
        return uint64_t{static_cast<uint16_t>(high)} << 16 | static_cast<uint16_t>(low);
    };
    return static_cast<int64_t>(half(cbLow, cbHigh) | half(crLow, crHigh) << 32);
}

// 32 values in 32-bit lanes to bytes in order: packing works within 128-bit lanes, and `order`
// puts the 4-value groups back.
__attribute__((target("avx2"))) inline __m256i pack(const __m256i (&words)[4], __m256i order) {
    // Unsigned saturation does the work of clampByte here, so a chroma value of 256 comes out as
    // 255.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(words[0], words[1]),
                                              _mm256_packus_epi32(words[2], words[3]));
    return _mm256_permutevar8x32_epi32(bytes, order);
}

// The same formulas on 32 pixels of two rows at a time. Pixels are split into their B|R and
// G|X 16-bit halves by masking and shifting, so that multiplying needs no byte shuffles: madd
// gives each pixel's sum of products in one 32-bit lane.
__attribute__((target("avx2"))) void pairAvx2(const uint8_t* top, const uint8_t* bottom,
                                              uint8_t* yTop, uint8_t* yBottom, uint8_t* u,
                                              uint8_t* v, int width) {
    const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
    // B sits in the low half and R in the high half, matching what the mask leaves of a pixel. In
    // yG the high half is zero, which drops the X byte.
    const __m256i yBR = _mm256_set1_epi32((kYR << 16) | kYB);
    const __m256i yG = _mm256_set1_epi32(kYG);
    const __m256i yRound = _mm256_set1_epi32(1 << 14);
    const __m256i cBR = _mm256_set1_epi64x(chromaCoefficients(kCbB, kCbR, kCrB, kCrR));
    const __m256i cG = _mm256_set1_epi64x(chromaCoefficients(kCbG, 0, kCrG, 0));
    const __m256i cBias = _mm256_set1_epi32(kChromaBias);
    // After packing, the groups lie as 0 2 4 6 | 1 3 5 7 in source order; these indices interleave
    // the two lanes again.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Within each lane this puts eight Cb before eight Cr; swapping the middle two quarters
    // afterwards joins the halves of each plane.
    const __m256i splitCbCr =
        _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                         12, 14, 1, 3, 5, 7, 9, 11, 13, 15);

    // Rounded down to a multiple of 32: a width of 70 gives 64, and columns 64 to 69 go to
    // pairScalar. Below 32 the loop does not run.
    const int end = width & ~31;
    for (int x = 0; x < end; x += 32) {
        __m256i lumaTop[4], lumaBottom[4], chroma[4];
        for (int k = 0; k < 4; ++k) {
            const __m256i a =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * (x + 8 * k)));
            const __m256i b =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * (x + 8 * k)));
            const __m256i brA = _mm256_and_si256(a, lowBytes);
            const __m256i gxA = _mm256_srli_epi16(a, 8);
            const __m256i brB = _mm256_and_si256(b, lowBytes);
            const __m256i gxB = _mm256_srli_epi16(b, 8);
            lumaTop[k] = _mm256_srli_epi32(
                _mm256_add_epi32(
                    _mm256_add_epi32(_mm256_madd_epi16(brA, yBR), _mm256_madd_epi16(gxA, yG)),
                    yRound),
                15);
            lumaBottom[k] = _mm256_srli_epi32(
                _mm256_add_epi32(
                    _mm256_add_epi32(_mm256_madd_epi16(brB, yBR), _mm256_madd_epi16(gxB, yG)),
                    yRound),
                15);
            // Column pairs summed into both 32-bit halves of each 64-bit lane.
            __m256i br = _mm256_add_epi16(brA, brB);
            __m256i gx = _mm256_add_epi16(gxA, gxB);
            // Swapping neighbouring 32-bit lanes and adding leaves the same four-pixel sum in
            // both, so one madd yields Cb in the lower and Cr in the upper. A sum is at most 1020
            // and cannot overflow 16 bits.
            br = _mm256_add_epi16(br, _mm256_shuffle_epi32(br, _MM_SHUFFLE(2, 3, 0, 1)));
            gx = _mm256_add_epi16(gx, _mm256_shuffle_epi32(gx, _MM_SHUFFLE(2, 3, 0, 1)));
            chroma[k] = _mm256_srai_epi32(
                _mm256_add_epi32(
                    _mm256_add_epi32(_mm256_madd_epi16(br, cBR), _mm256_madd_epi16(gx, cG)), cBias),
                17);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yTop + x), pack(lumaTop, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yBottom + x), pack(lumaBottom, order));
        // Cb, Cr alternate; gather each into one half.
        const __m256i planar = _mm256_permute4x64_epi64(
            _mm256_shuffle_epi8(pack(chroma, order), splitCbCr), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(planar));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2),
                         _mm256_extracti128_si256(planar, 1));
    }
    pairScalar(top, bottom, yTop, yBottom, u, v, end, width);
}

bool hasAvx2() {
    // Queried once, on first use; initialization of a local static is thread-safe, so concurrent
    // workers may call this.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace

bool bgrxToI420PathAvailable(BgrxToI420Path path) {
    return path != BgrxToI420Path::avx2 || hasAvx2();
}

void convertBgrxToI420Rows(const uint8_t* bgrx, std::ptrdiff_t stride, I420Image& image,
                           int firstRow, int rowCount, BgrxToI420Path path) {
    // Checked before anything is written. An odd start would pair rows that belong to different
    // chroma rows.
    if (firstRow % 2 != 0 || rowCount % 2 != 0 || firstRow < 0 ||
        firstRow + rowCount > image.height())
        throw std::invalid_argument("rows outside the picture or not in pairs");
    if (!bgrxToI420PathAvailable(path))
        throw std::invalid_argument("this processor has no AVX2");
    // Only `automatic` falls back to scalar silently; an explicit avx2 request has already thrown
    // if unsupported.
    const bool simd =
        path == BgrxToI420Path::avx2 || (path == BgrxToI420Path::automatic && hasAvx2());
    const int width = image.width();
    uint8_t* const y = image.y().data();
    uint8_t* const u = image.u().data();
    uint8_t* const v = image.v().data();
    for (int row = firstRow; row < firstRow + rowCount; row += 2) {
        const uint8_t* top = bgrx + row * stride;
        // Luma rows are `width` bytes apart without padding, and row / 2 selects the chroma row:
        // rows 2 and 3 share chroma row 1.
        uint8_t* yTop = y + static_cast<std::ptrdiff_t>(row) * width;
        uint8_t* uRow = u + static_cast<std::ptrdiff_t>(row / 2) * image.chromaWidth();
        uint8_t* vRow = v + static_cast<std::ptrdiff_t>(row / 2) * image.chromaWidth();
        if (simd)
            pairAvx2(top, top + stride, yTop, yTop + width, uRow, vRow, width);
        else
            pairScalar(top, top + stride, yTop, yTop + width, uRow, vRow, 0, width);
    }
}

}  // namespace platform
