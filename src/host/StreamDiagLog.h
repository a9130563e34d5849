#pragma once

#include <QString>

#include <cstddef>

#include "base/DispatchQueue.h"

namespace host {

// "stream-diag.log": one line per statistics window, appended on its own queue. Once the file
// is larger than kTrimAbove bytes it is cut to about its last kKeepBytes, starting at a whole
// line, before the next line goes on. File errors are ignored; the folder is never created.
class StreamDiagLog {
public:
    static constexpr std::size_t kTrimAbove = 120000;
    static constexpr std::size_t kKeepBytes = 60000;

    explicit StreamDiagLog(QString path);

    // Returns at once.
    void append(const QString& line);
    // Waits until every line handed over so far is written (for tests).
    void flush();

    // The default place: stream-diag.log in the configuration folder.
    static QString defaultPath();

private:
    void write(const QString& line);

    const QString path_;
    base::DispatchQueue queue_;
};

}  // namespace host
