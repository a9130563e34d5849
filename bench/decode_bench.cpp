// The viewer's picture path at 1920x1080 and 2560x1440 for H.264 and HEVC: decoding one frame
// of a stream that the host's own software encoders made from a moving pattern (the libavcodec
// decoder the media pipeline uses, one thread, low delay), and uploading the decoded picture to
// the renderer. Times are milliseconds per frame, p50 and p99.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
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
#include "../tests/viewer/EncodedTestStream.h"
#include "platform/VideoDecoder.h"
#include "platform/linux/X265VideoEncoder.h"
#include "viewer/VideoRenderNode.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::VideoCodec;

constexpr int kFrames = 120;  // the first is the only key frame
constexpr int kEncoderFps = viewer::test::TestStreamEncoder::kFps;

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

struct EncodedStream {
    std::vector<std::vector<uint8_t>> parameterSets;
    std::vector<platform::EncodedSample> samples;
    double kilobytesPerFrame = 0;
};

// Encoded once per codec and size, at about the rate the host gives a desktop of that size.
const EncodedStream& streamFor(VideoCodec codec, int width, int height) {
    static std::map<std::tuple<VideoCodec, int, int>, EncodedStream> streams;
    auto [entry, made] = streams.try_emplace({codec, width, height});
    EncodedStream& stream = entry->second;
    if (!made)
        return stream;
    const int bitRate = width * height >= 2560 * 1440 ? 20'000'000 : 12'000'000;
    // x265 directly: the encoder system offers no HEVC at these sizes, which it cannot encode
    // in real time, but a host with a hardware encoder sends them.
    std::unique_ptr<platform::VideoEncoderSession> session;
    if (codec == VideoCodec::hevc)
        session = std::make_unique<platform::X265VideoEncoder>(width, height, kEncoderFps);
    else
        session =
            platform::makeSoftwareVideoEncoders()->createSession(width, height, codec, kEncoderFps);
    viewer::test::TestStreamEncoder encoder(std::move(session), codec, width, height, bitRate);
    if (!encoder.ready())
        return stream;
    size_t bytes = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        auto sample = encoder.encode(frame);
        if (!sample)
            continue;
        if (sample->keyFrame && stream.parameterSets.empty())
            stream.parameterSets = sample->parameterSets;
        bytes += sample->data.size();
        stream.samples.push_back(std::move(*sample));
    }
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
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{2560, 1440}}) {
        for (const int hevc : {0, 1})
            benchmark->Args({width, height, hevc});
    }
}

BENCHMARK(BM_Decode)->Apply(sizesAndCodecs)->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Apply(sizesAndCodecs)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
