// The share tab's checklist against real listeners on the fixed ports of a host (x11vnc on 5900,
// sshd on 22), and the settings tab's Save & Sync against a control centre on loopback. The
// ports are the fixed ones, so this program runs in a network namespace of its own.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QProcess>

#include "HelperProcess.h"
#include "ShellFixture.h"
#include "app/ControlCentreClient.h"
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
        support::runMainQueueUntil(
            10s, [&] { return (found = findShown(mainWindow().contentItem(), name)) != nullptr; });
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

    // A program run while the event loop goes on, so that it can read this program's clipboard.
    static QString runAlongside(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        support::runMainQueueUntil(20s, [&] { return process.state() == QProcess::NotRunning; });
        return QString::fromUtf8(process.readAllStandardOutput());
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
        std::vector<std::string>{"-display", desktop().display(), "-rfbport", "5900", "-localhost",
                                 "-nopw", "-forever", "-quiet"},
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

// A control centre on loopback that answers every request with `status` and an empty device list.
std::unique_ptr<support::HelperProcess> controlCentre(int port, int status,
                                                      const std::string& log) {
    const std::string script = R"(
import http.server, sys
status = int(sys.argv[2])
class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        body = b'{"devices": []}'
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = answer
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Answer).serve_forever()
)";
    return std::make_unique<support::HelperProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-c", script, std::to_string(port), std::to_string(status)}, log);
}

TEST_F(TabsTest, SaveAndSyncShowsItsFourMessagesInTheirColoursAndTheLinkIsCopiedAsASecret) {
    if (!inOwnNetwork())
        GTEST_SKIP() << "no network namespace of this program's own";
    const auto good = controlCentre(18787, 200, scratch.file("good.log"));
    const auto refusing = controlCentre(18788, 401, scratch.file("refusing.log"));
    ASSERT_TRUE(support::waitUntil(
        10s,
        [] { return support::acceptsConnections(18787) && support::acceptsConnections(18788); }))
        << good->log() << refusing->log();
    home.setPassphrase(QString());
    adjustEnvironment = [](app::QuorManagerEnvironment& environment) {
        environment.makeControlCentre = [](app::QuorManager& manager) {
            model::ControlCentreEndpoints endpoints;
            endpoints.dohResolvers = {};  // nothing leaves the machine
            return std::make_unique<app::ControlCentreClient>(manager, endpoints);
        };
    };
    launch();
    ASSERT_TRUE(waitExposed());
    // Without a passphrase the set-up wizard opens at launch; the user closes it.
    delegate->manager()->setShowingOnboarding(false);
    support::runMainQueueFor(300ms);
    delegate->mainState()->setSelectedTab(2);
    QQuickItem* secret = waitShown(QStringLiteral("secretField"));
    QQuickItem* url = waitShown(QStringLiteral("urlField"));
    QQuickItem* save = waitShown(QStringLiteral("saveSyncButton"));
    QQuickItem* copy = waitShown(QStringLiteral("copyLinkButton"));
    ASSERT_TRUE(secret && url && save && copy);
    EXPECT_EQ(secret->property("echoMode").toInt(), 2) << "the passphrase is not masked";
    EXPECT_FALSE(copy->isEnabled());

    const ui::Palette palette;
    struct Step {
        const char* url;
        const char* secret;
        const char* message;
        const char* colour;
    };
    const Step steps[] = {
        {"", "", "Passphrase must not be empty.", "orange"},
        {" \n ", "team passphrase", "Saved! Running in zero-domain P2P mode.", "green"},
        {"http://127.0.0.1:18788", "team passphrase", "Invalid team passphrase (401)", "orange"},
        {"http://127.0.0.1:18787", "team passphrase", "Connected and synced.", "green"},
    };
    for (const Step& step : steps) {
        url->setProperty("text", QString::fromUtf8(step.url));
        secret->setProperty("text", QString::fromUtf8(step.secret));
        clickItem(*save);
        QQuickItem* status = nullptr;
        EXPECT_TRUE(support::runMainQueueUntil(
            20s,
            [&] {
                status = findShown(mainWindow().contentItem(), QStringLiteral("syncStatus"));
                return status &&
                       status->property("text").toString() == QString::fromUtf8(step.message);
            }))
            << step.message << " but "
            << (status ? status->property("text").toString().toStdString() : "nothing");
        if (status)
            EXPECT_EQ(status->property("color").value<QColor>(),
                      palette.named(QString::fromLatin1(step.colour)))
                << step.message;
    }
    // The stored passphrase, not the field, enables copying.
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(delegate->manager()->settings().controlPlaneURL,
              QStringLiteral("http://127.0.0.1:18787"));

    // The pairing link goes on the clipboard marked as a secret, and the button says so for 2 s.
    clickItem(*copy);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
        return copy->property("label").toString() == QStringLiteral("Copied Invite Link!");
    }));
    const QString link = runAlongside(
        QStringLiteral("/usr/bin/xclip"),
        {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    EXPECT_EQ(link, delegate->manager()->exportPairingLink().value_or(QStringLiteral("<none>")));
    EXPECT_EQ(runAlongside(
                  QStringLiteral("/usr/bin/xclip"),
                  {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                   QStringLiteral("-t"), QStringLiteral("x-kde-passwordManagerHint")}),
              QStringLiteral("secret"));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return copy->property("label").toString() == QStringLiteral("Copy Pairing Link");
    }));

    // Plain http to a host other than this machine is kept, with a warning under the field.
    url->setProperty("text", QStringLiteral("http://cc.example.test"));
    EXPECT_NE(waitShown(QStringLiteral("plainHttpWarning")), nullptr);
    url->setProperty("text", QStringLiteral("http://127.0.0.1:18787"));
    support::runMainQueueFor(100ms);
    EXPECT_EQ(findShown(mainWindow().contentItem(), QStringLiteral("plainHttpWarning")), nullptr);
}

}  // namespace
}  // namespace shelltest
