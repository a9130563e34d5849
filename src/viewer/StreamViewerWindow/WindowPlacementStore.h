#pragma once

#include <optional>

#include <QJsonObject>
#include <QRect>
#include <QString>

#include "model/ConfigPaths.h"
#include "viewer/StreamViewerWindow/WindowPlacement.h"

class QWindow;

namespace viewer {

// window-frames.json in the configuration folder: one object whose keys are device slugs and
// whose values are the placements of their stream windows.
class WindowPlacementStore {
public:
    explicit WindowPlacementStore(model::ConfigPaths paths = model::ConfigPaths::forCurrentUser());

    QString filePath() const { return paths_.configDir() + QStringLiteral("/window-frames.json"); }
    QString rejectedPath() const { return filePath() + QStringLiteral(".rejected"); }

    // The device's placement; none when the file is missing, unreadable or does not decode, or
    // holds nothing for the slug.
    std::optional<SavedWindowPlacement> load(const QString& slug) const;

    // Puts the placement under the slug and writes the whole file through the private-file
    // writer. A file that is there but cannot be read is left alone and nothing is saved; one
    // that does not decode is first kept aside as window-frames.json.rejected and the new file
    // starts empty. False when nothing was written; callers may ignore it.
    bool save(const SavedWindowPlacement& placement, const QString& slug);

    // Remembers where the window is now (its client geometry, never the decorated frame);
    // nothing while it is in full screen.
    void record(const QWindow& window, const QString& slug);

    // The rectangle a new stream window of the device opens with, on today's screens.
    QRect initialGeometry(const QString& slug) const;
    // The device's last window was maximised, or it has none, and there is a screen to open the
    // new one on: it is shown maximised, so that the window manager keeps its decoration inside
    // the screen's available area (a client rectangle of the whole area puts the title bar above
    // the screen).
    bool opensMaximized(const QString& slug) const;

private:
    enum class FileState { missing, unreadable, undecodable, decoded };
    FileState read(QJsonObject* entries) const;

    model::ConfigPaths paths_;
};

// The application's screens by name, with the primary one marked.
PlacementScreens currentPlacementScreens();

}  // namespace viewer
