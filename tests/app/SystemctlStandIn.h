#pragma once

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "base/PrivateFile.h"

// A `systemctl` alone in a folder of its own, to put first in the service manager's search
// folders. Every call appends its arguments, joined by spaces, as one line to a record, then runs
// `then` (shell commands, e.g. to fail).
class SystemctlStandIn {
public:
    explicit SystemctlStandIn(const QString& then = {}) {
        const QString script = QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '") +
                               recordFile() + QStringLiteral("'\n") + then + QLatin1Char('\n');
        const QString program = folder() + QStringLiteral("/systemctl");
        if (!QDir().mkpath(folder()) || !base::writePrivateFile(script.toUtf8(), program) ||
            !QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            throw std::runtime_error("cannot write the systemctl stand-in");
    }

    QString folder() const { return dir_.filePath(QStringLiteral("bin")); }

    QStringList calls() const {
        const auto record = base::readWholeFile(recordFile());
        return record ? QString::fromUtf8(*record).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                      : QStringList();
    }

private:
    QString recordFile() const { return dir_.filePath(QStringLiteral("calls")); }

    QTemporaryDir dir_;
};
