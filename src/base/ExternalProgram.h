#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace base {

// Where the application looks for the outside programs it runs (the mesh node, the tunnel
// program, the service manager): its own folder, /usr/local/bin, `homeDir`/.local/bin, then
// every absolute entry of PATH, in that order. A relative PATH entry is left out: it would run
// a program from whatever the working folder happens to be.
QStringList programSearchFolders(const QString& homeDir);

// The first executable file called `name` in `folders`, as an absolute path; none when there is
// none.
std::optional<QString> locateProgram(const QStringList& folders, const QString& name);

bool isExecutableFile(const QString& path);

}  // namespace base
