// A session whose video cannot be shown ends as disconnected with the reason, and tells the
// device's log, instead of claiming to be live over a black window.

#include <gtest/gtest.h>

#include "../fakes/FakeAudioSystem.h"
#include "../support/MainLoop.h"
#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "base/L10n.h"
#include "stream/StreamPacketsFromHost.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamViewerController.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;

const QString kStream = QStringLiteral("/stream");
const QString kControl = QStringLiteral("/control");

// Runs a controller with a real OpenGLVideoRenderer that the fixture shares, so a test can report
// a failure into the very object the session draws with. Lines for the device's log are collected
// in log_.
class StreamVideoFailureTest : public ::testing::Test {
protected:
    // Clears the language here as well, since a fatal assertion may leave a test early. Deferred
    // deletions run now, while the clock and the bridge still exist.
    void TearDown() override {
        base::L10n::overrideForTesting(std::nullopt);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<StreamViewerController> makeController() {
        model::DeviceInfo device;
        device.slug = QStringLiteral("studio");
        device.name = QStringLiteral("Studio");
        StreamViewerController::Environment environment;
        environment.audio = std::make_shared<FakeAudioSystem>();
        environment.clock = &clock_;
        environment.renderer = renderer_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        // The environment points into the fixture, here and for the clock, so a controller must
        // not outlive it.
        environment.log = [this](const QString& line) { log_.push_back(line); };
        return std::make_unique<StreamViewerController>(
            device, model::StreamTransportMode::lan,
            [this](model::StreamTransportMode,
                   std::function<void(network::ResolvedStreamRoute)> done) {
                network::ResolvedStreamRoute route;
                route.wsURL = bridge_.streamURL();
                route.routeLabel = QStringLiteral("LAN");
                done(route);
            },
            nullptr, [] {}, [] {}, [] {}, environment);
    }

    bool waitFor(const std::function<bool()>& done) {
        // The limit is real time; the manual clock does not move while waiting.
        return support::runMainQueueUntil(8000ms, done);
    }

    // Waits for this connect's own sockets: those of an earlier session on the bridge may not
    // have seen their close yet.
    void connectAndWait(StreamViewerController& controller) {
        // Taken before connecting, because the comparison below is against these counts. In the
        // second language's pass they start at 1, so a leftover open socket alone does not satisfy
        // the wait.
        const int streams = bridge_.openedCount(kStream);
        const int controls = bridge_.openedCount(kControl);
        controller.connect(false);
        ASSERT_TRUE(waitFor([&] {
            return bridge_.openedCount(kStream) > streams &&
                   bridge_.openedCount(kControl) > controls && bridge_.isOpen(kStream) &&
                   bridge_.isOpen(kControl);
        }));
    }

    // A real H.264 key frame, after `config` or after its own parameter sets.
    void sendKeyFrame(std::optional<std::vector<uint8_t>> config = std::nullopt) {
        test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        ASSERT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        ASSERT_TRUE(sample);
        // The configuration has to come before the frame. The frame is a good one in either case,
        // so with a refused `config` only the parameter sets can be at fault.
        bridge_.send(kStream, config.value_or(test::configPacketOf(*sample)));
        bridge_.send(kStream, test::framePacketOf(*sample, 0));
    }

    // Needs a log_ that was empty when the session began, as it demands exactly one line. The log
    // line is English in both languages; the message shown is translated but carries the same
    // reason.
    void expectEndedShowingNothing(StreamViewerController& controller, bool chinese) {
        ASSERT_TRUE(waitFor([&] { return controller.errorMessage().has_value(); }))
            << controller.connectionState().toStdString();
        EXPECT_FALSE(controller.isConnected());
        EXPECT_FALSE(controller.isAutoReconnecting());
        EXPECT_EQ(controller.connectionState(),
                  chinese ? QStringLiteral("连接已断开") : QStringLiteral("Disconnected"));
        ASSERT_EQ(log_.size(), 1u);
        // Cuts the reason out of the line: without its prefix, "Cannot show the video (the shaders
        // do not build)." leaves "the shaders do not build).", and chopped(2) below drops the last
        // two characters.
        const QString reason = log_.front().mid(QStringLiteral("Cannot show the video (").size());
        EXPECT_TRUE(log_.front().startsWith(QStringLiteral("Cannot show the video (")));
        EXPECT_TRUE(log_.front().endsWith(QStringLiteral(").")));
        EXPECT_FALSE(log_.front().contains(QLatin1Char('\n')));
        const QString shownReason = reason.chopped(2);
        EXPECT_FALSE(shownReason.isEmpty());
        EXPECT_EQ(*controller.errorMessage(),
                  chinese ? QStringLiteral("无法显示画面（%1）。").arg(shownReason)
                          : QStringLiteral("Cannot show the video (%1).").arg(shownReason));
    }

    base::ManualClock clock_;
    // Takes clock_ by reference, so it must stay declared after it.
    std::shared_ptr<OpenGLVideoRenderer> renderer_ = std::make_shared<OpenGLVideoRenderer>(clock_);
    support::LoopbackBridge bridge_;
    std::vector<QString> log_;
};

TEST_F(StreamVideoFailureTest, ADecoderThatCannotOpenEndsTheSessionInEitherLanguage) {
    // An SPS that libavcodec refuses when the decoder opens.
    const std::vector<uint8_t> refusedSps = {0x67, 0x64, 0x00, 0x1f, 0xff, 0xff};
    const std::vector<uint8_t> pps = {0x68, 0xce};
    // Only packs the sets: the result is asserted to exist although the decoder will refuse this
    // SPS.
    const auto config = stream::buildH264Config({320, 240, refusedSps, pps});
    ASSERT_TRUE(config);
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        base::L10n::overrideForTesting(chinese);
        // The previous language's line would otherwise make the count two.
        log_.clear();
        auto controller = makeController();
        connectAndWait(*controller);
        sendKeyFrame(*config);
        // A fatal failure returns only from the helper. Stopping here keeps log_.front() below
        // from reading an empty vector.
        ASSERT_NO_FATAL_FAILURE(expectEndedShowingNothing(*controller, chinese));
        EXPECT_TRUE(log_.front().contains(QStringLiteral("H.264"))) << log_.front().toStdString();
    }
}

TEST_F(StreamVideoFailureTest, ARendererThatCannotShowALiveStreamEndsItOnce) {
    auto controller = makeController();
    connectAndWait(*controller);
    sendKeyFrame();
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));

    // The second report must add no second log line; the helper's check for exactly one proves it.
    renderer_->reportFailure(QStringLiteral("the shaders do not build"));
    renderer_->reportFailure(QStringLiteral("the shaders do not build"));
    expectEndedShowingNothing(*controller, false);
    EXPECT_EQ(*controller->errorMessage(),
              QStringLiteral("Cannot show the video (the shaders do not build)."));

    // A connect by hand tries again, and the renderer may report again.
    controller->connect(false);
    EXPECT_FALSE(controller->errorMessage());
    ASSERT_TRUE(
        waitFor([&] { return bridge_.openedCount(kStream) == 2 && bridge_.isOpen(kStream); }));
    sendKeyFrame();
    ASSERT_TRUE(waitFor([&] { return controller->isConnected(); }));
    renderer_->reportFailure(QStringLiteral("the shaders do not build"));
    // The helper does not fit here, since log_ still holds the first failure. Two lines in the end
    // show that the limit of one report applies to each connect, not to the renderer's whole life.
    ASSERT_TRUE(waitFor([&] { return !controller->isConnected(); }));
    EXPECT_EQ(log_.size(), 2u);
}

}  // namespace
}  // namespace viewer
