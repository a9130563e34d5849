// The clipboard against a real X server: Qt's clipboard on the xcb platform, and xclip as the
// other program that reads and writes the CLIPBOARD selection.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <fstream>
#include <future>

#include "EngineFakes.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "host/HostClipboard.h"
#include "platform/linux/QtClipboard.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"

using namespace std::chrono_literals;

namespace {

support::ScratchFolder* folder = nullptr;

// What another program pastes. This process may own the selection, so its event loop runs
// meanwhile to answer xclip's request.
QString pasted() {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/xclip");
    request.arguments = {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                         QStringLiteral("-o")};
    request.timeout = 10s;
    auto result = std::async(std::launch::async, [request] { return base::runProcess(request); });
    support::runMainQueueUntil(
        11s, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return QString::fromUtf8(result.get().standardOutput);
}

// xclip owns the selection while it runs in the foreground.
std::unique_ptr<support::HelperProcess> copyWithXclip(const std::string& text) {
    const std::string path = folder->file("copied.txt");
    std::ofstream(path) << text;
    return std::make_unique<support::HelperProcess>(
        "/usr/bin/xclip", std::vector<std::string>{"-selection", "clipboard", "-i", "-quiet", path},
        folder->file("xclip.log"));
}

class HostClipboardXTest : public ::testing::Test {
protected:
    platform::QtClipboard clipboard;
    host::test::RecordingSubscriber viewers;
    host::HostClipboard hostClipboard{
        clipboard,
        {.hasSubscribers = [] { return true; },
         .broadcast = [this](std::span<const uint8_t> packet) { viewers.send()(packet); }}};
};

TEST_F(HostClipboardXTest, AViewersTextIsPastedElsewhereAndNotSentBack) {
    hostClipboard.pollHostClipboardOnMain();
    hostClipboard.applyViewerClipboardOnMain(QStringLiteral("from the viewer ✓"));
    EXPECT_EQ(pasted(), QStringLiteral("from the viewer ✓"));
    support::runMainQueueFor(200ms);
    hostClipboard.pollHostClipboardOnMain();
    EXPECT_TRUE(viewers.packets().empty());
}

TEST_F(HostClipboardXTest, TextCopiedElsewhereReachesTheViewersWithinTheFastProbe) {
    hostClipboard.pollHostClipboardOnMain();
    auto xclip = copyWithXclip("copied on the host");
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return clipboard.text() == QStringLiteral("copied on the host"); }));
    hostClipboard.scheduleFastClipboardProbe();
    ASSERT_TRUE(support::runMainQueueUntil(host::HostClipboard::kSecondProbeDelay + 500ms,
                                           [&] { return !viewers.packets().empty(); }));
    const auto sent = viewers.ofType(stream::StreamPacketType::hostClipboard);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(stream::readHostClipboard(sent[0]), QStringLiteral("copied on the host"));
}

TEST_F(HostClipboardXTest, AClipboardManagerTakingTheViewersTextOverIsNotEchoedBack) {
    const auto copiedAndPolled = [&](const std::string& text) {
        auto xclip = copyWithXclip(text);
        EXPECT_TRUE(support::runMainQueueUntil(
            5s, [&] { return clipboard.text() == QString::fromStdString(text); }));
        hostClipboard.pollHostClipboardOnMain();
        const auto sent = viewers.ofType(stream::StreamPacketType::hostClipboard);
        return sent.empty() ? QString()
                            : stream::readHostClipboard(sent.back()).value_or(QString());
    };
    hostClipboard.pollHostClipboardOnMain();
    hostClipboard.applyViewerClipboardOnMain(QStringLiteral("from the viewer"));
    // The manager owns the selection now, with the same text.
    EXPECT_EQ(copiedAndPolled("from the viewer"), QString());
    EXPECT_EQ(copiedAndPolled("copied on the host"), QStringLiteral("copied on the host"));
    // Copied on the host later, the same text goes out like any other.
    EXPECT_EQ(copiedAndPolled("from the viewer"), QStringLiteral("from the viewer"));
}

}  // namespace

// Qt's clipboard needs a GUI application on a display, which exists before the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    support::ScratchFolder scratch;
    folder = &scratch;
    support::XvfbDisplay xvfb(scratch);
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
