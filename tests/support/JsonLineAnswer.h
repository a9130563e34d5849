#pragma once

// Talking to a helper program that answers each command line with one JSON object a line, as
// the python viewers of tests/fixtures do.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "HelperProcess.h"

namespace support {

// The helper's answer to one command (or its next line when `command` is empty).
inline QJsonObject answer(HelperProcess& client, const std::string& command,
                          std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    if (!command.empty())
        client.writeLine(command);
    const auto line = client.readLine(limit);
    if (!line) {
        ADD_FAILURE() << "no answer to \"" << command << "\"; its log:\n" << client.log();
        return {};
    }
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
    EXPECT_FALSE(object.isEmpty() || object.contains("error"))
        << "\"" << command << "\" gave " << *line << "\n"
        << client.log();
    return object;
}

}  // namespace support
