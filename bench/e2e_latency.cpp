// Capture-to-screen latency of a whole stream at 1920x1080, 60 fps, H.264: the test host
// captures an X server of the benchmark's own, where a small X client paints the current
// CLOCK_MONOTONIC time as a block pattern into the top-left corner over a scrolling, text-like
// scene; the viewer (the real StreamViewerController with the real renderer and video item in a
// Qt Quick window on a second X server, drawn by Mesa's software OpenGL) reads that time back
// from every picture it decodes and from every picture it presents. Host and viewer run on
// this machine, so they share the clock.
//
// Routes: the stream WebSocket alone, media datagrams at once, and media datagrams through a
// relay (the transport tests' lossy relay) that drops 5 % of the host's video shards at random.
//
// Stages: the test host writes when each frame reached each of its stages (damage reported,
// grab, conversion, hand-over to the encoder, encoded, handed to the transports) into a file of
// the benchmark's, the viewer's media pipeline and renderer note theirs in this process
// (whole frame received, decode, upload, draw), and the window's frames add the rest; the
// report breaks the presented latency into them. None of it travels in the stream.
//
// A plain main rather than Google Benchmark's loop: one stream per route is measured for a
// fixed span, and the report is a table. `--benchmark_filter=REGEX` picks routes by name
// (E2eLatency/WebSocket, E2eLatency/Datagrams, E2eLatency/Datagrams5pctLoss); other
// arguments are ignored, so that scripts/bench can hand every program the same ones.

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/e2e/testhost/TestHostRoute.h"
#include "../tests/fakes/FakeAudioSystem.h"
#include "../tests/support/HelperProcess.h"
#include "../tests/support/MainLoop.h"
#include "../tests/transport/integration/LossyUdpRelay.h"
#include "base/FrameStages.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include <X11/Xlib.h>

#include <X11/Xutil.h>
#include "DesktopScene.h"
#include "Percentiles.h"
#include "TestHostProcess.h"

namespace {

using namespace std::chrono_literals;
using bench::HostPorts;
using bench::makeFolder;

#ifdef QUORIX_TEST_HOST
constexpr const char* kTestHost = QUORIX_TEST_HOST;
#else
constexpr const char* kTestHost = nullptr;
#endif

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// The viewer's window: small, because Mesa's software rasteriser would spend longer filling a
// full-screen one than a graphics card takes, on the cores the host encodes with.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 360;
constexpr double kFramePeriodUs = 1e6 / 60;
constexpr auto kPaintInterval = 4ms;
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 15s;

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The time pattern: 16 x 4 cells of 32 x 32 pixels at the screen's top-left corner, read row
// by row. Cells 0..7 carry a fixed marker, 8..55 the low 48 bits of the time in microseconds
// (most significant first), 56..63 a CRC-8 of those six bytes, so that a picture caught
// between two patterns, or blurred by the encoder, reads as no time rather than a wrong one.
struct StampPattern {
    static constexpr int kCell = 32;
    static constexpr int kColumns = 16;
    static constexpr int kRows = 4;
    static constexpr int kCells = kColumns * kRows;
    static constexpr std::array<bool, 8> kMarker{true,  false, true, true,
                                                 false, false, true, false};
    static constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;

