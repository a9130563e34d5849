// A whole stream, end to end: the test host and the test viewer on two machines of their own,
// network namespaces joined by one link. Each machine has its own X server and its own sound
// server, so the viewer's sound can never loop into the host's capture. The two servers run
// outside the namespaces: their clients reach them through sockets in the file system, which no
// network namespace hides.
//
//   host    eth0 10.66.0.1/24 (bridge 6088, datagrams 6089)  ── veth ──  viewer  eth0 10.66.0.2/24
//
// The host's screen (4:3) shows a known pattern in a window of the test's own, which also has
// the keyboard focus and writes down what is typed into it; the viewer's window (16:9) shows it
// with black bars at the sides.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../stream/OpusTestSound.h"
#include "../NetworkNamespaces.h"
#include "HelperProcess.h"
#include "ImageCompare.h"
#include "JsonLineAnswer.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "platform/MacKeyCodes.h"
#include "viewer/StreamSessionRules.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include <X11/Xutil.h>

#include "FocusedScreenWindow.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostAddress = "10.66.0.1";
constexpr const char* kViewerAddress = "10.66.0.2";
constexpr const char* kSecret = "stream e2e passphrase";
constexpr const char* kSlug = "stream-host";
constexpr const char* kName = "Stream Host";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kHostWidth = 1440;
constexpr int kHostHeight = 1080;
constexpr QSize kWindow{1280, 720};
// Where the host's 4:3 picture lands in the 16:9 window: 960 × 720, centred.
constexpr QRect kPictureArea{160, 0, 960, 720};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Smooth gradients under large flat blocks: what a desktop looks like to the encoder, without
// detail finer than the downscaled window can show. `phase` moves the blocks.
QImage pattern(int phase) {
    QImage image(kHostWidth, kHostHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHostHeight; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kHostWidth; ++x) {
            const int block = ((x + phase) / 240 + y / 180) % 4;
            row[x] = block == 3
                         ? qRgb(220, 90, 40)
                         : qRgb(x * 255 / kHostWidth, y * 255 / kHostHeight, 60 + block * 50);
        }
    }
    return image;
}

// The black bars beside the picture, within what the encoder and the scaler leave there.
bool isBlack(const QImage& image, QRect area) {
    return support::isBlack(image, area, 4);
}

// An X client over the whole screen with the keyboard focus: it shows a picture and writes
// down the text of the keys pressed in it, each key read in the keyboard mapping of its moment
// (typing text may change the mapping). Its own thread alone talks to the server once it runs.
class PatternWindow {
public:
    PatternWindow(const std::string& display, QImage picture)
        : display_(XOpenDisplay(display.c_str())), picture_(std::move(picture)) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server at " + display);
        window_ = support::openFocusedScreenWindow(display_, KeyPressMask | ExposureMask);
        draw();
        reader_ = std::thread([this] { run(); });
    }
    ~PatternWindow() {
        stop_ = true;
        reader_.join();
        XCloseDisplay(display_);
    }

    void show(QImage picture) {
        std::lock_guard guard(mutex_);
        pending_ = std::move(picture);
    }

    std::string typed() const {
        std::lock_guard guard(mutex_);
        return typed_;
    }

private:
    void run() {
        while (!stop_) {
            {
                std::unique_lock guard(mutex_);
                if (!pending_.isNull()) {
                    picture_ = std::exchange(pending_, QImage());
                    guard.unlock();
                    draw();
                }
            }
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0)
                poll(&readable, 1, 10);
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MappingNotify) {
                    XRefreshKeyboardMapping(&event.xmapping);
                } else if (event.type == Expose && event.xexpose.count == 0) {
                    draw();
                } else if (event.type == KeyPress) {
                    char text[16];
                    KeySym keysym = 0;
                    const int n = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
                    std::lock_guard guard(mutex_);
                    typed_.append(text, static_cast<size_t>(std::max(n, 0)));
                }
            }
        }
    }

    // The pixels of RGB32 are the server's 32-bit TrueColor pixels as they are.
    void draw() {
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                     ZPixmap, 0, reinterpret_cast<char*>(picture_.bits()),
                                     static_cast<unsigned>(picture_.width()),
                                     static_cast<unsigned>(picture_.height()), 32,
                                     static_cast<int>(picture_.bytesPerLine()));
        XPutImage(display_, window_, DefaultGC(display_, DefaultScreen(display_)), image, 0, 0, 0,
                  0, static_cast<unsigned>(picture_.width()),
                  static_cast<unsigned>(picture_.height()));
        image->data = nullptr;  // the pixels are the QImage's
        XDestroyImage(image);
        XSync(display_, False);
    }

    Display* display_;
    Window window_ = 0;
    QImage picture_;  // the reader thread's
    std::thread reader_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    QImage pending_;
    std::string typed_;
};

