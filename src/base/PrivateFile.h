#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace base {

// Creates the folder and its missing parents, then restricts it to its owner (0700).
// Returns false when the folder does not exist afterwards or cannot be restricted.
bool ensurePrivateDirectory(const QString& path);

// The one writer of configuration files. The data goes to a new file beside the target
// (target + ".tmp." + a random UUID, mode 0600, never following a link), is flushed to disk
// and then renamed onto the target, so a reader or a crash sees either the old file or the
// new one whole, never a part. On any failure the temporary file is removed, the target is
// left as it was and the result is false.
bool writePrivateFile(const QByteArray& data, const QString& path);

// Moves a file that could not be used to path + ".rejected" (0600), so that the next save
// does not destroy what it held. False when it could not be moved.
bool keepAside(const QString& path);

// The whole content of a file; none when it is missing or unreadable.
std::optional<QByteArray> readWholeFile(const QString& path);

}  // namespace base