    static uint8_t crc8(uint64_t value) {
        uint8_t crc = 0;
        for (int byte = 5; byte >= 0; --byte) {
            crc ^= uint8_t(value >> (8 * byte));
            for (int bit = 0; bit < 8; ++bit)
                crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    static std::array<bool, kCells> encode(uint64_t micros) {
        const uint64_t value = micros & kMask;
        const uint8_t crc = crc8(value);
        std::array<bool, kCells> cells{};
        for (int i = 0; i < 8; ++i)
            cells[i] = kMarker[i];
        for (int i = 0; i < 48; ++i)
            cells[8 + i] = (value >> (47 - i)) & 1;
        for (int i = 0; i < 8; ++i)
            cells[56 + i] = (crc >> (7 - i)) & 1;
        return cells;
    }

    // The low 48 bits of the time a picture shows; none when any cell is undecided (a grey
    // that is neither black nor white), the marker is wrong or the check fails.
    static std::optional<uint64_t> read(const viewer::VideoPicture& picture) {
        if (picture.width < kColumns * kCell / 4 || !picture.planes[0])
            return std::nullopt;
        // The host may scale the stream down; the pattern scales with it.
        const double scale = double(picture.width) / kScreenWidth;
        std::array<bool, kCells> cells{};
        for (int i = 0; i < kCells; ++i) {
            const int x0 = int(((i % kColumns) * kCell + 12) * scale);
            const int y0 = int(((i / kColumns) * kCell + 12) * scale);
            const int x1 = std::max(x0 + 1, int(((i % kColumns) * kCell + 20) * scale));
            const int y1 = std::max(y0 + 1, int(((i / kColumns) * kCell + 20) * scale));
            if (y1 > picture.height)
                return std::nullopt;
            int sum = 0;
            for (int y = y0; y < y1; ++y) {
                const uint8_t* row = picture.planes[0] + size_t(y) * picture.strides[0];
                for (int x = x0; x < x1; ++x)
                    sum += row[x];
            }
            const int mean = sum / ((x1 - x0) * (y1 - y0));
            if (mean > 90 && mean < 166)
                return std::nullopt;
            cells[i] = mean >= 166;
        }
        for (int i = 0; i < 8; ++i) {
            if (cells[i] != kMarker[i])
                return std::nullopt;
        }
        uint64_t value = 0;
        for (int i = 0; i < 48; ++i)
            value = (value << 1) | uint64_t(cells[8 + i]);
        uint8_t crc = 0;
        for (int i = 0; i < 8; ++i)
            crc = uint8_t((crc << 1) | uint8_t(cells[56 + i]));
        if (crc != crc8(value))
            return std::nullopt;
        return value;
    }

    // How long ago, in microseconds, the pattern was painted.
    static int64_t age(uint64_t stamp, int64_t nowMicros) {
        return int64_t((uint64_t(nowMicros) - stamp) & kMask);
    }
};

// The stages the viewer notes in this process: by the frame's presentation time for the media
// pipeline's, the newest of each for the renderer's (the render thread draws one frame at a
// time). The decoding thread's last decoded frame tells the renderer which frame a picture is.
class ViewerStages {
public:
    static ViewerStages& shared() {
        static ViewerStages stages;
        return stages;
    }

    static void note(const char* stage, uint64_t frame, int64_t micros) {
        ViewerStages& self = shared();
        const std::string_view name = stage;
        if (name == "uploaded") {
            self.uploaded_.store(micros);
        } else if (name == "drawn") {
            self.drawn_.store(micros);
        } else {
            if (name == "decoded")
                lastDecoded() = uint32_t(frame);
            std::lock_guard lock(self.lock_);
            self.byFrame_[std::string(name)].emplace(uint32_t(frame), micros);
        }
    }

    static std::optional<uint32_t>& lastDecoded() {
        thread_local std::optional<uint32_t> frame;
        return frame;
    }

    int64_t uploaded() const { return uploaded_.load(); }
    int64_t drawn() const { return drawn_.load(); }
    std::map<std::string, std::map<uint32_t, int64_t>> take() {
        std::lock_guard lock(lock_);
        return std::exchange(byFrame_, {});
    }

private:
    std::mutex lock_;
    std::map<std::string, std::map<uint32_t, int64_t>> byFrame_;
    std::atomic<int64_t> uploaded_{0};
    std::atomic<int64_t> drawn_{0};
};

// The host's stages as the test host wrote them so far: stage, frame, time; the first line of
// a stage and frame counts.
std::map<std::string, std::map<uint64_t, int64_t>> readHostStages(const std::string& path) {
    std::map<std::string, std::map<uint64_t, int64_t>> stages;
    std::ifstream in(path);
    std::string stage;
    unsigned long long frame = 0;
    long long micros = 0;
    while (in >> stage >> frame >> micros)
        stages[stage].emplace(frame, micros);
    return stages;
}

// The host's desktop: a window of text scrolling up by a few pixels each frame and a small
// window moving over it, stepped at 60 fps, and the time pattern, painted every 4 ms, on top
// of both. One X connection on one thread of its own.
class ClockPainter {
public:
    explicit ClockPainter(const std::string& displayName) {
        display_ = XOpenDisplay(displayName.c_str());
        if (!display_)
            throw std::runtime_error("cannot reach the host's X server");
        thread_ = std::thread([this] { run(); });
    }
    ~ClockPainter() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

private:
    static constexpr int kPatternWidth = StampPattern::kColumns * StampPattern::kCell;
    static constexpr int kPatternHeight = StampPattern::kRows * StampPattern::kCell;
    static constexpr int kEditorTop = kPatternHeight + 8;
    static constexpr int kEditorHeight = kScreenHeight - kEditorTop;

    void run() {
        const Window root = DefaultRootWindow(display_);
        XSetWindowBackground(display_, root, 0x405060);
        XClearWindow(display_, root);
        bench::DesktopScene scene(display_, {
                                                .editorX = 0,
                                                .editorY = kEditorTop,
                                                .editorWidth = kScreenWidth,
                                                .editorHeight = kEditorHeight,
                                                .dialogWidth = kScreenWidth / 5,
                                                .dialogHeight = kScreenHeight / 5,
                                                .dialogX = kScreenWidth / 10,
                                                .dialogY = kEditorTop,
                                                .travel = kEditorHeight - kScreenHeight / 5 - 8,
                                                .slopeX = 16,
                                                .slopeY = 9,
                                            });
        // The time goes on top of everything.
        const unsigned long black = BlackPixel(display_, 0);
        const Window pattern = XCreateSimpleWindow(display_, root, 0, 0, kPatternWidth,
                                                   kPatternHeight, 0, black, black);
        XMapRaised(display_, pattern);
        GC patternGc = XCreateGC(display_, pattern, 0, nullptr);
        std::vector<uint32_t> pixels(size_t(kPatternWidth) * kPatternHeight);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, 0), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), kPatternWidth,
                                     kPatternHeight, 32, kPatternWidth * 4);
        XSync(display_, False);

