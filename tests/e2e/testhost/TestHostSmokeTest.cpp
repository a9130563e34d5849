// The test host as the end-to-end tests start it: on an X server of the test's own, on free
// ports, with the python-websockets viewer on its bridge's "/stream".

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "HelperProcess.h"
#include "JsonLineAnswer.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "transport/BridgeTicket.h"

namespace {

using namespace std::chrono_literals;
using support::answer;
using support::HelperProcess;
using support::ScratchFolder;

const QString kSecret = QStringLiteral("smoke test passphrase");
const QString kSlug = QStringLiteral("smoke-host");

// The host's environment: the test's own, with `changes` laid over it (an empty value removes
// the variable). STUN stays off, so nothing leaves the machine.
QProcessEnvironment hostEnvironment(const std::map<QString, QString>& changes) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUORIX_STUN_SERVERS"), QString());
    for (const auto& [name, value] : changes) {
        if (value.isEmpty())
            environment.remove(name);
        else
            environment.insert(name, value);
    }
    return environment;
}

// The host program, which dies with the test even when the test crashes.
std::unique_ptr<QProcess> startHost(const std::map<QString, QString>& environment,
                                    const std::string& logPath) {
    auto host = std::make_unique<QProcess>();
    host->setProcessEnvironment(hostEnvironment(environment));
    host->setStandardErrorFile(QString::fromStdString(logPath));
    host->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host->start(QStringLiteral(QUORIX_TEST_HOST), {});
    EXPECT_TRUE(host->waitForStarted(10000)) << host->errorString().toStdString();
    return host;
}

std::optional<QJsonObject> readyLine(QProcess& host, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!host.canReadLine()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !host.waitForReadyRead(static_cast<int>(left.count())))
            return std::nullopt;
    }
    return QJsonDocument::fromJson(host.readLine()).object();
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new background colour for the whole screen: damage for capture to pick up.
void paintRoot(const std::string& display, const QString& colour) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/xsetroot");
    request.arguments = {QStringLiteral("-solid"), colour};
    request.setEnvironment = {{"DISPLAY", QString::fromStdString(display)}};
    request.timeout = 10s;
    EXPECT_TRUE(base::runProcess(request).succeeded());
}

TEST(TestHostSmokeTest, StreamsTheScreenToAViewerAnswersItsPingsAndEndsCleanlyOnSigterm) {
    ScratchFolder folder;
    support::XvfbDisplay xvfb(folder);
    const std::string log = folder.file("host.log");
    auto host = startHost({{QStringLiteral("DISPLAY"), QString::fromStdString(xvfb.name())},
                           {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
                           {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
                           {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
                           {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}},
                          log);
    const auto ready = readyLine(*host, 30s);
    ASSERT_TRUE(ready) << contents(log);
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

    // Frames go out as the screen changes; each round changes it and asks for a key frame, then
    // pings, until frames have arrived before a pong. Capture and the encoder start with the
    // viewer, which on a loaded machine takes a while: the rounds are spaced out.
    const QStringList colours = {"#204080", "#806020", "#208040", "#802040"};
    constexpr int kRounds = 24;
    qsizetype frames = 0;
    for (int round = 0; round < kRounds && frames == 0; ++round) {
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
        frames += reply.value("video").toArray().size();
    }
    EXPECT_GT(frames, 0) << contents(log);

    // SIGTERM: the host ends the viewer's session and exits with 0.
    client.writeLine("wait-close");
    host->terminate();
    EXPECT_TRUE(answer(client, "", 15s).contains("closed"));
    ASSERT_TRUE(host->waitForFinished(15000)) << contents(log);
    EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->exitCode(), 0) << contents(log);
    EXPECT_EQ(contents(log).find(kSecret.toStdString()), std::string::npos);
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
        auto host = startHost(each.environment, log);
        ASSERT_TRUE(host->waitForFinished(15000));
        EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host->exitCode(), 2);
        EXPECT_TRUE(host->readAllStandardOutput().isEmpty());
        const std::string message = contents(log);
        EXPECT_NE(message.find(each.named), std::string::npos) << message;
        EXPECT_EQ(message.find(kSecret.toStdString()), std::string::npos) << message;
    }
}

}  // namespace
