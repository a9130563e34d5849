// The video item in a real window: Qt Quick's OpenGL scene graph on the test's own Xvfb, drawn
// by Mesa's software rasteriser, and pictures made here from a known RGB pattern.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "EncodedTestStream.h"
#include "FakeAudioSystem.h"
#include "HelperProcess.h"
#include "ImageCompare.h"
#include "MainLoop.h"
#include "XvfbDisplay.h"
#include "stream/OpusAudioPlayer.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamMediaPipeline.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/VideoRenderNode.h"

using namespace std::chrono_literals;
using viewer::VideoPicture;

namespace {

// The size is 16:9, which the letterbox test's arithmetic relies on, and 256 columns give the grey
// ramp one column for each of its 256 levels.
constexpr int kWidth = 256;
constexpr int kHeight = 144;

// The usual 75 % colour bars over the top half, a grey ramp under them: hard chroma edges and
// every luma level.
QImage pattern() {
    static const QRgb bars[] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191),
                                qRgb(0, 191, 0),     qRgb(191, 0, 191), qRgb(191, 0, 0),
                                qRgb(0, 0, 191),     qRgb(0, 0, 0)};
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // With a width of 256 the divisor is 255, so grey equals x: column 0 is black and
            // column 255 is white.
            const int grey = x * 255 / (kWidth - 1);
            // Each bar is 32 columns wide: x = 31 gives index 0, x = 32 gives 1, and x = 255 gives
            // 7, the last entry.
            image.setPixel(x, y, y < kHeight / 2 ? bars[x * 8 / kWidth] : qRgb(grey, grey, grey));
        }
    }
    return image;
}

QImage solid(QRgb colour) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Owns the sample bytes that a VideoPicture only points into.
struct Planes {
    std::array<std::vector<uint8_t>, 3> bytes;
};

// Rows are padded with bytes that show up as a wrong colour if the stride is not respected.
constexpr int kPadding = 24;

// Converts RGB to BT.709 luma and chroma in floating point, averages the chroma over each block
// when it is subsampled, and only then rounds to bytes, so that the test's own conversion adds as
// little error as possible.
viewer::SharedVideoPicture makePicture(const QImage& rgb, bool fullRange,
                                       VideoPicture::Chroma chroma) {
    const int w = rgb.width();
    const int h = rgb.height();
    const bool sub = chroma == VideoPicture::Chroma::subsampled420;
    // Rounding up gives an odd last column or row its own chroma sample: a width of 5 needs 3.
    const int cw = sub ? (w + 1) / 2 : w;
    const int ch = sub ? (h + 1) / 2 : h;
    auto planes = std::make_shared<Planes>();
    auto picture = std::make_shared<VideoPicture>();
    picture->width = w;
    picture->height = h;
    picture->chroma = chroma;
    picture->fullRange = fullRange;
    // For a 256-pixel 4:2:0 picture the strides are 280 for luma and 152 for each chroma plane.
    picture->strides = {w + kPadding, cw + kPadding, cw + kPadding};
    for (int p = 0; p < 3; ++p)
        planes->bytes[p].assign(size_t(picture->strides[p]) * (p ? ch : h), 0xff);

    // Takes luma in 0 to 1 and chroma centred on 0.5. In video range white becomes 16 + 219 = 235
    // and neutral chroma 128; in full range white is 255 and neutral chroma 127.5, which rounds to
    // 128.
    auto quantise = [&](double value, bool luma) {
        const double scaled =
            fullRange ? value * 255 : (luma ? 16 + 219 * value : 128 + 224 * (value - 0.5));
        // The clamp comes before the cast, because a result of 256 would wrap round to 0.
        return uint8_t(std::clamp(std::lround(scaled), 0l, 255l));
    };
    // Chroma is kept at full resolution and unrounded here, so that the loop below can average it
    // before quantising.
    std::vector<double> cb(size_t(w) * h), cr(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb c = rgb.pixel(x, y);
            const double r = qRed(c) / 255.0, g = qGreen(c) / 255.0, b = qBlue(c) / 255.0;
            const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            planes->bytes[0][size_t(y) * picture->strides[0] + x] = quantise(luma, true);
            // The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which bring the differences
            // into −0.5 to 0.5. Pure blue gives 0.9278 / 1.8556 + 0.5 = 1.
            cb[size_t(y) * w + x] = (b - luma) / 1.8556 + 0.5;
            cr[size_t(y) * w + x] = (r - luma) / 1.5748 + 0.5;
        }
    }
    const int step = sub ? 2 : 1;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            double sumB = 0, sumR = 0;
            int n = 0;
            for (int dy = 0; dy < step; ++dy) {
                for (int dx = 0; dx < step; ++dx) {
                    // At an odd edge the last column or row is used twice: with w = 5 and x = 2
                    // the block asks for columns 4 and 5, and 5 is held at 4. Without this the
                    // index would run into the next row or past the end.
                    const int sx = std::min(x * step + dx, w - 1);
                    const int sy = std::min(y * step + dy, h - 1);
                    sumB += cb[size_t(sy) * w + sx];
                    sumR += cr[size_t(sy) * w + sx];
                    ++n;
                }
            }
            planes->bytes[1][size_t(y) * picture->strides[1] + x] = quantise(sumB / n, false);
            planes->bytes[2][size_t(y) * picture->strides[2] + x] = quantise(sumR / n, false);
        }
    }
    // The pointers are taken once the vectors have their final size, since a later resize could
    // move the bytes.
    for (int p = 0; p < 3; ++p)
        picture->planes[p] = planes->bytes[p].data();
    // The picture holds raw pointers, so it must keep the planes alive for as long as a renderer
    // may still read them.
    picture->owner = planes;
    return picture;
}