        auto nextScene = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextScene) {
                scene.step();
                nextScene += std::chrono::microseconds(int64_t(kFramePeriodUs));
            }
            fill(pixels, StampPattern::encode(uint64_t(monotonicMicros())));
            // One request: a capture never sees half of one time and half of the next.
            XPutImage(display_, pattern, patternGc, image, 0, 0, 0, 0, kPatternWidth,
                      kPatternHeight);
            XSync(display_, False);
            std::this_thread::sleep_for(kPaintInterval);
        }
        image->data = nullptr;
        XDestroyImage(image);
        XFreeGC(display_, patternGc);
    }

    static void fill(std::vector<uint32_t>& pixels,
                     const std::array<bool, StampPattern::kCells>& cells) {
        for (int y = 0; y < kPatternHeight; ++y) {
            uint32_t* row = pixels.data() + size_t(y) * kPatternWidth;
            const int cellRow = y / StampPattern::kCell;
            for (int x = 0; x < kPatternWidth; ++x)
                row[x] = cells[cellRow * StampPattern::kColumns + x / StampPattern::kCell]
                             ? 0xffffff
                             : 0x000000;
        }
    }

    Display* display_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the viewer saw: every picture handed to the renderer, with the time it showed and when
// it was decoded, and every picture the window presented, by its delivery number.
class FrameLedger {
public:
    struct Decoded {
        uint64_t sequence = 0;
        std::optional<uint64_t> stamp;
        int64_t atMicros = 0;
        std::optional<uint32_t> frame;  // the stream's presentation time
    };
    struct Presented {
        uint64_t sequence = 0;
        int64_t syncedMicros = 0;    // the frame took the picture from the mailbox
        int64_t uploadedMicros = 0;  // its planes were uploaded (0: not seen)
        int64_t drawnMicros = 0;     // its quad was drawn (0: not seen)
        int64_t swappedMicros = 0;   // the frame's swap returned
        int64_t atMicros = 0;        // the frame reached the screen
    };

    uint64_t beginDelivery(std::optional<uint64_t> stamp, int64_t atMicros,
                           std::optional<uint32_t> frame) {
        std::lock_guard lock(lock_);
        decoded_.push_back({++started_, stamp, atMicros, frame});
        return started_;
    }
    void endDelivery(uint64_t sequence) {
        std::lock_guard lock(lock_);
        completed_ = sequence;
    }
    uint64_t completed() const {
        std::lock_guard lock(lock_);
        return completed_;
    }
    uint64_t started() const {
        std::lock_guard lock(lock_);
        return started_;
    }
    void presented(const Presented& frame) {
        std::lock_guard lock(lock_);
        presented_.push_back(frame);
    }
    void unattributed() {
        std::lock_guard lock(lock_);
        ++unattributed_;
    }

    struct Snapshot {
        std::vector<Decoded> decoded;
        std::vector<Presented> presented;
        int unattributed = 0;
    };
    Snapshot take() {
        std::lock_guard lock(lock_);
        Snapshot snapshot{std::move(decoded_), std::move(presented_), unattributed_};
        decoded_.clear();
        presented_.clear();
        unattributed_ = 0;
        return snapshot;
    }

private:
    mutable std::mutex lock_;
    uint64_t started_ = 0;
    uint64_t completed_ = 0;
    std::vector<Decoded> decoded_;
    std::vector<Presented> presented_;
    int unattributed_ = 0;
};

