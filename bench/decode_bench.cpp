// The viewer's picture path at 1920x1080 and 2880x1870 for H.264 and HEVC: decoding one frame
// of a 60 fps stream that the host's own software encoders made from the benchmarks' desktop
// scene on an X server of that size (the libavcodec decoder the media pipeline uses, one thread,
// low delay), and uploading the decoded picture to the renderer. Times are milliseconds per
// frame, p50 and p99; each decode run also gives the stream's bytes per frame and Mbit/s.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTemporaryDir>

#include "../tests/support/HelperProcess.h"
#include "host/CaptureRules.h"
#include "platform/VideoDecoder.h"
#include "platform/linux/X11FrameConverter.h"
#include "platform/linux/X264VideoEncoder.h"
#include "platform/linux/X265VideoEncoder.h"
#include "viewer/VideoRenderNode.h"

#include <X11/Xlib.h>

#include <X11/Xutil.h>
#include "DesktopScene.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::VideoCodec;

constexpr int kFrames = 120;  // the first is the only key frame
constexpr int kFps = 60;
// Left out before the stream's key frame: the encoders' rate control takes seconds to settle
// from its first guess, and a host's stream is at its rate long before a benchmark's is over.
constexpr int kWarmUpFrames = 240;
// The scene changes twice a frame, as in the capture benchmark, which steps it 120 times a
// second against a 60 fps capture.
constexpr int kSceneStepsPerFrame = 2;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double share) {
        return samples[std::min(samples.size() - 1, std::size_t(share * samples.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

// A video playing in a window on top of the scene: a colour pattern whose shape changes every
// frame, with a little grain, which no motion search predicts from the frame before. The text
// alone costs a few Mbit/s whatever the encoder is allowed; this is what makes the stream need
// the rate the host gives a desktop of this size.
class VideoWindow {
public:
    VideoWindow(Display* display, int x, int y, int width, int height)
        : display_(display), width_(width), height_(height) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                                      unsigned(height), 0, 0, 0);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        auto* pixels = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
        image_ = XCreateImage(display_, DefaultVisual(display_, 0), DefaultDepth(display_, 0),
                              ZPixmap, 0, pixels, unsigned(width), unsigned(height), 32, 0);
        for (int i = 0; i < kWave; ++i)
            wave_[i] = int(127.5 + 127.5 * std::sin(2 * M_PI * i / kWave));
    }
    ~VideoWindow() {
        XDestroyImage(image_);  // frees the pixels too
        XFreeGC(display_, gc_);
    }
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    void step() {
        const int t = ++frame_;
        auto* row = reinterpret_cast<uint8_t*>(image_->data);
        for (int y = 0; y < height_; ++y, row += image_->bytes_per_line) {
            auto* pixel = reinterpret_cast<uint32_t*>(row);
            const int across = wave_[(y * 3 + t * 7) % kWave];
            for (int x = 0; x < width_; ++x) {
                const int value = wave_[(x * 2 + t * 5) % kWave] + across +
                                  wave_[(x + y + t * 11) % kWave] +
                                  wave_[((x * x + y * y) / 512 + t * 3) % kWave];
                noise_ = noise_ * 1664525u + 1013904223u;
                const int grain = int(noise_ >> 27) - 16;
                const auto channel = [&](int shift) {
                    return uint32_t(std::clamp(wave_[(value / 2 + shift) % kWave] + grain, 0, 255));
                };
                pixel[x] = channel(0) << 16 | channel(kWave / 3) << 8 | channel(2 * kWave / 3);
            }
        }
        XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, unsigned(width_), unsigned(height_));
    }

private:
    static constexpr int kWave = 1024;
    Display* const display_;
    const int width_, height_;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    int wave_[kWave];
    int frame_ = 0;
    uint32_t noise_ = 1;
};

// Xvfb with one screen of the given size showing the desktop scene, laid out as in the capture
// benchmark; its pictures grabbed whole and converted to I420 as the host's capture does.
class SceneScreen {
public:
    SceneScreen(int width, int height) : width_(width), height_(height) {
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        xvfb_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"},
            folder_.filePath("xvfb.log").toStdString(),
            support::HelperOptions{.environment = {}, .talk = true});
        const auto number = xvfb_->readLine(std::chrono::seconds(15));
        if (!number)
            throw std::runtime_error("Xvfb did not start:\n" + xvfb_->log());
        display_ = XOpenDisplay((":" + *number).c_str());
        if (!display_)
            throw std::runtime_error("cannot reach Xvfb");
        scene_ = std::make_unique<bench::DesktopScene>(
            display_, bench::DesktopScene::Layout::forScreen(width, height));
        video_ = std::make_unique<VideoWindow>(display_, width * 11 / 20, height * 11 / 20,
                                               width * 2 / 5 & ~1, height * 2 / 5 & ~1);
        // A screenful of text before the first picture.
        for (int i = 0; i < 80; ++i)
            scene_->step();
        XSync(display_, False);
    }
    ~SceneScreen() {
        video_.reset();
        scene_.reset();
        XCloseDisplay(display_);
    }

    // The next picture of the scene.
    platform::SharedImage next() {
        for (int i = 0; i < kSceneStepsPerFrame; ++i)
            scene_->step();
        video_->step();
        XSync(display_, False);
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, unsigned(width_),
                                  unsigned(height_), AllPlanes, ZPixmap);
        if (!image)
            return nullptr;
        auto picture = converter_.convert(reinterpret_cast<const uint8_t*>(image->data),
                                          image->bytes_per_line, width_, height_, width_, height_);
        XDestroyImage(image);
        return picture;
    }

