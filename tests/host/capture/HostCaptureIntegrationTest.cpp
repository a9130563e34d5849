// The engine capturing an X server of the test's own and encoding it with the real encoders;
// what reaches a subscriber is decoded by libavcodec and compared with what was drawn.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <mutex>

#include "../EngineFakes.h"
#include "EncodedStreamDecoder.h"
#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "host/HostCapturePipeline.h"
#include "host/HostStreamEngine.h"
#include "host/VirtualDisplayIDStore.h"
#include "host/VirtualDisplayManager.h"
#include "platform/linux/BgrxToI420.h"
#include "platform/linux/RandrVirtualDisplaySystem.h"
#include "platform/linux/SoftwareVideoEncoderSystem.h"
#include "platform/linux/X11ScreenCapture.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace host;
using namespace stream;
using namespace std::chrono_literals;
using support::waitUntil;

namespace {

// Desktop-like content: soft gradients, flat colour blocks and thin lines, shifted by `phase`.
std::vector<uint8_t> drawPattern(int width, int height, int phase) {
    // Widened before multiplying, so the size is computed in size_t. Rows follow one another
    // without padding, four bytes to a pixel.
    std::vector<uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel = &bgrx[(static_cast<std::size_t>(y) * width + x) * 4];
            // Blocks are 160 by 120 pixels and cycle through four kinds. At x 200, y 130 and phase
            // 24 this is (1 + 1) % 4 = 2, which gives blue 2 * 60 + 40 = 160.
            const int block = ((x + phase) / 160 + y / 120) % 4;
            // With a phase the value can pass 255 near the right edge, where the cast wraps it: x
            // 1279, width 1280 and phase 24 give 259, stored as 3. That is just one more edge in
            // the picture, and the expected picture is made from the same bytes.
            uint8_t r = static_cast<uint8_t>((x + phase) * 255 / width);
            uint8_t g = static_cast<uint8_t>(y * 255 / height);
            uint8_t b = static_cast<uint8_t>(block * 60 + 40);
            if (block == 3) {
                r = 230;
                g = 80;
                b = 30;
            }
            // Comes last so that the lines run over gradients and blocks alike. Only the vertical
            // ones move with the phase.
            if ((y % 40) == 0 || ((x + phase) % 200) == 0)
                r = g = b = 20;
            pixel[0] = b;
            pixel[1] = g;
            pixel[2] = r;
            pixel[3] = 0;
        }
    }
    return bgrx;
}

// An X client that covers a rectangle of the screen with a picture.
class Painter {
public:
    // Throws when the display cannot be opened, so a constructed painter has a connection; the
    // window waits for the first paint().
    explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_)
            throw std::runtime_error("cannot open " + display);
    }
    ~Painter() {
        if (window_)
            XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // The first call creates the window and so fixes its place and size. Later calls only replace
    // the pixels inside it; a different x or y would not move it.
    void paint(int x, int y, int width, int height, std::vector<uint8_t>& bgrx) {
        if (!window_) {
            XSetWindowAttributes attributes{};
            // Keeps a window manager from placing or framing the window, so the picture lands
            // exactly at x, y.
            attributes.override_redirect = True;
            window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect,
                                    &attributes);
            XMapRaised(display_, window_);
            // The window has to be mapped before the pixels are put, because X does not keep what
            // is drawn into an unmapped window.
            XSync(display_, False);
        }
        // The image wraps the caller's buffer without copying it. Depth 24 in 32-bit units leaves
        // the fourth byte of each pixel unused.
        XImage* image =
            XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                         reinterpret_cast<char*>(bgrx.data()), width, height, 32, width * 4);
        XPutImage(display_, window_, DefaultGC(display_, DefaultScreen(display_)), image, 0, 0, 0,
                  0, width, height);
        image->data = nullptr;  // the pixels belong to the caller
        XDestroyImage(image);
        // Waits until the server has handled the drawing, so the picture is on the screen when
        // paint() returns.
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_ = 0;
};

