#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "model/AppSettings.h"

namespace model {

// settings-v2.json: read once at start-up, written whole after each change.
class SettingsFile {
public:
    explicit SettingsFile(QString path);

    // The stored settings; none when the file is missing, unreadable or does not decode.
    // A file that is there but does not decode is kept: the first save moves it aside to
    // settings-v2.json.rejected instead of overwriting it.
    // `stored`, when given, receives the file's JSON object as it is, for callers that must tell
    // a key left out from one stored with its default value.
    std::optional<AppSettings> load(QJsonObject* stored = nullptr);

    // Writes the whole record through the private-file writer. Callers ignore a failure (the
    // in-memory settings keep the change); the result is for the curious.
    bool save(const AppSettings& settings);

    QString rejectedPath() const { return path_ + ".rejected"; }

private:
    QString path_;
    bool moveAsideBeforeSave_ = false;
};

}  // namespace model
