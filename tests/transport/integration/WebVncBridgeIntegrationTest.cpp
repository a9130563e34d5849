// The host bridge against real clients: curl on the plain routes, a python-websockets viewer on
// "/stream", noVNC in headless Chromium relayed to x11vnc on an Xvfb desktop, and connections
// from an address other than loopback in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <span>

#include "../../e2e/NetworkNamespaces.h"
#include "../WebSocketTestPeer.h"
#include "FakeHostStreamEngine.h"
#include "HelperProcess.h"
#include "JsonLineAnswer.h"
#include "StunRelayPeers.h"
#include "base/Bytes.h"
#include "base/ChildProcess.h"
#include "transport/BridgeHttp.h"
#include "transport/BridgeTicket.h"
#include "transport/WebVncBridge.h"

namespace {

using namespace std::chrono_literals;
using support::answer;
using support::HelperProcess;
using support::ScratchFolder;
using support::waitUntil;
using transport::WebVncBridge;

const QString kSecret = QStringLiteral("integration passphrase");
const QString kSlug = QStringLiteral("bridge-host");
// For the tests that open no VNC relay.
constexpr uint16_t kNoVncServer = 0;

QStringList qArguments(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const std::string& argument : arguments)
        list << QString::fromStdString(argument);
    return list;
}

QByteArray bytes(std::initializer_list<uint8_t> values) {
    QByteArray array;
    for (uint8_t value : values)
        array.append(static_cast<char>(value));
    return array;
}

class WebVncBridgeIntegrationTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!bridge)
            return;
        bridge->stop();
        // Callbacks in flight may hold the bridge for a moment; the engine must outlive them.
        std::weak_ptr<WebVncBridge> released = bridge;
        bridge.reset();
        EXPECT_TRUE(waitUntil(2s, [&] { return released.expired(); }));
    }

    void startBridge(uint16_t vncPort) {
        bridge = WebVncBridge::create(0, engine, nullptr,
                                      {.vncPort = vncPort, .loadHostCredential = [] {
                                           return std::optional<model::DeviceCredential>();
                                       }});
        bridge->start(kSecret, kSlug);
        ASSERT_TRUE(waitUntil(5s, [&] { return bridge->isRunning(); }));
        port = bridge->listeningPort();
    }

    FakeHostStreamEngine engine;
    std::shared_ptr<WebVncBridge> bridge;
    uint16_t port = 0;
};

struct HttpReply {
    QByteArray statusLine;
    QByteArray head;
    QByteArray body;
};

// One GET through curl. The URL goes in on standard input, so a ticket in it is not in the
// argument list.
std::optional<HttpReply> curlGet(uint16_t port, const QString& target) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/curl");
    request.arguments = {"--silent", "--show-error", "--noproxy", "*", "--max-time",
                         "10",       "--include",    "--config",  "-"};
    request.standardInput =
        "url = \"http://127.0.0.1:" + QByteArray::number(port) + target.toUtf8() + "\"\n";
    request.timeout = 15s;
    const base::ChildProcessResult result = base::runProcess(request);
    if (!result.succeeded()) {
        ADD_FAILURE() << "curl failed (" << result.startError.toStdString() << "exit "
                      << result.exitCode << "): " << result.standardError.toStdString();
        return std::nullopt;
    }
    const QByteArray& out = result.standardOutput;
    const qsizetype headEnd = out.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        ADD_FAILURE() << "no HTTP head in: " << out.toStdString();
        return std::nullopt;
    }
    return HttpReply{out.left(out.indexOf("\r\n")), out.left(headEnd), out.mid(headEnd + 4)};
}