// Letterbox bars and an empty window come out black within the scaler's rounding.
bool isBlack(const QImage& image, QRect area) {
    return support::isBlack(image, area, 2);
}

// Holds one window with one item in it and a renderer that is not yet attached. Each test decides
// when to attach, show and deliver, because the order of those steps is part of what is tested.
class StreamVideoItemTest : public ::testing::Test {
protected:
    StreamVideoItemTest() {
        window.resize(kWidth, kHeight);
        item->setParentItem(window.contentItem());
        fillWindow();
        // Counted on the render thread, where the window swaps.
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window, [this] { ++frames; },
            Qt::DirectConnection);
    }

    // setParentItem sets only the visual parent, not the owner, so the window would not delete the
    // item. This body runs before the members are destroyed, so the item goes while the window and
    // the renderer still exist.
    ~StreamVideoItemTest() override { delete item; }

    // An item does not take its parent's size by itself, so this is needed once at the start and
    // again after each resize.
    void fillWindow() { item->setSize(window.size()); }

    // A failed ASSERT in this helper, as in the others below, leaves the helper only; the test
    // that called it carries on.
    void showAndWait() {
        window.show();
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return window.isExposed(); }));
    }

    // A resize reaches the content item only when the window system's events have been handled, so
    // the main queue runs until it has the new size, and the item is sized after that.
    void resizeWindow(int w, int h) {
        window.resize(w, h);
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
            return int(window.contentItem()->width()) == w &&
                   int(window.contentItem()->height()) == h;
        }));
        fillWindow();
    }

    // Waits until `count` pictures have been presented and the frame loop has stopped again.
    void waitPresentedAndIdle(uint64_t count) {
        // Both conditions are needed: the loop may be stopped because the picture has not been
        // taken up yet, and the count may be reached while frames are still being drawn.
        ASSERT_TRUE(support::runMainQueueUntil(5s,
                                               [&] {
                                                   return renderer->presentedPictureCount() >=
                                                              count &&
                                                          !renderer->isDisplayLinkRunning();
                                               }))
            << "presented " << renderer->presentedPictureCount();
    }

    // Brings the grab to the same pixel format as the expected images.
    QImage grab() { return window.grabWindow().convertToFormat(QImage::Format_RGB32); }

    void showPicture(viewer::SharedVideoPicture picture) {
        // The count is read before the delivery, since the picture may be presented at any time
        // after it. Working from the difference lets a test call this repeatedly.
        const uint64_t before = renderer->presentedPictureCount();
        renderer->deliver(std::move(picture));
        waitPresentedAndIdle(before + 1);
    }

    QQuickWindow window;
    viewer::StreamVideoItem* item = new viewer::StreamVideoItem;
    // Held by shared pointer, so a test can put a renderer with other settings in its place before
    // attaching it.
    std::shared_ptr<viewer::OpenGLVideoRenderer> renderer =
        std::make_shared<viewer::OpenGLVideoRenderer>();
    // Atomic because the render thread counts while the test reads on the main thread.
    std::atomic<int> frames{0};
};

