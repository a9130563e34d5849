#pragma once

#include <chrono>
#include <mutex>

#include <QString>

#include "base/Clock.h"

namespace transport {

// udp-punch.log: one line per event, "[<seconds since 1970>] <text>". The file is capped: when
// it grows past the cap it moves to "<path>.1" (replacing an older one) and starts anew, so
// strangers sending forged hellos cannot fill the disk. Lines about failed checks are also
// rate-limited, and a count of those left out is written with the next one let through.
class PunchLog {
public:
    static constexpr qint64 kMaxBytes = 1 << 20;
    static constexpr int kAuthFailBurst = 10;
    static constexpr std::chrono::seconds kAuthFailRefill{6};  // one more line per this time

    explicit PunchLog(QString path, base::Clock& clock = base::Clock::system());

    void append(const QString& text);
    // For "AUTH_FAIL" lines: written only while the rate allows.
    void appendRateLimited(const QString& text);

    const QString& path() const { return path_; }

private:
    void write(const QString& text);

    const QString path_;
    base::Clock& clock_;
    std::mutex mutex_;
    double tokens_ = kAuthFailBurst;
    base::Clock::TimePoint lastRefill_;
    int suppressed_ = 0;
};

}  // namespace transport
