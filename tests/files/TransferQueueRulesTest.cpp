/*
 * Checks the rules that turn a transfer item into what the user sees: progress, status texts,
 * colours, symbols, buttons and the toast. Most tests build items with one helper, pass them
 * through the rule functions in tables of named cases, and compare the plain results, so no window
 * is needed. Texts depend on a language override that a test sets before calling a rule and the
 * fixture clears afterwards. The last test changes the process's C locale and environment instead,
 * and puts both out of the way before it asserts on the texts.
 */
#include <clocale>
#include <cstdlib>

#include <QDir>

#include <gtest/gtest.h>

#include "HelperProcess.h"
#include "QtPrinters.h"
#include "base/ChildProcess.h"
#include "base/L10n.h"
#include "files/FileTransferUtils.h"
#include "files/TransferQueueRules.h"

namespace files {
namespace {

using namespace transferQueue;
using State = FileTransferState;
using Direction = FileTransferDirection;

// Leaves everything but the state optional: the default is an upload of a single file with no
// known size, no bytes moved and no speed. Id and name are the same for all items, so results
// differ just by the arguments and by fields a test sets afterwards.
FileTransferItem item(State state, int64_t total = 0, int64_t done = 0, double speed = 0,
                      Direction direction = Direction::upload, bool folder = false) {
    FileTransferItem made;
    made.id = QStringLiteral("id");
    made.fileName = QStringLiteral("a.bin");
    made.state = state;
    made.totalBytes = total;
    made.transferredBytes = done;
    made.speedBps = speed;
    made.direction = direction;
    made.isDirectory = folder;
    return made;
}

class TransferQueueRulesTest : public ::testing::Test {
protected:
    // The override outlives the test body, so without this reset the language of one test would
    // carry over into the next.
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }
};

// Without a positive size there is no share to compute, so progress is 0, except that finalizing
// fills the bar while the percentage stays 0. With a size the share is clamped to 0 through 1: 250
// of 100 gives 1 and -5 of 100 gives 0. The percentage is cut, not rounded, so 999 of 1000 reads
// 99 and never claims completion early.
TEST_F(TransferQueueRulesTest, BarAndPercentageFollowTheShareTransferred) {
    const struct {
        const char* name;
        FileTransferItem item;
        double progress;
        int percent;
    } cases[] = {
        {"unknown size running", item(State::running, 0, 500), 0, 0},
        {"unknown size finalizing", item(State::finalizing, 0, 500), 1, 0},
        {"negative size", item(State::running, -4, 5), 0, 0},
        {"half", item(State::running, 200, 100), 0.5, 50},
        {"99.9 % truncates", item(State::running, 1000, 999), 0.999, 99},
        {"beyond the size", item(State::running, 100, 250), 1, 100},
        {"negative count", item(State::running, 100, -5), 0, 0},
        {"finalizing with size", item(State::finalizing, 100, 40), 0.4, 40},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure message, since every row fails at the same line.
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(progress(c.item), c.progress);
        EXPECT_EQ(percentage(c.item), c.percent);
    }
}

TEST_F(TransferQueueRulesTest, RowStatusTextsByStateAndKind) {
    base::L10n::overrideForTesting(false);
    const auto folder = [](State state) { return item(state, 0, 0, 0, Direction::download, true); };
    const struct {
        const char* name;
        FileTransferItem item;
        const char* text;
        const char* color;
    } plain[] = {
        {"queued", item(State::queued), "Queued", "secondary"},
        {"preparing file", item(State::preparing), "Preparing...", "secondary"},
        {"preparing folder", folder(State::preparing), "Packing folder...", "secondary"},
        {"finalizing file", item(State::finalizing), "Finalizing...", "cyan"},
        {"finalizing folder", folder(State::finalizing), "Unpacking...", "cyan"},
        {"cancelled", item(State::cancelled), "Cancelled", "secondary"},
        {"failed", item(State::failed), "Failed", "orange"},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.name);
        const TransferStatusFace face = rowStatus(c.item);
        EXPECT_EQ(face.text, c.text);
        EXPECT_EQ(face.color, c.color);
        // These states are described in words alone; byte counts and a percentage belong to a
        // running row.
        EXPECT_TRUE(face.bytesText.isEmpty() && face.percentText.isEmpty());
    }
    EXPECT_TRUE(rowStatus(item(State::failed)).medium);

    // 1536 of 2048 bytes is 1.5 KB of 2.0 KB, or 75%. The speed of 1536 bytes per second is also
    // 1.5 KB, but speeds in KB print without decimals, hence 2 KB/s. A speed of 0 leaves the text
    // empty instead of showing a zero.
    const TransferStatusFace running = rowStatus(item(State::running, 2048, 1536, 1536));
    EXPECT_TRUE(running.text.isEmpty());
    EXPECT_TRUE(running.monospaced);
    EXPECT_EQ(running.bytesText, "1.5 KB / 2.0 KB");
    EXPECT_EQ(running.speedText, "· 2 KB/s");
    EXPECT_EQ(running.percentText, "75%");
    EXPECT_TRUE(rowStatus(item(State::running, 2048, 1536, 0)).speedText.isEmpty());