TEST_F(StreamVideoItemTest, FullAndVideoRangePicturesGrabToThePatternAndToEachOther) {
    renderer->attachItem(item);
    showAndWait();
    const QImage expected = pattern();

    showPicture(makePicture(expected, true, VideoPicture::Chroma::subsampled420));
    const QImage full = grab();
    showPicture(makePicture(expected, false, VideoPicture::Chroma::subsampled420));
    const QImage video = grab();
    showPicture(makePicture(expected, true, VideoPicture::Chroma::full444));
    const QImage full444 = grab();

    // A grab of another size could not be compared pixel by pixel, so the test ends here in that
    // case.
    ASSERT_EQ(full.size(), expected.size());
    const double fullDb = support::psnr(full, expected), videoDb = support::psnr(video, expected);
    const double between = support::psnr(full, video), full444Db = support::psnr(full444, expected);
    std::printf("PSNR 4:2:0 full %.1f dB, video %.1f dB, full vs video %.1f dB, 4:4:4 %.1f dB\n",
                fullDb, videoDb, between, full444Db);
    EXPECT_GE(fullDb, 30);
    EXPECT_GE(videoDb, 30);
    // Treating video range as full range would leave black at 16 and white at 235, so a mix-up of
    // the two shows as a difference between these grabs.
    EXPECT_GE(between, 30);
    EXPECT_GE(full444Db, 30);
    // Without subsampling the hard chroma edges survive: clearly closer than 4:2:0.
    EXPECT_GT(full444Db, fullDb);
}

TEST_F(StreamVideoItemTest, LumaExtremesOfEitherRangeGiveBlackAndWhite) {
    renderer->attachItem(item);
    showAndWait();
    for (const bool fullRange : {true, false}) {
        auto picture = makePicture(solid(qRgb(0, 0, 0)), fullRange, VideoPicture::Chroma::full444);
        // Left half the lowest legal luma, right half the highest, chroma at the midpoint.
        auto* luma = const_cast<uint8_t*>(picture->planes[0]);
        // Writes straight into the picture's luma plane. The bytes belong to a vector that is not
        // const, and the picture has not been delivered yet, so nobody else is reading them.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                luma[y * picture->strides[0] + x] =
                    x < kWidth / 2 ? (fullRange ? 0 : 16) : (fullRange ? 255 : 235);
        showPicture(picture);
        const QImage shown = grab();
        SCOPED_TRACE(fullRange ? "full range" : "video range");
        // The two columns next to the edge are left out, as filtering may blend the halves there.
        // Full-range chroma 128 lies half a step above the true midpoint, which by the BT.709
        // equations lifts blue by about one level, within the tolerance of two.
        EXPECT_TRUE(isBlack(shown, QRect(0, 0, kWidth / 2 - 2, kHeight)));
        // The second point is the very last pixel of the window, where sampling beyond the
        // picture's edge would show.
        for (const QPoint at : {QPoint(kWidth / 2 + 4, 10), QPoint(kWidth - 1, kHeight - 1)}) {
            const QRgb p = shown.pixel(at);
            EXPECT_GE(std::min({qRed(p), qGreen(p), qBlue(p)}), 253) << at.x() << "," << at.y();
        }
    }
}

