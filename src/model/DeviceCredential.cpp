/*
 * Codes one login as a JSON object with two required string keys.
 */
#include "model/DeviceCredential.h"

#include "model/JsonFields.h"

namespace model {

std::optional<DeviceCredential> DeviceCredential::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    JsonFields f(object);
    DeviceCredential c{f.requiredString("username"), f.requiredString("password")};
    // An empty string passes as a value; a missing or null key, or another type, does not.
    if (!f.ok())
        return std::nullopt;
    return c;
}

QJsonObject DeviceCredential::toJson() const {
    return {{"username", username}, {"password", password}};
}

}  // namespace model