TEST_F(WebVncBridgeIntegrationTest, CurlGetsHealthFreelyAndInfoOnlyWithATicket) {
    startBridge(kNoVncServer);
    bridge->setHostMetadata({{"displayName", "Studio"}});

    struct Case {
        const char* name;
        QString target;
        QByteArray statusLine;
        QByteArray body;
    };
    const Case cases[] = {
        {"health", "/health", "HTTP/1.1 200 OK", "ok"},
        {"info without a ticket", "/info", "HTTP/1.1 401 Unauthorized", "Unauthorized"},
        {"info with another team's ticket",
         "/info?ticket=" + WebVncBridge::mintLocalTicket("other passphrase", kSlug, 600),
         "HTTP/1.1 401 Unauthorized", "Unauthorized"},
        {"info with an expired ticket",
         "/info?ticket=" + WebVncBridge::mintLocalTicket(kSecret, kSlug, -5),
         "HTTP/1.1 401 Unauthorized", "Unauthorized"},
    };
    for (const Case& c : cases) {
        const auto reply = curlGet(port, c.target);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->statusLine, c.statusLine) << c.name;
        EXPECT_TRUE(reply->head.contains("\r\nContent-Type: text/plain\r\n")) << c.name;
        EXPECT_EQ(reply->body, c.body) << c.name;
    }

    const auto info =
        curlGet(port, "/info?ticket=" + WebVncBridge::mintLocalTicket(kSecret, kSlug, 600));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(info->head.contains("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    QJsonParseError error;
    const QJsonObject metadata = QJsonDocument::fromJson(info->body, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << info->body.toStdString();
    EXPECT_EQ(metadata.value("slug").toString(), kSlug);
    EXPECT_EQ(metadata.value("webBridgeEnabled"), QJsonValue(true));
    EXPECT_EQ(metadata.value("displayName").toString(), QStringLiteral("Studio"));
    ASSERT_TRUE(metadata.value("serverTime").isDouble());
    EXPECT_LT(std::abs(metadata.value("serverTime").toDouble() -
                       static_cast<double>(QDateTime::currentMSecsSinceEpoch())),
              60000.0);
}

// A TCP connection from `address` to the bridge on that same address, or an invalid peer.
std::unique_ptr<transport::test::WebSocketTestPeer> connectFrom(const char* address,
                                                                uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    sockaddr_in bridge = local;
    bridge.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&bridge), sizeof bridge) != 0) {
        ::close(fd);
        return std::make_unique<transport::test::WebSocketTestPeer>(-1);
    }
    return std::make_unique<transport::test::WebSocketTestPeer>(fd);
}

