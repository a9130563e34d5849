#pragma once

#include <optional>

#include "model/DeviceInfo.h"

namespace model {

// The control centre's answer to a registration.
struct RegisterResponse {
    DeviceInfo device;
    QString tunnelToken;

    bool operator==(const RegisterResponse&) const = default;

    static std::optional<RegisterResponse> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

}  // namespace model
