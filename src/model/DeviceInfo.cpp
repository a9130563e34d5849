/*
 * Converts device records to and from JSON, singly and as lists. Reading passes every field
 * through one JsonFields, which remembers a failure while the remaining fields are still read, and
 * a single check at the end decides whether the record counts. Keys the struct does not know are
 * ignored on reading, so they are gone once the record is written again.
 */
#include "model/DeviceInfo.h"

#include <QJsonArray>

#include "model/JsonFields.h"

namespace model {

std::optional<DeviceInfo> DeviceInfo::fromJson(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    // JsonFields keeps a reference to the object, so it must be a named local that outlives the
    // reader, not a temporary.
    const QJsonObject object = value.toObject();
    JsonFields f(object);
    DeviceInfo d;
    d.slug = f.requiredString("slug");
    d.name = f.requiredString("name");
    d.sshUser = f.requiredString("sshUser");
    d.lanIp = f.requiredString("lanIp");
    d.meshIp = f.optionalString("meshIp");
    d.osVersion = f.requiredString("osVersion");
    d.tunnelId = f.requiredString("tunnelId");
    d.tunnelName = f.requiredString("tunnelName");
    d.vncHost = f.requiredString("vncHost");
    d.sshHost = f.requiredString("sshHost");
    d.webVncHost = f.requiredString("webVncHost");
    d.localPortHint = f.requiredInt("localPortHint");
    d.screenSharingEnabled = f.requiredBool("screenSharingEnabled");
    d.sshEnabled = f.requiredBool("sshEnabled");
    d.webBridgeEnabled = f.requiredBool("webBridgeEnabled");
    d.createdAt = f.optionalDouble("createdAt");
    d.lastSeenAt = f.optionalDouble("lastSeenAt");
    d.online = f.optionalBool("online");
    d.isManual = f.optionalBool("isManual");
    d.discoverySource = f.optionalString("discoverySource");
    // A failed read leaves a default such as an empty string or 0 in its field, so the record must
    // not be used before this check.
    if (!f.ok())
        return std::nullopt;
    return d;
}

QJsonObject DeviceInfo::toJson() const {
    QJsonObject o{
        {"slug", slug},
        {"name", name},
        {"sshUser", sshUser},
        {"lanIp", lanIp},
        {"osVersion", osVersion},
        {"tunnelId", tunnelId},
        {"tunnelName", tunnelName},
        {"vncHost", vncHost},
        {"sshHost", sshHost},
        {"webVncHost", webVncHost},
        {"localPortHint", localPortHint},
        {"screenSharingEnabled", screenSharingEnabled},
        {"sshEnabled", sshEnabled},
        {"webBridgeEnabled", webBridgeEnabled},
    };
    if (meshIp)
        o.insert("meshIp", *meshIp);
    if (createdAt)
        o.insert("createdAt", *createdAt);
    if (lastSeenAt)
        o.insert("lastSeenAt", *lastSeenAt);
    // Tests whether a value is present, not the value: online = false is written as false, while
    // an unset one writes no key, so both states survive a round trip.
    if (online)
        o.insert("online", *online);
    if (isManual)
        o.insert("isManual", *isManual);
    if (discoverySource)
        o.insert("discoverySource", *discoverySource);
    return o;
}

std::optional<QList<DeviceInfo>> DeviceInfo::listFromJson(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    QList<DeviceInfo> devices;
    for (const QJsonValue& item : value.toArray()) {
        auto device = fromJson(item);
        if (!device)
            return std::nullopt;
        devices.append(std::move(*device));
    }
    return devices;
}

QJsonArray DeviceInfo::listToJson(const QList<DeviceInfo>& devices) {
    QJsonArray array;
    for (const DeviceInfo& d : devices)
        array.append(d.toJson());
    return array;
}

}  // namespace model
