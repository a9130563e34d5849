/*
 * Appends timestamped lines to a size-capped file, opening and closing it for each line. Both
 * public methods take the mutex and then call write, which relies on it being held. Rate limiting
 * is a token bucket whose fractions carry over between calls.
 */
#include "transport/PunchLog.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>

namespace transport {

PunchLog::PunchLog(QString path, base::Clock& clock)
    : path_(std::move(path)), clock_(clock), lastRefill_(clock.now()) {}

void PunchLog::append(const QString& text) {
    std::lock_guard lock(mutex_);
    write(text);
}

void PunchLog::appendRateLimited(const QString& text) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const double refill = std::chrono::duration<double>(now - lastRefill_) /
                          std::chrono::duration<double>(kAuthFailRefill);
    // Three seconds add half a token; a long silence fills the bucket to 10 at most.
    tokens_ = std::min<double>(kAuthFailBurst, tokens_ + refill);
    lastRefill_ = now;
    if (tokens_ < 1) {
        ++suppressed_;
        return;
    }
    tokens_ -= 1;
    // The count goes out on the same token as the line that follows it.
    if (suppressed_ > 0) {
        write(QStringLiteral("AUTH_FAIL_SUPPRESSED count=%1").arg(suppressed_));
        suppressed_ = 0;
    }
    write(text);
}

void PunchLog::write(const QString& text) {
    const QByteArray path = QFile::encodeName(path_);
    // The size is checked before appending, so the file can pass the cap by its last line.
    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && st.st_size >= kMaxBytes)
        std::rename(path.constData(), (path + ".1").constData());
    const QByteArray line = "[" + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "] " +
                            text.toUtf8() + "\n";
    // The folder belongs to the settings code; a missing one means no log, not a new folder.
    int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Logging is best effort: a line that cannot be written is dropped silently.
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    ::close(fd);
}

}  // namespace transport