private:
    const int width_, height_;
    QTemporaryDir folder_;
    std::unique_ptr<support::HelperProcess> xvfb_;
    Display* display_ = nullptr;
    std::unique_ptr<bench::DesktopScene> scene_;
    std::unique_ptr<VideoWindow> video_;
    platform::X11FrameConverter converter_;
};

// An encoder session as the host sets one up for a 60 fps stream of this size; x264 and x265
// directly, since the encoder system keeps software HEVC away from sizes it cannot encode in
// real time, which a host with a hardware encoder sends.
std::unique_ptr<platform::VideoEncoderSession> makeEncoder(platform::VideoCodec codec, int width,
                                                           int height, int bitRate) {
    std::unique_ptr<platform::VideoEncoderSession> session;
    if (codec == VideoCodec::hevc)
        session = std::make_unique<platform::X265VideoEncoder>(width, height, kFps);
    else
        session = std::make_unique<platform::X264VideoEncoder>(width, height, kFps);
    platform::VideoEncoderProperties properties;
    properties.profile = codec == VideoCodec::hevc ? platform::EncoderProfile::hevcMain
                                                   : platform::EncoderProfile::h264High;
    properties.prioritizeSpeedOverQuality = host::prioritizesSpeedOverQuality(kFps, width, height);
    properties.expectedFrameRate = kFps;
    properties.baseLayerFrameRate = kFps;
    properties.maxKeyFrameInterval = kFps * 60;
    properties.averageBitRate = bitRate;
    properties.dataRateLimitBytes = host::dataRateLimitBytesPerSecond(bitRate);
    session->configure(properties);
    return session->prepare() ? std::move(session) : nullptr;
}

// One picture, waited for; none when the encoder failed on it or left it out.
std::optional<platform::EncodedSample> encodeOne(platform::VideoEncoderSession& session,
                                                 platform::SharedImage picture, int frame,
                                                 bool keyFrame) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<platform::EncodeResult> result;
    session.encode(std::move(picture), double(frame) / kFps, 1.0 / kFps, keyFrame,
                   [&](platform::EncodeResult r) {
                       std::lock_guard lock(mutex);
                       result = std::move(r);
                       done.notify_all();
                   });
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
    if (!result || !result->ok || result->dropped)
        return std::nullopt;
    return std::move(result->sample);
}

struct EncodedStream {
    std::vector<std::vector<uint8_t>> parameterSets;
    std::vector<platform::EncodedSample> samples;
    double kilobytesPerFrame = 0;
};

// Encoded once per codec and size. The rates asked for are picked for streams of 12-20 Mbit/s:
// x265's rate control strays far from the average on this scene (at 1080p it sits near the hard
// cap, one and a half times the average), so each codec and size has its own.
const EncodedStream& streamFor(VideoCodec codec, int width, int height) {
    static std::map<std::tuple<VideoCodec, int, int>, EncodedStream> streams;
    auto [entry, made] = streams.try_emplace({codec, width, height});
    EncodedStream& stream = entry->second;
    if (!made)
        return stream;
    const bool large = width * height > 1920 * 1080;
    const int bitRate = codec == VideoCodec::hevc && !large ? 12'000'000 : 16'000'000;
    auto session = makeEncoder(codec, width, height, bitRate);
    if (!session)
        return stream;
    SceneScreen screen(width, height);
    size_t bytes = 0;
    for (int frame = 0; frame < kWarmUpFrames + kFrames; ++frame) {
        auto picture = screen.next();
        const bool first = frame == kWarmUpFrames;
        auto sample =
            picture ? encodeOne(*session, std::move(picture), frame, first) : std::nullopt;
        if (!sample || frame < kWarmUpFrames || (first && !sample->keyFrame))
            continue;
        if (sample->keyFrame && stream.parameterSets.empty())
            stream.parameterSets = sample->parameterSets;
        bytes += sample->data.size();
        stream.samples.push_back(std::move(*sample));
    }
    session->invalidate();
    if (!stream.samples.empty())
        stream.kilobytesPerFrame = double(bytes) / 1000 / double(stream.samples.size());
    return stream;
}

