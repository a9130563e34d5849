// Quorix as a person starts it, on a machine whose user has switched sharing on: a home folder
// of the test's own with the team passphrase and the settings, a network namespace of its own
// (it binds the fixed ports 6088 and 6089), an X server of its own. No session bus, system bus
// or sound server answers, so nothing it does reaches the machine's own; its peers are the
// python-websockets viewer of tests/fixtures, which makes its tickets with code of its own, and
// plain datagram and TCP sockets of the test.
//
// The namespace has a link, eth0 (10.77.0.5/24, its peer end in the same namespace), for the
// host's LAN address, and something listening on the SSH port of loopback but not on the VNC
// port, so that the status the host publishes has a known answer for each.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../NetworkNamespaces.h"
#include "EncodedStreamDecoder.h"
#include "HelperProcess.h"
#include "JsonLineAnswer.h"
#include "XvfbDisplay.h"
#include "platform/linux/BgrxToI420.h"
#include "stream/StreamPacketsFromHost.h"
#include "transport/BridgeTicket.h"
#include "transport/UdpFecProto.h"

// Last: Xlib defines macros (Bool, Status, None) that other headers trip over.
#include <X11/Xutil.h>

#include "FocusedScreenWindow.h"
#include "MappedWindowWatch.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using support::HelperOptions;
using support::HelperProcess;

constexpr const char* kSecret = "app e2e passphrase";
constexpr const char* kSlug = "test-host";
constexpr const char* kName = "Test Host";
constexpr const char* kLanAddress = "10.77.0.5";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr uint16_t kBridgePort = 6088;
constexpr uint16_t kDatagramPort = 6089;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// A loaded machine starts a Qt Quick program slowly.
constexpr auto kStartLimit = 90s;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// PRETTY_NAME of the system's os-release, unquoted.
std::string prettyName() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Smooth gradients under large flat blocks: what a desktop looks like to the encoder.
QImage pattern() {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            const int block = (x / 160 + y / 120) % 4;
            row[x] = block == 3 ? qRgb(220, 90, 40)
                                : qRgb(x * 255 / kWidth, y * 255 / kHeight, 60 + block * 50);
        }
    }
    return image;
}

// A window over the whole screen, above every other, showing `picture` as long as it lives.
class PatternWindow {
public:
    PatternWindow(const std::string& display, QImage picture)
        : display_(XOpenDisplay(display.c_str())), picture_(std::move(picture)) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server at " + display);
        const Window window = support::openFocusedScreenWindow(display_, 0);
        // The pixels of RGB32 are the server's 32-bit TrueColor pixels as they are.
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                     ZPixmap, 0, reinterpret_cast<char*>(picture_.bits()),
                                     static_cast<unsigned>(picture_.width()),
                                     static_cast<unsigned>(picture_.height()), 32,
                                     static_cast<int>(picture_.bytesPerLine()));
        XPutImage(display_, window, DefaultGC(display_, DefaultScreen(display_)), image, 0, 0, 0, 0,
                  static_cast<unsigned>(picture_.width()),
                  static_cast<unsigned>(picture_.height()));
        image->data = nullptr;  // the pixels are the QImage's
        XDestroyImage(image);
        XSync(display_, False);
    }
    ~PatternWindow() { XCloseDisplay(display_); }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

private:
    Display* display_;
    QImage picture_;
};

// What the X server's screen shows now, as the encoder's input format.
platform::I420Image screenContents(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        throw std::runtime_error("cannot reach the X server at " + name);
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    platform::I420Image picture(kWidth, kHeight);
    platform::convertBgrxToI420(reinterpret_cast<const uint8_t*>(image->data),
                                image->bytes_per_line, picture);
    XDestroyImage(image);
    XCloseDisplay(display);
    return picture;
}