// Turns the drawn pixels into planar YUV, the form in which psnr() compares them with a decoded
// frame. The stride is width * 4 because drawPattern packs its rows.
platform::I420Image expectedPicture(const std::vector<uint8_t>& bgrx, int width, int height) {
    platform::I420Image picture(width, height);
    platform::convertBgrxToI420(bgrx.data(), width * 4, picture);
    return picture;
}

// What one subscriber received, with the parameter sets and frames read back.
class Viewer : public test::RecordingSubscriber {
public:
    // One more than the highest index that sample() accepts; tests wait on this before they ask
    // for a frame.
    std::size_t frameCount() const { return ofType(StreamPacketType::videoFrame).size(); }

    // The index-th video frame as an encoded sample, with the parameter sets sent last before it.
    platform::EncodedSample sample(std::size_t index) const {
        // Filled while walking the packets in order: each configuration packet replaces the
        // parameter sets and codec held so far, so at the wanted frame they are those sent last
        // before it.
        platform::EncodedSample sample;
        std::size_t seen = 0;
        for (const auto& packet : packets()) {
            if (packet.empty())
                continue;
            if (packet[0] == static_cast<uint8_t>(StreamPacketType::h264Config)) {
                const auto config = readH264Config(packet);
                // Decoders need the sets in this order: SPS then PPS for H.264, with a VPS ahead
                // of both for HEVC.
                sample.parameterSets = {{config->sps.begin(), config->sps.end()},
                                        {config->pps.begin(), config->pps.end()}};
                sample.codec = platform::VideoCodec::h264;
            } else if (packet[0] == static_cast<uint8_t>(StreamPacketType::hevcConfig)) {
                const auto config = readHevcConfig(packet);
                sample.parameterSets = {{config->vps.begin(), config->vps.end()},
                                        {config->sps.begin(), config->sps.end()},
                                        {config->pps.begin(), config->pps.end()}};
                sample.codec = platform::VideoCodec::hevc;
            } else if (packet[0] == static_cast<uint8_t>(StreamPacketType::videoFrame)) {
                // Counts each video frame, wanted or not. For index 1 the first frame compares 0
                // and is passed over, the second compares 1 and is read.
                if (seen++ != index)
                    continue;
                const auto frame = readVideoFrame(packet);
                sample.keyFrame = frame->isKeyFrame();
                sample.data.assign(frame->frame.begin(), frame->frame.end());
                return sample;
            }
        }
        // Reached when fewer than index + 1 frames have arrived.
        throw std::runtime_error("no such frame");
    }

    // Every video frame so far as one Annex B stream, for ffprobe.
    std::vector<uint8_t> annexB() const {
        std::vector<uint8_t> stream;
        const auto append = [&](std::span<const uint8_t> unit) {
            // Annex B marks the start of a unit with these four bytes, where the samples carry a
            // length in front of each unit.
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), unit.begin(), unit.end());
        };
        for (std::size_t i = 0; i < frameCount(); ++i) {
            const platform::EncodedSample each = sample(i);
            if (each.keyFrame) {
                // Written ahead of each key frame, so a reader can start there; the frames in
                // between rely on the sets already in the stream.
                for (const auto& set : each.parameterSets)
                    append(set);
            }
            const auto units = encodertest::lengthPrefixedUnits(each.data);
            for (const auto unit : *units)
                append(unit);
        }
        return stream;
    }
};

