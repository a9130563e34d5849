#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace model {

// One machine of the team. The field names are its JSON keys.
struct DeviceInfo {
    QString slug;
    QString name;
    QString sshUser;
    QString lanIp;
    std::optional<QString> meshIp;
    QString osVersion;
    QString tunnelId;
    QString tunnelName;
    QString vncHost;
    QString sshHost;
    QString webVncHost;
    int localPortHint = 0;
    bool screenSharingEnabled = false;
    bool sshEnabled = false;
    bool webBridgeEnabled = false;
    std::optional<double> createdAt;   // milliseconds since 1970
    std::optional<double> lastSeenAt;  // milliseconds since 1970
    std::optional<bool> online;
    std::optional<bool> isManual;
    std::optional<QString> discoverySource;  // "lan", "p2p" or "manual"

    bool operator==(const DeviceInfo&) const = default;

    static std::optional<DeviceInfo> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;  // optional fields without a value are left out, never null

    // A JSON array of devices; one entry that does not decode fails the whole list.
    static std::optional<QList<DeviceInfo>> listFromJson(const QJsonValue& value);
    static QJsonArray listToJson(const QList<DeviceInfo>& devices);
};

}  // namespace model