TEST_F(StreamVideoItemTest, LetterboxBarsAreBlackOnEitherAxis) {
    renderer->attachItem(item);
    showAndWait();
    const QImage white = solid(qRgb(255, 255, 255));
    showPicture(makePicture(white, true, VideoPicture::Chroma::subsampled420));

    // Wider than the picture: the fitted width is 144 × 16 / 9 = 256 of 400, from 72 on.
    resizeWindow(400, kHeight);
    // The count asked for is already reached, so this waits only for the frame loop to stop.
    waitPresentedAndIdle(renderer->presentedPictureCount());
    QImage shown = grab();
    // The bars cover columns 0 to 71 and 328 to 399. Each check keeps two columns away from the
    // picture, so a blended edge does not count against it.
    EXPECT_TRUE(isBlack(shown, QRect(0, 0, 70, kHeight)));
    EXPECT_TRUE(isBlack(shown, QRect(330, 0, 70, kHeight)));
    EXPECT_FALSE(isBlack(shown, QRect(74, 0, 252, kHeight)));
    // Columns 74 to 325 lie inside the picture's 72 to 327. The picture is plain white, so any
    // equally large part of it serves as the reference.
    EXPECT_TRUE(support::psnr(shown.copy(74, 0, 252, kHeight), white.copy(0, 0, 252, kHeight)) >
                40);

    // Taller: the fitted height is 256 × 9 / 16 = 144 of 300, from 78 on.
    resizeWindow(kWidth, 300);
    waitPresentedAndIdle(renderer->presentedPictureCount());
    shown = grab();
    EXPECT_TRUE(isBlack(shown, QRect(0, 0, kWidth, 76)));
    // The picture ends at row 78 + 144 = 222, so this bar is checked from two rows below that down
    // to row 299.
    EXPECT_TRUE(isBlack(shown, QRect(0, 224, kWidth, 76)));
    EXPECT_TRUE(support::psnr(shown.copy(0, 80, kWidth, 140), white.copy(0, 0, kWidth, 140)) > 40);
}

TEST_F(StreamVideoItemTest, TwoPicturesBeforeTheNextFrameShowOnlyTheSecond) {
    renderer->attachItem(item);
    showAndWait();
    // Green comes first so that a window still showing the old picture fails the blue check at the
    // end, just as the red one would.
    showPicture(makePicture(solid(qRgb(0, 255, 0)), true, VideoPicture::Chroma::subsampled420));
    const uint64_t before = renderer->presentedPictureCount();

    // From a decoding thread, as the decoder delivers: both land before the GUI thread, which
    // asks for the frame that takes them, runs again.
    std::thread decoder([&] {
        renderer->deliver(
            makePicture(solid(qRgb(255, 0, 0)), true, VideoPicture::Chroma::subsampled420));
        renderer->deliver(
            makePicture(solid(qRgb(0, 0, 255)), true, VideoPicture::Chroma::subsampled420));
    });
    // Joining blocks the GUI thread, so its event loop cannot run between the two deliveries.
    decoder.join();
    waitPresentedAndIdle(before + 1);
    // Gives a second presentation time to happen, if one was wrongly queued; the wait above would
    // accept a count that is too high, the equality below does not.
    support::runMainQueueFor(100ms);

    EXPECT_EQ(renderer->presentedPictureCount(), before + 1);
    const QRgb centre = grab().pixel(kWidth / 2, kHeight / 2);
    EXPECT_LE(qRed(centre), 2);
    EXPECT_GE(qBlue(centre), 253);
}

TEST_F(StreamVideoItemTest, APictureFromBeforeTheWindowIsDrawnOnceTheItemIsInOne) {
    // Delivered before any item is attached, then attached to an item not yet in a window.
    renderer->deliver(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420));
    // A second item, without a parent, stands for a view that exists before its window does.
    auto* loose = new viewer::StreamVideoItem;
    renderer->attachItem(loose);
    support::runMainQueueFor(100ms);
    // The picture is waiting, but without a window there is nothing to present it in.
    EXPECT_EQ(renderer->presentedPictureCount(), 0u);

    // Takes the fixture's own item out of the window, so that the loose one is alone in it.
    item->setParentItem(nullptr);
    loose->setParentItem(window.contentItem());
    loose->setSize(window.size());
    showAndWait();
    waitPresentedAndIdle(1);
    EXPECT_GE(support::psnr(grab(), pattern()), 30);
    // The item is deleted while still attached, with no detaching call first, so the check below
    // proves that the renderer notices and keeps no dangling pointer.
    delete loose;
    EXPECT_EQ(renderer->attachedItem(), nullptr);
}