// A key frame as the stream carries it: its parameter sets' packet and its video packet.
std::optional<platform::EncodedSample> keyFrameSample(const QByteArray& config,
                                                      const QByteArray& frame) {
    const auto bytes = [](const QByteArray& data) {
        return std::span(reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<size_t>(data.size()));
    };
    const std::optional<stream::VideoFrame> video = stream::readVideoFrame(bytes(frame));
    if (!video || !video->isKeyFrame())
        return std::nullopt;
    platform::EncodedSample sample;
    sample.data.assign(video->frame.begin(), video->frame.end());
    sample.keyFrame = true;
    const auto set = [](std::span<const uint8_t> unit) {
        return std::vector<uint8_t>(unit.begin(), unit.end());
    };
    if (const auto h264 = stream::readH264Config(bytes(config))) {
        sample.codec = platform::VideoCodec::h264;
        sample.width = h264->width;
        sample.height = h264->height;
        sample.parameterSets = {set(h264->sps), set(h264->pps)};
    } else if (const auto hevc = stream::readHevcConfig(bytes(config))) {
        sample.codec = platform::VideoCodec::hevc;
        sample.width = hevc->width;
        sample.height = hevc->height;
        sample.parameterSets = {set(hevc->vps), set(hevc->sps), set(hevc->pps)};
    } else {
        return std::nullopt;
    }
    return sample;
}

// Whether a listener could take the port now, as Quorix binds it (TCP with SO_REUSEADDR, so
// that the closed connections' TIME_WAIT does not count).
bool portIsFree(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      (type != SOCK_STREAM || listen(fd, 1) == 0);
    close(fd);
    return free;
}

class QuorixAppTest : public ::testing::Test {
protected:
    // `program` inside the namespace; `ip netns exec` becomes the program, with its process id.
    std::unique_ptr<HelperProcess> inNamespace(const std::string& program,
                                               std::vector<std::string> arguments,
                                               const std::string& log, HelperOptions options) {
        arguments.insert(arguments.begin(), {"netns", "exec", ns_, program});
        return std::make_unique<HelperProcess>(kIp, std::move(arguments), folder_.file(log),
                                               std::move(options));
    }

    void SetUp() override {
        if (!namespacesAvailable())
            QUORIX_E2E_SKIP("needs root and iproute2");
        ns_ = namespaces_.add("app");
        const QString ns = QString::fromStdString(ns_);
        mustRun({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"});
        mustRun({"ip", "-n", ns, "addr", "add", QString(kLanAddress) + "/24", "dev", "eth0"});
        mustRun({"ip", "-n", ns, "link", "set", "eth0", "up"});
        mustRun({"ip", "-n", ns, "link", "set", "eth1", "up"});
        NetworkNamespaces::inside(ns_, [&] {
            ssh_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(22);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(ssh_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                listen(ssh_, 8) != 0)
                throw std::runtime_error("cannot listen on the SSH port");
        });

        xvfb_ = std::make_unique<support::XvfbDisplay>(
            folder_, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
        windows_ = std::make_unique<support::MappedWindowWatch>(xvfb_->name());

        const std::filesystem::path config = home() + "/.config/quor-remote";
        std::filesystem::create_directories(config);
        chmod(config.c_str(), 0700);
        writeFile(config / "auth.secret", std::string(kSecret) + "\n", 0600);
        writeFile(config / "settings-v2.json",
                  std::string(R"({"hostEnabled":true,"hostSlug":")") + kSlug + R"(","hostName":")" +
                      kName + R"("})",
                  0600);
        std::filesystem::create_directories(runtimeDir());
        chmod(runtimeDir().c_str(), 0700);
    }

    void TearDown() override {
        quorix_.reset();
        if (ssh_ >= 0)
            close(ssh_);
    }

    std::string home() const { return folder_.file("home"); }
    std::string runtimeDir() const { return folder_.file("runtime"); }

    std::unique_ptr<HelperProcess> startQuorix(const std::vector<std::string>& arguments,
                                               const std::string& log) {
        const std::string nowhere = folder_.file("nothing-listens-here");
        std::map<std::string, std::string> environment = {
            {"HOME", home()},
            {"XDG_RUNTIME_DIR", runtimeDir()},
            {"DISPLAY", xvfb_->name()},
            {"QUORIX_STUN_SERVERS", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere},
            {"PULSE_SERVER", "unix:" + nowhere},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
#ifdef __SANITIZE_ADDRESS__
        // Mesa's software driver keeps what it sets up once for a display, and is unloaded
        // before the leak check, which then cannot tell it by name (and unwinding in full
        // deadlocks against that unloading). The other checks stay on.
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
#endif
        return inNamespace(QUORIX_APP, arguments, log,
                           HelperOptions{.environment = environment, .talk = false});
    }

    void start(const std::vector<std::string>& arguments = {}) {
        quorix_ = startQuorix(arguments, "quorix.log");
    }

    std::string log() const {
        return slurp(folder_.file("quorix.log"));
    }

    // The bridge's answer to one plain request of the fixture's, made inside the namespace.
    enum class Ticket { valid, none, otherSlug };
    QJsonObject get(const std::string& path, Ticket ticket) {
        std::vector<std::string> arguments = {FIXTURES_DIR "/bridge-stream-client.py",
                                              "--port",
                                              std::to_string(kBridgePort),
                                              "--slug",
                                              ticket == Ticket::otherSlug ? "other-host" : kSlug,
                                              "--prefix",
                                              transport::kBridgeTicketPrefix,
                                              "--get",
                                              path};
        if (ticket == Ticket::none)
            arguments.push_back("--without-ticket");
        const auto client =
            inNamespace("/usr/bin/python3", arguments, "get.log",
                        {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret}}, .talk = true});
        const auto line = client->readLine(30s);
        return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object()
                    : QJsonObject{};
    }

