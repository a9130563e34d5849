#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

namespace viewer {

// What a stream window carries across an update relaunch: the device, its transport and the
// window's own choices. Every key is required on reading.
struct RestoredStreamSession {
    QString slug;
    // A raw transport mode text as written; one this build does not know stays as it is, and
    // the reader picks the default transport for it.
    QString transport;
    int targetFps = 60;
    bool audioMuted = false;
    bool showPerfHud = false;
    bool captureSystemShortcuts = false;
    bool wasFullScreen = false;

    bool operator==(const RestoredStreamSession&) const = default;

    static std::optional<RestoredStreamSession> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

}  // namespace viewer
