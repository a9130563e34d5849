/*
 * Pins the pure rules that turn file transfer state into what the window shows: browser state,
 * tints, filter matches, dates and texts. Most tests run a table of inputs through one function
 * and print the failing row; the text test calls the functions directly, once per language. The
 * fixture's language override is the only state involved: it is set before the texts are asked for
 * and cleared after every test.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "QtPrinters.h"
#include "app/FileTransferWindowRules.h"
#include "base/L10n.h"

namespace app {
namespace {

using namespace FileTransferWindowRules;

class FileTransferWindowRulesTest : public testing::Test {
protected:
    // The override is set through a static call and would outlive the fixture, so clearing it here
    // keeps one test's language out of the next.
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }
    void chinese(bool on) { base::L10n::overrideForTesting(on); }
};

TEST_F(FileTransferWindowRulesTest, TheBrowserShowsTheFirstStateThatApplies) {
    using S = BrowserState;
    // The flags stand in the order browserState takes them, and several may be true at once, so
    // the rows fix precedence. With error, connecting, listError and entries all set but not
    // connected, the answer is still connectionError; once connected is true, the same error gives
    // way to entries.
    const struct {
        bool error, connected, connecting, listError, entries;
        BrowserState state;
    } cases[] = {
        {true, false, false, false, false, S::connectionError},
        {true, false, true, true, true, S::connectionError},
        // An error left from before does not hide a live connection's entries.
        {true, true, false, false, true, S::entries},
        {false, false, true, false, true, S::connecting},
        {false, true, true, false, true, S::entries},
        {false, true, false, true, true, S::listingError},
        // A disconnect without a message keeps the last listing.
        {false, false, false, false, true, S::entries},
        // Before the first attempt.
        {false, false, false, false, false, S::empty},
        {false, true, false, false, false, S::empty},
    };
    // Comparing names rather than enum values makes a failure readable, and the streamed flags
    // identify the row: 10111 is the second one.
    for (const auto& c : cases)
        EXPECT_EQ(browserStateName(
                      browserState(c.error, c.connected, c.connecting, c.listError, c.entries)),
                  browserStateName(c.state))
            << c.error << c.connected << c.connecting << c.listError << c.entries;
}

TEST_F(FileTransferWindowRulesTest, RouteAndDeviceTints) {
    const struct {
        const char* label;
        const char* tint;
    } routes[] = {
        {"LAN", "green"},       {"LAN · 192.168.1.2", "green"},
        {"via LAN", "blue"},    {"P2P direct", "cyan"},
        {"EasyTier", "cyan"},   {"easytier", "blue"},
        {"Cloudflare", "blue"}, {"...", "blue"},
        {"", "blue"},
    };
    for (const auto& c : routes)
        EXPECT_EQ(routeTint(QString::fromUtf8(c.label)), QString::fromLatin1(c.tint)) << c.label;
    // The second flag is true in both of the first two calls, so the first flag alone decides
    // between green and orange there.
    EXPECT_EQ(deviceDotTint(true, true), "green");
    EXPECT_EQ(deviceDotTint(false, true), "orange");
    EXPECT_EQ(deviceDotTint(false, false), "grey");
}

TEST_F(FileTransferWindowRulesTest, TheFilterIsATrimmedCaseInsensitiveContains) {
    // Only the ends of the filter are trimmed: " port.p \n" becomes "port.p", which is found in
    // "Report.PDF" from its third letter. A filter of spaces trims to nothing and matches like an
    // empty one. The umlaut rows need Unicode case folding, as an ASCII-only comparison would miss
    // them.
    const struct {
        const char* name;
        const char* filter;
        bool matches;
    } cases[] = {
        {"report.pdf", "", true},         {"report.pdf", "   ", true},
        {"report.pdf", "REP", true},      {"Report.PDF", " port.p \n", true},
        {"report.pdf", "reports", false}, {"Größe.txt", "GRÖßE", true},
        {"Ärger", "ärg", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameMatchesFilter(QString::fromUtf8(c.name), QString::fromUtf8(c.filter)),
                  c.matches)
            << c.name << " / '" << c.filter << "'";
}

TEST_F(FileTransferWindowRulesTest, TextsInBothLanguages) {
    // The folder carries a size of 4096 so that the test can show sizeText ignores it and gives
    // the word instead. The file's 1536 bytes divide by 1024 to 1.5 KB.
    files::RemoteFileEntry folder{QStringLiteral("src"), QStringLiteral("/a/src"), true, 4096, 0};
    files::RemoteFileEntry file{QStringLiteral("a.bin"), QStringLiteral("/a/a.bin"), false, 1536,
                                0};
    chinese(false);
    EXPECT_EQ(windowTitle("Lab"), "File Transfer · Lab");
    EXPECT_EQ(unableToConnectText("Lab"), "Unable to connect to Lab");
    EXPECT_EQ(connectingText("Lab"), "Connecting to Lab...");
    EXPECT_EQ(emptyHeadline(""), "This folder is empty");
    // The headline reads the filter as typed: spaces are a filter here.
    EXPECT_EQ(emptyHeadline("  "), "No matching files");
    EXPECT_EQ(dragHintText("Lab"), "Drag & drop files or folders here to upload to Lab");
    // An empty path stands for the default folder, and any other path is cut to its last
    // component, so /Volumes/Data/Projects reads as Projects. currentPathText below keeps the
    // whole path.
    EXPECT_EQ(dropTargetText(""), "Drop to upload into ~/Downloads");
    EXPECT_EQ(dropTargetText("/Volumes/Data/Projects"), "Drop to upload into Projects");
    EXPECT_EQ(sizeText(folder), "Folder");
    EXPECT_EQ(sizeText(file), "1.5 KB");
    EXPECT_EQ(downloadTip(true), "Download folder to local ~/Downloads");
    EXPECT_EQ(downloadTip(false), "Download file to local ~/Downloads");
    EXPECT_EQ(currentPathText(""), "~/Downloads");
    EXPECT_EQ(currentPathText("/home/a"), "/home/a");
    EXPECT_EQ(chooserTitle("Lab"), "Send Files to Lab");
    EXPECT_EQ(chooserSendText(), "Send");

    // The same entries and arguments are used again after the switch, so a text that was fixed at
    // first use rather than chosen on each call would fail here.
    chinese(true);
    EXPECT_EQ(windowTitle("Lab"), "文件互传 · Lab");
    EXPECT_EQ(unableToConnectText("Lab"), "无法连接到 Lab");
    EXPECT_EQ(connectingText("Lab"), "正在连接 Lab...");
    EXPECT_EQ(emptyHeadline(""), "当前目录为空");
    EXPECT_EQ(emptyHeadline("x"), "未找到匹配文件");
    EXPECT_EQ(dragHintText("Lab"), "直接将本地文件或文件夹拖到这里即可上传到 Lab");
    EXPECT_EQ(dropTargetText(""), "松手上传到当前目录（下载）");
    EXPECT_EQ(dropTargetText("/Volumes/Data/Projects"), "松手上传到当前目录（Projects）");
    EXPECT_EQ(sizeText(folder), "文件夹");
    EXPECT_EQ(downloadTip(true), "打包下载整个文件夹到本机「下载」");
    EXPECT_EQ(downloadTip(false), "下载文件到本机「下载」");
    EXPECT_EQ(currentPathText(""), "~/Downloads");
    EXPECT_EQ(chooserTitle("Lab"), "选择要发送到 Lab 的文件或文件夹");
    EXPECT_EQ(chooserSendText(), "发送");
}

TEST_F(FileTransferWindowRulesTest, DatesUseTheShortFormAndZeroShowsNothing) {
    EXPECT_EQ(dateText(0), "");
    EXPECT_EQ(dateText(-3), "");
    // The half second is dropped, not rounded up. The expected text comes from the running
    // machine's own locale and time zone, which lets the test pass wherever it runs.
    const double at = 1700000000.5;
    EXPECT_EQ(dateText(at),
              QLocale().toString(QDateTime::fromSecsSinceEpoch(1700000000), QLocale::ShortFormat));
}

TEST_F(FileTransferWindowRulesTest, CreateNeedsANameBeyondWhiteSpace) {
    EXPECT_FALSE(canCreateFolder(""));
    EXPECT_FALSE(canCreateFolder("  \n\t"));
    EXPECT_TRUE(canCreateFolder("  new  "));
}

}  // namespace
}  // namespace app
