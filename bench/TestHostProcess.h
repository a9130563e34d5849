#pragma once

// What the stream benches run the test host with: a scratch folder, an Xvfb of their own for the
// host's screen (and one for the viewer's window), and the test host itself on that screen,
// with the ports it reported once it was ready.

#include <stdlib.h>
#include <sys/prctl.h>

#include <signal.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "../tests/support/HelperProcess.h"

namespace bench {

inline std::string makeFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorix-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The cases a `--benchmark_filter=REGEX` argument picks, as the Google Benchmark programs read
// it; every case without one.
inline std::regex caseFilter(int argc, char** argv) {
    const std::string option = "--benchmark_filter=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(option, 0) == 0)
            return std::regex(argument.substr(option.size()));
    }
    return std::regex(".");
}

// A team passphrase of this run alone.
inline QString randomSecret() {
    return QString::fromLatin1(QByteArray::number(std::random_device{}(), 16) +
                               QByteArray::number(std::random_device{}(), 16));
}

// An Xvfb of the benchmark's own.
class VirtualScreen {
public:
    VirtualScreen(const std::string& folder, const std::string& logName, int width, int height)
        : process_("/usr/bin/Xvfb",
                   {"-displayfd", "1", "-screen", "0",
                    std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                    "tcp", "-noreset"},
                   folder + "/" + logName,
                   support::HelperOptions{.environment = {}, .talk = true}) {
        const auto number = process_.readLine(std::chrono::seconds(15));
        if (!number)
            throw std::runtime_error("Xvfb did not start:\n" + process_.log());
        name_ = ":" + *number;
    }
    const std::string& name() const { return name_; }

private:
    support::HelperProcess process_;
    std::string name_;
};

struct HostPorts {
    int bridge = 0;
    uint16_t datagram = 0;
};

// The test host (`program`) on the host's X server, until the benchmark ends; `extra` goes
// into its environment on top.
class TestHost {
public:
    TestHost(const char* program, const std::string& display, const QString& secret,
             const QString& slug, const std::string& logPath, const QProcessEnvironment& extra = {})
        : logPath_(logPath) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(extra);
        environment.insert("DISPLAY", QString::fromStdString(display));
        environment.insert("QUORIX_TEST_SECRET", secret);
        environment.insert("QUORIX_TEST_SLUG", slug);
        environment.insert("QUORIX_TEST_BRIDGE_PORT", "0");
        environment.insert("QUORIX_TEST_DATAGRAM_PORT", "0");
        environment.insert("QUORIX_STUN_SERVERS", QString());
        environment.remove("LIBGL_ALWAYS_SOFTWARE");
        process_.setProcessEnvironment(environment);
        process_.setStandardErrorFile(QString::fromStdString(logPath));
        process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QString::fromUtf8(program), {});
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("the test host did not start: " +
                                     process_.errorString().toStdString());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!process_.canReadLine()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !process_.waitForReadyRead(int(left.count())))
                throw std::runtime_error("the test host never got ready:\n" + log());
        }
        const QJsonObject ready = QJsonDocument::fromJson(process_.readLine()).object();
        ports_.bridge = ready.value("bridgePort").toInt();
        ports_.datagram = uint16_t(ready.value("datagramPort").toInt());
    }
    ~TestHost() {
        process_.terminate();
        if (!process_.waitForFinished(15000))
            process_.kill();
    }

    HostPorts ports() const { return ports_; }
    std::string log() const {
        std::ifstream in(logPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string logPath_;
    QProcess process_;
    HostPorts ports_;
};

}  // namespace bench
