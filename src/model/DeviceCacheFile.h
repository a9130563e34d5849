#pragma once

#include <QList>
#include <QString>

#include "model/DeviceInfo.h"

namespace model {

// devices-cache.json: the last known device list, in list order.
class DeviceCacheFile {
public:
    explicit DeviceCacheFile(QString path);

    // The cached list; empty when the file is missing, unreadable or any entry does not decode.
    QList<DeviceInfo> load() const;

    // Writes the whole list through the private-file writer; callers ignore a failure.
    bool save(const QList<DeviceInfo>& devices) const;

private:
    QString path_;
};

}  // namespace model
