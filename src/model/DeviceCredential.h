#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace model {

// The login (user name and password) of one machine's account.
struct DeviceCredential {
    QString username;
    QString password;

    bool operator==(const DeviceCredential&) const = default;

    static std::optional<DeviceCredential> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

}  // namespace model