// The product's renderer, noting each picture's time before the mailbox takes it.
class StampReadingRenderer : public viewer::OpenGLVideoRenderer {
public:
    explicit StampReadingRenderer(FrameLedger& ledger) : ledger_(ledger) {}

    void deliver(viewer::SharedVideoPicture picture) override {
        if (!picture)
            return;
        const int64_t at = monotonicMicros();
        const uint64_t sequence = ledger_.beginDelivery(
            StampPattern::read(*picture), at, std::exchange(ViewerStages::lastDecoded(), {}));
        OpenGLVideoRenderer::deliver(std::move(picture));
        ledger_.endDelivery(sequence);
    }

private:
    FrameLedger& ledger_;
};

// The product's video item, noting which delivered picture each frame took from the mailbox
// and when that frame reached the screen.
//
// Xvfb has no vertical blank, so a swap returns at once; the frame loop is paced here instead,
// the way a swap with a swap interval of one paces it: the frame counts as on the screen at the
// next 60 Hz boundary after its swap, and the loop goes on from there.
class PresentTimingItem : public viewer::StreamVideoItem {
public:
    // Parented afterwards: the scene change that makes the item follow its window's frames
    // must reach this class, not a base still under construction.
    explicit PresentTimingItem(FrameLedger& ledger) : ledger_(ledger) {}

    void watch(QQuickWindow* window) {
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [this] { afterSwap(); },
            Qt::DirectConnection);
    }

protected:
    // Runs while the scene graph synchronises, with the GUI thread waiting.
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override {
        const auto renderer = this->renderer();
        const uint64_t completedBefore = ledger_.completed();
        const uint64_t presentedBefore = renderer ? renderer->presentedPictureCount() : 0;
        QSGNode* node = StreamVideoItem::updatePaintNode(oldNode, data);
        if (renderer && renderer->presentedPictureCount() > presentedBefore) {
            // The mailbox holds the newest picture only: the last delivery finished before the
            // step, unless another one was under way meanwhile.
            if (ledger_.started() == completedBefore)
                pending_ = FrameLedger::Presented{completedBefore, monotonicMicros()};
            else
                ledger_.unattributed();
        }
        return node;
    }

private:
    void afterSwap() {
        const int64_t now = monotonicMicros();
        const int64_t vblank = int64_t(std::ceil(double(now) / kFramePeriodUs) * kFramePeriodUs);
        std::this_thread::sleep_for(std::chrono::microseconds(vblank - now));
        if (pending_) {
            const ViewerStages& stages = ViewerStages::shared();
            if (stages.uploaded() >= pending_->syncedMicros)
                pending_->uploadedMicros = stages.uploaded();
            if (stages.drawn() >= pending_->syncedMicros)
                pending_->drawnMicros = stages.drawn();
            pending_->swappedMicros = now;
            pending_->atMicros = vblank;
            ledger_.presented(*pending_);
            pending_.reset();
        }
    }

    FrameLedger& ledger_;
    // Render thread only.
    std::optional<FrameLedger::Presented> pending_;
};

// Distinct times seen, and the 60 fps frames between the first and the last that were not.
struct Coverage {
    size_t read = 0;
    size_t lost = 0;
};

Coverage coverage(const std::set<uint64_t>& stamps) {
    if (stamps.empty())
        return {};
    const double span = double((*stamps.rbegin() - *stamps.begin()) & StampPattern::kMask);
    const size_t expected = size_t(std::lround(span / kFramePeriodUs)) + 1;
    return {stamps.size(), expected > stamps.size() ? expected - stamps.size() : 0};
}

struct RoutePlan {
    std::string name;
    QString label;
    bool datagrams = false;
    double lossShare = 0;
};