TEST_F(StreamVideoItemTest, AttachingTheSameItemAgainDoesNothingAndDetachingStopsDrawing) {
    renderer->attachItem(item);
    showAndWait();
    showPicture(makePicture(solid(qRgb(255, 255, 255)), true, VideoPicture::Chroma::full444));
    const uint64_t before = renderer->presentedPictureCount();

    // A second attachment that was treated as new would draw the last picture again and raise the
    // count within the wait that follows.
    renderer->attachItem(item);
    support::runMainQueueFor(300ms);
    EXPECT_EQ(renderer->presentedPictureCount(), before);

    renderer->attachItem(nullptr);
    EXPECT_EQ(item->renderer(), nullptr);
    // Red after white tells the cases apart: neither the old picture nor the new one may be left
    // in the window, which must turn black.
    renderer->deliver(makePicture(solid(qRgb(255, 0, 0)), true, VideoPicture::Chroma::full444));
    support::runMainQueueFor(300ms);
    EXPECT_EQ(renderer->presentedPictureCount(), before);
    EXPECT_TRUE(isBlack(grab(), QRect(0, 0, kWidth, kHeight)));
}

TEST_F(StreamVideoItemTest, AResizeRedrawsTheLastPictureWithoutANewOne) {
    renderer->attachItem(item);
    showAndWait();
    showPicture(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420));
    const uint64_t before = renderer->presentedPictureCount();

    resizeWindow(kWidth * 2, kHeight * 2);
    // The redraw after the resize counts as a presentation although nothing was delivered, hence
    // one more than before.
    waitPresentedAndIdle(before + 1);
    const QImage shown = grab();
    ASSERT_EQ(shown.size(), QSize(kWidth * 2, kHeight * 2));
    // The grab is halved again to compare it with the pattern. Enlarging and reducing both soften
    // the hard edges, so the limit is lower than the 30 dB used at the original size.
    EXPECT_GE(support::psnr(
                  shown.scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                  pattern()),
              25);
}

TEST_F(StreamVideoItemTest, AnItemMadeWithItsParentFollowsTheWindowsFrames) {
    // This item is in the window from its constructor on, with no later setParentItem call, so
    // following the window's frames must not depend on that call.
    auto* born = new viewer::StreamVideoItem(window.contentItem());
    born->setSize(window.size());
    renderer->attachItem(born);
    showAndWait();
    const auto picture = makePicture(pattern(), true, VideoPicture::Chroma::subsampled420);
    // One picture is delivered at a time and the next only after the count has risen by one. The
    // same picture object is used throughout, so deliveries are counted and not changes of
    // content.
    for (uint64_t shown = 1; shown <= 4; ++shown) {
        renderer->deliver(picture);
        ASSERT_TRUE(support::runMainQueueUntil(3s, [&] {
            return renderer->presentedPictureCount() == shown;
        })) << shown;
    }
    // Detached first and then deleted, the orderly counterpart of deleting an item that is still
    // attached.
    renderer->attachItem(nullptr);
    delete born;
}

TEST_F(StreamVideoItemTest, SteadyPicturesReportTheirRateAndTheLoopStopsWhenTheyDo) {
    renderer->attachItem(item);
    std::mutex lock;
    std::vector<int> reports;
    renderer->setOnRenderFps([&](int fps) {
        std::lock_guard guard(lock);
        reports.push_back(fps);
    });
    showAndWait();
    // Lets the frames caused by showing the window pass, so that they are not counted as draws for
    // pictures.
    support::runMainQueueFor(200ms);

    // 30 pictures a second for 1.8 s: one report at a second, and when the pictures stop the
    // window then 1.15 s old is reported, lower, before the loop stops.
    // As before a connection: the one-second window starts with the stream.
    renderer->reset();
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        const auto picture = makePicture(pattern(), true, VideoPicture::Chroma::subsampled420);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 54; ++i) {
            // Sleeping until a time reckoned from the start keeps delays from adding up. The last
            // of the 54 pictures is due at 53 × 33.333 ms, about 1.77 s.
            std::this_thread::sleep_until(start + i * 33333us);
            renderer->deliver(picture);
        }
        done = true;
    });
    const int framesBefore = frames;
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return done.load(); }));
    decoder.join();
    // Fifty-four pictures over 1.8 s make 30 draws a second if each is drawn once. The limit of 40
    // allows 72 frames, which leaves room for a few extra redraws.
    const double drawsPerSecond = (frames - framesBefore) / 1.8;
    std::printf("window frames while pictures came: %.0f a second\n", drawsPerSecond);
    // A draw for each new picture, not one after every swap while pictures come.
    EXPECT_LE(drawsPerSecond, 40);
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return !renderer->isDisplayLinkRunning(); }));

    // The reports are copied under the lock, so the checks and the printing can run without
    // holding up the callback.
    std::vector<int> seen;
    {
        std::lock_guard guard(lock);
        seen = reports;
    }
    ASSERT_GE(seen.size(), 2u);
    std::printf("reported rates:");
    for (int fps : seen)
        std::printf(" %d", fps);
    std::printf("\n");
    EXPECT_NEAR(seen.front(), 30, 6);
    EXPECT_LT(seen.back(), seen.front());

    // Paused: the window draws nothing more.
    support::runMainQueueFor(100ms);
    // The count is taken after a short run of the queue, so that a last frame still under way is
    // not charged to the pause.
    const int framesWhenPaused = frames;
    support::runMainQueueFor(600ms);
    EXPECT_EQ(frames - framesWhenPaused, 0);
}

