/*
 * Builds an ordered list of folders and probes it for a file that can be run; the first match
 * wins, so folder order decides between programs of the same name.
 */
#include "base/ExternalProgram.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace base {

QStringList programSearchFolders(const QString& homeDir) {
    QStringList folders;
    // applicationDirPath() needs a live application object; without one the list starts at
    // /usr/local/bin.
    if (QCoreApplication::instance())
        folders << QCoreApplication::applicationDirPath();
    folders << QStringLiteral("/usr/local/bin") << homeDir + QStringLiteral("/.local/bin");
    // An unset PATH splits into one empty entry, which is not absolute and adds nothing.
    for (const QString& entry : qEnvironmentVariable("PATH").split(QLatin1Char(':'))) {
        if (QDir::isAbsolutePath(entry))
            folders << entry;
    }
    return folders;
}

std::optional<QString> locateProgram(const QStringList& folders, const QString& name) {
    for (const QString& folder : folders) {
        const QFileInfo candidate(folder + QLatin1Char('/') + name);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return std::nullopt;
}

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

}  // namespace base