struct RouteResult {
    std::string name;
    std::string error;
    QString codec;
    QString resolution;
    size_t pictures = 0;
    size_t misread = 0;
    Coverage decoded;
    Coverage presented;
    int unattributed = 0;
    std::optional<Percentiles> toDecoded;
    std::optional<Percentiles> toPresented;
    std::optional<Percentiles> decodedToPresented;
    std::optional<Percentiles> draw;
    // From the screen to the window, stage by stage, over the presented frames whose stages
    // were all seen; the label, the figures, and how many frames they cover.
    struct Stage {
        const char* label;
        std::optional<Percentiles> figures;
    };
    std::vector<Stage> stages;
    size_t stagedFrames = 0;
    int hostFps = 0;
    int hostKbps = 0;
    int rttMs = 0;
    double hostEncodeMs = 0;
    double decodeMs = 0;
    int fecRecovered = 0;
    int unrecoverable = 0;
    uint64_t relayDropped = 0;
    uint64_t relayForwarded = 0;
};

using HostStages = std::map<std::string, std::map<uint64_t, int64_t>>;
using ViewerStageTimes = std::map<std::string, std::map<uint32_t, int64_t>>;

// What one presented frame's stages were, in order, each from the end of the one before (but
// the damage's, which is apart); none when any of its times is missing.
constexpr std::array<const char*, 15> kStageLabels = {
    "screen to grab", "(damage to grab)", "grab",     "convert",      "to encoder",
    "encode",         "hand-off",         "transfer", "decode queue", "decode",
    "frame wait",     "upload",           "draw",     "swap",         "refresh wait",
};

std::optional<std::array<double, kStageLabels.size()>> stagesOf(uint64_t stamp,
                                                                const FrameLedger::Decoded& picture,
                                                                const FrameLedger::Presented& frame,
                                                                const HostStages& host,
                                                                const ViewerStageTimes& viewer) {
    if (!picture.frame || !frame.uploadedMicros || !frame.drawnMicros)
        return std::nullopt;
    const uint32_t pts = *picture.frame;
    const auto hostAt = [&](const char* stage, uint64_t key) -> std::optional<int64_t> {
        const auto table = host.find(stage);
        if (table == host.end())
            return std::nullopt;
        const auto at = table->second.find(key);
        return at == table->second.end() ? std::nullopt : std::optional<int64_t>(at->second);
    };
    const auto viewerAt = [&](const char* stage) -> std::optional<int64_t> {
        const auto table = viewer.find(stage);
        if (table == viewer.end())
            return std::nullopt;
        const auto at = table->second.find(pts);
        return at == table->second.end() ? std::nullopt : std::optional<int64_t>(at->second);
    };
    const auto captured = hostAt("captured", pts);
    if (!captured)
        return std::nullopt;
    const auto key = uint64_t(*captured);
    const auto damaged = hostAt("damaged", key), grab = hostAt("grab", key),
               grabbed = hostAt("grabbed", key), converted = hostAt("converted", key),
               encode = hostAt("encode", pts), encoded = hostAt("encoded", pts),
               sent = hostAt("sent", pts);
    const auto received = viewerAt("received"), decode = viewerAt("decode"),
               decoded = viewerAt("decoded");
    if (!grab || !grabbed || !converted || !encode || !encoded || !sent || !received || !decode ||
        !decoded)
        return std::nullopt;
    // The low 48 bits of the time on the screen, as a signed distance to a full time.
    const auto sinceStamp = [&](int64_t at) {
        const int64_t age = StampPattern::age(stamp, at);
        return age > int64_t(StampPattern::kMask / 2) ? age - int64_t(StampPattern::kMask) - 1
                                                      : age;
    };
    const auto ms = [](int64_t micros) { return micros / 1000.0; };
    return std::array<double, kStageLabels.size()>{
        ms(sinceStamp(*grab)),
        // A grab that the layout or the start made due has no damage before it.
        damaged ? ms(*grab - *damaged) : std::nan(""),
        ms(*grabbed - *grab),
        ms(*converted - *grabbed),
        ms(*encode - *converted),
        ms(*encoded - *encode),
        ms(*sent - *encoded),
        ms(*received - *sent),
        ms(*decode - *received),
        ms(*decoded - *decode),
        ms(frame.syncedMicros - picture.atMicros),
        ms(frame.uploadedMicros - frame.syncedMicros),
        ms(frame.drawnMicros - frame.uploadedMicros),
        ms(frame.swappedMicros - frame.drawnMicros),
        ms(frame.atMicros - frame.swappedMicros),
    };
}

