// The video item in a window that Qt Quick draws with its software scene graph, where nothing
// can draw the pictures: the renderer says so instead of leaving the window black in silence.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdlib>
#include <mutex>

#include "MainLoop.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"

using namespace std::chrono_literals;

namespace {

// Feeds grey pictures to a renderer attached to an item in a software-drawn window and collects
// the failure reasons it reports. The window is first shown without a picture, which must report
// nothing; the first picture must bring one reason and the second none. main picks the software
// backend through the environment, and the test depends on that choice.
viewer::SharedVideoPicture greyPicture(int width, int height) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(width) * height * 3 / 2, 128);
    auto picture = std::make_shared<viewer::VideoPicture>();
    picture->width = width;
    picture->height = height;
    picture->chroma = viewer::VideoPicture::Chroma::subsampled420;
    picture->fullRange = true;
    picture->strides = {width, width / 2, width / 2};
    // The planes lie one after another in one buffer: for 64 x 36 they start at 0, 2304 and 2880,
    // and 3456 bytes are used.
    picture->planes = {bytes->data(), bytes->data() + size_t(width) * height,
                       bytes->data() + size_t(width) * height * 5 / 4};
    // The planes are raw pointers, so the picture has to keep the buffer alive itself.
    picture->owner = bytes;
    return picture;
}

TEST(SoftwareSceneGraph, APictureIsReportedAsNotShownOnceWithTheReason) {
    QQuickWindow window;
    ASSERT_NE(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
    window.resize(160, 90);
    viewer::StreamVideoItem item(window.contentItem());
    item.setSize(window.size());
    auto renderer = std::make_shared<viewer::OpenGLVideoRenderer>();
    std::mutex lock;
    std::vector<QString> reasons;
    renderer->setOnFailure([&](const QString& reason) {
        std::lock_guard guard(lock);
        reasons.push_back(reason);
    });
    renderer->attachItem(&item);
    window.show();

    const auto reported = [&] {
        std::lock_guard guard(lock);
        return reasons.size();
    };
    // A window without pictures is only black: nothing to report.
    support::runMainQueueFor(300ms);
    EXPECT_EQ(reported(), 0u);

    renderer->deliver(greyPicture(64, 36));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return reported() > 0; }));
    renderer->deliver(greyPicture(64, 36));
    support::runMainQueueFor(300ms);
    // Held to the end of the test, so reported() must not be called from here on: it would lock
    // the same mutex again.
    std::lock_guard guard(lock);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons.front().contains(QStringLiteral("OpenGL")))
        << reasons.front().toStdString();
    renderer->attachItem(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Both variables have to be set before the application object exists, because Qt picks its
    // platform plugin while constructing it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