// The RGB that a 4:2:0 full-range picture stands for, by the BT.709 equations, each pixel with
// the chroma sample it lies in (the stream's pattern has smooth chroma, so the renderer's
// filtering between samples changes next to nothing).
QImage rgbOf(const platform::I420Image& picture) {
    QImage image(picture.width(), picture.height(), QImage::Format_RGB32);
    const auto clampByte = [](double value) {
        // The equations can leave the range 0 to 1 for some byte combinations, so the value is
        // clamped before it is scaled to a byte.
        return int(std::lround(std::clamp(value, 0.0, 1.0) * 255));
    };
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // Two columns and two rows share a sample: the pixel at x = 5, y = 3 reads column 2 of
            // chroma row 1. These planes have no padding, so the widths serve as strides.
            const size_t chroma = size_t(y / 2) * picture.chromaWidth() + size_t(x / 2);
            const double luma = picture.y()[size_t(y) * picture.width() + x] / 255.0;
            const double cb = picture.u()[chroma] / 255.0 - 0.5;
            const double cr = picture.v()[chroma] / 255.0 - 0.5;
            // This undoes makePicture's conversion. The green factors follow from the luma
            // weights: 0.0722 × 1.8556 / 0.7152 = 0.187324 and 0.2126 × 1.5748 / 0.7152 =
            // 0.468124.
            image.setPixel(
                x, y,
                qRgb(clampByte(luma + 1.5748 * cr), clampByte(luma - 0.187324 * cb - 0.468124 * cr),
                     clampByte(luma + 1.8556 * cb)));
        }
    }
    return image;
}

class StreamIntoTheWindowTest : public StreamVideoItemTest,
                                public ::testing::WithParamInterface<platform::VideoCodec> {};

// What a host sends, made by the host's own encoders, goes through the media pipeline's
// admission and decoder into the item, and the window shows the picture that was encoded.
TEST_P(StreamIntoTheWindowTest, EncodedPicturesAreDecodedAndShown) {
    renderer->attachItem(item);
    showAndWait();
    FakeAudioSystem audio;
    stream::OpusAudioPlayer player(std::nullopt, audio);
    // The pipeline gets a plain pointer. The fixture owns the renderer and outlives this local
    // object.
    viewer::StreamMediaPipeline pipeline(player, renderer.get());
    std::atomic<int> keyFrameRequests{0};
    pipeline.setCallbacks({.onFormatChanged = {},
                           .onFirstFrameRendered = {},
                           .onNeedKeyFrame = [&] { ++keyFrameRequests; },
                           .onSendTcpVideoAck = {},
                           .onDecodeMetrics = {},
                           .onRenderFps = {}});
    const uint64_t generation = pipeline.resetForReconnect();

    viewer::test::TestStreamEncoder encoder(GetParam(), kWidth, kHeight, 4'000'000);
    ASSERT_TRUE(encoder.ready());
    // Encoded first and sent at once, so that the pictures come faster than the item's idle
    // pause and the last one shown is the last one sent.
    constexpr int kFrames = 10;
    std::vector<std::vector<uint8_t>> packets;
    for (int frame = 0; frame < kFrames; ++frame) {
        const auto sample = encoder.encode(frame);
        ASSERT_TRUE(sample);
        // The config packet of a key frame goes into the list ahead of the frame packet made from
        // the same sample, and the packets are sent in list order.
        if (sample->keyFrame)
            packets.push_back(viewer::test::configPacketOf(*sample));
        packets.push_back(viewer::test::framePacketOf(*sample, uint32_t(frame * 33)));
    }
    for (const auto& packet : packets)
        EXPECT_TRUE(pipeline.tryHandleMediaPacket(packet, false, generation));
    // Presented pictures may skip some that came faster than the window draws, never the last.
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] {
        return renderer->presentedPictureCount() >= 1 && !renderer->isDisplayLinkRunning();
    }));
    // Had the pipeline lost its place in the stream, it would have asked for a new key frame.
    EXPECT_EQ(keyFrameRequests, 0);
    // Frames are numbered from 0, so the last of the ten is number 9; an earlier one left in the
    // window would not match its pattern.
    const QImage expected = rgbOf(*viewer::test::movingPattern(kFrames - 1, kWidth, kHeight));
    const double shown = support::psnr(grab(), expected);
    EXPECT_GE(shown, 30);
    std::cout << "shown against the encoded picture: " << shown << " dB\n";
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamIntoTheWindowTest,
                         ::testing::Values(platform::VideoCodec::h264, platform::VideoCodec::hevc),
                         [](const auto& info) {
                             // The names become part of the test names, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return info.param == platform::VideoCodec::h264 ? "H264" : "HEVC";
                         });

