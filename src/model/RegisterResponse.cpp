/*
 * Converts a device record and its tunnel token from and to one JSON object; both directions must
 * spell the two keys alike.
 */
#include "model/RegisterResponse.h"

#include "model/JsonFields.h"

namespace model {

std::optional<RegisterResponse> RegisterResponse::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    JsonFields f(object);
    auto device = DeviceInfo::fromJson(f.requiredObject("device"));
    QString token = f.requiredString("tunnelToken");
    // A device object that DeviceInfo cannot decode rejects the whole answer.
    if (!f.ok() || !device)
        return std::nullopt;
    return RegisterResponse{std::move(*device), std::move(token)};
}

QJsonObject RegisterResponse::toJson() const {
    return {{"device", device.toJson()}, {"tunnelToken", tunnelToken}};
}

}  // namespace model
