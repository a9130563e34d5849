#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace platform {

// Asks the desktop's file manager to open windows with `paths` (local files) selected, over the
// session bus or the bus at `busAddress` when one is given. Returns at once; `done` runs once
// on the main thread with whether a file manager took the request.
void showItemsInFileManager(const QStringList& paths, const QString& busAddress,
                            std::function<void(bool shown)> done);

}  // namespace platform
