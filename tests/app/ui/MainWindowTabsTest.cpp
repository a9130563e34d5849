// The share tab's checklist against real listeners on the fixed ports of a host (x11vnc on 5900,
// sshd on 22), and the settings tab's Save & Sync against a control centre on loopback. The
// ports are the fixed ones, so this program runs in a network namespace of its own.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "HelperProcess.h"
#include "ShellFixture.h"
#include "base/ChildProcess.h"
#include "network/PortTest.h"
#include "platform/HostPermissions.h"
#include "ui/Palette.h"

namespace shelltest {

bool inOwnNetwork();

namespace {

class TabsTest : public ShellTest {
protected:
    TabsTest() {
        // The checklist asks the real listeners and the X server of the test's desktop.
        adjustEnvironment = [](app::QuorManagerEnvironment& environment) {
            environment.probes.isHostPortOpen = network::isHostPortOpen;
            environment.probes.permissions = platform::probeHostPermissions;
        };
    }

    QQuickItem* waitShown(const QString& name) {
        QQuickItem* found = nullptr;
        support::runMainQueueUntil(10s, [&] {
            return (found = findShown(mainWindow().contentItem(), name)) != nullptr;
        });
        return found;
    }

    // The checklist row's button title, or its status text when it has no button.
    QString rowEnd(int row) {
        QQuickItem* item = findShown(mainWindow().contentItem(), "hostRow" + QString::number(row));
        if (!item)
            return QStringLiteral("<no row>");
        if (QQuickItem* button = findShown(item, QStringLiteral("hostRowButton")))
            return button->property("label").toString();
        if (QQuickItem* status = findShown(item, QStringLiteral("hostRowStatus")))
            return status->property("text").toString();
        return QStringLiteral("<empty>");
    }

    void recheckUntil(int row, const QString& end) {
        QQuickItem* recheck = waitShown(QStringLiteral("recheckButton"));
        ASSERT_NE(recheck, nullptr);
        clickItem(*recheck);
        EXPECT_TRUE(support::runMainQueueUntil(10s, [&] { return rowEnd(row) == end; }))
            << "row " << row << " reads " << rowEnd(row).toStdString();
    }

    support::ScratchFolder scratch;
};

TEST_F(TabsTest, TheChecklistFollowsVncAndSshServersStartedAndStopped) {
    if (!inOwnNetwork())
        GTEST_SKIP() << "no network namespace of this program's own";
    for (const char* program : {"/usr/bin/x11vnc", "/usr/sbin/sshd", "/usr/bin/ssh-keygen"})
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    launch();
    ASSERT_TRUE(waitExposed());
    delegate->mainState()->setSelectedTab(1);
    ASSERT_NE(waitShown(QStringLiteral("hostChecklist")), nullptr);
    ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return rowEnd(0) == "Open Settings"; }));
    EXPECT_EQ(rowEnd(1), QStringLiteral("Open Settings"));
    // The test's X server offers XShm and XTest: nothing to grant.
    EXPECT_EQ(rowEnd(5), QStringLiteral("Running"));
    EXPECT_EQ(rowEnd(6), QStringLiteral("Running"));

    // "Open Settings" says what is missing, in red, and checks again.
    QQuickItem* row = waitShown(QStringLiteral("hostRow0"));
    ASSERT_NE(row, nullptr);
    clickItem(*findShown(row, QStringLiteral("hostRowButton")));
    QQuickItem* message = waitShown(QStringLiteral("shareMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->property("text").toString(),
              QStringLiteral("No VNC server answers on 127.0.0.1:5900; start one for this display "
                             "(for example x11vnc)."));
    EXPECT_EQ(message->property("color").value<QColor>(), ui::Palette().named("red"));
    clickItem(*findShown(waitShown(QStringLiteral("hostRow1")), QStringLiteral("hostRowButton")));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return message->property("text").toString() ==
               QStringLiteral("No SSH server answers on 127.0.0.1:22.");
    }));

    auto vnc = std::make_unique<support::HelperProcess>(
        "/usr/bin/x11vnc",
        std::vector<std::string>{"-display", desktop().display(), "-rfbport", "5900",
                                 "-localhost", "-nopw", "-forever", "-quiet"},
        scratch.file("x11vnc.log"));
    ASSERT_TRUE(support::waitUntil(15s, [] { return support::acceptsConnections(5900); }))
        << vnc->log();
    recheckUntil(0, QStringLiteral("Running"));
    EXPECT_EQ(rowEnd(1), QStringLiteral("Open Settings"));

    mkdir("/run/sshd", 0755);
    const std::string hostKey = scratch.file("host_key");
    base::ChildProcessRequest keygen;
    keygen.program = QStringLiteral("/usr/bin/ssh-keygen");
    keygen.arguments = {"-q", "-t", "ed25519", "-N", "", "-f", QString::fromStdString(hostKey)};
    ASSERT_TRUE(base::runProcess(keygen).succeeded());
    const std::string config = scratch.file("sshd_config");
    std::ofstream(config) << "ListenAddress 127.0.0.1:22\nHostKey " << hostKey
                          << "\nUsePAM no\nPidFile " << scratch.file("sshd.pid") << "\n";
    auto sshd = std::make_unique<support::HelperProcess>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", config},
        scratch.file("sshd.log"));
    ASSERT_TRUE(support::waitUntil(10s, [] { return support::acceptsConnections(22); }))
        << sshd->log();
    recheckUntil(1, QStringLiteral("Running"));

    vnc.reset();
    sshd.reset();
    ASSERT_TRUE(support::waitUntil(10s, [] {
        return !support::acceptsConnections(5900) && !support::acceptsConnections(22);
    }));
    recheckUntil(0, QStringLiteral("Open Settings"));
    EXPECT_EQ(rowEnd(1), QStringLiteral("Open Settings"));
}

}  // namespace
}  // namespace shelltest