std::unique_ptr<platform::VideoDecoder> decoderFor(VideoCodec codec, const EncodedStream& stream) {
    return platform::VideoDecoder::create(codec == VideoCodec::h264
                                              ? platform::VideoDecoder::Codec::h264
                                              : platform::VideoDecoder::Codec::hevc,
                                          stream.parameterSets);
}

// The stream of a benchmark's arguments (width, height, hevc 0 or 1) and a fresh decoder for
// it; no decoder, and the benchmark skipped, when this codec and size gave no stream.
std::pair<const EncodedStream&, std::unique_ptr<platform::VideoDecoder>> streamAndDecoderFor(
    benchmark::State& state) {
    const VideoCodec codec = state.range(2) ? VideoCodec::hevc : VideoCodec::h264;
    const auto& stream = streamFor(codec, int(state.range(0)), int(state.range(1)));
    auto decoder = decoderFor(codec, stream);
    if (stream.samples.size() < kFrames / 2 || !decoder) {
        state.SkipWithError("no stream or no decoder for this codec and size");
        decoder.reset();
    }
    return {stream, std::move(decoder)};
}

// Each iteration decodes the next frame; after the last
// the stream starts again at its key frame.
void BM_Decode(benchmark::State& state) {
    auto [stream, decoder] = streamAndDecoderFor(state);
    if (!decoder)
        return;
    std::vector<double> samples;
    size_t next = 0;
    int failures = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto picture = decoder->decode(stream.samples[next].data);
        samples.push_back(milliseconds(Clock::now() - started));
        if (!picture || !*picture)
            ++failures;
        benchmark::DoNotOptimize(picture);
        next = (next + 1) % stream.samples.size();
    }
    if (failures > 0)
        state.SkipWithError("frames failed to decode");
    reportPercentiles(state, std::move(samples));
    state.counters["kB_per_frame"] = stream.kilobytesPerFrame;
    state.counters["Mbit_per_s"] = stream.kilobytesPerFrame * 8 * kFps / 1000;
}

// An OpenGL context of Mesa's software renderer on an Xvfb of its own: the renderer's upload
// path with the same driver as the video view's tests. A hardware driver is faster.
class GlContext {
public:
    GlContext() {
        xvfb_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten",
                                     "tcp", "-noreset"},
            folder_.filePath("xvfb.log").toStdString(),
            support::HelperOptions{.environment = {}, .talk = true});
        const auto number = xvfb_->readLine(std::chrono::seconds(15));
        if (!number)
            throw std::runtime_error("Xvfb did not start:\n" + xvfb_->log());
        setenv("DISPLAY", (":" + *number).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        app_ = std::make_unique<QGuiApplication>(argc_, argv_);
        surface_ = std::make_unique<QOffscreenSurface>();
        surface_->create();
        context_ = std::make_unique<QOpenGLContext>();
        if (!context_->create() || !context_->makeCurrent(surface_.get()))
            throw std::runtime_error("no OpenGL context");
    }
    QOpenGLFunctions& gl() { return *context_->functions(); }
    QString renderer() {
        return QString::fromLatin1(reinterpret_cast<const char*>(gl().glGetString(GL_RENDERER)));
    }

private:
    QTemporaryDir folder_;
    std::unique_ptr<support::HelperProcess> xvfb_;
    int argc_ = 1;
    char name_[16] = "decode_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QGuiApplication> app_;
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<QOpenGLContext> context_;
};

// Args as BM_Decode. Each iteration uploads the next decoded picture's three planes into the
// renderer's textures and waits until the driver has them.
void BM_Upload(benchmark::State& state) {
    static GlContext context;
    auto [stream, decoder] = streamAndDecoderFor(state);
    if (!decoder)
        return;
    std::vector<viewer::SharedVideoPicture> pictures;
    for (const auto& sample : stream.samples) {
        if (auto picture = decoder->decode(sample.data); picture && *picture)
            pictures.push_back(*picture);
        if (pictures.size() == 30)
            break;
    }
    QOpenGLFunctions& gl = context.gl();
    viewer::VideoPlaneTextures textures;
    textures.create(gl);
    std::vector<double> samples;
    size_t next = 0;
    bool failed = false;
    for (auto _ : state) {
        const auto started = Clock::now();
        failed |= !textures.upload(gl, *pictures[next]);
        gl.glFinish();
        samples.push_back(milliseconds(Clock::now() - started));
        next = (next + 1) % pictures.size();
    }
    textures.release(gl);
    if (failed)
        state.SkipWithError("a picture could not be uploaded");
    state.SetLabel(context.renderer().toStdString());
    reportPercentiles(state, std::move(samples));
}

void sizesAndCodecs(benchmark::internal::Benchmark* benchmark) {
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{2880, 1870}}) {
        for (const int hevc : {0, 1})
            benchmark->Args({width, height, hevc});
    }
}

BENCHMARK(BM_Decode)->Apply(sizesAndCodecs)->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Apply(sizesAndCodecs)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
