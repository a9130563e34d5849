/*
 * Loads and saves the settings as one JSON object. Loading also decides whether the next save must
 * first set the existing file aside, so load comes before save.
 */
#include "model/SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "base/PrivateFile.h"

namespace model {

SettingsFile::SettingsFile(QString path) : path_(std::move(path)) {}

std::optional<AppSettings> SettingsFile::load(QJsonObject* stored) {
    if (!QFileInfo::exists(path_))
        return std::nullopt;
    std::optional<AppSettings> settings;
    if (auto data = base::readWholeFile(path_)) {
        const QJsonDocument doc = QJsonDocument::fromJson(*data);
        if (doc.isObject()) {
            settings = AppSettings::fromJson(doc.object());
            // Filled even if fromJson gave no settings, but left untouched when the file holds no
            // JSON object.
            if (stored)
                *stored = doc.object();
        }
    }
    // A later successful load clears the flag again; a missing file returns earlier and leaves it
    // as it was.
    moveAsideBeforeSave_ = !settings.has_value();
    return settings;
}

bool SettingsFile::save(const AppSettings& settings) {
    if (moveAsideBeforeSave_) {
        // Once only: a later save must not push the user's file out with our own.
        moveAsideBeforeSave_ = false;
        base::keepAside(path_);
    }
    const QByteArray data = QJsonDocument(settings.toJson()).toJson(QJsonDocument::Compact);
    base::ensurePrivateDirectory(QFileInfo(path_).absolutePath());
    return base::writePrivateFile(data, path_);
}

}  // namespace model
