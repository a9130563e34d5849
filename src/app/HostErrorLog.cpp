/*
 * Stamps a text with the UTC time and appends it as one UTF-8 line to the error log, dropping it
 * silently when the state folder or file is unavailable.
 */
#include "app/HostErrorLog.h"

#include <QDateTime>
#include <QFile>

#include "base/PrivateFile.h"

namespace app {

void appendHostErrorLine(const HostAgentPaths& paths, const QString& text) {
    if (!base::ensurePrivateDirectory(paths.stateDir()))
        return;
    QFile log(paths.hostErrorLogFile());
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) +
                         QStringLiteral(" ERR ") + text + QLatin1Char('\n');
    log.write(line.toUtf8());
}

}  // namespace app