    bool healthAnswers() {
        const QJsonObject reply = get("/health", Ticket::none);
        return reply.value("status").toInt() == 200 && reply.value("body").toString() == "ok";
    }

    // The datagram server's first answer on loopback to a hello, sent every two seconds until
    // one comes or twenty have passed; a bye ends the session it opened.
    std::optional<std::vector<uint8_t>> datagramHello(uint32_t sessionId) {
        std::optional<std::vector<uint8_t>> reply;
        NetworkNamespaces::inside(ns_, [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kDatagramPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const auto send = [&](uint8_t kind) {
                const std::vector<uint8_t> datagram =
                    transport::UdpFecProto::buildHello(sessionId, kSecret, kSlug, kind);
                sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            };
            for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
                send(transport::UdpFecProto::kHello);
                pollfd readable{fd, POLLIN, 0};
                if (poll(&readable, 1, 2000) != 1)
                    continue;
                std::vector<uint8_t> datagram(2048);
                const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
                datagram.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
                reply = datagram;
            }
            send(transport::UdpFecProto::kBye);
            close(fd);
        });
        return reply;
    }

    void expectEndsWithZeroOnSigterm() {
        quorix_->signal(SIGTERM);
        EXPECT_EQ(quorix_->waitForExit(30s), std::optional<int>(0)) << log();
        NetworkNamespaces::inside(ns_, [] {
            EXPECT_TRUE(portIsFree(SOCK_STREAM, kBridgePort));
            EXPECT_TRUE(portIsFree(SOCK_DGRAM, kDatagramPort));
        });
        EXPECT_EQ(log().find(kSecret), std::string::npos);
    }

    NetworkNamespaces namespaces_;
    std::string ns_;
    int ssh_ = -1;
    support::ScratchFolder folder_;
    std::unique_ptr<support::XvfbDisplay> xvfb_;
    std::unique_ptr<support::MappedWindowWatch> windows_;
    std::unique_ptr<HelperProcess> quorix_;
};

