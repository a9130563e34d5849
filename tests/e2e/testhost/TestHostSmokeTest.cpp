// The test host as the end-to-end tests start it: on an X server of the test's own, on free
// ports, with the python-websockets viewers on its bridge's "/stream" and "/files".

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "JsonLineAnswer.h"
#include "TestHostProcess.h"
#include "XvfbDisplay.h"
#include "transport/BridgeTicket.h"

namespace {

using namespace std::chrono_literals;
using support::answer;
using support::HelperProcess;
using support::paintRoot;
using support::ScratchFolder;

const QString kSecret = QStringLiteral("smoke test passphrase");
const QString kSlug = QStringLiteral("smoke-host");

// Frames go out as the screen changes; each round changes it and asks for a key frame, then
// pings, until frames have arrived before a pong. Capture and the encoder start with the viewer,
// which on a loaded machine takes a while: the rounds are spaced out. The frames' presentation
// times, in arrival order.
std::vector<uint32_t> streamUntilFrames(HelperProcess& client, const support::XvfbDisplay& xvfb) {
    const QStringList colours = {"#204080", "#806020", "#208040", "#802040"};
    constexpr int kRounds = 24;
    std::vector<uint32_t> frames;
    for (int round = 0; round < kRounds && frames.empty(); ++round) {
        if (round > 0)
            std::this_thread::sleep_for(250ms);
        paintRoot(xvfb.name(), colours[round % colours.size()]);
        EXPECT_EQ(answer(client, "send 15").value("sent").toInt(), 1);  // key frame request
        const QString ping = QStringLiteral("16000001%1").arg(round, 2, 16, QLatin1Char('0'));
        EXPECT_EQ(answer(client, "send " + ping.toStdString()).value("sent").toInt(), 5);
        const QJsonObject reply = answer(client, "until-pong");
        // The ping's four bytes come back after the type.
        EXPECT_TRUE(reply.value("pong").toString().startsWith(QStringLiteral("03") + ping.mid(2)))
            << reply.value("pong").toString().toStdString();
        for (const QJsonValue& frame : reply.value("video").toArray())
            frames.push_back(uint32_t(frame.toDouble()));
    }
    return frames;
}

TEST(TestHostSmokeTest, StreamsTheScreenToAViewerAnswersItsPingsAndEndsCleanlyOnSigterm) {
    ScratchFolder folder;
    support::XvfbDisplay xvfb(folder);
    const std::string log = folder.file("host.log");
    auto host =
        support::startTestHost({{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
                                {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
                                {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
                                {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
                                {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
                               log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    ASSERT_TRUE(ready) << support::fileContents(log);
    EXPECT_TRUE(ready->value("ready").toBool());
    const int bridgePort = ready->value("bridgePort").toInt();
    ASSERT_GT(bridgePort, 0);
    EXPECT_GT(ready->value("datagramPort").toInt(), 0);
    EXPECT_NE(ready->value("datagramPort").toInt(), 6089);  // 0 was asked for: not the default

    HelperProcess client(
        "/usr/bin/python3",
        {FIXTURES_DIR "/bridge-stream-client.py", "--port", std::to_string(bridgePort), "--slug",
         kSlug.toStdString(), "--prefix", transport::kBridgeTicketPrefix},
        folder.file("client.log"),
        {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
    ASSERT_TRUE(answer(client, "", 20s).value("open").toBool());

    EXPECT_FALSE(streamUntilFrames(client, xvfb).empty()) << support::fileContents(log);

    // SIGTERM: the host ends the viewer's session and exits with 0.
    client.writeLine("wait-close");
    host->terminate();
    EXPECT_TRUE(answer(client, "", 15s).contains("closed"));
    ASSERT_TRUE(host->waitForFinished(15000)) << support::fileContents(log);
    EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->exitCode(), 0) << support::fileContents(log);
    EXPECT_EQ(support::fileContents(log).find(kSecret.toStdString()), std::string::npos);
}

// The latency benchmark's file: every captured frame the viewer got has its host stages, in
// order, the capture's joined to the encoder's by the capture time. (A key frame asked for, or
// a sharper pass, encodes the last capture again under a time of its own, and has none.)
TEST(TestHostSmokeTest, WritesTheHostStagesOfEveryCapturedFrameSentWhenAskedTo) {
    ScratchFolder folder;
    support::XvfbDisplay xvfb(folder);
    const std::string log = folder.file("host.log");
    const std::string stagesFile = folder.file("stages.txt");
    auto host = support::startTestHost(
        {{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
         {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
         {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
         {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")},
         {QStringLiteral("QUORIX_TEST_FRAME_STAGES"), QString::fromStdString(stagesFile)}},
        log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    ASSERT_TRUE(ready) << support::fileContents(log);
    HelperProcess client(
        "/usr/bin/python3",
        {FIXTURES_DIR "/bridge-stream-client.py", "--port",
         std::to_string(ready->value("bridgePort").toInt()), "--slug", kSlug.toStdString(),
         "--prefix", transport::kBridgeTicketPrefix},
        folder.file("client.log"),
        {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
    ASSERT_TRUE(answer(client, "", 20s).value("open").toBool());
    const std::vector<uint32_t> frames = streamUntilFrames(client, xvfb);
    ASSERT_FALSE(frames.empty()) << support::fileContents(log);
    host->terminate();
    ASSERT_TRUE(host->waitForFinished(15000)) << support::fileContents(log);

    std::map<std::string, std::map<uint64_t, int64_t>> stages;
    std::istringstream lines(support::fileContents(stagesFile));
    std::string stage;
    unsigned long long frame = 0;
    long long micros = 0;
    while (lines >> stage >> frame >> micros)
        stages[stage].emplace(frame, micros);
    const auto at = [&](const char* name, uint64_t key) -> std::optional<int64_t> {
        const auto found = stages[name].find(key);
        return found == stages[name].end() ? std::nullopt : std::optional<int64_t>(found->second);
    };
    int staged = 0;
    for (const uint32_t pts : frames) {
        SCOPED_TRACE(pts);
        // A frame the encoder dropped can still reach the client under its time, re-encoded
        // by a key-frame or sharpening pass, which note no stages.
        const auto captured = at("captured", pts);
        if (!captured || !at("sent", pts))
            continue;
        ++staged;
        const auto key = uint64_t(*captured);
        // The order the frame went through them; the capture's last is its capture time.
        const std::optional<int64_t> times[] = {at("grab", key),      at("grabbed", key),
                                                at("converted", key), at("encode", pts),
                                                at("encoded", pts),   at("sent", pts)};
        const char* const names[] = {"grab", "grabbed", "converted", "encode", "encoded", "sent"};
        for (size_t i = 0; i < std::size(times); ++i)
            ASSERT_TRUE(times[i]) << "no " << names[i];
        EXPECT_EQ(*times[1], *captured);
        for (size_t i = 1; i < std::size(times); ++i)
            EXPECT_LE(*times[i - 1], *times[i]) << i;
    }
    EXPECT_GT(staged, 0);
}

TEST(TestHostSmokeTest, ServesTheFileChannelOfItsUser) {
    ScratchFolder folder;
    support::XvfbDisplay xvfb(folder);
    const QString home = QString::fromStdString(folder.file("home"));
    const QString root = QString::fromStdString(folder.file("root"));
    QDir().mkpath(home);
    QDir().mkpath(root + "/Browse/Sub");
    const std::string log = folder.file("host.log");
    auto host =
        support::startTestHost({{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
                                {QStringLiteral("HOME"), home},
                                {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
                                {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
                                {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
                                {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
                               log);
    const auto ready = support::testHostReadyLine(*host, 30s);
    ASSERT_TRUE(ready) << support::fileContents(log);

    HelperProcess client(
        "/usr/bin/python3",
        {FIXTURES_DIR "/file-channel-client.py", "--port",
         std::to_string(ready->value("bridgePort").toInt()), "--slug", kSlug.toStdString(),
         "--prefix", transport::kBridgeTicketPrefix, "--root", root.toStdString(), "--steps",
         "list,mkdir,upload"},
        folder.file("client.log"),
        {.environment = {{"QUORIX_TEAM_PASSPHRASE", kSecret.toStdString()}}, .talk = true});
    const auto line = client.readLine(60s);
    ASSERT_TRUE(line) << client.log();
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
    EXPECT_EQ(result.value("hello").toObject().value("home").toString(), home) << *line;
    EXPECT_EQ(result.value("list").toArray(), QJsonArray({"Sub"}));
    EXPECT_EQ(result.value("upload").toObject().value("savedPath").toString(),
              root + "/Made/blob.bin");
    EXPECT_EQ(QFileInfo(root + "/Made/blob.bin").size(), 600000);

    host->terminate();
    ASSERT_TRUE(host->waitForFinished(15000)) << support::fileContents(log);
    EXPECT_EQ(host->exitCode(), 0) << support::fileContents(log);
}

TEST(TestHostSmokeTest, SaysWhyItCannotServeWhenItsBridgeOrDatagramPortIsTaken) {
    struct Case {
        const char* what;
        int type;  // of the socket another program holds the port with
        const char* portVariable;
        const char* otherPortVariable;
        std::string reason;  // before the port
        std::string after;
    };
    const Case cases[] = {
        {"bridge", SOCK_STREAM, "QUORIX_TEST_BRIDGE_PORT", "QUORIX_TEST_DATAGRAM_PORT",
         "cannot listen on TCP port ", ": address already in use"},
        {"datagrams", SOCK_DGRAM, "QUORIX_TEST_DATAGRAM_PORT", "QUORIX_TEST_BRIDGE_PORT",
         "UDP port ", " cannot be opened: another program uses it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        support::XvfbDisplay xvfb(folder);
        // Another program holds the port first, on every address.
        const int holder = ::socket(AF_INET6, c.type | SOCK_CLOEXEC, 0);
        const int no = 0;
        ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(::listen(holder, 1), 0);
        }
        ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const QString port = QString::number(ntohs(address.sin6_port));

        const std::string log = folder.file("host.log");
        auto host = support::startTestHost(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
             {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
             {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
             {QString::fromLatin1(c.portVariable), port},
             {QString::fromLatin1(c.otherPortVariable), QStringLiteral("0")}},
            log);
        ASSERT_TRUE(host->waitForFinished(30000)) << support::fileContents(log);
        ::close(holder);
        EXPECT_EQ(host->exitCode(), 1);
        const std::string reason = c.reason + port.toStdString() + c.after;
        EXPECT_NE(support::fileContents(log).find(reason), std::string::npos)
            << support::fileContents(log);
    }
}

TEST(TestHostSmokeTest, RefusesToStartWithoutADisplayOrItsSecretAndSlug) {
    ScratchFolder folder;
    struct Case {
        const char* name;
        std::map<QString, QString> environment;
        const char* named;  // what the message on standard error names
    };
    const std::map<QString, QString> complete = {
        {QStringLiteral("DISPLAY"), QStringLiteral(":65000")},
        {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
        {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
        {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
        {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}};
    const auto without = [&](const QString& name, const QString& value = {}) {
        std::map<QString, QString> environment = complete;
        environment[name] = value;
        return environment;
    };
    const Case cases[] = {
        {"no display", without(QStringLiteral("DISPLAY")), "DISPLAY"},
        {"no secret", without(QStringLiteral("QUORIX_TEST_SECRET")), "QUORIX_TEST_SECRET"},
        {"no slug", without(QStringLiteral("QUORIX_TEST_SLUG")), "QUORIX_TEST_SLUG"},
        {"bad port", without(QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("70000")),
         "QUORIX_TEST_BRIDGE_PORT"},
        {"no X server", complete, ":65000"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string log = folder.file("host.log");
        auto host = support::startTestHost(each.environment, log);
        ASSERT_TRUE(host->waitForFinished(15000));
        EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host->exitCode(), 2);
        EXPECT_TRUE(host->readAllStandardOutput().isEmpty());
        const std::string message = support::fileContents(log);
        EXPECT_NE(message.find(each.named), std::string::npos) << message;
        EXPECT_EQ(message.find(kSecret.toStdString()), std::string::npos) << message;
    }
}

}  // namespace
