#pragma once

// The test host as a test starts it: a child process that dies with the test, its standard
// error in a log, and the ready line it prints once its bridge and datagram server listen.

#include <sys/prctl.h>

#include <signal.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/ChildProcess.h"

namespace support {

// The test's own environment with `changes` laid over it (an empty value removes the
// variable). STUN stays off, so nothing leaves the machine.
inline QProcessEnvironment testHostEnvironment(const std::map<QString, QString>& changes) {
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

inline std::unique_ptr<QProcess> startTestHost(const std::map<QString, QString>& environment,
                                               const std::string& logPath) {
    auto host = std::make_unique<QProcess>();
    host->setProcessEnvironment(testHostEnvironment(environment));
    host->setStandardErrorFile(QString::fromStdString(logPath));
    host->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host->start(QStringLiteral(QUORIX_TEST_HOST), {});
    EXPECT_TRUE(host->waitForStarted(10000)) << host->errorString().toStdString();
    return host;
}

inline std::optional<QJsonObject> testHostReadyLine(QProcess& host,
                                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!host.canReadLine()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !host.waitForReadyRead(static_cast<int>(left.count())))
            return std::nullopt;
    }
    return QJsonDocument::fromJson(host.readLine()).object();
}

inline std::string fileContents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new background colour for the whole screen: damage for capture to pick up.
inline void paintRoot(const std::string& display, const QString& colour) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/xsetroot");
    request.arguments = {QStringLiteral("-solid"), colour};
    request.setEnvironment = {{"DISPLAY", QString::fromStdString(display)}};
    request.timeout = std::chrono::seconds(10);
    EXPECT_TRUE(base::runProcess(request).succeeded());
}

}  // namespace support