TEST_F(QuorixAppTest, SharesTheScreenAndItsMetadataWithTicketHoldersUntilSigterm) {
    start();
    ASSERT_TRUE(windows_->next("Quorix", kStartLimit)) << log();
    ASSERT_TRUE(support::waitUntil(kStartLimit, [&] { return healthAnswers(); })) << log();

    // The host's metadata, for a ticket of this passphrase and slug alone. The bridge is
    // reported as running once the status check, which runs in the background, has seen it.
    for (const Ticket refused : {Ticket::none, Ticket::otherSlug}) {
        const QJsonObject reply = get("/info", refused);
        EXPECT_EQ(reply.value("status").toInt(), 401);
        EXPECT_EQ(reply.value("body").toString(), "Unauthorized");
    }
    QJsonObject info;
    const bool reported = support::waitUntil(30s, [&] {
        const QJsonObject reply = get("/info", Ticket::valid);
        info = QJsonDocument::fromJson(reply.value("body").toString().toUtf8()).object();
        return reply.value("status").toInt() == 200 && info.value("webBridgeEnabled").toBool();
    });
    EXPECT_TRUE(reported) << QJsonDocument(info).toJson().toStdString();
    EXPECT_EQ(info.value("slug").toString(), kSlug);
    EXPECT_EQ(info.value("name").toString(), kName);
    EXPECT_EQ(info.value("sshUser").toString().toStdString(), getpwuid(getuid())->pw_name);
    EXPECT_EQ(info.value("lanIp").toString(), kLanAddress);
    EXPECT_EQ(info.value("meshIp").toString(), "");
    EXPECT_EQ(info.value("osVersion").toString().toStdString(), prettyName());
    EXPECT_EQ(info.value("screenSharingEnabled"), QJsonValue(false));
    EXPECT_EQ(info.value("sshEnabled"), QJsonValue(true));

    // The datagram server acknowledges a hello of the team.
    const auto ack = datagramHello(0x5eed0001);
    EXPECT_EQ(ack, transport::UdpFecProto::buildAck(0x5eed0001));

    // A viewer of the stream receives the screen as it is, over Quorix's own window.
    const PatternWindow shown(xvfb_->name(), pattern());
    const platform::I420Image screen = screenContents(xvfb_->name());
    const auto viewer = inNamespace(
        "/usr/bin/python3",
        {FIXTURES_DIR "/bridge-stream-client.py", "--port", std::to_string(kBridgePort), "--slug",
         kSlug, "--prefix", transport::kBridgeTicketPrefix},
        "client.log", {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret}}, .talk = true});
    HelperProcess& client = *viewer;
    ASSERT_TRUE(support::answer(client, "", 30s).value("open").toBool()) << log();
    double best = 0;
    for (int round = 0; round < 5 && best < 35; ++round) {
        EXPECT_EQ(support::answer(client, "send 15").value("sent").toInt(), 1);  // key frame
        const QJsonObject key = support::answer(client, "until-key");
        const auto sample =
            keyFrameSample(QByteArray::fromHex(key.value("config").toString().toLatin1()),
                           QByteArray::fromHex(key.value("frame").toString().toLatin1()));
        ASSERT_TRUE(sample) << "not a key frame with its parameter sets";
        ASSERT_EQ(sample->width, kWidth);
        ASSERT_EQ(sample->height, kHeight);
        encodertest::EncodedStreamDecoder decoder(sample->codec);
        const AVFrame* decoded = decoder.decode(*sample);
        ASSERT_NE(decoded, nullptr) << "libavcodec refused the key frame";
        ASSERT_EQ(decoded->width, kWidth);
        ASSERT_EQ(decoded->height, kHeight);
        best = std::max(best, encodertest::psnr(screen, *decoded));
    }
    EXPECT_GE(best, 35);

    client.writeLine("wait-close");
    expectEndsWithZeroOnSigterm();
    EXPECT_TRUE(support::answer(client, "", 30s).contains("closed"));
}

TEST_F(QuorixAppTest, InTheBackgroundSharesWithoutAWindowUntilASecondStartAsksForIt) {
    start({"--background"});
    ASSERT_TRUE(support::waitUntil(kStartLimit, [&] { return healthAnswers(); })) << log();
    EXPECT_EQ(datagramHello(0x5eed0002), transport::UdpFecProto::buildAck(0x5eed0002));
    EXPECT_FALSE(windows_->next("Quorix", 3s)) << "a window in the background";

    // The second start hands its request to the first and ends; the first shows its window.
    const auto second = startQuorix({}, "second.log");
    EXPECT_EQ(second->waitForExit(kStartLimit), std::optional<int>(0))
        << slurp(folder_.file("second.log"));
    EXPECT_TRUE(windows_->next("Quorix", kStartLimit)) << log();
    EXPECT_TRUE(healthAnswers());

    expectEndsWithZeroOnSigterm();
}

}  // namespace
}  // namespace e2e