RouteResult summarise(const RoutePlan& plan, const FrameLedger::Snapshot& snapshot, int64_t from,
                      int64_t to, const HostStages& host, const ViewerStageTimes& viewer) {
    RouteResult result;
    result.name = plan.name;
    result.unattributed = snapshot.unattributed;
    std::map<uint64_t, const FrameLedger::Decoded*> bySequence;
    std::set<uint64_t> decodedStamps, presentedStamps;
    std::vector<double> toDecoded, toPresented, waits, draws;
    std::array<std::vector<double>, kStageLabels.size()> stages;
    for (const auto& picture : snapshot.decoded) {
        if (picture.atMicros < from || picture.atMicros > to)
            continue;
        ++result.pictures;
        if (!picture.stamp) {
            ++result.misread;
            continue;
        }
        bySequence[picture.sequence] = &picture;
        if (decodedStamps.insert(*picture.stamp).second)
            toDecoded.push_back(StampPattern::age(*picture.stamp, picture.atMicros) / 1000.0);
    }
    for (const auto& frame : snapshot.presented) {
        const auto found = bySequence.find(frame.sequence);
        if (found == bySequence.end())
            continue;
        const FrameLedger::Decoded& picture = *found->second;
        if (!presentedStamps.insert(*picture.stamp).second)
            continue;
        toPresented.push_back(StampPattern::age(*picture.stamp, frame.atMicros) / 1000.0);
        waits.push_back((frame.atMicros - picture.atMicros) / 1000.0);
        draws.push_back((frame.swappedMicros - frame.syncedMicros) / 1000.0);
        if (const auto times = stagesOf(*picture.stamp, picture, frame, host, viewer)) {
            ++result.stagedFrames;
            for (size_t i = 0; i < times->size(); ++i) {
                if (!std::isnan((*times)[i]))
                    stages[i].push_back((*times)[i]);
            }
        }
    }
    for (size_t i = 0; i < kStageLabels.size(); ++i)
        result.stages.push_back({kStageLabels[i], percentiles(std::move(stages[i]))});
    result.decoded = coverage(decodedStamps);
    result.presented = coverage(presentedStamps);
    result.toDecoded = percentiles(std::move(toDecoded));
    result.toPresented = percentiles(std::move(toPresented));
    result.decodedToPresented = percentiles(std::move(waits));
    result.draw = percentiles(std::move(draws));
    return result;
}

class LatencyBench {
public:
    LatencyBench(FrameLedger& ledger, std::shared_ptr<viewer::OpenGLVideoRenderer> renderer,
                 HostPorts ports, QString secret, QString slug, std::string hostStagesPath)
        : ledger_(ledger),
          renderer_(std::move(renderer)),
          ports_(ports),
          secret_(std::move(secret)),
          slug_(std::move(slug)),
          hostStagesPath_(std::move(hostStagesPath)) {}

    RouteResult run(const RoutePlan& plan) {
        std::unique_ptr<LossyUdpRelay> relay;
        if (plan.lossShare > 0)
            relay = std::make_unique<LossyUdpRelay>(
                ports_.datagram, LossyUdpRelay::Loss{plan.lossShare, 1, 20261219});
        auto controller = makeController(plan, relay ? relay->port() : ports_.datagram);
        RouteResult result = measure(plan, *controller);
        if (relay) {
            result.relayDropped = static_cast<uint64_t>(relay->shardsDropped());
            result.relayForwarded =
                static_cast<uint64_t>(relay->shardsSeen() - relay->shardsDropped());
        }
        controller->closeSession();
        controller.reset();
        support::runMainQueueFor(500ms);
        ledger_.take();
        return result;
    }

private:
    RouteResult measure(const RoutePlan& plan, viewer::StreamViewerController& controller) {
        controller.connect(false);
        RouteResult failed;
        failed.name = plan.name;
        if (!support::runMainQueueUntil(30s, [&] { return controller.isConnected(); })) {
            failed.error = "no connection: " + controller.connectionState().toStdString();
            return failed;
        }
        if (plan.datagrams && !controller.udpActive()) {
            failed.error = "connected, but not over datagrams";
            return failed;
        }
        support::runMainQueueFor(kWarmUp);
        ledger_.take();
        ViewerStages::shared().take();
        const int64_t from = monotonicMicros();
        support::runMainQueueFor(kMeasured);
        const int64_t to = monotonicMicros();
        // Pictures decoded near the end get the frame loop's time to reach the screen.
        support::runMainQueueFor(200ms);
        RouteResult result =
            summarise(plan, ledger_.take(), from, to, readHostStages(hostStagesPath_),
                      ViewerStages::shared().take());
        viewer::StreamPerfStats& stats = *controller.perfStats();
        result.codec = stats.activeCodecLabel();
        result.resolution = controller.streamResolutionLabel();
        result.hostFps = stats.hostFps();
        result.hostKbps = stats.hostKbps();
        result.rttMs = stats.rttMs();
        result.hostEncodeMs = stats.hostEncodeMs();
        result.decodeMs = stats.decodeRenderMs();
        result.fecRecovered = stats.udpFecRecovered();
        result.unrecoverable = stats.udpUnrecoverable();
        if (result.pictures == 0)
            result.error = "no pictures while measuring";
        return result;
    }

