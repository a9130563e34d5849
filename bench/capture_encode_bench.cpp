// The host's picture path at 1920x1080 and 2560x1440 on an X server of the benchmark's own,
// showing a desktop that scrolls text in a large window while a second window moves over it:
// the grab of the monitor (XShmGetImage), the conversion to I420 (one core, and the stream's
// own row workers), both together, and the frames a real capture stream delivers at a 60 fps
// interval; then the encoders on that scene, and the capture stream feeding an encoder at 60 fps.
// Times are milliseconds per frame, p50 and p99.

#include <stdlib.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/HelperProcess.h"
#include "base/DispatchQueue.h"
#include "host/CaptureRules.h"
#include "host/EncoderFeed.h"
#include "platform/linux/BgrxToI420.h"
#include "platform/linux/X11FrameConverter.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/X264VideoEncoder.h"
#include "platform/linux/X265VideoEncoder.h"

#include <X11/Xlib.h>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include "DesktopScene.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double> samples,
                       const std::string& prefix = "") {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double share) {
        return samples[std::min(samples.size() - 1, std::size_t(share * samples.size()))];
    };
    state.counters[prefix + "p50_ms"] = at(0.50);
    state.counters[prefix + "p99_ms"] = at(0.99);
}

// Xvfb with one screen of the given size, and a desktop scene drawn on it.
class Desktop {
public:
    Desktop(int width, int height) : width_(width), height_(height), folder_(makeFolder()) {
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        xvfb_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"},
            folder_ + "/xvfb.log", support::HelperOptions{.environment = {}, .talk = true});
        const auto number = xvfb_->readLine(15s);
        if (!number)
            throw std::runtime_error("Xvfb did not start:\n" + xvfb_->log());
        name_ = ":" + *number;
        display_ = XOpenDisplay(name_.c_str());
        if (!display_)
            throw std::runtime_error("cannot reach Xvfb");
        scene_.emplace(display_, bench::DesktopScene::Layout::forScreen(width, height));
        for (int i = 0; i < 80; ++i)
            step();
        XSync(display_, False);
    }
    ~Desktop() {
        scene_.reset();
        XCloseDisplay(display_);
        std::filesystem::remove_all(folder_);
    }

    // One frame of the scene.
    void step() {
        scene_->step();
        XFlush(display_);
    }

    void sync() { XSync(display_, False); }
    Display* display() const { return display_; }
    QString name() const { return QString::fromStdString(name_); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    static std::string makeFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorix-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    int width_;
    int height_;
    std::string folder_;
    std::unique_ptr<support::HelperProcess> xvfb_;
    std::string name_;
    Display* display_ = nullptr;
    std::optional<bench::DesktopScene> scene_;
};

// One X server per size for the whole run: starting one takes longer than a benchmark.
Desktop& desktopOf(int width, int height) {
    static std::map<std::pair<int, int>, std::unique_ptr<Desktop>> desktops;
    auto& desktop = desktops[{width, height}];
    if (!desktop)
        desktop = std::make_unique<Desktop>(width, height);
    return *desktop;
}

// The whole screen through shared memory, as the capture stream grabs its monitor.
class ShmGrabber {
public:
    explicit ShmGrabber(Desktop& desktop) : display_(desktop.display()) {
        image_ = XShmCreateImage(display_, DefaultVisual(display_, 0), DefaultDepth(display_, 0),
                                 ZPixmap, nullptr, &info_, desktop.width(), desktop.height());
        info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height,
                             IPC_CREAT | 0600);
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        XShmAttach(display_, &info_);
        XSync(display_, False);
        shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    ~ShmGrabber() {
        XShmDetach(display_, &info_);
        image_->data = nullptr;
        XDestroyImage(image_);
        shmdt(info_.shmaddr);
    }

    void grab() { XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes); }
    const uint8_t* pixels() const { return reinterpret_cast<const uint8_t*>(image_->data); }
    std::ptrdiff_t stride() const { return image_->bytes_per_line; }

private:
    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
};

void BM_Grab(benchmark::State& state) {
    Desktop& desktop = desktopOf(int(state.range(0)), int(state.range(1)));
    ShmGrabber grabber(desktop);
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        desktop.step();
        desktop.sync();
        state.ResumeTiming();
        const auto start = Clock::now();
        grabber.grab();
        samples.push_back(milliseconds(Clock::now() - start));
    }
    reportPercentiles(state, samples);
}

void BM_ConvertOneCore(benchmark::State& state) {
    Desktop& desktop = desktopOf(int(state.range(0)), int(state.range(1)));
    ShmGrabber grabber(desktop);
    grabber.grab();
    platform::I420Image image(desktop.width(), desktop.height());
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        platform::convertBgrxToI420(grabber.pixels(), grabber.stride(), image);
        samples.push_back(milliseconds(Clock::now() - start));
    }
    reportPercentiles(state, samples);
}

