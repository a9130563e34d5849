/*
 * Supplies the default settings and converts them to and from a JSON object. Reading starts from a
 * default value and overwrites the fields whose keys hold something, while one JsonFields object
 * gathers failures; these are checked once at the end, so the caller gets complete settings or
 * none. Reading and writing spell out the same keys separately, so a new or renamed setting must
 * be changed in both.
 */
#include "model/AppSettings.h"

#include <QJsonArray>

#include "base/UserAccount.h"
#include "model/JsonFields.h"

namespace model {

// fromJson() starts from this too, so settings stored without hostSshUser take the login name of
// the account that reads them.
AppSettings::AppSettings() : hostSshUser(base::currentLoginName()) {}

namespace {

// An empty optional leaves the default standing. It does not say why it is empty; f.ok() in
// fromJson() tells a bad value from a missing one.
template <typename T>
void read(std::optional<T> value, T& field) {
    if (value)
        field = std::move(*value);
}

// An enumeration key: absent or null keeps the default, an unknown text fails the decode.
template <typename E, typename Parse>
void readEnum(JsonFields& f, const QString& key, E& field, Parse parse) {
    auto text = f.optionalString(key);
    if (!text)
        return;
    if (auto value = parse(*text))
        field = *value;
    else
        f.fail();
}

}  // namespace

std::optional<AppSettings> AppSettings::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    JsonFields f(object);
    AppSettings s;
    read(f.optionalString("controlPlaneURL"), s.controlPlaneURL);
    read(f.optionalBool("autoDetectProxy"), s.autoDetectProxy);
    read(f.optionalBool("preferLanDirect"), s.preferLanDirect);
    readEnum(f, "screenQuality", s.screenQuality, screenQualityPreferenceFromRawValue);
    read(f.optionalBool("hostEnabled"), s.hostEnabled);
    read(f.optionalString("hostSlug"), s.hostSlug);
    read(f.optionalString("hostName"), s.hostName);
    read(f.optionalString("hostSshUser"), s.hostSshUser);
    read(f.optionalBool("launchAtLogin"), s.launchAtLogin);
    read(f.optionalBool("virtualDisplayEnabled"), s.virtualDisplayEnabled);
    readEnum(f, "virtualDisplayPreset", s.virtualDisplayPreset, virtualDisplayPresetFromRawValue);
    read(f.optionalBool("builtInEasyTierEnabled"), s.builtInEasyTierEnabled);
    read(f.optionalStringList("customEasyTierPeers"), s.customEasyTierPeers);
    read(f.optionalBool("usePublicEasyTierPeers"), s.usePublicEasyTierPeers);
    read(f.optionalString("customMeshIp"), s.customMeshIp);
    read(f.optionalString("updateFeedURL"), s.updateFeedURL);
    readEnum(f, "defaultTransport", s.defaultTransport, streamTransportModeFromRawValue);
    read(f.optionalBool("preventSleepEnabled"), s.preventSleepEnabled);
    // Tested after the last key, before the partly filled value can get out.
    if (!f.ok())
        return std::nullopt;
    return s;
}

// Enumerations are written as their raw values, the form the parsers in fromJson() take.
// QJsonObject sorts by key, so the order here does not affect the output.
QJsonObject AppSettings::toJson() const {
    return {
        {"controlPlaneURL", controlPlaneURL},
        {"autoDetectProxy", autoDetectProxy},
        {"preferLanDirect", preferLanDirect},
        {"screenQuality", rawValue(screenQuality)},
        {"hostEnabled", hostEnabled},
        {"hostSlug", hostSlug},
        {"hostName", hostName},
        {"hostSshUser", hostSshUser},
        {"launchAtLogin", launchAtLogin},
        {"virtualDisplayEnabled", virtualDisplayEnabled},
        {"virtualDisplayPreset", rawValue(virtualDisplayPreset)},
        {"builtInEasyTierEnabled", builtInEasyTierEnabled},
        {"customEasyTierPeers", QJsonArray::fromStringList(customEasyTierPeers)},
        {"usePublicEasyTierPeers", usePublicEasyTierPeers},
        {"customMeshIp", customMeshIp},
        {"updateFeedURL", updateFeedURL},
        {"defaultTransport", rawValue(defaultTransport)},
        {"preventSleepEnabled", preventSleepEnabled},
    };
}

}  // namespace model