    // Done shows the larger count, and its speed only while there is one.
    const TransferStatusFace done = rowStatus(item(State::done, 1024, 1048576, 0));
    EXPECT_EQ(done.symbol, "checkmark.circle.fill");
    // The 1048576 bytes transferred win over the stated size of 1024, which gives 1.0 MB.
    EXPECT_EQ(done.sizeText, "1.0 MB");
    EXPECT_TRUE(done.speedText.isEmpty());
    // 3000 / 1024 is about 2.93, printed as 3.
    EXPECT_EQ(rowStatus(item(State::done, 10, 10, 3000)).speedText, "· 3 KB/s");

    // Switching in the middle of a test works because the texts are chosen at each call, not once
    // at startup.
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(rowStatus(folder(State::preparing)).text, "打包文件夹中...");
    EXPECT_EQ(rowStatus(item(State::finalizing)).text, "保存中...");
}

TEST_F(TransferQueueRulesTest, SecondLineAndButtonByState) {
    base::L10n::overrideForTesting(false);
    FileTransferItem download = item(State::done, 5, 5, 0, Direction::download);
    download.savedPath = QStringLiteral("/home/u/Downloads/a.bin");
    // The saved path is optional; reading it here is valid because the line above has just set it.
    download.localPath = *download.savedPath;
    // A finished upload was saved on the other machine, so its path is shown but there is nothing
    // local to reveal.
    FileTransferItem upload = item(State::done, 5, 5);
    upload.savedPath = QStringLiteral("/Users/h/Downloads/a.bin");
    FileTransferItem unsavedDownload = item(State::done, 5, 5, 0, Direction::download);
    FileTransferItem failed = item(State::failed);
    failed.failureMessage = QStringLiteral("Disk full");
    const struct {
        const char* name;
        FileTransferItem item;
        const char* line;
        const char* button;
    } cases[] = {
        {"queued", item(State::queued), "", "cancel"},
        {"preparing", item(State::preparing), "", "cancel"},
        {"running", item(State::running, 10, 5), "", "cancel"},
        {"finalizing", item(State::finalizing), "", "cancel"},
        {"done download", download, "Saved locally: /home/u/Downloads/a.bin", "reveal"},
        {"done upload", upload, "Saved on remote: /Users/h/Downloads/a.bin", ""},
        {"done download without a file", unsavedDownload, "", ""},
        {"cancelled", item(State::cancelled), "", ""},
        {"failed", failed, "Disk full", "retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(secondLine(c.item), c.line);
        EXPECT_EQ(actionButton(c.item), c.button);
        // A progress bar belongs to exactly the active states, so the expectation comes from
        // isActive instead of another table column.
        EXPECT_EQ(showsProgress(c.item), isActive(c.item.state));
    }
    EXPECT_EQ(secondLineColor(failed), "orange");
    EXPECT_EQ(secondLineColor(upload), "secondary");
    EXPECT_EQ(directionSymbol(Direction::download), "arrow.down.circle.fill");
    EXPECT_EQ(directionColor(Direction::upload), "blue");

    base::L10n::overrideForTesting(true);
    EXPECT_EQ(secondLine(download), "已保存到本机：/home/u/Downloads/a.bin");
    EXPECT_EQ(revealTip(), "在文件夹中显示");
}

TEST_F(TransferQueueRulesTest, HeaderCountsItemsAndOffersClearingOnceOneIsFinished) {
    base::L10n::overrideForTesting(false);
    EXPECT_EQ(headerTitle(3), "Transfers (3)");
    EXPECT_FALSE(showsClearFinished({}));
    // Four unfinished items still leave nothing to clear, so the number of items alone does not
    // bring up the button.
    EXPECT_FALSE(showsClearFinished({item(State::queued), item(State::running),
                                     item(State::preparing), item(State::finalizing)}));
    // One finished item is enough even beside a running one, and cancelled and failed count as
    // finished just like done.
    for (const State finished : {State::done, State::cancelled, State::failed})
        EXPECT_TRUE(showsClearFinished({item(State::running), item(finished)}));
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(headerTitle(12), "传输记录（12）");
}

TEST_F(TransferQueueRulesTest, ToastRowsTitleAndHint) {
    base::L10n::overrideForTesting(false);
    FileTransferItem failed = item(State::failed);
    // The toast has no second line in this table, so the failure message itself is expected as the
    // status text.
    failed.failureMessage = QStringLiteral("Host refused");
    const struct {
        const char* name;
        FileTransferItem item;
        const char* text;
        const char* percent;
        const char* speed;
        const char* color;
    } cases[] = {
        {"queued", item(State::queued), "Queued", "", "", "white65"},
        {"preparing", item(State::preparing), "Packing...", "", "", "white75"},
        {"running unknown size", item(State::running, 0, 10), "", "0%", "", "cyan"},
        {"running", item(State::running, 1000, 999, 2 * 1048576.0), "", "99%", "2.0 MB/s", "cyan"},
        {"finalizing", item(State::finalizing), "Saving...", "", "", "cyan"},
        {"done", item(State::done), "Done", "", "", "green"},
        {"cancelled", item(State::cancelled), "Cancelled", "", "", "secondary"},
        {"failed", failed, "Host refused", "", "", "orange"},
    };
    // A running item of unknown size shows 0%, not an empty text. The speed of 2 * 1048576 bytes
    // per second reads 2.0 MB/s, without the leading dot that the row's speed text carries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferStatusFace face = toastStatus(c.item);
        EXPECT_EQ(face.text, c.text);
        EXPECT_EQ(face.percentText, c.percent);
        EXPECT_EQ(face.speedText, c.speed);
        EXPECT_EQ(face.color, c.color);
    }
    EXPECT_EQ(toastStatus(item(State::done)).symbol, "checkmark.circle.fill");

    EXPECT_EQ(toastTitle("Studio", 1), "Transferring to Studio");
    // With a count of zero the title no longer names the peer and falls back to a general one.
    EXPECT_EQ(toastTitle("Studio", 0), "File Transfer");
    EXPECT_EQ(dropHintTitle("Studio"), "Drop to send to Studio's Downloads");
    EXPECT_EQ(dropHintCountLine(2), "2 item(s) · Folders auto-unpacked");
    EXPECT_TRUE(dropHintCountLine(0).isEmpty());
    // Shown while asked for or while something runs, and only with items.
    EXPECT_TRUE(toastShown(true, 0, 1));
    // The arguments are whether the toast was asked for, how many transfers run and how many items
    // exist. Either of the first two suffices, but four idle items do not show it by themselves,
    // and a request with no items shows nothing.
    EXPECT_TRUE(toastShown(false, 1, 1));
    EXPECT_FALSE(toastShown(false, 0, 4));
    EXPECT_FALSE(toastShown(true, 0, 0));

    base::L10n::overrideForTesting(true);
    EXPECT_EQ(toastTitle("Studio", 2), "正在与 Studio 传输文件");
    EXPECT_EQ(dropHintTitle("Studio"), "松手发送到 Studio 的「下载」文件夹");
    EXPECT_EQ(dropHintCountLine(3), "共 3 个项目 · 文件夹会自动解压还原");
}