// As the stream converts: a new picture each frame, rows split among its workers.
void BM_ConvertStream(benchmark::State& state) {
    Desktop& desktop = desktopOf(int(state.range(0)), int(state.range(1)));
    ShmGrabber grabber(desktop);
    grabber.grab();
    platform::X11FrameConverter converter;
    const int outWidth = int(state.range(2)), outHeight = int(state.range(3));
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto image = converter.convert(grabber.pixels(), grabber.stride(), desktop.width(),
                                             desktop.height(), outWidth, outHeight);
        samples.push_back(milliseconds(Clock::now() - start));
        benchmark::DoNotOptimize(image.get());
    }
    reportPercentiles(state, samples);
}

void BM_GrabAndConvert(benchmark::State& state) {
    Desktop& desktop = desktopOf(int(state.range(0)), int(state.range(1)));
    ShmGrabber grabber(desktop);
    platform::X11FrameConverter converter;
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        desktop.step();
        desktop.sync();
        state.ResumeTiming();
        const auto start = Clock::now();
        grabber.grab();
        const auto image = converter.convert(grabber.pixels(), grabber.stride(), desktop.width(),
                                             desktop.height(), desktop.width(), desktop.height());
        samples.push_back(milliseconds(Clock::now() - start));
        benchmark::DoNotOptimize(image.get());
    }
    reportPercentiles(state, samples);
}

// Captures the desktop at the host's interval for a 60 fps target for three seconds while the
// scene changes 120 times a second; the seconds it ran, or none when the stream did not start.
std::optional<double> captureScene(benchmark::State& state, Desktop& desktop,
                                   base::DispatchQueue& frameQueue,
                                   platform::ScreenCaptureSystem::FrameFn onFrame) {
    platform::X11ScreenCapture capture(desktop.name());
    const auto content = capture.shareableContent();
    if (!content || content->displays.empty()) {
        state.SkipWithError("no display to capture");
        return std::nullopt;
    }
    auto stream =
        capture.makeStream(content->displays.front().id,
                           {.width = desktop.width(),
                            .height = desktop.height(),
                            .minimumFrameInterval = host::captureMinimumFrameInterval(60)},
                           frameQueue, std::move(onFrame), {});
    if (!stream || !stream->start()) {
        state.SkipWithError("the stream did not start");
        return std::nullopt;
    }
    const auto start = Clock::now();
    while (Clock::now() - start < 3s) {
        desktop.step();
        std::this_thread::sleep_for(1s / 120);
    }
    stream->stop();
    frameQueue.sync([] {});
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A real stream at a 60 fps interval while the scene changes 120 times a second. frames/s is
// what it delivers; the percentiles are the time from grab to delivery on the frame queue.
void BM_StreamAt60(benchmark::State& state) {
    Desktop& desktop = desktopOf(int(state.range(0)), int(state.range(1)));
    base::DispatchQueue frameQueue("bench.frames");
    std::mutex lock;
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto seconds =
            captureScene(state, desktop, frameQueue, [&](const platform::CapturedFrame& frame) {
                benchmark::DoNotOptimize(frame.image->y().data());
                std::lock_guard guard(lock);
                latencies.push_back((platform::hostSeconds(Clock::now()) - frame.presentationSec) *
                                    1000);
            });
        if (!seconds)
            return;
        std::lock_guard guard(lock);
        state.counters["frames/s"] = latencies.size() / *seconds;
    }
    std::lock_guard guard(lock);
    reportPercentiles(state, latencies, "delivery_");
}

// An encoder session as the host sets one up for a 60 fps stream over a local network.
std::unique_ptr<platform::VideoEncoderSession> makeEncoder(bool hevc, int width, int height,
                                                           int fps, int kbps) {
    std::unique_ptr<platform::VideoEncoderSession> session;
    if (hevc)
        session = std::make_unique<platform::X265VideoEncoder>(width, height, fps);
    else
        session = std::make_unique<platform::X264VideoEncoder>(width, height, fps);
    platform::VideoEncoderProperties properties;
    properties.profile =
        hevc ? platform::EncoderProfile::hevcMain : platform::EncoderProfile::h264High;
    properties.prioritizeSpeedOverQuality = host::prioritizesSpeedOverQuality(fps, width, height);
    properties.expectedFrameRate = fps;
    properties.baseLayerFrameRate = fps;
    properties.maxKeyFrameInterval = fps * 60;
    properties.averageBitRate = kbps * 1000;
    properties.dataRateLimitBytes = host::dataRateLimitBytesPerSecond(kbps * 1000);
    session->configure(properties);
    return session->prepare() ? std::move(session) : nullptr;
}

