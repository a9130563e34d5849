#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "model/ScreenQualityPreference.h"
#include "model/StreamTransportMode.h"
#include "model/VirtualDisplayPreset.h"

namespace model {

// Every setting of this machine, stored whole as settings-v2.json. The field names are the
// JSON keys; every key is optional on reading and all are written.
struct AppSettings {
    QString controlPlaneURL;
    bool autoDetectProxy = true;
    bool preferLanDirect = true;
    ScreenQualityPreference screenQuality = ScreenQualityPreference::adaptive;
    bool hostEnabled = false;
    QString hostSlug;
    QString hostName;
    QString hostSshUser;  // the current login name unless given
    bool launchAtLogin = false;
    bool virtualDisplayEnabled = false;
    VirtualDisplayPreset virtualDisplayPreset = VirtualDisplayPreset::fhd1080;
    bool builtInEasyTierEnabled = true;
    QStringList customEasyTierPeers;
    bool usePublicEasyTierPeers = true;
    QString customMeshIp;
    QString updateFeedURL;
    StreamTransportMode defaultTransport = StreamTransportMode::auto_;
    bool preventSleepEnabled = true;

    AppSettings();

    bool operator==(const AppSettings&) const = default;

    // A missing or null key takes its default; a value of the wrong type or an unknown
    // enumeration text fails the whole decode.
    static std::optional<AppSettings> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

}  // namespace model
