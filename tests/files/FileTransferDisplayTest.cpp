/*
 * Checks the texts for byte counts and speeds against tables, and then the filter for dropped
 * URLs. The filter hands over its list through a callback on a later turn of the main loop, so
 * that test has to run the loop before it looks at the result.
 */
#include <memory>
#include <optional>

#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include "MainLoop.h"
#include "QtPrinters.h"
#include "files/FileTransferUtils.h"

namespace files {
namespace {

using namespace FileTransferUtils;
using namespace std::chrono_literals;

// 1048575 bytes are still below the MB limit, so they show as 1024.0 KB after rounding. GB is the
// largest unit: 5 * 2^50 bytes are 5242880 GB.
TEST(FileTransferDisplayTest, ByteCountsPickTheirUnitOnTheUnroundedValue) {
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.00 GB"},
        {int64_t(5) << 50, "5242880.00 GB"},
        {-5, "-5 B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatBytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

// 1023.9 is cut to 1023 and stays in bytes, while 1536 is 1.5 KB and rounds up to 2.
TEST(FileTransferDisplayTest, SpeedsTruncateBytesAndRoundLargerUnits) {
    const struct {
        double speed;
        const char* text;
    } cases[] = {
        {0, "0 B/s"},       {1023.9, "1023 B/s"}, {1536, "2 KB/s"},
        {1048576, "1.0 MB/s"}, {-0.5, "0 B/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSpeed(c.speed), QString::fromLatin1(c.text)) << c.speed;
}

TEST(FileTransferDisplayTest, DroppedUrlsKeepEachLocalFileOnceOnALaterTurn) {
    QObject context;
    std::optional<QList<QUrl>> delivered;
    const QUrl a = QUrl::fromLocalFile("/tmp/a.txt");
    const QUrl b = QUrl::fromLocalFile("/tmp/folder");
    extractLocalFileURLs({a, QUrl("https://example.com/x"), b, a, QUrl("not a file")}, &context,
                         [&](QList<QUrl> urls) { delivered = urls; });
    EXPECT_FALSE(delivered) << "the drop returns before the list is handed over";
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return delivered.has_value(); }));
    EXPECT_EQ(*delivered, (QList<QUrl>{a, b}));

    std::optional<QList<QUrl>> none;
    extractLocalFileURLs({}, &context, [&](QList<QUrl> urls) { none = urls; });
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return none.has_value(); }));
    EXPECT_TRUE(none->isEmpty());

    bool calledAfterGone = false;
    auto gone = std::make_unique<QObject>();
    // The callback is tied to its context object, so destroying that before the later turn must
    // drop the call.
    extractLocalFileURLs({a}, gone.get(), [&](QList<QUrl>) { calledAfterGone = true; });
    gone.reset();
    support::runMainQueueFor(20ms);
    EXPECT_FALSE(calledAfterGone);
}

}  // namespace
}  // namespace files
