/*
 * Checks the BGRX to I420 converter against a slow floating-point reference and its own paths
 * against one another. Test pictures are built in memory with a fixed seed or a solid colour, pass
 * through convert(), and come back as three planes. The scalar result is measured against the
 * BT.709 formula first, and then serves as the byte-exact yardstick for the vector and automatic
 * paths. Conversion in bands of rows is compared with a whole-picture conversion in the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "platform/linux/BgrxToI420.h"

namespace platform {
namespace {

struct Bgrx {
    int width;
    int height;
    std::ptrdiff_t stride;
    std::vector<uint8_t> bytes;

    // Bytes lie in the order B, G, R, X, so p[0] is blue and p[2] is red. Rows start stride bytes
    // apart, which may be more than 4 * width.
    const uint8_t* pixel(int x, int y) const { return bytes.data() + y * stride + 4 * x; }
};

// Random colours, random X bytes and random padding after each row, none of which may leak
// into the picture.
Bgrx randomPicture(int width, int height, int padding, uint32_t seed) {
    // The fixed seed gives the same picture on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    Bgrx picture{width, height, 4 * width + padding, {}};
    picture.bytes.resize(static_cast<std::size_t>(picture.stride) * height);
    for (uint8_t& byte : picture.bytes)
        byte = static_cast<uint8_t>(random());
    return picture;
}

Bgrx solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    Bgrx picture{width, height, 4 * width, {}};
    for (int i = 0; i < width * height; ++i)
        picture.bytes.insert(picture.bytes.end(), {b, g, r, 0xff});
    return picture;
}

I420Image convert(const Bgrx& picture, BgrxToI420Path path) {
    I420Image image(picture.width, picture.height);
    convertBgrxToI420(picture.bytes.data(), picture.stride, image, path);
    return image;
}

// The BT.709 full-range definition in floating point.
double exactY(const uint8_t* p) {
    return 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
}

// Half a level is what rounding to the nearest integer may cost; the extra 0.01 leaves room for
// fixed-point error.
void expectMatchesDefinition(const Bgrx& picture, const I420Image& image) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            ASSERT_NEAR(image.y()[y * picture.width + x], exactY(picture.pixel(x, y)), 0.51)
                << x << "," << y;
    for (int y = 0; y < picture.height / 2; ++y) {
        for (int x = 0; x < picture.width / 2; ++x) {
            double r = 0, g = 0, b = 0;
            // One chroma sample covers a 2x2 block, so the colour is averaged over its four pixels
            // before the conversion.
            for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
                const uint8_t* p = picture.pixel(2 * x + dx, 2 * y + dy);
                b += p[0] / 4.0, g += p[1] / 4.0, r += p[2] / 4.0;
            }
            const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126). Pure blue gives (255 -
            // 18.411) / 1.8556 + 128 = 255.5, which is why the clamp is needed.
            const double cb = std::clamp((b - luma) / 1.8556 + 128, 0.0, 255.0);
            const double cr = std::clamp((r - luma) / 1.5748 + 128, 0.0, 255.0);
            const int at = y * (picture.width / 2) + x;
            ASSERT_NEAR(image.u()[at], cb, 0.51) << x << "," << y;
            ASSERT_NEAR(image.v()[at], cr, 0.51) << x << "," << y;
        }
    }
}

bool samePixels(const I420Image& a, const I420Image& b) {
    return std::ranges::equal(a.y(), b.y()) && std::ranges::equal(a.u(), b.u()) &&
           std::ranges::equal(a.v(), b.v());
}

// Widths around the 32-pixel blocks of the vector path, so that its scalar tail is covered.
TEST(BgrxToI420, VectorAndScalarPathsGiveTheSameBytesWithinHalfALevelOfTheDefinition) {
    // 34 is one block and 2 pixels over, 126 is three blocks and 30 over, 1922 is sixty blocks and
    // 2 over.
    const struct {
        int width, height, padding;
    } sizes[] = {{2, 2, 0},  {30, 4, 8},    {32, 2, 0},  {34, 6, 4},
                 {96, 8, 0}, {126, 10, 12}, {1922, 4, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const Bgrx picture = randomPicture(size.width, size.height, size.padding, size.width);
        const I420Image scalar = convert(picture, BgrxToI420Path::scalar);
        expectMatchesDefinition(picture, scalar);
        if (bgrxToI420PathAvailable(BgrxToI420Path::avx2)) {
            EXPECT_TRUE(samePixels(convert(picture, BgrxToI420Path::avx2), scalar));
        }
        EXPECT_TRUE(samePixels(convert(picture, BgrxToI420Path::automatic), scalar));
    }
}

TEST(BgrxToI420, PrimariesAndGreysTakeTheirFullRangeValues) {
    // Red, for example: 0.2126 * 255 = 54.2 gives Y 54, (0 - 54.2) / 1.8556 + 128 = 98.8 gives U
    // 99, and V is clamped from 255.5 to 255.
    const struct {
        uint8_t r, g, b;
        int y, u, v;
    } colours[] = {
        {0, 0, 0, 0, 128, 128},   {255, 255, 255, 255, 128, 128}, {128, 128, 128, 128, 128, 128},
        {255, 0, 0, 54, 99, 255}, {0, 255, 0, 182, 30, 12},       {0, 0, 255, 18, 255, 116},
    };
    for (const auto& colour : colours) {
        SCOPED_TRACE(testing::Message()
                     << int(colour.r) << "," << int(colour.g) << "," << int(colour.b));
        for (const BgrxToI420Path path : {BgrxToI420Path::scalar, BgrxToI420Path::automatic}) {
            const I420Image image = convert(solid(64, 2, colour.r, colour.g, colour.b), path);
            EXPECT_EQ(image.y()[63], colour.y);
            EXPECT_EQ(image.u()[31], colour.u);
            EXPECT_EQ(image.v()[31], colour.v);
        }
    }
}

TEST(BgrxToI420, RowBandsConvertedApartMakeTheWholePictureAndBadBandsAreRefused) {
    const Bgrx picture = randomPicture(100, 12, 0, 7);
    I420Image banded(100, 12);
    // The lower band goes first, so neither band may rely on the other having run.
    convertBgrxToI420Rows(picture.bytes.data(), picture.stride, banded, 6, 6);
    convertBgrxToI420Rows(picture.bytes.data(), picture.stride, banded, 0, 6);
    EXPECT_TRUE(samePixels(banded, convert(picture, BgrxToI420Path::automatic)));

    // In turn: an odd first row, an odd count, a negative start, and a band that ends at row 14 of
    // 12. Odd bands would split a chroma row.
    for (const auto& [first, count] : {std::pair{1, 2}, {0, 3}, {-2, 2}, {10, 4}})
        EXPECT_THROW(
            convertBgrxToI420Rows(picture.bytes.data(), picture.stride, banded, first, count),
            std::invalid_argument);
}

}  // namespace
}  // namespace platform
