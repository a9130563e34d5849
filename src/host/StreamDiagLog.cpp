/*
 * Adds text lines to one log file from a queue of its own, so callers do not wait for the disk.
 * Each task trims the file if it has grown too large, then opens it, appends one line and closes
 * it; flush() waits by queuing an empty task behind them.
 */
#include "host/StreamDiagLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/PrivateFile.h"
#include "model/ConfigPaths.h"

namespace host {

StreamDiagLog::StreamDiagLog(QString path)
    : path_(std::move(path)), queue_(QStringLiteral("com.quorix.hostdiag")) {}

QString StreamDiagLog::defaultPath() {
    return model::ConfigPaths::forCurrentUser().streamDiagLogFile();
}

void StreamDiagLog::append(const QString& line) {
    queue_.async([this, line] { write(line); });
}

void StreamDiagLog::flush() {
    queue_.sync([] {});
}

void StreamDiagLog::write(const QString& line) {
    const QFileInfo info(path_);
    if (info.exists() && static_cast<std::size_t>(info.size()) > kTrimAbove) {
        if (const auto whole = base::readWholeFile(path_)) {
            // The cut starts after the first line end past it, so no line is left half.
            QByteArray tail = whole->right(static_cast<qsizetype>(kKeepBytes));
            const qsizetype lineEnd = tail.indexOf('\n');
            // A tail with no line end is dropped whole, which leaves an empty file.
            tail = lineEnd < 0 ? QByteArray() : tail.mid(lineEnd + 1);
            base::writePrivateFile(tail, path_);
        }
    }
    if (!QFileInfo(path_).dir().exists())
        return;
    QFile file(path_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(line.toUtf8() + '\n');
    }
}

}  // namespace host
