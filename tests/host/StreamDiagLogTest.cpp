/*
 * Checks a log that appends lines to a file and cuts the file back to its newest whole lines once
 * it has grown past a limit. Tests call flush before reading the file, so that appended lines have
 * reached it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include "host/StreamDiagLog.h"

namespace {

// Gives exactly totalBytes bytes. Each full line carries its own number, so a piece of the text
// can be found at one place only. For 120001 the result is 1200 full lines and a single "."
// without a line end.
QByteArray lines(std::size_t totalBytes) {
    // Lines of 100 bytes (99 characters and the line end), the last one possibly shorter.
    QByteArray out;
    int n = 0;
    while (static_cast<std::size_t>(out.size()) < totalBytes) {
        QByteArray line = QByteArray::number(n++).rightJustified(99, '.') + '\n';
        out += line.left(static_cast<qsizetype>(totalBytes) - out.size());
    }
    return out;
}

QByteArray read(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

}  // namespace

TEST(StreamDiagLog, AppendsLinesAndCreatesTheFileButNotTheFolder) {
    QTemporaryDir dir;
    const QString path = dir.filePath("stream-diag.log");
    host::StreamDiagLog log(path);
    log.append("first");
    log.append("second");
    log.flush();
    EXPECT_EQ(read(path), QByteArray("first\nsecond\n"));

    // With the folder missing the line is dropped quietly: neither append nor flush creates the
    // folder.
    host::StreamDiagLog nowhere(dir.filePath("missing/stream-diag.log"));
    nowhere.append("lost");
    nowhere.flush();
    EXPECT_FALSE(QDir(dir.filePath("missing")).exists());
}

TEST(StreamDiagLog, TrimsOnlyAbove120000BytesAndKeepsWholeLines) {
    QTemporaryDir dir;
    const QString path = dir.filePath("stream-diag.log");
    auto prepare = [&](const QByteArray& content) {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
    };
    host::StreamDiagLog log(path);

    const QByteArray atLimit = lines(120000);
    prepare(atLimit);
    log.append("new");
    log.flush();
    // The size is judged before the new line is added, so a file of exactly 120,000 bytes may grow
    // to 120,004.
    EXPECT_EQ(read(path), atLimit + "new\n");

    // One byte more: the last 60,000 bytes are kept, from the first line that starts in them.
    const QByteArray overLimit = lines(120001);
    prepare(overLimit);
    log.append("new");
    log.flush();
    const QByteArray trimmed = read(path);
    EXPECT_TRUE(trimmed.endsWith(overLimit.right(1000) + "new\n"));
    // The last 60,000 of 120,001 bytes start at offset 60,001, and the next line starts at 60,100.
    // That leaves 59,901 bytes, plus 4 for "new" and its line end: 59,905, between the two bounds.
    EXPECT_LE(trimmed.size(), 60000 + 4);
    EXPECT_GT(trimmed.size(), 60000 - 100);
    EXPECT_TRUE(overLimit.contains("\n" + trimmed.left(100))) << "the kept part starts a line";
}