// Wires an X server, screen capture, software encoders and the engine together, with `viewer` as
// the receiving end. It is no gtest class itself, so the parameterised and the plain suite can
// share it. A test calls start() first, with the screen size it needs.
class CaptureFixture {
protected:
    // Builds from the server upwards, as each part needs the one before: capture the server's
    // name, the pipeline the screens, the engine the pipeline. A failed ASSERT leaves only this
    // method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void start(const std::string& screen) {
        xvfb = std::make_unique<support::XvfbDisplay>(folder, screen);
        screens = platform::makeX11ScreenCapture(QString::fromStdString(xvfb->name()));
        ASSERT_TRUE(screens->isAvailable());
        pipeline = std::make_unique<HostCapturePipeline>(
            HostCapturePipeline::Dependencies{.screens = screens,
                                              .encoders = platform::makeSoftwareVideoEncoders(),
                                              .audio = nullptr,
                                              .virtualDisplayIds = &virtualIds,
                                              .declareUserActivity = {},
                                              .clock = nullptr});
        engine = std::make_unique<HostStreamEngine>(
            HostStreamEngine::Dependencies{.capture = *pipeline,
                                           .viewers = viewers,
                                           .lockState = nullptr,
                                           .hasHostCredential = [] { return false; },
                                           .datagramServer = nullptr,
                                           .updateVirtualDisplayRefreshRate = {},
                                           .diagLogPath = logDir.filePath("stream-diag.log"),
                                           .clock = nullptr});
        // The pipeline and the engine need each other, so this second link is made once both
        // exist.
        pipeline->attach(*engine, nullptr);
        painter = std::make_unique<Painter>(xvfb->name());
    }

    // The pipeline lets go of the engine before the engine is destroyed, and the engine goes
    // before the pipeline it was built on. The pipeline is null if start() failed early.
    ~CaptureFixture() {
        if (pipeline)
            pipeline->detach();
        engine.reset();
        pipeline.reset();
    }

    // Writes the stream to a file and returns ffprobe's answer as key=value lines such as
    // "profile=High", for callers to search.
    std::string probe(const std::vector<uint8_t>& stream, platform::VideoCodec codec) {
        const std::string path =
            folder.file(codec == platform::VideoCodec::hevc ? "stream.h265" : "stream.h264");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
        base::ChildProcessRequest request;
        request.program = QStringLiteral("/usr/bin/ffprobe");
        request.arguments = {QStringLiteral("-v"),
                             QStringLiteral("error"),
                             QStringLiteral("-show_entries"),
                             QStringLiteral("stream=profile,pix_fmt,color_range,color_space"),
                             QStringLiteral("-of"),
                             QStringLiteral("default=nw=1"),
                             QString::fromStdString(path)};
        request.timeout = 20s;
        const base::ChildProcessResult result = base::runProcess(request);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method has to
        // return a string.
        EXPECT_TRUE(result.succeeded()) << result.standardError.toStdString();
        return result.standardOutput.toStdString();
    }

    support::ScratchFolder folder;
    // Declared ahead of the painter and so destroyed after it: the painter closes its connection
    // while the server is still running.
    std::unique_ptr<support::XvfbDisplay> xvfb;
    std::shared_ptr<platform::ScreenCaptureSystem> screens;
    VirtualDisplayIDStore virtualIds;
    test::FakeViewerServices viewers;
    QTemporaryDir logDir;
    Viewer viewer;
    std::unique_ptr<Painter> painter;
    std::unique_ptr<HostCapturePipeline> pipeline;
    std::unique_ptr<HostStreamEngine> engine;
};

struct CodecCase {
    platform::VideoCodec codec;
    int width;
    int height;
    int fps;
};

class HostCaptureIntegrationTest : public CaptureFixture,
                                   public ::testing::TestWithParam<CodecCase> {};
class VirtualDisplayCaptureTest : public CaptureFixture, public ::testing::Test {};

