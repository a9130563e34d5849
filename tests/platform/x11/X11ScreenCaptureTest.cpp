/*
 * Captures monitors of a real Xvfb and checks which frames arrive, when, and in which colours.
 * Desktop owns the server and a connection that draws on its root window; RecordedCapture ties a
 * stream to a Recorder that collects frames and stop reports under a lock, because the callbacks
 * come from other threads. A typical test draws, starts the stream, waits for the first frame,
 * changes the screen and waits again. Since frames follow changes on the screen, a test that wants
 * another frame has to draw, reconfigure or alter the monitor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <QRegularExpression>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "base/DispatchQueue.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/X11VirtualMonitors.h"

#include <X11/Xutil.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Colour {
    uint8_t r, g, b;
};

constexpr Colour kRed{230, 40, 20};
constexpr Colour kGreen{30, 200, 60};
constexpr Colour kBlue{20, 50, 220};
constexpr Colour kGrey{128, 128, 128};
constexpr Colour kYellow{240, 220, 30};

// The screen is two side-by-side monitors of 640x480: A on the left, B on the right.
constexpr int kMonitorWidth = 640;
constexpr int kMonitorHeight = 480;

// A desktop of the test's own, and a connection to draw on it with.
class Desktop {
public:
    // The default screen is 2 * 640 wide and 480 high, just enough for monitors A and B side by
    // side.
    explicit Desktop(const std::string& screen = "1280x480x24")
        // Its number stays out of other tests' way after killServer(), so that the name then
        // reaches no server at all.
        : xvfb_(std::make_unique<support::XvfbDisplay>(
              folder_, screen, support::DisplayNumber::NotReusedAfterwards)),
          painter_(X11Connection::open(name())) {
        // Xvfb is already held by a member here, so it is still ended when this throws, although
        // ~Desktop() does not run.
        if (!painter_)
            throw std::runtime_error("cannot reach Xvfb");
        gc_ = XCreateGC(painter_->display(), painter_->root(), 0, nullptr);
    }
    ~Desktop() {
        // After killServer() there is no painter and the GC is already freed. On a lost connection
        // no further request may be made.
        if (painter_ && !painter_->lost())
            XFreeGC(painter_->display(), gc_);
    }

    // Reads from the server object, so it may not be called after killServer(). The constructor
    // can use it for painter_ because xvfb_ is declared, and so built, first.
    QString name() const { return QString::fromStdString(xvfb_->name()); }

    void xrandr(const QStringList& arguments) {
        const auto result = xvfb_->xrandr(arguments);
        // ASSERT needs a function that returns void. It leaves only this helper: the test is
        // marked as failed but carries on with the lines after the call.
        ASSERT_TRUE(result.succeeded()) << result.standardError.toStdString();
    }

    void setMonitor(const QString& monitor, int width, int height, int x, int y) {
        // The size in millimetres is set to a quarter of the pixels, so B becomes
        // "640/160x480/120+640+0". "none" means that no output belongs to the monitor.
        xrandr({"--setmonitor", monitor,
                QString("%1/%2x%3/%4+%5+%6")
                    .arg(width)
                    .arg(width / 4)
                    .arg(height)
                    .arg(height / 4)
                    .arg(x)
                    .arg(y),
                "none"});
    }

    void addTwoMonitors() {
        setMonitor("A", kMonitorWidth, kMonitorHeight, 0, 0);
        // xrandr takes the leading "*" as the mark of the primary monitor and not as part of the
        // name, so this one is called "B".
        setMonitor("*B", kMonitorWidth, kMonitorHeight, kMonitorWidth, 0);
    }

    uint32_t atom(const char* monitor) const {
        // Creates the atom if the server does not know the name, so a test can ask for the ID of a
        // monitor that does not exist.
        return static_cast<uint32_t>(XInternAtom(painter_->display(), monitor, False));
    }

    void fill(Colour colour, int x, int y, int width, int height) {
        XSetForeground(painter_->display(), gc_, pixel(colour));
        XFillRectangle(painter_->display(), painter_->root(), gc_, x, y, width, height);
        // Xlib buffers requests, so the drawing is synchronised before a test starts to wait for
        // its effect.
        painter_->sync();
    }

    // A BGRX picture of four quadrants put on the root window: the path a real window's
    // pixels take.
    void putQuadrants(int x, int y, int width, int height, const Colour (&quadrants)[4]) {
        // Must come from malloc(): XDestroyImage() below releases these bytes together with the
        // image, so they are not freed here.
        char* bytes = static_cast<char*>(malloc(std::size_t(width) * height * 4));
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                // Two comparisons make the index: 0 top left, 1 top right, 2 bottom left, 3 bottom
                // right. In a 640x480 picture, row 300 and column 100 give 1 * 2 + 0 = 2.
                const Colour c = quadrants[(row >= height / 2) * 2 + (column >= width / 2)];
                char* p = bytes + (std::size_t(row) * width + column) * 4;
                p[0] = char(c.b), p[1] = char(c.g), p[2] = char(c.r), p[3] = 0;
            }
        Display* display = painter_->display();
        // Depth 24 still takes four bytes per pixel, hence the padding to 32 bits and rows of
        // width * 4 bytes.
        XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, bytes,
                                     width, height, 32, width * 4);
        XPutImage(display, painter_->root(), gc_, image, 0, 0, x, y, width, height);
        XDestroyImage(image);
        painter_->sync();
    }

    // Ends the X server, as a crash or a logout would.
    void killServer() {
        // The GC and the connection go first, while the server still answers. Resetting painter_
        // also tells the destructor that nothing is left to free.
        XFreeGC(painter_->display(), gc_);
        painter_.reset();
        xvfb_.reset();
    }

    const support::ScratchFolder& folder() const { return folder_; }
    const support::XvfbDisplay& server() const { return *xvfb_; }

private:
    // Eight bits per channel with red on top: kRed, {230, 40, 20}, becomes 0xE62814.
    static unsigned long pixel(Colour c) { return (c.r << 16) | (c.g << 8) | c.b; }

    // Destroyed from the bottom up: the connection closes before the server ends, and the server
    // ends before its folder goes.
    support::ScratchFolder folder_;
    std::unique_ptr<support::XvfbDisplay> xvfb_;
    std::unique_ptr<X11Connection> painter_;
    GC gc_;
};

// Frames and stop reports of one stream, as its callbacks see them.
class Recorder {
public:
    ScreenCaptureSystem::FrameFn frames() {
        // The callback holds a bare pointer to the recorder, which therefore has to outlive the
        // stream and whatever is still waiting in its queue.
        return [this](const CapturedFrame& frame) {
            std::lock_guard guard(lock_);
            frames_.push_back(frame);
        };
    }
    ScreenCaptureSystem::StoppedFn stops() {
        return [this](ScreenCaptureStream*, const QString& error) {
            std::lock_guard guard(lock_);
            stops_.push_back(error);
        };
    }

    std::size_t frameCount() {
        std::lock_guard guard(lock_);
        return frames_.size();
    }
    std::vector<CapturedFrame> allFrames() {
        std::lock_guard guard(lock_);
        // Returns a copy, so the caller can go through it without the lock while more frames
        // arrive.
        return frames_;
    }
    CapturedFrame frame(std::size_t index) {
        std::lock_guard guard(lock_);
        // at() throws for a frame that has not come, so wait for it with waitForFrames() first.
        return frames_.at(index);
    }
    std::vector<QString> stopErrors() {
        std::lock_guard guard(lock_);
        return stops_;
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = 5s) {
        // True as soon as enough frames are there, false once the limit has passed. More than
        // `count` may have arrived by then.
        return support::waitUntil(limit, [&] { return frameCount() >= count; });
    }

private:
    std::mutex lock_;
    std::vector<CapturedFrame> frames_;
    std::vector<QString> stops_;
};

// One monitor of a desktop captured into a recorder.
struct RecordedCapture {
    // `alsoOnStop` runs after the recorder has noted the stop.
    RecordedCapture(const Desktop& desktop, uint32_t display, const ScreenCaptureConfig& config,
                    ScreenCaptureSystem::StoppedFn alsoOnStop = {})
        : capture(desktop.name()),
          stream(capture.makeStream(
              display, config, frameQueue, recorder.frames(),
              [this, alsoOnStop](ScreenCaptureStream* stopped, const QString& error) {
                  recorder.stops()(stopped, error);
                  if (alsoOnStop)
                      alsoOnStop(stopped, error);
              })) {}

    testing::AssertionResult startAndWaitForFirstFrame() {
        // `stream` is null when makeStream() refused the display or the configuration.
        if (!stream || !stream->start())
            return testing::AssertionFailure() << "the stream did not start";
        if (!recorder.waitForFrames(1))
            return testing::AssertionFailure() << "no first frame";
        return testing::AssertionSuccess();
    }

    // The order is needed twice over: the constructor hands the queue and the recorder to
    // makeStream(), so they must exist before `stream`, and in destruction the stream goes first,
    // before anything its callbacks use.
    X11ScreenCapture capture;
    base::DispatchQueue frameQueue{"test.frames"};
    Recorder recorder;
    std::unique_ptr<ScreenCaptureStream> stream;
};

struct Yuv {
    double y, u, v;
};

Yuv bt709(Colour c) {
    // Full-range BT.709 without the usual offset of 16. kRed gives y = 48.9 + 28.6 + 1.4 = 78.9, u
    // = (20 - 78.9) / 1.8556 + 128 = 96.2 and v = (230 - 78.9) / 1.5748 + 128 = 223.9. A grey has
    // y equal to its level and 128 for both others.
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return {y, (c.b - y) / 1.8556 + 128, (c.r - y) / 1.5748 + 128};
}

// The colour around (x, y) of a delivered picture, within two levels.
testing::AssertionResult showsAt(const CapturedFrame& frame, int x, int y, Colour colour) {
    const I420Image& image = *frame.image;
    const Yuv expected = bt709(colour);
    // One chroma sample covers 2x2 pixels. For (638, 478) in a frame 640 wide that is 239 * 320 +
    // 319 = 76799, the last sample of the plane.
    const int chroma = (y / 2) * image.chromaWidth() + x / 2;
    const Yuv seen{double(image.y()[y * image.width() + x]), double(image.u()[chroma]),
                   double(image.v()[chroma])};
    // Two levels of tolerance take up the rounding of the conversion. Points near an edge between
    // colours would be off by more, because their chroma is mixed.
    if (std::abs(seen.y - expected.y) <= 2 && std::abs(seen.u - expected.u) <= 2 &&
        std::abs(seen.v - expected.v) <= 2)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "at " << x << "," << y << " YUV " << seen.y << "," << seen.u << "," << seen.v
           << " instead of " << expected.y << "," << expected.u << "," << expected.v;
}

ScreenCaptureConfig configOf(int width, int height, std::chrono::nanoseconds interval = 10ms) {
    return {.width = width, .height = height, .minimumFrameInterval = interval};
}

// What `xrandr --listmonitors` prints, as displays.
std::vector<CaptureDisplay> listedByXrandr(Desktop& desktop, uint32_t& primary) {
    const auto result = desktop.server().xrandr({"--listmonitors"});
    // The groups are the flags, the name, width, height, x and y; the millimetres are matched but
    // not kept. " 0: *B 640/160x480/120+640+0" gives "*", "B", 640, 480, 640 and 0.
    static const QRegularExpression line(
        R"(^\s*\d+: ([+*]*)(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    std::vector<CaptureDisplay> displays;
    for (const QString& text : QString::fromUtf8(result.standardOutput).split('\n')) {
        const auto match = line.match(text);
        // Skips the heading with the number of monitors and the empty piece after the last line
        // break.
        if (!match.hasMatch())
            continue;
        // Kept in a variable because constData() points into it while the atom is looked up.
        const QByteArray name = match.captured(2).toUtf8();
        CaptureDisplay display{
            .id = desktop.atom(name.constData()),
            .name = match.captured(2),
            .bounds = {match.captured(5).toDouble(), match.captured(6).toDouble(),
                       match.captured(3).toDouble(), match.captured(4).toDouble()},
            .pixelWidth = match.captured(3).toInt(),
            .pixelHeight = match.captured(4).toInt()};
        // `primary` is left as the caller set it if no line has the star.
        if (match.captured(1).contains('*'))
            primary = display.id;
        displays.push_back(display);
    }
    return displays;
}

TEST(X11ScreenCapture, ListsTheMonitorsXrandrListsWithThePrimaryAsMain) {
    Desktop desktop;
    desktop.addTwoMonitors();
    X11ScreenCapture capture(desktop.name());
    EXPECT_TRUE(capture.isAvailable());

    uint32_t primary = 0;
    const std::vector<CaptureDisplay> expected = listedByXrandr(desktop, primary);
    ASSERT_EQ(expected.size(), 3u);  // B, A and the automatic one of the whole screen
    const auto content = capture.shareableContent();
    ASSERT_TRUE(content);
    // Compares the order too: displays come in the order in which xrandr lists them.
    EXPECT_EQ(content->displays, expected);
    EXPECT_EQ(content->mainDisplayId, desktop.atom("B"));
    EXPECT_EQ(primary, desktop.atom("B"));
    EXPECT_EQ(capture.displayBounds(desktop.atom("A")), (DisplayRect{0, 0, 640, 480}));
    EXPECT_EQ(capture.displayBounds(desktop.atom("NOT-A-MONITOR")), std::nullopt);

    desktop.xrandr({"--delmonitor", "B"});
    // The primary monitor is gone and none has taken its place, which is reported as 0.
    EXPECT_EQ(capture.shareableContent()->mainDisplayId, 0u);
}

TEST(X11ScreenCapture, AMonitorOfTheVirtualDisplayTakesItsSizeInPointsFromTheRegistry) {
    Desktop desktop;
    desktop.addTwoMonitors();
    X11ScreenCapture capture(desktop.name());
    const uint32_t b = desktop.atom("B");
    // The registry belongs to the process, not to this capture, and is looked up by the monitor's
    // ID.
    publishVirtualMonitor(
        b, {.pointWidth = 320, .pointHeight = 240, .pixelWidth = 640, .pixelHeight = 480});
    const auto content = capture.shareableContent();
    // Withdrawn before the first assertion that can leave the test, so that no entry stays behind
    // for later tests.
    withdrawVirtualMonitor(b);
    ASSERT_TRUE(content);
    const auto shown = std::ranges::find(content->displays, b, &CaptureDisplay::id);
    ASSERT_NE(shown, content->displays.end());
    // Only the size is taken from the registry. The origin stays where the monitor is on the
    // screen, at x = 640, and the size in pixels stays 640x480.
    EXPECT_EQ(shown->bounds, (DisplayRect{640, 0, 320, 240}));
    EXPECT_EQ(shown->pixelWidth, 640);
    EXPECT_EQ(shown->pixelHeight, 480);
    EXPECT_EQ(capture.displayBounds(desktop.atom("A")), (DisplayRect{0, 0, 640, 480}));
}

TEST(X11ScreenCapture, AVirtualDisplaysMonitorIsListedByWhatItIs) {
    Desktop desktop;
    desktop.setMonitor("QUORIX-VIRTUAL-5f3a-1", kMonitorWidth, kMonitorHeight, 0, 0);
    X11ScreenCapture capture(desktop.name());
    const auto content = capture.shareableContent();
    ASSERT_TRUE(content);
    // The ID still comes from the monitor's real name on the server; only the name shown to the
    // user is replaced.
    const auto shown = std::ranges::find(content->displays, desktop.atom("QUORIX-VIRTUAL-5f3a-1"),
                                         &CaptureDisplay::id);
    ASSERT_NE(shown, content->displays.end());
    EXPECT_EQ(shown->name, "Quorix Virtual Display");
}

TEST(X11ScreenCapture, WithoutRandrOneScreenDisplayCoversTheScreenAndIsCaptured) {
    support::ScratchFolder folder;
    // Started directly because RANDR has to be switched off. With "-displayfd 1" the server picks
    // a free number itself and prints it on its standard output once it is ready, where readLine()
    // finds it.
    support::HelperProcess xvfb("/usr/bin/Xvfb",
                                {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                                 "tcp", "-noreset", "-extension", "RANDR"},
                                folder.file("xvfb.log"), {.environment = {}, .talk = true});
    const auto number = xvfb.readLine(15s);
    ASSERT_TRUE(number) << xvfb.log();
    X11ScreenCapture capture(QString(":%1").arg(QString::fromStdString(*number)));

    const auto content = capture.shareableContent();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);
    const CaptureDisplay& screen = content->displays[0];
    // The display needs a usable ID for makeStream(), although without RandR there is no primary
    // monitor and the main display is 0.
    EXPECT_NE(screen.id, 0u);
    EXPECT_EQ(screen.name, "Screen");
    EXPECT_EQ(screen.bounds, (DisplayRect{0, 0, 800, 600}));
    EXPECT_EQ(screen.pixelWidth, 800);
    EXPECT_EQ(content->mainDisplayId, 0u);

    base::DispatchQueue frameQueue("test.frames");
    Recorder recorder;
    auto stream = capture.makeStream(screen.id, configOf(800, 600), frameQueue, recorder.frames(),
                                     recorder.stops());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(recorder.waitForFrames(1));
    EXPECT_EQ(recorder.frame(0).image->width(), 800);
}

TEST(X11ScreenCapture, IsUnavailableAndCannotListWithoutAServer) {
    // A display name that no server listens on. Constructing the capture must still succeed, and
    // only the calls report the failure.
    X11ScreenCapture capture("/nonexistent/quorix-test:0");
    EXPECT_FALSE(capture.isAvailable());
    EXPECT_EQ(capture.shareableContent(), std::nullopt);
    base::DispatchQueue frameQueue("test.frames");
    EXPECT_EQ(capture.makeStream(1, {}, frameQueue, {}, {}), nullptr);
}

TEST(X11ScreenCapture, MakesNoStreamForAnUnknownDisplayOrAnUnusableSize) {
    Desktop desktop;
    desktop.addTwoMonitors();
    X11ScreenCapture capture(desktop.name());
    base::DispatchQueue frameQueue("test.frames");
    const uint32_t b = desktop.atom("B");
    EXPECT_EQ(capture.makeStream(desktop.atom("NOT-A-MONITOR"), {}, frameQueue, {}, {}), nullptr);
    EXPECT_EQ(capture.makeStream(0, {}, frameQueue, {}, {}), nullptr);
    // One fault in each: an odd width, no height, a negative width and a negative interval. The
    // call after the loop shows that the same monitor is accepted with proper values.
    for (const ScreenCaptureConfig& config :
         {configOf(641, 480), configOf(640, 0), configOf(-2, 480), configOf(640, 480, -1ms)})
        EXPECT_EQ(capture.makeStream(b, config, frameQueue, {}, {}), nullptr)
            << config.width << "x" << config.height;
    EXPECT_NE(capture.makeStream(b, configOf(640, 480), frameQueue, {}, {}), nullptr);
}

TEST(X11ScreenCapture, APatternOnTheRootArrivesInTheRightMonitorsFrameInFullRangeColours) {
    Desktop desktop;
    desktop.addTwoMonitors();
    // The other monitor is filled with a colour that is not in the pattern, so a grab from the
    // wrong place on the screen shows up as yellow.
    desktop.fill(kYellow, 0, 0, kMonitorWidth, kMonitorHeight);
    desktop.putQuadrants(kMonitorWidth, 0, kMonitorWidth, kMonitorHeight,
                         {kRed, kGreen, kBlue, kGrey});
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(640, 480));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());

    const CapturedFrame frame = capturing.recorder.frame(0);
    ASSERT_EQ(frame.image->width(), 640);
    ASSERT_EQ(frame.image->height(), 480);
    // Coordinates are those of the monitor, not of the screen: (0, 0) here is x = 640 on the root
    // window. The points are two opposite corners and the middles of the quadrants.
    EXPECT_TRUE(showsAt(frame, 0, 0, kRed));
    EXPECT_TRUE(showsAt(frame, 160, 120, kRed));
    EXPECT_TRUE(showsAt(frame, 480, 120, kGreen));
    EXPECT_TRUE(showsAt(frame, 160, 360, kBlue));
    EXPECT_TRUE(showsAt(frame, 638, 478, kGrey));
    const double now = hostSeconds(std::chrono::steady_clock::now());
    // The stamp is on the steady clock's scale. It cannot lie after the frame's arrival, and five
    // seconds is the longest the wait above allows for a first frame.
    EXPECT_LE(frame.presentationSec, now);
    EXPECT_GT(frame.presentationSec, now - 5);
}

TEST(X11ScreenCapture, DeliversTheConfiguredSizeScaledAndFollowsANewSizeAtOnce) {
    Desktop desktop;
    desktop.addTwoMonitors();
    desktop.putQuadrants(kMonitorWidth, 0, kMonitorWidth, kMonitorHeight,
                         {kRed, kGreen, kBlue, kGrey});
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(320, 240));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());
    const CapturedFrame small = capturing.recorder.frame(0);
    ASSERT_EQ(small.image->width(), 320);
    ASSERT_EQ(small.image->height(), 240);
    // At half the size the middle of the first quadrant moves from (160, 120) to (80, 60).
    EXPECT_TRUE(showsAt(small, 80, 60, kRed));
    EXPECT_TRUE(showsAt(small, 240, 60, kGreen));
    EXPECT_TRUE(showsAt(small, 80, 180, kBlue));
    EXPECT_TRUE(showsAt(small, 240, 180, kGrey));

    // Nothing changes on the screen: the new size alone brings the next frame.
    EXPECT_TRUE(capturing.stream->updateConfiguration(configOf(1280, 960)));
    ASSERT_TRUE(capturing.recorder.waitForFrames(2));
    const CapturedFrame large = capturing.recorder.frame(1);
    EXPECT_EQ(large.image->width(), 1280);
    EXPECT_EQ(large.image->height(), 960);
    // At 1280x960 the middle of the last quadrant is (960, 720).
    EXPECT_TRUE(showsAt(large, 960, 720, kGrey));
    // A running stream checks a new size as makeStream() does: an odd width is refused.
    EXPECT_FALSE(capturing.stream->updateConfiguration(configOf(321, 240)));
}

TEST(X11ScreenCapture, FramesComeOnlyWhenTheCapturedMonitorChanges) {
    Desktop desktop;
    desktop.addTwoMonitors();
    desktop.fill(kGrey, 0, 0, 2 * kMonitorWidth, kMonitorHeight);
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(640, 480));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());
    // 40 times the interval of 10 ms, so a stream that sent frames regardless of changes would
    // have delivered many by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(capturing.recorder.frameCount(), 1u) << "a still screen";

    desktop.fill(kRed, 0, 0, kMonitorWidth, kMonitorHeight);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(capturing.recorder.frameCount(), 1u) << "a change on the other monitor";

    // The square covers 100 to 150 in the monitor's own coordinates, so (120, 120) below lies
    // inside it and (20, 20) outside. The second shows that a frame holds the whole picture and
    // not just the part that changed.
    desktop.fill(kBlue, kMonitorWidth + 100, 100, 50, 50);
    ASSERT_TRUE(capturing.recorder.waitForFrames(2));
    EXPECT_TRUE(showsAt(capturing.recorder.frame(1), 120, 120, kBlue));
    EXPECT_TRUE(showsAt(capturing.recorder.frame(1), 20, 20, kGrey));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capturing.recorder.frameCount(), 2u);
}

TEST(X11ScreenCapture, FramesKeepTheirIntervalAndAChangeInsideItStillArrives) {
    Desktop desktop;
    desktop.addTwoMonitors();
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(640, 480, 150ms));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());

    // One change right after a frame, none after it: it must come once the interval is over.
    desktop.fill(kGreen, kMonitorWidth, 0, 64, 64);
    ASSERT_TRUE(capturing.recorder.waitForFrames(2));
    EXPECT_TRUE(showsAt(capturing.recorder.frame(1), 10, 10, kGreen));

    // The screen changing all the time.
    std::atomic<bool> drawing = true;
    // The painter thread draws over the desktop's connection, so this thread leaves the desktop
    // alone until it has joined.
    std::thread painter([&] {
        for (int i = 0; drawing; ++i) {
            desktop.fill(i % 2 ? kRed : kBlue, kMonitorWidth + 200, 200, 40, 40);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(1s);
    drawing = false;
    painter.join();

    // Grabs start an interval apart; the stamps after them differ by as much as one grab
    // takes longer than another on a busy machine.
    const auto frames = capturing.recorder.allFrames();
    // One second of drawing has room for about six intervals of 150 ms, and two frames came before
    // it.
    ASSERT_GE(frames.size(), 6u);
    // A single gap may fall 25 ms short of the interval because stamps jitter. Over the whole span
    // the jitter evens out, so the average below is held to 145 ms.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].presentationSec - frames[i - 1].presentationSec, 0.125) << i;
    const double span = frames.back().presentationSec - frames.front().presentationSec;
    EXPECT_GE(span / double(frames.size() - 1), 0.145);
}

TEST(X11ScreenCapture, AFrameNotYetTakenByTheQueueHoldsBackTheNextGrab) {
    Desktop desktop;
    desktop.addTwoMonitors();
    X11ScreenCapture capture(desktop.name());
    base::DispatchQueue frameQueue("test.frames");
    std::mutex lock;
    std::vector<double> lags;
    // With an interval of 0 the rate sets no limit, and just the slow receiver can hold the stream
    // back.
    auto stream =
        capture.makeStream(desktop.atom("B"), configOf(640, 480, 0ms), frameQueue,
                           [&](const CapturedFrame& frame) {
                               {
                                   std::lock_guard guard(lock);
                                   lags.push_back(hostSeconds(std::chrono::steady_clock::now()) -
                                                  frame.presentationSec);
                               }
                               // Sleeps after the guard is released, so the lock is held only for
                               // the moment of recording.
                               std::this_thread::sleep_for(200ms);
                           },
                           {});
    ASSERT_TRUE(stream && stream->start());
    std::atomic<bool> drawing = true;
    std::thread painter([&] {
        for (int i = 0; drawing; ++i) {
            desktop.fill(i % 2 ? kRed : kBlue, kMonitorWidth, 0, 40, 40);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(1s);
    drawing = false;
    painter.join();
    // Ends the callbacks before the results are read and before the locals they refer to go away.
    stream->stop();
    // Frames that piled up behind the slow receiver would reach it ever later; held back, each
    // is grabbed only after the one before it was taken.
    std::lock_guard guard(lock);
    // At 200 ms a frame, one second has room for about five, so three allows for a slow start.
    EXPECT_GE(lags.size(), 3u);
    // A frame grabbed as soon as the receiver began its 200 ms sleep would be about 0.2 s old on
    // arrival. Under 0.1 s it cannot have waited through a whole turn.
    for (const double lag : lags)
        EXPECT_LT(lag, 0.1);
}

TEST(X11ScreenCapture, FollowsAMonitorReplacedUnderItsNameAndStopsOnceWhenItIsDeleted) {
    Desktop desktop;
    desktop.addTwoMonitors();
    desktop.fill(kRed, 0, 0, kMonitorWidth, kMonitorHeight);
    desktop.fill(kBlue, kMonitorWidth, 0, kMonitorWidth, kMonitorHeight);
    std::atomic<int> stops = 0;
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(320, 240),
                              [&](ScreenCaptureStream* stopped, const QString&) {
                                  // Stopping from inside the callback must not hang.
                                  stopped->stop();
                                  ++stops;
                              });
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());
    EXPECT_TRUE(showsAt(capturing.recorder.frame(0), 160, 120, kBlue));

    // B moves over the red half and shrinks; the picture keeps the configured size.
    desktop.xrandr({"--delmonitor", "B", "--setmonitor", "B", "320/80x240/60+100+100", "none"});
    ASSERT_TRUE(capturing.recorder.waitForFrames(2));
    EXPECT_EQ(capturing.recorder.frame(1).image->width(), 320);
    EXPECT_TRUE(showsAt(capturing.recorder.frame(1), 160, 120, kRed));
    EXPECT_EQ(stops, 0);

    desktop.xrandr({"--delmonitor", "B"});
    // The recorder notes a stop before it runs the extra callback, so once the counter is 1 there
    // is an error text to read below.
    ASSERT_TRUE(support::waitUntil(5s, [&] { return stops == 1; }));
    // Gives a second report time to arrive, which an immediate comparison would miss.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(capturing.recorder.stopErrors().at(0).isEmpty());
    // A stream that has stopped by itself takes no new configuration.
    EXPECT_FALSE(capturing.stream->updateConfiguration(configOf(320, 240)));
}

TEST(X11ScreenCapture, FollowsAnOutputsMonitorThroughAModeChange) {
    Desktop desktop;
    // No monitors are added here: "screen" is the one Xvfb provides for its output, and its size
    // follows the output's mode.
    RecordedCapture capturing(desktop, desktop.atom("screen"), configOf(640, 240));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());

    // A mode line: name, clock, then four horizontal and four vertical timings, of which the first
    // of each four is the visible size, 640 and 240.
    desktop.xrandr(
        {"--newmode", "half", "10", "640", "650", "660", "670", "240", "250", "260", "270"});
    desktop.xrandr({"--addmode", "screen", "half"});
    desktop.xrandr({"--output", "screen", "--mode", "half"});
    // Waits until the server reports the new width, so that the pattern is drawn on the changed
    // monitor.
    ASSERT_TRUE(support::waitUntil(5s, [&] {
        const auto bounds = capturing.capture.displayBounds(desktop.atom("screen"));
        return bounds && bounds->width == 640;
    }));
    // Frames caused by the mode change itself may already be there, or still come. The loop below
    // therefore looks at the latest frame and waits until one shows the pattern.
    const std::size_t before = capturing.recorder.frameCount();
    desktop.putQuadrants(0, 0, 640, 240, {kRed, kGreen, kBlue, kGrey});
    ASSERT_TRUE(support::waitUntil(5s, [&] {
        const auto frames = capturing.recorder.allFrames();
        // (600, 200) is in the bottom right quadrant of 640x240. The picture has the size of the
        // monitor now, so coordinates need no scaling.
        return frames.size() > before && showsAt(frames.back(), 600, 200, kGrey);
    }));
    EXPECT_TRUE(showsAt(capturing.recorder.allFrames().back(), 10, 10, kRed));
    EXPECT_TRUE(capturing.recorder.stopErrors().empty());
}

TEST(X11ScreenCapture, AServerThatGoesAwayStopsTheStreamAndTellsTheWatcherWithoutEndingTheProcess) {
    Desktop desktop;
    desktop.addTwoMonitors();
    RecordedCapture capturing(desktop, desktop.atom("A"), configOf(640, 480));
    ASSERT_TRUE(capturing.startAndWaitForFirstFrame());
    std::atomic<int> reconfigurations = 0;
    capturing.capture.setReconfigurationHandler([&](uint32_t) { ++reconfigurations; });

    desktop.killServer();
    // The stream and the capture's watcher notice the loss separately, so each report is waited
    // for on its own.
    ASSERT_TRUE(
        support::waitUntil(5s, [&] { return capturing.recorder.stopErrors().size() == 1; }));
    EXPECT_TRUE(support::waitUntil(5s, [&] { return reconfigurations == 1; }));
    // Leaves time for a repeated report before both counts are checked again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capturing.recorder.stopErrors().size(), 1u);
    EXPECT_EQ(reconfigurations, 1);
}

TEST(X11ScreenCapture, TheReconfigurationHandlerHearsOfLayoutChangesUntilItIsCleared) {
    // Wider than the default screen, so that the output's mode and the screen's size can both
    // change later.
    Desktop desktop("1920x480x24");
    X11ScreenCapture capture(desktop.name());
    std::mutex lock;
    std::vector<uint32_t> told;
    // Takes a copy under the lock, because the handler adds to the list from another thread.
    const auto toldSoFar = [&] {
        std::lock_guard guard(lock);
        return told;
    };
    capture.setReconfigurationHandler([&](uint32_t id) {
        std::lock_guard guard(lock);
        told.push_back(id);
    });

    desktop.setMonitor("A", 640, 480, 0, 0);
    ASSERT_TRUE(support::waitUntil(5s, [&] { return !toldSoFar().empty(); }));
    // An ID of 0 stands for a change in the set of displays, where no single one can be named.
    EXPECT_EQ(toldSoFar().front(), 0u) << "a display came";

    // Only the output's own monitor changes; it is named.
    desktop.xrandr(
        {"--newmode", "wide", "10", "1280", "1290", "1300", "1310", "480", "490", "500", "510"});
    desktop.xrandr({"--addmode", "screen", "wide"});
    desktop.xrandr({"--output", "screen", "--mode", "wide"});
    // Counts this ID instead of looking at the last entry, since other changes may be reported
    // around it.
    EXPECT_TRUE(support::waitUntil(
        5s, [&] { return std::ranges::count(toldSoFar(), desktop.atom("screen")) == 1; }));

    // Any further report will do here, so only the count is compared with what it was before the
    // resize.
    std::size_t before = toldSoFar().size();
    desktop.xrandr({"--fb", "1600x480"});
    EXPECT_TRUE(support::waitUntil(5s, [&] { return toldSoFar().size() > before; }));

    capture.setReconfigurationHandler({});
    // Read after the handler is cleared, so reports that came before that do not count. The
    // monitor added next would otherwise be reported like the first one.
    before = toldSoFar().size();
    desktop.setMonitor("C", 320, 240, 640, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(toldSoFar().size(), before);
}

TEST(X11ScreenCapture, StopEndsTheCallbacksAndTheStreamRunsOnlyOnce) {
    Desktop desktop;
    desktop.addTwoMonitors();
    RecordedCapture capturing(desktop, desktop.atom("B"), configOf(640, 480, 0ms));
    ASSERT_TRUE(capturing.stream && capturing.stream->start());
    // The stream is running, so a second start is refused without disturbing it.
    EXPECT_FALSE(capturing.stream->start());
    ASSERT_TRUE(capturing.recorder.waitForFrames(1));
    std::atomic<bool> drawing = true;
    std::thread painter([&] {
        for (int i = 0; drawing; ++i) {
            desktop.fill(i % 2 ? kRed : kBlue, kMonitorWidth, 0, 40, 40);
            std::this_thread::sleep_for(2ms);
        }
    });
    // Waits for several frames, so that stop() meets a stream in full flow with the painter still
    // drawing.
    ASSERT_TRUE(capturing.recorder.waitForFrames(3));
    capturing.stream->stop();
    // Counted right after stop() returns, while drawing goes on for another 300 ms: one frame
    // delivered later makes the comparison below fail.
    const std::size_t seen = capturing.recorder.frameCount();
    std::this_thread::sleep_for(300ms);
    drawing = false;
    painter.join();
    // Losing the monitor would be reported by a running stream. After stop() there must be no
    // report, and the stop that was asked for is not reported either.
    desktop.xrandr({"--delmonitor", "B"});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capturing.recorder.frameCount(), seen);
    EXPECT_TRUE(capturing.recorder.stopErrors().empty());
    EXPECT_FALSE(capturing.stream->updateConfiguration(configOf(640, 480)));
    // A stopped stream cannot be started again, so a new capture needs a new stream. Calling
    // stop() once more is allowed.
    EXPECT_FALSE(capturing.stream->start());
    capturing.stream->stop();
}

}  // namespace
}  // namespace platform