// The scene's frames, grabbed and converted once, so that only the encoder is measured.
std::vector<platform::SharedImage> sceneFrames(Desktop& desktop, int count) {
    ShmGrabber grabber(desktop);
    platform::X11FrameConverter converter;
    std::vector<platform::SharedImage> frames;
    for (int i = 0; i < count; ++i) {
        desktop.step();
        desktop.sync();
        grabber.grab();
        frames.push_back(converter.convert(grabber.pixels(), grabber.stride(), desktop.width(),
                                           desktop.height(), desktop.width(), desktop.height()));
    }
    return frames;
}

// One picture at a time, each waited for: the encode time per frame. Arguments: width, height,
// HEVC.
void BM_Encode(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool hevc = state.range(2) != 0;
    Desktop& desktop = desktopOf(width, height);
    const auto frames = sceneFrames(desktop, 120);
    auto encoder = makeEncoder(hevc, width, height, 60, 8000);
    if (!encoder) {
        state.SkipWithError("the encoder did not open");
        return;
    }
    std::vector<double> samples;
    std::size_t next = 0;
    double pts = 0;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        const auto start = Clock::now();
        encoder->encode(frames[next++ % frames.size()], pts, 1.0 / 60, false,
                        [&](platform::EncodeResult) {
                            std::lock_guard guard(lock);
                            finished = true;
                            done.notify_one();
                        });
        std::unique_lock wait(lock);
        done.wait(wait, [&] { return finished; });
        samples.push_back(milliseconds(Clock::now() - start));
        pts += 1.0 / 60;
    }
    encoder->invalidate();
    reportPercentiles(state, samples);
}

// The capture stream feeding an encoder as the host does, only the newest picture waiting while
// the encoder works, while the scene changes 120 times a second: the frame rate that comes out
// of the encoder, the pictures left out (replaced while waiting, or dropped by the encoder) and
// the time from grab to encoded frame.
void BM_CaptureAndEncodeAt60(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool hevc = state.range(2) != 0;
    Desktop& desktop = desktopOf(width, height);
    auto encoder = makeEncoder(hevc, width, height, 60, 8000);
    if (!encoder) {
        state.SkipWithError("the encoder did not open");
        return;
    }
    base::DispatchQueue frameQueue("bench.frames");
    std::mutex lock;
    host::EncoderFeed feed;
    std::vector<double> latencies;
    int dropped = 0;
    double pts = 0;  // on frameQueue
    // On frameQueue, as the host submits on its capture queue.
    std::function<void(const host::EncoderFeed::Picture&)> submit =
        [&](const host::EncoderFeed::Picture& picture) {
            const double grabbed = picture.capturedSec;
            encoder->encode(
                picture.image, pts, 1.0 / 60, false, [&, grabbed](platform::EncodeResult result) {
                    std::optional<host::EncoderFeed::Picture> next;
                    {
                        std::lock_guard guard(lock);
                        if (result.dropped)
                            ++dropped;
                        else
                            latencies.push_back((platform::hostSeconds(Clock::now()) - grabbed) *
                                                1000);
                        next = feed.answered();
                    }
                    if (next)
                        frameQueue.async([&, next = std::move(*next)] { submit(next); });
                });
            pts += 1.0 / 60;
        };
    for (auto _ : state) {
        const auto seconds =
            captureScene(state, desktop, frameQueue, [&](const platform::CapturedFrame& frame) {
                host::EncoderFeed::Offered offered;
                {
                    std::lock_guard guard(lock);
                    offered = feed.offer({frame.image, frame.presentationSec, false});
                    if (offered.replacedWaiting)
                        ++dropped;
                }
                if (offered.submitNow)
                    submit(*offered.submitNow);
            });
        encoder->invalidate();
        frameQueue.sync([] {});
        if (!seconds)
            return;
        std::lock_guard guard(lock);
        state.counters["encoded/s"] = latencies.size() / *seconds;
        state.counters["dropped"] = dropped;
    }
    std::lock_guard guard(lock);
    reportPercentiles(state, latencies, "grab_to_encoded_");
}

const auto kSizes = {std::pair{1920, 1080}, std::pair{2560, 1440}};

void sizes(benchmark::internal::Benchmark* benchmark) {
    for (const auto& [width, height] : kSizes)
        benchmark->Args({width, height});
}

void sizesAndCodecs(benchmark::internal::Benchmark* benchmark) {
    for (const auto& [width, height] : kSizes) {
        for (const int hevc : {0, 1})
            benchmark->Args({width, height, hevc});
    }
}

BENCHMARK(BM_Grab)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertOneCore)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertStream)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({2560, 1440, 2560, 1440})
    ->Args({2560, 1440, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabAndConvert)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAt60)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Apply(sizesAndCodecs)->Iterations(240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureAndEncodeAt60)
    ->Apply(sizesAndCodecs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