    std::unique_ptr<viewer::StreamViewerController> makeController(const RoutePlan& plan,
                                                                   uint16_t datagramPort) {
        const network::ResolvedStreamRoute route = support::testHostRoute(
            ports_.bridge, secret_, slug_, plan.label,
            plan.datagrams ? support::TestHostDatagrams::direct : support::TestHostDatagrams::none);
        model::DeviceInfo device;
        device.slug = slug_;
        device.name = QStringLiteral("Latency Host");
        viewer::StreamViewerController::Environment environment;
        environment.audio = audio_;
        environment.renderer = renderer_;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.datagramPort = datagramPort;
        environment.meshIsRunning = [] { return false; };
        return support::viewerOnRoute(device, route, environment);
    }

    FrameLedger& ledger_;
    std::shared_ptr<viewer::OpenGLVideoRenderer> renderer_;
    HostPorts ports_;
    QString secret_;
    QString slug_;
    std::string hostStagesPath_;
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
};

std::string formatted(const std::optional<Percentiles>& value) {
    if (!value)
        return "        -";
    char text[64];
    std::snprintf(text, sizeof text, "%5.1f /%5.1f /%5.1f", value->p50, value->p95, value->p99);
    return text;
}

void report(const std::vector<RouteResult>& results) {
    std::printf(
        "\nLatency in ms, p50 / p95 / p99, from the moment the host's screen showed a time to\n"
        "  decoded:   the decoder handing the picture to the renderer;\n"
        "  presented: the 60 Hz boundary after the swap of the window frame that drew it;\n"
        "  wait:      decoded to presented, the frame loop's share;\n"
        "  draw:      within it, the window frame's synchronisation to the return of its swap.\n"
        "Stages: the presented frames whose every stage was seen, each stage from the end of the\n"
        "one before: screen to grab (the time on the screen to the start of the grab that\n"
        "caught it), grab, convert (to I420), to encoder (to the hand-over to the encoder),\n"
        "encode (its queue included), hand-off (to the transports), transfer (to the whole\n"
        "frame at the viewer's media pipeline: sending, network, receipt and reassembly),\n"
        "decode queue, decode, frame wait (to the window frame's synchronisation), upload,\n"
        "draw, swap (to the return of the swap) and refresh wait (to the 60 Hz boundary).\n"
        "Apart: damage to grab, from the damage report that made the grab due (the capture's\n"
        "frame interval holds a grab back; the time it catches on the screen is mostly newer).\n"
        "Frames read: distinct times seen between the first and the last of the %lld s span;\n"
        "lost: the 60 fps frames of that span (its length / 16.67 ms + 1) minus those read.\n"
        "The time on the screen changes every %lld ms, so every figure is up to that much high.\n"
        "Target: presented p50 <= 25 ms and p99 <= 40 ms; wait p50 <= draw p50 + 9 ms.\n\n",
        (long long)std::chrono::seconds(kMeasured).count(),
        (long long)std::chrono::milliseconds(kPaintInterval).count());
    for (const RouteResult& r : results) {
        std::printf("E2eLatency/%s\n", r.name.c_str());
        if (!r.error.empty()) {
            std::printf("  FAILED: %s\n", r.error.c_str());
            continue;
        }
        std::printf(
            "  stream %s %s, host %d fps %d kbps, encode %.1f ms, decode %.1f ms, "
            "rtt %d ms\n",
            r.codec.toStdString().c_str(), r.resolution.toStdString().c_str(), r.hostFps,
            r.hostKbps, r.hostEncodeMs, r.decodeMs, r.rttMs);
        if (r.relayDropped + r.relayForwarded > 0)
            std::printf("  relay dropped %llu of %llu video shards; FEC recovered %d, lost %d\n",
                        (unsigned long long)r.relayDropped,
                        (unsigned long long)(r.relayDropped + r.relayForwarded), r.fecRecovered,
                        r.unrecoverable);
        std::printf("  decoded:   %s   frames read %zu, lost %zu (pictures %zu, unreadable %zu)\n",
                    formatted(r.toDecoded).c_str(), r.decoded.read, r.decoded.lost, r.pictures,
                    r.misread);
        std::printf("  presented: %s   frames read %zu, lost %zu (unattributed %d)\n",
                    formatted(r.toPresented).c_str(), r.presented.read, r.presented.lost,
                    r.unattributed);
        std::printf("  wait:      %s\n", formatted(r.decodedToPresented).c_str());
        std::printf("  draw:      %s\n", formatted(r.draw).c_str());
        std::printf("  stages (%zu frames):\n", r.stagedFrames);
        for (const RouteResult::Stage& stage : r.stages)
            std::printf("    %-22s %s\n", stage.label, formatted(stage.figures).c_str());
        const bool presentedMet =
            r.toPresented && r.toPresented->p50 <= 25 && r.toPresented->p99 <= 40;
        const bool waitMet =
            r.decodedToPresented && r.draw && r.decodedToPresented->p50 <= r.draw->p50 + 9;
        std::printf("  target:    presented %s, wait %s\n", presentedMet ? "met" : "NOT met",
                    waitMet ? "met" : "NOT met");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's X11 OpenGL code and the painter each use Xlib from their own thread.
    XInitThreads();
    const std::regex filter = bench::caseFilter(argc, argv);
    const std::vector<RoutePlan> routes = {
        {"WebSocket", QStringLiteral("LAN"), false, 0},
        {"Datagrams", QStringLiteral("LAN·UDP"), true, 0},
        {"Datagrams5pctLoss", QStringLiteral("LAN·UDP"), true, 0.05},
    };
    std::vector<RoutePlan> chosen;
    for (const RoutePlan& route : routes) {
        if (std::regex_search("E2eLatency/" + route.name, filter))
            chosen.push_back(route);
    }
    if (chosen.empty())
        return 0;
    if (!kTestHost) {
        std::printf("e2e_latency: built without the test host (tests/e2e/testhost); skipped\n");
        return 0;
    }

    const std::string folder = makeFolder();
    int status = 0;
    try {
        bench::VirtualScreen hostScreen(folder, "host-xvfb.log", kScreenWidth, kScreenHeight);
        bench::VirtualScreen viewerScreen(folder, "viewer-xvfb.log", kScreenWidth, kScreenHeight);
        setenv("DISPLAY", viewerScreen.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Mesa's software rasteriser, whatever hardware the machine has.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // As the application sets its windows up.
        viewer::prepareVideoWindows();
        QGuiApplication app(argc, argv);

        ClockPainter painter(hostScreen.name());
        const QString secret = bench::randomSecret();
        const QString slug = QStringLiteral("latency-host");
        const std::string hostStages = folder + "/host-stages.txt";
        QProcessEnvironment stagesWanted;
        stagesWanted.insert("QUORIX_TEST_FRAME_STAGES", QString::fromStdString(hostStages));
        bench::TestHost host(kTestHost, hostScreen.name(), secret, slug, folder + "/host.log",
                             stagesWanted);
        base::setFrameStageSink(&ViewerStages::note);

        FrameLedger ledger;
        auto renderer = std::make_shared<StampReadingRenderer>(ledger);
        QQuickWindow window;
        window.setGeometry(0, 0, kWindowWidth, kWindowHeight);
        auto* item = new PresentTimingItem(ledger);
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(kWindowWidth, kWindowHeight));
        item->watch(&window);
        renderer->attachItem(item);
        window.show();

        std::printf(
            "e2e_latency: host screen %dx%d on Xvfb %s, viewer window %dx%d on Xvfb %s "
            "(Mesa software OpenGL, %s render loop)\n",
            kScreenWidth, kScreenHeight, hostScreen.name().c_str(), kWindowWidth, kWindowHeight,
            viewerScreen.name().c_str(),
            qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP")
                ? "default"
                : qgetenv("QSG_RENDER_LOOP").constData());
        std::fflush(stdout);

        LatencyBench bench(ledger, renderer, host.ports(), secret, slug, hostStages);
        std::vector<RouteResult> results;
        for (const RoutePlan& route : chosen) {
            results.push_back(bench.run(route));
            if (!results.back().error.empty()) {
                status = 1;
                std::fprintf(stderr, "%s failed; the host said:\n%s\n", route.name.c_str(),
                             host.log().c_str());
            }
        }
        report(results);
        renderer->attachItem(nullptr);
        base::setFrameStageSink(nullptr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "e2e_latency: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