// A PulseAudio daemon of one machine, with one null sink, "Default", at 48 kHz: the default
// output, whose monitor is the default input.
class SoundServer {
public:
    explicit SoundServer(const std::string& folder) : folder_(folder), daemon_(start(folder)) {
        const bool answers = support::waitUntil(15s, [&] {
            return std::filesystem::exists(folder_ + "/native") &&
                   run("/usr/bin/pactl", {"info"}).succeeded();
        });
        if (!answers)
            throw std::runtime_error("PulseAudio did not start:\n" + daemon_.log());
    }

    std::string address() const { return "unix:" + folder_ + "/native"; }

    // What a client of this server needs in its environment.
    std::map<std::string, std::string> clientEnvironment() const {
        return {{"PULSE_SERVER", address()}, {"HOME", folder_}, {"XDG_RUNTIME_DIR", folder_}};
    }

    base::ChildProcessResult run(const QString& program, const QStringList& arguments) const {
        base::ChildProcessRequest request;
        request.program = program;
        request.arguments = arguments;
        request.timeout = 10s;
        for (const auto& [name, value] : clientEnvironment())
            request.setEnvironment[q(name)] = q(value);
        return base::runProcess(request);
    }

private:
    static support::HelperProcess start(const std::string& folder) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::ofstream(folder + "/default.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << folder
            << "/native\n"
            << "load-module module-null-sink sink_name=Default rate=48000 format=float32le "
               "channels=2\n"
            << "set-default-sink Default\n"
            << "set-default-source Default.monitor\n";
        // In the foreground, on the script alone, never leaving by itself; as root it still runs
        // as a user daemon, and real-time scheduling, which a container refuses, is left alone.
        return support::HelperProcess(
            "/usr/bin/pulseaudio",
            {"--daemonize=no", "--system=no", "--disallow-exit", "--exit-idle-time=-1",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no", "-n", "-F",
             folder + "/default.pa", "--log-level=info"},
            folder + "/daemon.log",
            {.environment = {{"HOME", folder},
                             {"XDG_RUNTIME_DIR", folder},
                             {"XDG_CONFIG_HOME", folder + "/config"},
                             {"PULSE_RUNTIME_PATH", folder},
                             {"PULSE_STATE_PATH", folder + "/state"}},
             .talk = false});
    }

    std::string folder_;
    support::HelperProcess daemon_;
};

// Everything a sink plays, recorded from its monitor into a file 20 ms at a time; a recording
// that asks for so little at once also keeps the null sink from rendering seconds at a time.
class SinkRecording {
public:
    SinkRecording(const SoundServer& server, const std::string& file)
        : file_(file),
          parec_("/usr/bin/parec",
                 {"--device=Default.monitor", "--raw", "--format=float32le", "--rate=48000",
                  "--channels=2", "--latency-msec=20", file},
                 file + ".log", {.environment = server.clientEnvironment(), .talk = false}) {}

    // The left channel of the last `span` recorded.
    std::vector<float> last(std::chrono::milliseconds span) const {
        const auto frames = static_cast<size_t>(stream::test::kRate * span.count() / 1000);
        std::ifstream in(file_, std::ios::binary | std::ios::ate);
        const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
        const size_t whole = size / 8 * 8;
        const size_t bytes = std::min(whole, frames * 8);
        std::vector<float> samples(bytes / 4);
        in.seekg(static_cast<std::streamoff>(whole - bytes));
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
        return stream::test::channelOf(samples, 0);
    }

private:
    std::string file_;
    support::HelperProcess parec_;
};

// What a stock Debian grants a socket's received datagrams (net.core.rmem_max), which this
// machine's raised limit would hide.
constexpr int kStockReceiveBuffer = 212'992;

