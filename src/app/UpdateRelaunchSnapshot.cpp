/*
 * Converts the relaunch snapshot to compact JSON and back. Reading is all or nothing: a missing
 * required key or one bad stream entry gives no snapshot instead of a partial one. Age is not
 * judged here; that is left to isFreshAt.
 */
#include "app/UpdateRelaunchSnapshot.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "model/JsonFields.h"

namespace app {

std::optional<UpdateRelaunchSnapshot> UpdateRelaunchSnapshot::fromJson(const QByteArray& data) {
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    model::JsonFields fields(object);
    UpdateRelaunchSnapshot snapshot;
    const std::optional<double> savedAt = fields.optionalDouble(QStringLiteral("savedAt"));
    snapshot.mainWindowVisible = fields.requiredBool(QStringLiteral("mainWindowVisible"));
    const QJsonArray streams = fields.requiredArray(QStringLiteral("streams"));
    snapshot.fileTransferDeviceSlug =
        fields.optionalString(QStringLiteral("fileTransferDeviceSlug"));
    // Checked once after all the reads. savedAt was read as an optional, so its absence needs a
    // test of its own.
    if (!fields.ok() || !savedAt)
        return std::nullopt;
    snapshot.savedAt = *savedAt;
    for (const QJsonValue& entry : streams) {
        // toObject() turns a non-object such as 5 into an empty object, hence the separate
        // isObject() test.
        const auto stream = viewer::RestoredStreamSession::fromJson(entry.toObject());
        if (!entry.isObject() || !stream)
            return std::nullopt;
        snapshot.streams.append(*stream);
    }
    return snapshot;
}

QByteArray UpdateRelaunchSnapshot::toJson() const {
    QJsonArray streamArray;
    for (const viewer::RestoredStreamSession& stream : streams)
        streamArray.append(stream.toJson());
    QJsonObject object{{QStringLiteral("savedAt"), savedAt},
                       {QStringLiteral("mainWindowVisible"), mainWindowVisible},
                       {QStringLiteral("streams"), streamArray}};
    // Without a slug the key is left out, not written as null.
    if (fileTransferDeviceSlug)
        object.insert(QStringLiteral("fileTransferDeviceSlug"), *fileTransferDeviceSlug);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace app
