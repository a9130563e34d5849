#pragma once

// The device cache of a test home, written as the application writes it.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include "model/DeviceInfo.h"

namespace shelltest {

// A device known by its LAN address; an empty address leaves it without one.
inline model::DeviceInfo lanDevice(const char* slug, const char* name, const char* lanIp) {
    model::DeviceInfo device;
    device.slug = QString::fromUtf8(slug);
    device.name = QString::fromUtf8(name);
    device.lanIp = QString::fromUtf8(lanIp);
    return device;
}

inline QByteArray deviceCache(const QList<model::DeviceInfo>& devices) {
    return QJsonDocument(model::DeviceInfo::listToJson(devices)).toJson();
}

}  // namespace shelltest