TEST_F(TransferQueueRulesTest, RevealFallsBackToTheFilesFolder) {
    // The last path component is dropped whether it names a file or a folder, and a space in it
    // makes no difference.
    EXPECT_EQ(revealFallbackFolder("/home/u/Downloads/a b.txt"), "/home/u/Downloads");
    EXPECT_EQ(revealFallbackFolder("/home/u/Downloads/folder"), "/home/u/Downloads");
}

// Qt sets the process's locale from the environment; a comma locale must not reach the texts.
TEST(TransferTextsTest, BytesAndSpeedsPrintAPointUnderACommaLocale) {
    support::ScratchFolder folder;
    const QString locales = QString::fromStdString(folder.file("locales"));
    // The directory has to exist before localedef can write the compiled locale into it.
    QDir().mkpath(locales);
    base::ChildProcessRequest request;
    request.program = QStringLiteral("localedef");
    request.arguments = {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                         QStringLiteral("UTF-8"), locales + QStringLiteral("/de_DE.UTF-8")};
    // A machine without localedef or the German sources cannot run this check, so it is skipped,
    // not failed.
    if (!base::runProcess(request).succeeded())
        GTEST_SKIP() << "no de_DE locale can be built here";
    ::setenv("LOCPATH", locales.toLocal8Bit().constData(), 1);
    // The C library looks for locales under LOCPATH, so the variable has to be set before this
    // call.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[16];
    // Proves that the comma locale is really in force; otherwise a point in the texts below would
    // show nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    const std::string printed = probe;
    const QString bytes = FileTransferUtils::formatBytes(1536);
    const QString speed = FileTransferUtils::formatSpeed(1.5 * 1048576);
    // The cast comes before the shift because 1 << 31 does not fit a 32-bit int. The result,
    // 2147483648 bytes, is exactly 2 GB and prints with two decimals, where KB has one.
    const QString large = FileTransferUtils::formatBytes(int64_t(1) << 31);
    // All texts are captured by now. Leaving the German locale before the assertions keeps a
    // failing ASSERT, which returns at once, from passing it on to later tests.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    ASSERT_EQ(printed, "1,5") << "the locale has no decimal comma";
    EXPECT_EQ(bytes, "1.5 KB");
    EXPECT_EQ(speed, "1.5 MB/s");
    EXPECT_EQ(large, "2.00 GB");
}

}  // namespace
}  // namespace files