// Follows one stream through a single decoder: frame 0 is the first key frame, frame 1 the
// requested one, and frame 2 the first after the screen changes. Every frame has to be decoded in
// turn, because the ones between key frames build on those before them.
TEST_P(HostCaptureIntegrationTest, TheScreenArrivesEncodedOnlyWhenItChangesOrAKeyFrameIsAsked) {
    const platform::VideoCodec codec = GetParam().codec;
    const bool hevc = codec == platform::VideoCodec::hevc;
    const int kWidth = GetParam().width;
    const int kHeight = GetParam().height;
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"));
    std::vector<uint8_t> first = drawPattern(kWidth, kHeight, 0);
    // Painted before anyone subscribes, so the first frame already shows the pattern.
    painter->paint(0, 0, kWidth, kHeight, first);

    // Set before the subscriber joins, as it decides the codec of the first frame; without HEVC
    // support H.264 is expected.
    engine->setClientSupport({.hevc = hevc});
    engine->updateQuality(8000, GetParam().fps, 100);
    engine->addSubscriber(QUuid::createUuid(), false, viewer.send());
    ASSERT_TRUE(waitUntil(10s, [&] { return viewer.frameCount() >= 1; }));
    const auto diagnostics =
        readHostDiagnostics(viewer.ofType(StreamPacketType::hostDiagnostics).back());
    EXPECT_EQ(diagnostics->codec, hevc ? QStringLiteral("HEVC") : QStringLiteral("H.264"));
    EXPECT_EQ(diagnostics->isHW, false);

    encodertest::EncodedStreamDecoder decoder(codec);
    const platform::EncodedSample key = viewer.sample(0);
    ASSERT_TRUE(key.keyFrame);
    ASSERT_EQ(key.codec, codec);  // parameter sets of the right codec came first
    const AVFrame* decoded = decoder.decode(key);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->width, kWidth);
    ASSERT_EQ(decoded->height, kHeight);
    // The encoding is lossy, so closeness is measured as a signal-to-noise ratio in decibels
    // instead of asking for equal pixels.
    EXPECT_GE(encodertest::psnr(expectedPicture(first, kWidth, kHeight), *decoded), 35);

    // Nothing changes on the screen: nothing more is sent.
    std::this_thread::sleep_for(600ms);
    // The pause above has room for 36 frames at 60 a second, or 18 at 30, so sending unchanged
    // pictures would show in this count.
    EXPECT_EQ(viewer.frameCount(), 1u);

    // A key frame on demand re-encodes the still picture at once.
    pipeline->requestKeyFrame();
    ASSERT_TRUE(waitUntil(5s, [&] { return viewer.frameCount() >= 2; }));
    const platform::EncodedSample requested = viewer.sample(1);
    EXPECT_TRUE(requested.keyFrame);
    // The picture is not compared again, but the decoder must take this frame in to follow the
    // later ones.
    ASSERT_NE(decoder.decode(requested), nullptr);

    // A new bit rate reaches the running encoder. x264 takes it as it runs, so the next change
    // is no key frame; libx265 would ignore it, so its encoder starts again with a key frame.
    engine->updateQuality(4000, GetParam().fps, 100);
    // The new rate has to take hold before the screen changes, hence the waits on both the engine
    // and the pipeline.
    engine->waitUntilIdle();
    pipeline->waitUntilIdle();
    // The baseline for the check further down: a restarted HEVC encoder sends its parameter sets
    // once more, while a running H.264 encoder sends none.
    const std::size_t configs =
        viewer.ofType(hevc ? StreamPacketType::hevcConfig : StreamPacketType::h264Config).size();
    std::vector<uint8_t> second = drawPattern(kWidth, kHeight, 24);
    painter->paint(0, 0, kWidth, kHeight, second);
    ASSERT_TRUE(waitUntil(5s, [&] { return viewer.frameCount() >= 3; }));
    const platform::EncodedSample changed = viewer.sample(2);
    EXPECT_EQ(changed.keyFrame, hevc);
    ASSERT_NE(decoder.decode(changed), nullptr);
    // The grab may catch the picture while it is being drawn; what follows, the rest of the
    // change and the refinement once the screen has settled, completes it.
    std::size_t count = 0;
    // Ends once half a second has passed without a new frame. At least three frames exist here, so
    // the body runs at least once.
    while (count != viewer.frameCount()) {
        count = viewer.frameCount();
        std::this_thread::sleep_for(500ms);
    }
    // Starts at 3 because frames 0 to 2 have been through the decoder already.
    for (std::size_t i = 3; i < count; ++i)
        decoded = decoder.decode(viewer.sample(i));
    ASSERT_NE(decoded, nullptr);
    EXPECT_GE(encodertest::psnr(expectedPicture(second, kWidth, kHeight), *decoded), 35);
    EXPECT_EQ(
        viewer.ofType(hevc ? StreamPacketType::hevcConfig : StreamPacketType::h264Config).size(),
        configs + (hevc ? 1 : 0));

    // Probes everything sent so far as one stream, so it covers the frames from before and after
    // the change of bit rate.
    const std::string streams = probe(viewer.annexB(), codec);
    EXPECT_NE(streams.find(hevc ? "profile=Main" : "profile=High"), std::string::npos) << streams;
    // Matches yuv420p and also yuvj420p, the name FFmpeg uses for full-range 4:2:0.
    EXPECT_NE(streams.find("420p"), std::string::npos) << streams;
    // ffprobe writes "pc" for full range, as opposed to "tv" for limited range.
    EXPECT_NE(streams.find("color_range=pc"), std::string::npos) << streams;
    EXPECT_NE(streams.find("color_space=bt709"), std::string::npos) << streams;
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostCaptureIntegrationTest,
                         // HEVC only where the software encoder keeps the frame rate.
                         ::testing::Values(CodecCase{platform::VideoCodec::h264, 1280, 720, 60},
                                           CodecCase{platform::VideoCodec::hevc, 960, 540, 30}),
                         [](const auto& info) {
                             // Makes the reported names end in the codec instead of a number.
                             // gtest takes only letters, digits and underscores here, so the dot
                             // of "H.264" has to go.
                             return info.param.codec == platform::VideoCodec::hevc ? "HEVC"
                                                                                   : "H264";
                         });

