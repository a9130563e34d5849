#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <QBuffer>
#include <QImage>

#include "../../fakes/FakeAudioSystem.h"
#include "MainLoop.h"
#include "base/MainQueue.h"
#include "stream/StreamPacketsFromHost.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pngOf(int width, int height) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    picture.save(&buffer, "PNG");
    return {png.begin(), png.end()};
}

// Pixmaps need the GUI application of this program, so the session's cursors are tested here.
TEST(StreamViewerCursor, AHotSpotOffThePictureIsKeptWithinIt) {
    StreamViewerController::Environment environment;
    environment.audio = std::make_shared<FakeAudioSystem>();
    environment.screenMaxFps = [] { return std::optional<double>(60); };
    environment.meshIsRunning = [] { return false; };
    StreamViewerController controller(
        {}, model::StreamTransportMode::lan,
        [](model::StreamTransportMode, std::function<void(network::ResolvedStreamRoute)>) {},
        nullptr, [] {}, [] {}, [] {}, environment);
    StreamVideoItem view;
    controller.setDisplayView(&view);

    // A 32-pixel picture drawn at 16 points.
    const std::vector<uint8_t> png = pngOf(32, 32);
    const struct {
        float hotX, hotY;
        QPointF expected;
    } cases[] = {
        {4.5f, 2, {4.5, 2}},
        {1e20f, -1e20f, {16, 0}},
        {-3, 40, {0, 16}},
    };
    for (const auto& c : cases) {
        controller.handleIncomingPacket(stream::buildCursorImage({c.hotX, c.hotY, 16, 16, png}));
        EXPECT_TRUE(support::runMainQueueUntil(2000ms,
                                               [&] {
                                                   return controller.appliedCursor() &&
                                                          controller.appliedCursor()->hotSpot ==
                                                              c.expected;
                                               }))
            << c.hotX << ", " << c.hotY;
    }

    // A spot that is not a number names no point at all: the packet is refused and the last
    // cursor stays. Whatever it had set off is done once the decoding is idle and a task queued
    // after it on the main thread has run.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    controller.handleIncomingPacket(stream::buildCursorImage({nan, 3, 16, 16, png}));
    controller.waitUntilIdle();
    bool markerRan = false;
    base::mainQueue().async([&] { markerRan = true; });
    ASSERT_TRUE(support::runMainQueueUntil(2000ms, [&] { return markerRan; }));
    ASSERT_TRUE(controller.appliedCursor());
    EXPECT_EQ(controller.appliedCursor()->hotSpot, QPointF(0, 16));
}

}  // namespace
}  // namespace viewer