// What the renderer was told it cannot show, from the render thread.
struct FailureReports {
    // The callback keeps a pointer to this object. The mutex member makes the struct impossible to
    // copy or move, so the address stays right.
    explicit FailureReports(viewer::OpenGLVideoRenderer& renderer) {
        renderer.setOnFailure([this](const QString& reason) {
            std::lock_guard guard(lock);
            reasons.push_back(reason);
        });
    }
    // Returns a copy and clears nothing, so the list only grows and tests compare its size before
    // and after.
    std::vector<QString> taken() {
        std::lock_guard guard(lock);
        return reasons;
    }
    std::mutex lock;
    std::vector<QString> reasons;
};

// Asks a context of its own, as the limit is needed before the window has drawn anything. It
// returns 0 if no context can be had, which the caller checks for.
GLint maxTextureSize() {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface))
        return 0;
    GLint size = 0;
    context.functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    context.doneCurrent();
    return size;
}

TEST_F(StreamVideoItemTest, ShadersThatDoNotBuildAreReportedOnceUntilTheNextReset) {
    // Replaces the fixture's renderer before anything is attached. The fragment text is not valid
    // GLSL, so building the program has to fail.
    renderer = std::make_shared<viewer::OpenGLVideoRenderer>(
        base::Clock::system(), viewer::VideoShaderTexts{nullptr, "void main() { oops }"});
    FailureReports reports(*renderer);
    renderer->attachItem(item);
    showAndWait();
    support::runMainQueueFor(100ms);
    EXPECT_TRUE(reports.taken().empty()) << "nothing is built before a picture comes";

    // In round 0 the first picture brings report 1 and the second brings none. After the reset,
    // round 1 must bring report 2 in the same way.
    for (int round = 0; round < 2; ++round) {
        renderer->deliver(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420));
        ASSERT_TRUE(
            support::runMainQueueUntil(5s, [&] { return reports.taken().size() > size_t(round); }));
        renderer->deliver(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420));
        support::runMainQueueFor(200ms);
        ASSERT_EQ(reports.taken().size(), size_t(round) + 1);
        EXPECT_TRUE(reports.taken().back().contains(QStringLiteral("shader")))
            << reports.taken().back().toStdString();
        // A new connection resets the renderer: its pictures fail, and are reported, again.
        renderer->reset();
    }
    EXPECT_TRUE(isBlack(grab(), QRect(0, 0, kWidth, kHeight)));
}

