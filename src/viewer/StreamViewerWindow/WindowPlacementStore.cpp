/*
 * Keeps the placements of all devices in one JSON file and ties them to the live windows and
 * screens. read classifies the file for both sides: load treats every state but decoded as no
 * placement, while save uses the state to refuse, keep the old file aside or merge. record feeds a
 * live window into save; initialGeometry and opensMaximized draw on load. Nothing is cached, so
 * each load or save reads the file again.
 */
#include "viewer/StreamViewerWindow/WindowPlacementStore.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QWindow>

#include "base/PrivateFile.h"

namespace viewer {

namespace {

PlacementScreen placementScreen(const QScreen& screen) {
    return {screen.name(), screen.geometry(), screen.availableGeometry()};
}

}  // namespace

WindowPlacementStore::WindowPlacementStore(model::ConfigPaths paths) : paths_(std::move(paths)) {}

// Sets `entries` on decoded alone. save relies on this to begin with an empty object after any
// other state.
WindowPlacementStore::FileState WindowPlacementStore::read(QJsonObject* entries) const {
    const QString path = filePath();
    // Absence is told apart from a failed read because save may create a missing file but must not
    // overwrite an unreadable one.
    if (!QFileInfo::exists(path))
        return FileState::missing;
    const auto data = base::readWholeFile(path);
    if (!data)
        return FileState::unreadable;
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    // Empty or malformed data parses to a null document, so it ends up here as undecodable too.
    if (!doc.isObject())
        return FileState::undecodable;
    const QJsonObject object = doc.object();
    // One entry that does not decode spoils the file: it was not written by this format.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it->isObject() || !SavedWindowPlacement::fromJson(it->toObject()))
            return FileState::undecodable;
    *entries = object;
    return FileState::decoded;
}

std::optional<SavedWindowPlacement> WindowPlacementStore::load(const QString& slug) const {
    QJsonObject entries;
    if (read(&entries) != FileState::decoded)
        return std::nullopt;
    const QJsonValue entry = entries.value(slug);
    // A slug that is not in the file yields an undefined value, which is not an object either.
    if (!entry.isObject())
        return std::nullopt;
    return SavedWindowPlacement::fromJson(entry.toObject());
}

bool WindowPlacementStore::save(const SavedWindowPlacement& placement, const QString& slug) {
    QJsonObject entries;
    switch (read(&entries)) {
        case FileState::unreadable:
            // Writing now would replace placements we never saw.
            return false;
        case FileState::undecodable:
            // The old file has to be out of the way before the write below replaces it, so a
            // failure here stops the save.
            if (!base::keepAside(filePath()))
                return false;
            break;
        case FileState::missing:
        case FileState::decoded:
            break;
    }
    // Replaces this slug's earlier entry; the other devices' entries read above are written back
    // with it.
    entries.insert(slug, placement.toJson());
    if (!base::ensurePrivateDirectory(paths_.configDir()))
        return false;
    return base::writePrivateFile(QJsonDocument(entries).toJson(QJsonDocument::Compact),
                                  filePath());
}

void WindowPlacementStore::record(const QWindow& window, const QString& slug) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QScreen* screen = window.screen() ? window.screen() : primary;
    std::optional<PlacementScreen> on;
    if (screen)
        on = placementScreen(*screen);
    std::optional<QRect> primaryGeometry;
    if (primary)
        primaryGeometry = primary->geometry();
    const auto placement = placementToRecord(
        window.geometry(), window.visibility() == QWindow::FullScreen, on, primaryGeometry);
    // In full screen there is no placement, so the last windowed one stays in the file.
    if (placement)
        save(*placement, slug);
}

QRect WindowPlacementStore::initialGeometry(const QString& slug) const {
    return initialWindowGeometry(currentPlacementScreens(), load(slug));
}

bool WindowPlacementStore::opensMaximized(const QString& slug) const {
    if (QGuiApplication::screens().isEmpty())
        return false;
    const std::optional<SavedWindowPlacement> saved = load(slug);
    // With nothing saved, initialGeometry gives the main screen's whole available area, and
    // opening maximised matches that.
    return !saved || saved->wasMaximized;
}

PlacementScreens currentPlacementScreens() {
    PlacementScreens result;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        // The size before the push is the index this screen is about to take, so this check must
        // come first.
        if (screen == primary)
            result.primary = result.screens.size();
        result.screens.push_back(placementScreen(*screen));
    }
    return result;
}

}  // namespace viewer
