#pragma once

#include <optional>

#include <QList>

#include "model/DeviceInfo.h"

namespace model {

// The control centre's answer to a device-list request.
struct DevicesResponse {
    QList<DeviceInfo> devices;
    std::optional<double> serverTime;  // accepted and not used

    bool operator==(const DevicesResponse&) const = default;

    static std::optional<DevicesResponse> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

}  // namespace model