TEST_F(StreamVideoItemTest, PicturesTheTexturesCannotTakeAreReportedAndNotShown) {
    const GLint largest = maxTextureSize();
    ASSERT_GT(largest, 0);
    // Alters a copy, so the picture passed in stays as it was. The copy points to the same sample
    // bytes and shares their owner.
    const auto altered = [](viewer::SharedVideoPicture picture, auto change) {
        auto copy = std::make_shared<VideoPicture>(*picture);
        change(*copy);
        return viewer::SharedVideoPicture(copy);
    };
    // One column more than the driver's limit, and only two rows high to keep the picture small.
    QImage wide(largest + 1, 2, QImage::Format_RGB32);
    wide.fill(qRgb(0, 255, 0));
    const auto tooWide = makePicture(wide, true, VideoPicture::Chroma::full444);
    const auto noChroma = altered(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420),
                                  [](VideoPicture& p) { p.planes[1] = nullptr; });
    // A stride of 255 for 256 pixels would make each row overlap the next, and the last row would
    // be read beyond its stated length.
    const auto shortRows =
        altered(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420),
                [](VideoPicture& p) { p.strides[0] = kWidth - 1; });
    // The expected fragments are parts of the picture's size, so each report must name the picture
    // it refused and not just say that something failed.
    const struct {
        const char* name;
        viewer::SharedVideoPicture picture;
        QString inReason;
    } cases[] = {{"wider than a texture", tooWide, QString::number(largest + 1)},
                 {"a plane missing", noChroma, QStringLiteral("x144")},
                 {"rows shorter than the picture", shortRows, QStringLiteral("256x")}};

    FailureReports reports(*renderer);
    renderer->attachItem(item);
    showAndWait();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with a reset, since without it a later failure would not be reported
        // again and this wait would time out.
        const size_t before = reports.taken().size();
        renderer->deliver(c.picture);
        ASSERT_TRUE(
            support::runMainQueueUntil(5s, [&] { return reports.taken().size() > before; }));
        EXPECT_TRUE(reports.taken().back().contains(c.inReason))
            << reports.taken().back().toStdString();
        EXPECT_TRUE(isBlack(grab(), QRect(0, 0, kWidth, kHeight)));
        renderer->reset();
    }
    // A picture the textures take is shown as before.
    showPicture(makePicture(pattern(), true, VideoPicture::Chroma::subsampled420));
    EXPECT_GE(support::psnr(grab(), pattern()), 30);
    // One report for each bad picture and none for the good one that followed.
    EXPECT_EQ(reports.taken().size(), std::size(cases));
}

TEST(VideoShaders, TheShippedTextsBuildAndABrokenOneGivesNoProgramSilently) {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent(&surface));
    QOpenGLFunctions& gl = *context.functions();
    const QString glRenderer =
        QString::fromLatin1(reinterpret_cast<const char*>(gl.glGetString(GL_RENDERER)));
    // Confirms that the software rasteriser asked for in main is really in use, since the picture
    // comparisons count on its pixels.
    EXPECT_TRUE(glRenderer.contains("llvmpipe")) << glRenderer.toStdString();

    using viewer::VideoShaderSource;
    // The range is an argument of the build, so each variant has to be compiled and linked on its
    // own.
    for (const bool videoRange : {false, true}) {
        const GLuint program = viewer::buildVideoProgram(gl, VideoShaderSource::vertex,
                                                         VideoShaderSource::fragment, videoRange);
        EXPECT_NE(program, 0u);
        gl.glDeleteProgram(program);
    }

    // Static, because a message handler is a plain function pointer and its lambda can capture
    // nothing; atomic, because Qt may call a handler from other threads.
    static std::atomic<int> messages{0};
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) { ++messages; });
    EXPECT_EQ(
        viewer::buildVideoProgram(gl, VideoShaderSource::vertex, "void main() { oops }", false),
        0u);
    // The earlier handler goes back before the check, so that messages from later code are neither
    // counted nor swallowed.
    qInstallMessageHandler(previous);
    EXPECT_EQ(messages.load(), 0);
    context.doneCurrent();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The folder, the display and the application are destroyed in reverse order, so the
    // application closes its connection before the X server ends, and the server ends before its
    // folder goes.
    support::ScratchFolder scratch;
    support::XvfbDisplay xvfb(scratch);
    // Replaces any DISPLAY already set, so the windows open on the test's own server. This and the
    // settings below must come before QGuiApplication, which picks its platform and connects as it
    // is constructed.
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Mesa's software rasteriser, whatever hardware the machine has: the same pixels everywhere.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The choice has to be made before the first window sets up its scene graph; the renderer
    // under test draws with OpenGL and could not work on another backend.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
