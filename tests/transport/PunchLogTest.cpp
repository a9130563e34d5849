/*
 * Writes to a log in a temporary folder and reads the file back to check the line format, the rate
 * limit and the size cap. Each test builds its own log, so no budget or file carries over. The
 * rate limit runs on a manual clock, which moves only when the test advances it.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "base/PrivateFile.h"
#include "transport/PunchLog.h"

namespace {

// A missing file reads as no lines, and the empty part after the last newline is not counted.
QStringList lines(const QString& path) {
    return QString::fromUtf8(base::readWholeFile(path).value_or(""))
        .split('\n', Qt::SkipEmptyParts);
}

TEST(PunchLog, AppendsStampedLinesAndNeverMakesTheFolder) {
    QTemporaryDir dir;
    transport::PunchLog log(dir.path() + "/udp-punch.log");
    log.append("CONNECTED sid=7 peer=127.0.0.1:5000");
    log.append("second");
    const QStringList got = lines(log.path());
    ASSERT_EQ(got.size(), 2);
    EXPECT_TRUE(QRegularExpression(R"(^\[\d{10,}\] CONNECTED sid=7 peer=127\.0\.0\.1:5000$)")
                    .match(got[0])
                    .hasMatch())
        << got[0].toStdString();

    transport::PunchLog missing(dir.path() + "/absent/udp-punch.log");
    missing.append("x");
    EXPECT_FALSE(QDir(dir.path() + "/absent").exists());
}

TEST(PunchLog, FailedChecksAreRateLimitedAndCounted) {
    QTemporaryDir dir;
    base::ManualClock clock;
    transport::PunchLog log(dir.path() + "/udp-punch.log", clock);
    for (int i = 0; i < 50; ++i)
        log.appendRateLimited(QStringLiteral("AUTH_FAIL sid=%1").arg(i));
    EXPECT_EQ(lines(log.path()).size(), transport::PunchLog::kAuthFailBurst);

    // One refill pays for one more line. The summary of what was held back comes first: 50 tries
    // less a burst of 10 leaves count=40, hence two new lines.
    clock.advance(transport::PunchLog::kAuthFailRefill);
    log.appendRateLimited("AUTH_FAIL sid=99");
    const QStringList got = lines(log.path());
    ASSERT_EQ(got.size(), transport::PunchLog::kAuthFailBurst + 2);
    EXPECT_TRUE(got[got.size() - 2].endsWith("AUTH_FAIL_SUPPRESSED count=40"));
    EXPECT_TRUE(got.last().endsWith("AUTH_FAIL sid=99"));
}

TEST(PunchLog, FileIsCappedByMovingItAside) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/udp-punch.log";
    ASSERT_TRUE(base::writePrivateFile(QByteArray(transport::PunchLog::kMaxBytes, 'x'), path));
    transport::PunchLog log(path);
    log.append("fresh");
    EXPECT_EQ(lines(path).size(), 1);
    // The filler has no newline, so the line count alone would not show the move; the size of the
    // .1 file does.
    EXPECT_EQ(QFileInfo(path + ".1").size(), transport::PunchLog::kMaxBytes);
}

}  // namespace