TEST_F(WebVncBridgeIntegrationTest, OneAddressOtherThanLoopbackHoldsAtMost16UnfinishedHeads) {
    if (!e2e::namespacesAvailable())
        GTEST_SKIP() << "a network namespace needs root and iproute2";
    e2e::NetworkNamespaces namespaces;
    const std::string name = namespaces.add("front");
    // Within the namespace a documentation address on its loopback device: no loopback address,
    // yet reachable without any other device.
    constexpr const char* kStranger = "198.51.100.7";
    e2e::mustRun({"ip", "-n", QString::fromStdString(name), "address", "add",
                  QStringLiteral("%1/32").arg(kStranger), "dev", "lo"});
    e2e::NetworkNamespaces::inside(name, [&] {
        // The listening socket is opened on this thread, so in the namespace.
        startBridge(kNoVncServer);
        const QByteArray unfinished = "GET /health HTTP/1.1\r\n";
        std::vector<std::unique_ptr<transport::test::WebSocketTestPeer>> waiting;
        for (std::size_t i = 0; i < WebVncBridge::kMaxFrontConnectionsPerAddress; ++i) {
            waiting.push_back(connectFrom(kStranger, port));
            ASSERT_TRUE(waiting.back()->write(unfinished));
        }
        // The tunnel connector and the mesh node bring every remote viewer from loopback.
        for (int i = 0; i < 24; ++i) {
            waiting.push_back(connectFrom("127.0.0.1", port));
            ASSERT_TRUE(waiting.back()->write(unfinished));
        }

        auto newcomer = connectFrom(kStranger, port);
        ASSERT_TRUE(newcomer->write("GET /health HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(newcomer->readToEnd(),
                  transport::bridgehttp::plainResponse("200 OK", "ok", "text/plain"));
        // The address's oldest made room; everyone else still waits.
        auto rest = waiting.front()->readToEnd();
        ASSERT_TRUE(rest);
        EXPECT_TRUE(rest->isEmpty());
        for (std::size_t i = 1; i < waiting.size(); ++i)
            EXPECT_FALSE(waiting[i]->waitForClose(10ms)) << "connection " << i;
    });
}

TEST_F(WebVncBridgeIntegrationTest, StreamViewerWithItsOwnTicketGetsPacketsPongsAndDropCounts) {
    startBridge(kNoVncServer);
    ScratchFolder folder;
    HelperProcess client(
        "/usr/bin/python3",
        {FIXTURES_DIR "/bridge-stream-client.py", "--port", std::to_string(port), "--slug",
         kSlug.toStdString(), "--prefix", transport::kBridgeTicketPrefix, "--forwarded-for",
         "198.51.100.7"},
        folder.file("client.log"),
        {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
    ASSERT_TRUE(answer(client, "", 20s).value("open").toBool());
    ASSERT_TRUE(waitUntil(10s, [&] { return engine.subscriberIds().size() == 1; }));
    const QUuid id = engine.subscriberIds().front();

    // Engine packets reach the viewer unchanged and in order, one per message.
    const QByteArray lockState = bytes({7, 0, 1, 0});
    const QByteArray keyFrame = bytes({2, 0x01, 0, 0, 0, 0, 0xaa, 0xbb});
    const QByteArray cursorUpdate = bytes({10, 0, 0, 1, 0x40, 0, 0x20});
    for (const QByteArray* packet : {&lockState, &keyFrame, &cursorUpdate})
        ASSERT_TRUE(engine.sendTo(id, base::asBytes(*packet)));
    EXPECT_EQ(answer(client, "read 3").value("messages").toArray(),
              QJsonArray({QString(lockState.toHex()), QString(keyFrame.toHex()),
                          QString(cursorUpdate.toHex())}));

    // A ping reaches the engine with the forwarded address; its 8-byte pong comes back with
    // the drop count as a ninth byte.
    const auto pingAndPong = [&](const QByteArray& ping, const QByteArray& pong) {
        const std::size_t before = engine.commands().size();
        EXPECT_EQ(answer(client, "send " + ping.toHex().toStdString()).value("sent").toInt(),
                  ping.size());
        EXPECT_TRUE(waitUntil(10s, [&] { return engine.commands().size() == before + 1; }));
        const FakeHostStreamEngine::Command command = engine.commands().back();
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(command.packet.data()),
                             static_cast<qsizetype>(command.packet.size())),
                  ping);
        EXPECT_EQ(command.remotePublicIP, QStringLiteral("198.51.100.7"));
        command.reply(base::asBytes(pong));
        return answer(client, "until-pong");
    };
    const QByteArray firstPong = bytes({3, 0xde, 0xad, 0xbe, 0xef, 30, 0x0b, 0xb8});
    const QJsonObject first = pingAndPong(bytes({22, 0xde, 0xad, 0xbe, 0xef}), firstPong);
    EXPECT_EQ(first.value("pong").toString(), QString(firstPong.toHex() + "00"));
    EXPECT_TRUE(first.value("video").toArray().isEmpty());
    EXPECT_TRUE(first.value("other").toArray().isEmpty());

    // The viewer reads nothing now: large non-key frames pile up until the session drops one
    // and asks for a key frame.
    QByteArray frame(64 * 1024, '\x5a');
    frame[0] = 2;
    frame[1] = 0;
    int sent = 0;
    while (engine.keyFrameRequests() == 0 && sent < 2000) {
        for (int i = 0; i < 4; ++i)
            frame[2 + i] = static_cast<char>(sent >> (24 - 8 * i));
        ASSERT_TRUE(engine.sendTo(id, base::asBytes(frame)));
        ++sent;
    }
    ASSERT_GE(engine.keyFrameRequests(), 1) << "no key frame asked for after " << sent << " frames";

    const QByteArray secondPong = bytes({3, 1, 2, 3, 4, 30, 0, 100});
    const QJsonObject second = pingAndPong(bytes({22, 1, 2, 3, 4}), secondPong);
    const QByteArray pong = QByteArray::fromHex(second.value("pong").toString().toLatin1());
    ASSERT_EQ(pong.size(), 9) << pong.toHex().toStdString();
    EXPECT_EQ(pong.left(8), secondPong);
    const int dropped = static_cast<uint8_t>(pong[8]);
    EXPECT_GT(dropped, 0);
    // Every frame either arrived, in order, or was counted as dropped.
    const QJsonArray video = second.value("video").toArray();
    EXPECT_EQ(video.size() + dropped, sent);
    for (qsizetype i = 1; i < video.size(); ++i)
        ASSERT_LT(video[i - 1].toInt(), video[i].toInt()) << "frames out of order at " << i;
    EXPECT_TRUE(second.value("other").toArray().isEmpty());
    EXPECT_EQ(engine.pacingDropResets(), 2);

    // Stopping the bridge ends the open session: the viewer sees its connection close.
    client.writeLine("wait-close");
    bridge->stop();
    EXPECT_TRUE(answer(client, "", 15s).contains("closed"));
    EXPECT_EQ(client.waitForExit(10s), 0) << client.log();
    EXPECT_TRUE(waitUntil(5s, [&] {
        const auto removed = engine.removedIds();
        return std::find(removed.begin(), removed.end(), id) != removed.end();
    }));
    EXPECT_EQ(bridge->activeSessionCount(), 0u);
}

// Random bits as an X bitmap. In two colours the VNC server sends them without loss, and a
// screenful takes many reads of the relay.
void writeNoiseBitmap(const std::string& path, int width, int height) {
    std::mt19937 random(6088);
    std::ofstream out(path);
    out << "#define noise_width " << width << "\n#define noise_height " << height
        << "\nstatic unsigned char noise_bits[] = {\n";
    const int count = (width + 7) / 8 * height;
    for (int i = 0; i < count; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x%s", static_cast<unsigned>(random() & 0xff),
                      i + 1 < count ? "," : "};\n");
        out << byte;
        if (i % 16 == 15)
            out << "\n";
    }
}

