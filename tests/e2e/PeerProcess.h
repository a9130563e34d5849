#pragma once

// A program running in a network namespace whose standard input and output the test holds:
// it reads and writes one JSON object a line. It dies with the test program, and is stopped,
// with every process it started, when this object goes.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

#include "HelperProcess.h"

namespace e2e {

class PeerProcess {
public:
    PeerProcess(const std::string& ns, const std::string& program, std::vector<std::string> args,
                std::string errorLog)
        : errorLog_(errorLog),
          process_(ipProgram(), arguments(ns, program, std::move(args)), std::move(errorLog),
                   {.environment = {}, .talk = true}) {}

    void send(const QJsonObject& object) {
        process_.writeLine(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
    }

    // The next line that holds `key`, waiting at most `limit`; lines without it are skipped.
    std::optional<QJsonObject> receive(const QString& key, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto line = process_.readLine(std::max(left, std::chrono::milliseconds(0)));
            if (!line)
                return std::nullopt;
            lines_ += *line + "\n";
            const QJsonObject object =
                QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
            if (object.contains(key))
                return object;
        }
    }

    // What it printed so far and what it wrote to its standard error, for failure messages.
    std::string transcript() const {
        std::ifstream in(errorLog_);
        return lines_ + std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static std::string ipProgram() {
        return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    }
    static std::vector<std::string> arguments(const std::string& ns, const std::string& program,
                                              std::vector<std::string> args) {
        std::vector<std::string> all = {"netns", "exec", ns, program};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    std::string errorLog_;
    std::string lines_;
    support::HelperProcess process_;
};

}  // namespace e2e