TEST_F(VirtualDisplayCaptureTest, CapturePrefersTheVirtualDisplayWhileItExists) {
    // Xvfb fixes its largest screen at start; shrink it so that the virtual display can grow it.
    ASSERT_NO_FATAL_FAILURE(start("5760x2400x24"));
    // xrandr reports a failure here although the screen does shrink.
    xvfb->xrandr({QStringLiteral("--fb"), QStringLiteral("1920x1080")});

    // Shares `virtualIds` with the pipeline: the manager stores the new display's id there, and
    // the pipeline was given the same store in start().
    VirtualDisplayManager manager(
        platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb->name())), virtualIds);
    ASSERT_TRUE(manager.isSupported());
    ASSERT_TRUE(manager.enable(model::VirtualDisplayPreset::fhd1080, 60));
    ASSERT_NE(virtualIds.id(), 0u);
    std::vector<uint8_t> picture = drawPattern(1920, 1080, 0);
    // The virtual display begins where the 1920 pixel wide host screen ends, so the picture goes
    // at x 1920. The host's part stays unpainted, and capturing it by mistake would fail the
    // picture comparison.
    painter->paint(1920, 0, 1920, 1080, picture);

    const QUuid id = QUuid::createUuid();
    engine->addSubscriber(id, false, viewer.send());
    ASSERT_TRUE(waitUntil(10s, [&] { return viewer.frameCount() >= 1; }));
    const auto displays = readDisplayList(viewer.ofType(StreamPacketType::displayList).back());
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->selectedId, std::optional(virtualIds.id()));
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{1920, 0, 1920, 1080}));
    encodertest::EncodedStreamDecoder decoder(platform::VideoCodec::h264);
    const AVFrame* decoded = decoder.decode(viewer.sample(0));
    ASSERT_NE(decoded, nullptr);
    EXPECT_GE(encodertest::psnr(expectedPicture(picture, 1920, 1080), *decoded), 35);

    // The viewer leaves and the engine settles before the display goes away, so the second half
    // tests a fresh choice of display and not a loss in mid-stream.
    engine->removeSubscriber(id);
    engine->waitUntilIdle();
    manager.disable();
    // Zero means that there is no virtual display.
    EXPECT_EQ(virtualIds.id(), 0u);
    // The engine sends to `next` until it leaves, so it leaves before it goes out of scope.
    Viewer next;
    const QUuid nextId = QUuid::createUuid();
    engine->addSubscriber(nextId, false, next.send());
    EXPECT_TRUE(waitUntil(10s, [&] { return next.frameCount() >= 1; }));
    // With the virtual display gone, capture falls back to the host's own screen at the origin.
    EXPECT_EQ(engine->displayBounds(), (DisplayRect{0, 0, 1920, 1080}));
    engine->removeSubscriber(nextId);
    engine->waitUntilIdle();
    pipeline->waitUntilIdle();
}

}  // namespace
