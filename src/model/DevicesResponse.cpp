/*
 * Codes the device-list answer, leaving the entries to DeviceInfo.
 */
#include "model/DevicesResponse.h"

#include <QJsonArray>

#include "model/JsonFields.h"

namespace model {

std::optional<DevicesResponse> DevicesResponse::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    JsonFields f(object);
    auto devices = DeviceInfo::listFromJson(f.requiredArray("devices"));
    auto serverTime = f.optionalDouble("serverTime");
    // A missing "devices" reads as an empty array, which decodes to a valid empty list; ok() is
    // what tells it from a team without devices.
    if (!f.ok() || !devices)
        return std::nullopt;
    return DevicesResponse{std::move(*devices), serverTime};
}

QJsonObject DevicesResponse::toJson() const {
    QJsonObject o{{"devices", DeviceInfo::listToJson(devices)}};
    if (serverTime)
        o.insert("serverTime", *serverTime);
    return o;
}

}  // namespace model