TEST_F(WebVncBridgeIntegrationTest, NoVncInChromiumShowsTheXvfbDesktopThroughTheRelay) {
    ScratchFolder folder;
    // Chromium takes longest to come up, so it starts first.
    std::vector<std::string> chromiumArguments = {
        "--headless=new", "--user-data-dir=" + folder.file("chromium-profile"),
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        "--window-size=1280,1024", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-extensions", "--mute-audio",
        // Whatever it would fetch from elsewhere goes to a closed local port instead; loopback
        // addresses bypass a proxy.
        "--proxy-server=http://127.0.0.1:9", "about:blank"};
    // Chromium refuses to run its sandbox as root.
    if (geteuid() == 0)
        chromiumArguments.insert(chromiumArguments.begin(), "--no-sandbox");
    HelperProcess chromium("/usr/bin/chromium", chromiumArguments, folder.file("chromium.log"));

    // Without -noreset the server resets, painting the root black again, when xsetroot, its
    // only client so far, disconnects.
    HelperProcess xvfb(
        "/usr/bin/Xvfb",
        {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
        folder.file("xvfb.log"), {.environment = {}, .talk = true});
    const auto displayNumber = xvfb.readLine(15s);
    ASSERT_TRUE(displayNumber) << "Xvfb did not start:\n" << xvfb.log();
    const std::string display = ":" + *displayNumber;
    const std::string pattern = folder.file("noise.xbm");
    writeNoiseBitmap(pattern, 1024, 768);
    base::ChildProcessRequest paint;
    paint.program = QStringLiteral("/usr/bin/xsetroot");
    paint.arguments =
        qArguments({"-display", display, "-bitmap", pattern, "-fg", "#3366cc", "-bg", "#ffcc00"});
    paint.timeout = 10s;
    const base::ChildProcessResult painted = base::runProcess(paint);
    ASSERT_TRUE(painted.succeeded())
        << painted.startError.toStdString() << painted.standardError.toStdString();

    const uint16_t vncPort = transport::test::freeLoopbackPort(SOCK_STREAM);
    HelperProcess x11vnc("/usr/bin/x11vnc",
                         {"-display", display, "-localhost", "-nopw", "-rfbport",
                          std::to_string(vncPort), "-forever", "-shared"},
                         folder.file("x11vnc.log"));
    ASSERT_TRUE(
        waitUntil(15s, [&] { return x11vnc.exited() || support::acceptsConnections(vncPort); }));
    ASSERT_FALSE(x11vnc.exited()) << x11vnc.log();

    // noVNC's modules load only from a web origin, not from file: addresses.
    const uint16_t httpPort = transport::test::freeLoopbackPort(SOCK_STREAM);
    HelperProcess http("/usr/bin/python3",
                       {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(httpPort),
                        "--directory", "/usr/share/novnc"},
                       folder.file("http.log"));
    ASSERT_TRUE(
        waitUntil(15s, [&] { return http.exited() || support::acceptsConnections(httpPort); }));
    ASSERT_FALSE(http.exited()) << http.log();

    startBridge(vncPort);

    std::string devtoolsPort;
    ASSERT_TRUE(waitUntil(45s, [&] {
        std::ifstream in(folder.file("chromium-profile/DevToolsActivePort"));
        const std::string text(std::istreambuf_iterator<char>(in), {});
        devtoolsPort = text.substr(0, text.find('\n'));
        return chromium.exited() || text.find('\n') != std::string::npos;
    }));
    ASSERT_FALSE(chromium.exited()) << "Chromium cannot run here:\n" << chromium.log();

    // The ticket rides in the fragment, which noVNC reads and the page server never sees.
    const QString ticket = WebVncBridge::mintLocalTicket(kSecret, kSlug, 600);
    const std::string page = "http://127.0.0.1:" + std::to_string(httpPort) +
                             "/vnc_lite.html?host=127.0.0.1&port=" + std::to_string(port) +
                             "#&path=websockify%3Fticket%3D" + ticket.toStdString();
    const std::string screenshot = folder.file("novnc.png");
    base::ChildProcessRequest look;
    look.program = QStringLiteral("/usr/bin/python3");
    look.arguments = qArguments({FIXTURES_DIR "/novnc-screenshot.py", "--devtools-port",
                                 devtoolsPort, "--screenshot", screenshot, "--pattern", pattern,
                                 "--colours", "3366cc", "ffcc00", "--timeout", "40"});
    look.standardInput = QByteArray::fromStdString(page + "\n");
    look.timeout = 60s;
    const base::ChildProcessResult looked = base::runProcess(look);
    ASSERT_TRUE(looked.succeeded()) << looked.standardOutput.toStdString()
                                    << looked.standardError.toStdString() << "\nx11vnc:\n"
                                    << x11vnc.log();

    const QJsonObject seen = QJsonDocument::fromJson(looked.standardOutput).object();
    const std::string where =
        "screenshot: " + screenshot + "\n" + looked.standardOutput.toStdString();
    EXPECT_EQ(seen.value("canvas").toArray(), QJsonArray({1024, 768})) << where;
    EXPECT_EQ(seen.value("image").toArray(), QJsonArray({1024, 768})) << where;
    EXPECT_EQ(seen.value("matching").toDouble(), 1.0) << where;
    // The page's VNC connection is one open relay session of the bridge.
    EXPECT_EQ(bridge->activeSessionCount(), 1u);
}

}  // namespace