struct Route {
    const char* testName;
    const char* name;  // the viewer's --route
    const char* label;
    bool udpActive;
    // A tone of each route's own, so that one route's sound never counts for another.
    double toneHz;
    std::optional<int> receiveBufferBytes = std::nullopt;  // the viewer's --receive-buffer
};

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.testName;
}

class StreamE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable())
            QUORIX_E2E_SKIP("needs root and network namespaces");
        namespaces_.emplace();
        hostNs_ = namespaces_->add("h");
        viewerNs_ = namespaces_->add("v");
        mustRun({kIp, "link", "add", "eth0", "netns", q(hostNs_), "type", "veth", "peer", "name",
                 "eth0", "netns", q(viewerNs_)});
        for (const auto& [ns, address] :
             {std::pair{hostNs_, kHostAddress}, std::pair{viewerNs_, kViewerAddress}}) {
            mustRun({kIp, "-n", q(ns), "addr", "add", QStringLiteral("%1/24").arg(address), "dev",
                     "eth0"});
            mustRun({kIp, "-n", q(ns), "link", "set", "eth0", "up"});
            // The machine's own LAN address is that of its default route.
            mustRun({kIp, "-n", q(ns), "route", "add", "default", "dev", "eth0"});
        }

        hostScreen_.emplace(hostFolder_,
                            std::to_string(kHostWidth) + "x" + std::to_string(kHostHeight) + "x24");
        viewerScreen_.emplace(viewerFolder_, "1280x720x24");
        hostSound_.emplace(hostFolder_.file("pulse"));
        viewerSound_.emplace(viewerFolder_.file("pulse"));
        viewerSpeaker_.emplace(*viewerSound_, folder_.file("viewer-sink.raw"));
        patternWindow_.emplace(hostScreen_->name(), pattern(0));
        ASSERT_NO_FATAL_FAILURE(startHost());
    }

    void TearDown() override {
        viewer_.reset();
        if (host_) {
            host_->terminate();
            if (!host_->waitForFinished(15000))
                host_->kill();
            host_->waitForFinished(5000);
            host_.reset();
        }
        namespaces_.reset();
    }

    // The host in its namespace, until killed; returns once both its transports listen.
    void startHost() {
        auto host = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", q(hostScreen_->name()));
        environment.insert("PULSE_SERVER", q(hostSound_->address()));
        environment.insert("XDG_RUNTIME_DIR", q(hostFolder_.file("pulse")));
        environment.insert("QUORIX_TEST_SECRET", kSecret);
        environment.insert("QUORIX_TEST_SLUG", kSlug);
        environment.insert("QUORIX_STUN_SERVERS", QString());
        host->setProcessEnvironment(environment);
        host->setStandardErrorFile(q(folder_.file("host.log")), QIODevice::Append);
        host->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // `ip netns exec` becomes the host: the process is the host's own.
        host->start(kIp, {"netns", "exec", q(hostNs_), QUORIX_TEST_HOST});
        ASSERT_TRUE(host->waitForStarted(10000)) << host->errorString().toStdString();
        for (const auto deadline = Clock::now() + 30s; !host->canReadLine();) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ASSERT_TRUE(left.count() > 0 && host->waitForReadyRead(static_cast<int>(left.count())))
                << "the host did not get ready:\n"
                << hostLog();
        }
        const QJsonObject ready = QJsonDocument::fromJson(host->readLine()).object();
        ASSERT_TRUE(ready.value("ready").toBool()) << hostLog();
        ASSERT_EQ(ready.value("bridgePort").toInt(), 6088);
        ASSERT_EQ(ready.value("datagramPort").toInt(), 6089);
        host_ = std::move(host);
    }

    void killHost() {
        host_->kill();
        ASSERT_TRUE(host_->waitForFinished(10000));
        host_.reset();
    }

    void startViewer(const char* route, std::optional<int> receiveBufferBytes = std::nullopt) {
        std::map<std::string, std::string> environment = viewerSound_->clientEnvironment();
        environment["DISPLAY"] = viewerScreen_->name();
        environment["QUORIX_TEST_SECRET"] = kSecret;
        environment["QUORIX_STUN_SERVERS"] = "";
        // Mesa's software rasteriser, whatever the machine has: the same pixels everywhere.
        environment["LIBGL_ALWAYS_SOFTWARE"] = "1";
        std::vector<std::string> arguments{"netns",     "exec",       viewerNs_, QUORIX_TEST_VIEWER,
                                           "--host-ip", kHostAddress, "--slug",  kSlug,
                                           "--name",    kName,        "--route", route};
        if (receiveBufferBytes) {
            arguments.push_back("--receive-buffer");
            arguments.push_back(std::to_string(*receiveBufferBytes));
        }
        viewer_ = std::make_unique<support::HelperProcess>(
            kIp, arguments, folder_.file(std::string("viewer-") + route + ".log"),
            support::HelperOptions{.environment = environment, .talk = true});
    }

    QJsonObject ask(const QJsonObject& request) {
        return support::answer(
            *viewer_, QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString(), 10s);
    }

    QJsonObject status() { return ask({{"cmd", "status"}}); }

    // The viewer's status once `done` holds for it, or the last one seen when the limit passed.
    template <typename Done>
    QJsonObject statusWhen(std::chrono::milliseconds limit, Done done) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const QJsonObject seen = status();
            if (done(seen) || Clock::now() >= deadline || seen.isEmpty())
                return seen;
            std::this_thread::sleep_for(100ms);
        }
    }

    static bool isLive(const QJsonObject& status) {
        return status["connectionState"].toString() == "Live" && status["isConnected"].toBool() &&
               status["presented"].toInteger() > 0;
    }

    // The window's picture against `expected` scaled into the picture area, best of the grabs
    // made within `limit`: the first picture may come before the encoder has settled.
    double bestPicturePsnr(const QImage& expected, std::chrono::milliseconds limit) {
        const QImage reference =
            expected.scaled(kPictureArea.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        double best = 0;
        int grabs = 0;
        const std::string path = folder_.file("grab.png");
        for (const auto deadline = Clock::now() + limit; best < 30 && Clock::now() < deadline;
             std::this_thread::sleep_for(300ms)) {
            if (!ask({{"cmd", "grab"}, {"path", q(path)}}).contains("saved"))
                break;
            const QImage grab = QImage(q(path)).convertToFormat(QImage::Format_RGB32);
            EXPECT_EQ(grab.size(), kWindow);
            if (grab.size() != kWindow)
                break;
            EXPECT_TRUE(isBlack(grab, QRect(0, 0, kPictureArea.left() - 2, kWindow.height())));
            EXPECT_TRUE(
                isBlack(grab, QRect(kPictureArea.right() + 3, 0,
                                    kWindow.width() - kPictureArea.right() - 3, kWindow.height())));
            best = std::max(best, support::psnr(grab.copy(kPictureArea), reference));
            ++grabs;
        }
        std::printf("picture area against the host's pattern: %.1f dB (%d grabs)\n", best, grabs);
        return best;
    }

    std::optional<QPoint> hostPointer() {
        base::ChildProcessRequest request;
        request.program = "/usr/bin/xdotool";
        request.arguments = {"getmouselocation"};
        request.setEnvironment = {{"DISPLAY", q(hostScreen_->name())}};
        request.timeout = 10s;
        const base::ChildProcessResult result = base::runProcess(request);
        const auto match =
            QRegularExpression("x:(\\d+) y:(\\d+)").match(QString::fromUtf8(result.standardOutput));
        if (!result.succeeded() || !match.hasMatch())
            return std::nullopt;
        return QPoint(match.captured(1).toInt(), match.captured(2).toInt());
    }

    // Plays a tone into the host's default sink for a few seconds, in the background.
    std::unique_ptr<support::HelperProcess> playToneOnHost(double hz) {
        const std::string file = folder_.file("tone.raw");
        const std::vector<float> mono = stream::test::tone(hz, stream::test::kRate * 6, 0.5f);
        const std::vector<float> stereo = stream::test::interleave(mono, mono);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stereo.data()),
                   static_cast<std::streamsize>(stereo.size() * sizeof(float)));
        return std::make_unique<support::HelperProcess>(
            "/usr/bin/pacat",
            std::vector<std::string>{"--playback", "--device=Default", "--raw",
                                     "--format=float32le", "--rate=48000", "--channels=2",
                                     "--latency-msec=20", file},
            folder_.file("pacat.log"),
            support::HelperOptions{.environment = hostSound_->clientEnvironment(), .talk = false});
    }

    std::string hostLog() const {
        std::ifstream in(folder_.file("host.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string viewerLog() const { return viewer_ ? viewer_->log() : std::string(); }

    support::ScratchFolder folder_, hostFolder_, viewerFolder_;
    std::optional<NetworkNamespaces> namespaces_;
    std::string hostNs_, viewerNs_;
    std::optional<support::XvfbDisplay> hostScreen_, viewerScreen_;
    std::optional<SoundServer> hostSound_, viewerSound_;
    std::optional<SinkRecording> viewerSpeaker_;
    std::optional<PatternWindow> patternWindow_;
    std::unique_ptr<QProcess> host_;
    std::unique_ptr<support::HelperProcess> viewer_;
};

class StreamOverRouteTest : public StreamE2ETest, public ::testing::WithParamInterface<Route> {};

TEST_P(StreamOverRouteTest, ShowsAndPlaysTheHostTakesItsInputAndComesBackAfterItDies) {
    const Route route = GetParam();
    const auto startedAt = Clock::now();
    startViewer(route.name, route.receiveBufferBytes);

    // Live, with the host's screen in the window.
    QJsonObject seen = statusWhen(30s, isLive);
    ASSERT_TRUE(isLive(seen)) << QJsonDocument(seen).toJson().toStdString() << viewerLog();
    std::printf("live %.1f s after the viewer started\n",
                std::chrono::duration<double>(Clock::now() - startedAt).count());
    EXPECT_EQ(seen["routeLabel"].toString(), QString::fromUtf8(route.label));
    EXPECT_EQ(seen["udpActive"].toBool(), route.udpActive);
    EXPECT_EQ(seen["streamResolution"].toString(), QStringLiteral("1440×1080"));
    EXPECT_GE(bestPicturePsnr(pattern(0), 10s), 30);
    if (route.receiveBufferBytes) {
        EXPECT_NE(viewerLog().find("Datagram receive buffer: 208 KB asked, 208 KB granted\n"),
                  std::string::npos)
            << viewerLog();
        // Not one key frame had to be asked for again.
        EXPECT_EQ(status()["udpUnrecoverable"].toInt(), 0);
    }

    // The host's sound comes out of the viewer's sink, and only once it is played.
    const auto toneShare = [&] {
        return stream::test::powerShareAt(viewerSpeaker_->last(500ms), route.toneHz);
    };
    EXPECT_LT(toneShare(), 0.1);
    {
        const auto tone = playToneOnHost(route.toneHz);
        EXPECT_TRUE(support::waitUntil(
            8s,
            [&] {
                return toneShare() > 0.6 && stream::test::rms(viewerSpeaker_->last(500ms)) > 0.05;
            }))
            << "share of the tone " << toneShare();
        std::printf("share of the %.0f Hz tone in the viewer's sound: %.2f\n", route.toneHz,
                    toneShare());
    }

    // Pings come back.
    seen = statusWhen(10s, [](const QJsonObject& s) { return s["rttMs"].toInt() >= 1; });
    EXPECT_GE(seen["rttMs"].toInt(), 1);

    // Pointer and keys reach the host's screen and the window with the focus there.
    for (const auto& [fx, fy] : {std::pair{0.25, 0.75}, std::pair{0.9, 0.1}}) {
        ASSERT_TRUE(ask({{"cmd", "pointer"}, {"x", fx}, {"y", fy}}).contains("sent"));
        const QPoint expected(int(std::lround(fx * (kHostWidth - 1))),
                              int(std::lround(fy * (kHostHeight - 1))));
        const auto near = [&](const std::optional<QPoint>& at) {
            return at && std::abs(at->x() - expected.x()) <= 2 &&
                   std::abs(at->y() - expected.y()) <= 2;
        };
        EXPECT_TRUE(support::waitUntil(5s, [&] { return near(hostPointer()); }))
            << "the host's pointer is at " << hostPointer().value_or(QPoint(-1, -1)).x() << ","
            << hostPointer().value_or(QPoint(-1, -1)).y() << ", not " << expected.x() << ","
            << expected.y();
    }
    for (const uint16_t key : {platform::kMacKeyA, platform::kMacKeyX}) {
        ask({{"cmd", "key"}, {"code", key}, {"down", true}});
        ask({{"cmd", "key"}, {"code", key}, {"down", false}});
    }
    ask({{"cmd", "text"}, {"text", "Hi5"}});
    EXPECT_TRUE(support::waitUntil(5s, [&] { return patternWindow_->typed() == "axHi5"; }))
        << "typed: " << patternWindow_->typed();

    // The host dies: the viewer tries again and again, each time after a longer wait.
    const auto killedAt = Clock::now();
    ASSERT_NO_FATAL_FAILURE(killHost());
    std::map<int, double> firstSeen;  // attempt → seconds after the kill
    seen = statusWhen(30s, [&](const QJsonObject& s) {
        const int attempt = s["autoReconnectAttempt"].toInt();
        if (attempt > 0 && !firstSeen.contains(attempt)) {
            firstSeen[attempt] = std::chrono::duration<double>(Clock::now() - killedAt).count();
            EXPECT_FALSE(s["isConnected"].toBool());
            EXPECT_EQ(s["connectionState"].toString(),
                      QStringLiteral("Reconnecting to %1… (attempt %2)").arg(kName).arg(attempt));
        }
        return attempt >= 4;
    });
    ASSERT_GE(seen["autoReconnectAttempt"].toInt(), 4) << viewerLog();
    for (const auto& [attempt, at] : firstSeen) {
        std::printf("attempt %d seen %.2f s after the kill\n", attempt, at);
        if (firstSeen.contains(attempt + 1)) {
            // Seen by polling every 0.1 s: never earlier than its delay allows, less that.
            EXPECT_GE(firstSeen[attempt + 1] - at,
                      viewer::autoReconnectDelaySeconds(attempt) - 0.25)
                << "attempt " << attempt + 1;
        }
    }
    EXPECT_TRUE(firstSeen.contains(1) && firstSeen.contains(2) && firstSeen.contains(3));

    // Back again: live, with the picture of the moment.
    patternWindow_->show(pattern(120));
    ASSERT_NO_FATAL_FAILURE(startHost());
    seen = statusWhen(30s, isLive);
    ASSERT_TRUE(isLive(seen)) << QJsonDocument(seen).toJson().toStdString() << viewerLog();
    EXPECT_EQ(seen["autoReconnectAttempt"].toInt(), 0);
    EXPECT_EQ(seen["routeLabel"].toString(), QString::fromUtf8(route.label));
    EXPECT_GE(bestPicturePsnr(pattern(120), 10s), 30);

    EXPECT_EQ(viewerLog().find(kSecret), std::string::npos);
    EXPECT_EQ(hostLog().find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, StreamOverRouteTest,
                         ::testing::Values(Route{"ws", "ws", "LAN", false, 660},
                                           Route{"udp", "udp", "LAN·UDP", true, 990},
                                           // Key frames come whole through the buffer a stock
                                           // system grants.
                                           Route{"udpStockBuffer", "udp", "LAN·UDP", true, 1320,
                                                 kStockReceiveBuffer}),
                         [](const auto& info) { return std::string(info.param.testName); });

TEST_F(StreamE2ETest, AWebSocketSessionMovesOntoDatagramsByHolePunching) {
    // Its route names no datagram host: only the punch gives it one.
    startViewer("punch");
    QJsonObject seen = statusWhen(30s, isLive);
    ASSERT_TRUE(isLive(seen)) << QJsonDocument(seen).toJson().toStdString() << viewerLog();

    seen = statusWhen(20s, [](const QJsonObject& s) {
        return s["routeLabel"].toString() == QStringLiteral("LAN·UDP") && s["udpActive"].toBool();
    });
    EXPECT_EQ(seen["routeLabel"].toString(), QStringLiteral("LAN·UDP")) << viewerLog();
    EXPECT_TRUE(seen["udpActive"].toBool());

    // The stream WebSocket is gone: a new picture can only come by datagram.
    patternWindow_->show(pattern(120));
    EXPECT_GE(bestPicturePsnr(pattern(120), 10s), 30);
    EXPECT_TRUE(isLive(status()));
}

}  // namespace
}  // namespace e2e
