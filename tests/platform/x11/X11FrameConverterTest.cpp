#include <gtest/gtest.h>

#include <libyuv/scale_argb.h>

#include <random>
#include <vector>

#include "platform/linux/BgrxToI420.h"
#include "platform/linux/X11FrameConverter.h"

namespace platform {
namespace {

std::vector<uint8_t> randomBgrx(int width, int height) {
    std::mt19937 random(static_cast<uint32_t>(width * 7 + height));
    std::vector<uint8_t> bytes(std::size_t(width) * height * 4);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

bool samePixels(const I420Image& a, const I420Image& b) {
    return std::ranges::equal(a.y(), b.y()) && std::ranges::equal(a.u(), b.u()) &&
           std::ranges::equal(a.v(), b.v());
}

// Large pictures are split into row bands on several threads, the last band often shorter;
// the result must be the one a single pass over the whole picture gives.
TEST(X11FrameConverter, BandsOnSeveralThreadsGiveWhatOnePassGives) {
    const struct {
        int width, height, outWidth, outHeight;
    } cases[] = {
        {1920, 1082, 1920, 1082},  // four bands, the last one shorter
        {640, 480, 640, 480},      // one band
        {1000, 600, 1922, 1082},   // scaled up into bands
        {2561, 1441, 1280, 720},   // scaled down from an odd size
    };
    X11FrameConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " to " << c.outWidth << "x" << c.outHeight);
        const std::vector<uint8_t> bgrx = randomBgrx(c.width, c.height);
        const SharedImage converted =
            converter.convert(bgrx.data(), 4 * c.width, c.width, c.height, c.outWidth, c.outHeight);
        ASSERT_EQ(converted->width(), c.outWidth);
        ASSERT_EQ(converted->height(), c.outHeight);

        std::vector<uint8_t> scaled = bgrx;
        if (c.width != c.outWidth || c.height != c.outHeight) {
            scaled.resize(std::size_t(c.outWidth) * c.outHeight * 4);
            libyuv::ARGBScale(bgrx.data(), 4 * c.width, c.width, c.height, scaled.data(),
                              4 * c.outWidth, c.outWidth, c.outHeight, libyuv::kFilterBox);
        }
        I420Image expected(c.outWidth, c.outHeight);
        convertBgrxToI420(scaled.data(), 4 * c.outWidth, expected);
        EXPECT_TRUE(samePixels(*converted, expected));
    }
}

}  // namespace
}  // namespace platform
