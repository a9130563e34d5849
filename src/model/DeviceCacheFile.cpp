/*
 * Keeps the device list as one compact JSON array in a file, with DeviceInfo coding the entries.
 */
#include "model/DeviceCacheFile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "base/PrivateFile.h"

namespace model {

DeviceCacheFile::DeviceCacheFile(QString path) : path_(std::move(path)) {}

QList<DeviceInfo> DeviceCacheFile::load() const {
    auto data = base::readWholeFile(path_);
    if (!data)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    // Broken JSON ends here too: a failed parse gives a null document, which is not an array.
    // Callers cannot tell that from a cached empty list.
    if (!doc.isArray())
        return {};
    return DeviceInfo::listFromJson(doc.array()).value_or(QList<DeviceInfo>{});
}

bool DeviceCacheFile::save(const QList<DeviceInfo>& devices) const {
    const QByteArray data =
        QJsonDocument(DeviceInfo::listToJson(devices)).toJson(QJsonDocument::Compact);
    base::ensurePrivateDirectory(QFileInfo(path_).absolutePath());
    return base::writePrivateFile(data, path_);
}

}  // namespace model
