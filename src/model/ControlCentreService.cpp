/*
 * Reads the worker script from the built-in Qt resources; empty bytes if unopenable.
 */
#include "model/ControlCentreService.h"

#include <QFile>

namespace model {

QByteArray controlCentreServiceScript() {
    QFile file(QStringLiteral(":/quorix/worker.js"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace model
