// The share tab's checklist against real listeners on the fixed ports of a host (x11vnc on 5900,
// sshd on 22), and the settings tab's Save & Sync against a control centre on loopback. The
// ports are the fixed ones, so this program runs in a network namespace of its own.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QJsonDocument>
#include <QJsonObject>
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

    // The shown item `child` inside the shown item `parent`.
    QQuickItem* shownIn(const QString& parent, const QString& child) {
        return findShown(findShown(mainWindow().contentItem(), parent), child);
    }

    // Scrolls the tab's scroll view named `scroll` until `item` shows whole.
    void scrollTo(const QString& scroll, QQuickItem& item) {
        QQuickItem* view = waitShown(scroll);
        auto* flickable = view ? view->property("contentItem").value<QQuickItem*>() : nullptr;
        ASSERT_NE(flickable, nullptr);
        auto* content = flickable->property("contentItem").value<QQuickItem*>();
        const qreal top = item.mapToItem(content, QPointF(0, 0)).y();
        const qreal most = flickable->property("contentHeight").toReal() - flickable->height();
        flickable->setProperty("contentY", std::clamp(top - 40, 0.0, std::max(0.0, most)));
        support::runMainQueueFor(100ms);
    }

    QString label(QQuickItem& button) { return button.property("label").toString(); }
    bool labelBecomes(QQuickItem& button, const char* text) {
        return support::runMainQueueUntil(5s, [&] { return label(button) == text; });
    }
    // The label after the timers moved on by `by` and what they ran has been drawn.
    QString labelAfter(QQuickItem& button, std::chrono::milliseconds by) {
        home.timers.advance(by);
        support::runMainQueueFor(50ms);
        return label(button);
    }

    QJsonObject savedSettings() {
        return QJsonDocument::fromJson(home.readFile(QString::fromLatin1(kSettingsFile))).object();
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
    home.timers.advance(2000ms);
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

// The copy, token and network buttons keep their confirming titles for 2.0 s, 1.5 s and 1.5 s
// on the application's timers; a later press does not move the end of an earlier one, and the
// resets of a tab left behind do not touch the tab shown afresh.
TEST_F(TabsTest, TheSettingsButtonsConfirmForTheirFixedTimes) {
    // The token is saved in the home the updater reads, which is the test's for now.
    const QByteArray realHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(scratch.file("home")));
    struct RestoreHome {
        QByteArray home;
        ~RestoreHome() { qputenv("HOME", home); }
    } restore{realHome};
    launch();
    ASSERT_TRUE(waitExposed());
    delegate->mainState()->setSelectedTab(2);
    QQuickItem* copy = waitShown(QStringLiteral("copyLinkButton"));
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isEnabled());

    clickItem(*copy);
    ASSERT_TRUE(labelBecomes(*copy, "Copied Invite Link!"));
    EXPECT_EQ(labelAfter(*copy, 1000ms), "Copied Invite Link!");
    clickItem(*copy);
    support::runMainQueueFor(100ms);
    EXPECT_EQ(labelAfter(*copy, 999ms), "Copied Invite Link!");
    EXPECT_EQ(labelAfter(*copy, 1ms), "Copy Pairing Link");
    EXPECT_EQ(labelAfter(*copy, 1000ms), "Copy Pairing Link");

    // Pressed, left, shown again and pressed: the first reset ends nothing of the new tab.
    clickItem(*copy);
    ASSERT_TRUE(labelBecomes(*copy, "Copied Invite Link!"));
    home.timers.advance(1000ms);
    delegate->mainState()->setSelectedTab(0);
    support::runMainQueueFor(100ms);
    delegate->mainState()->setSelectedTab(2);
    copy = waitShown(QStringLiteral("copyLinkButton"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(label(*copy), "Copy Pairing Link");
    clickItem(*copy);
    ASSERT_TRUE(labelBecomes(*copy, "Copied Invite Link!"));
    EXPECT_EQ(labelAfter(*copy, 1000ms), "Copied Invite Link!");
    EXPECT_EQ(labelAfter(*copy, 1000ms), "Copy Pairing Link");

    for (const char* group : {"tokenGroup", "peersGroup"}) {
        QQuickItem* title = waitShown(QString::fromLatin1(group));
        ASSERT_NE(title, nullptr) << group;
        title->setProperty("expanded", true);
    }
    struct Confirming {
        const char* button;
        const char* idle;
        const char* confirmed;
    };
    for (const Confirming& step : {Confirming{"tokenSaveButton", "Save", "Saved"},
                                   Confirming{"applyButton", "Apply", "Applied"}}) {
        QQuickItem* button = waitShown(QString::fromLatin1(step.button));
        ASSERT_NE(button, nullptr) << step.button;
        scrollTo(QStringLiteral("settingsScroll"), *button);
        EXPECT_EQ(label(*button), step.idle);
        clickItem(*button);
        ASSERT_TRUE(labelBecomes(*button, step.confirmed)) << step.button;
        EXPECT_EQ(labelAfter(*button, 1499ms), step.confirmed) << step.button;
        EXPECT_EQ(labelAfter(*button, 1ms), step.idle) << step.button;
    }
}

// The quality picker stores its choice, each time, also when it goes back.
TEST_F(TabsTest, TheQualityPickerSavesTheScreenSharingQuality) {
    launch();
    ASSERT_TRUE(waitExposed());
    delegate->mainState()->setSelectedTab(2);
    QQuickItem* picker = waitShown(QStringLiteral("qualityPicker"));
    ASSERT_NE(picker, nullptr);
    scrollTo(QStringLiteral("settingsScroll"), *picker);
    for (const auto& [segment, stored] :
         {std::pair{"segment1", "full"}, std::pair{"segment0", "adaptive"},
          std::pair{"segment1", "full"}}) {
        QQuickItem* button = shownIn(QStringLiteral("qualityPicker"), QString::fromLatin1(segment));
        ASSERT_NE(button, nullptr) << segment;
        clickItem(*button);
        EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
            return savedSettings().value("screenQuality").toString() == QLatin1String(stored);
        })) << segment;
        EXPECT_TRUE(button->property("checked").toBool()) << segment;
    }
}

// The virtual display toggle creates and removes the display with the stored size and saves the
// setting; the keep-awake toggle saves its own and holds the keep-awake request only while this
// machine is shared as well.
TEST_F(TabsTest, TheVirtualDisplayAndKeepAwakeTogglesSaveAndActOnTheHost) {
    home.writeFile(kSettingsFile, settingsJson(true));
    launch();
    ASSERT_TRUE(waitExposed());
    delegate->mainState()->setSelectedTab(1);
    QQuickItem* display = waitShown(QStringLiteral("virtualDisplayToggle"));
    QQuickItem* awake = waitShown(QStringLiteral("keepAwakeToggle"));
    ASSERT_TRUE(display && awake);
    const auto badge = [&](const char* text) {
        return findItem(mainWindow().contentItem(), "", QString::fromUtf8(text)) != nullptr;
    };
    // Shared, and kept awake by default.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return badge("Awake"); }));
    EXPECT_EQ(home.keepAwake->held().size(), 1u);
    EXPECT_FALSE(badge("Active"));
    EXPECT_EQ(findShown(mainWindow().contentItem(), QStringLiteral("presetPicker")), nullptr);

    scrollTo(QStringLiteral("shareScroll"), *display);
    clickItem(*display);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return home.host.enables.size() == 1; }));
    // The toggle gives no size: the display has the stored one.
    EXPECT_EQ(home.host.enables[0].preset, model::VirtualDisplayPreset::fhd1080);
    EXPECT_TRUE(savedSettings().value("virtualDisplayEnabled").toBool());
    EXPECT_EQ(savedSettings().value("virtualDisplayPreset").toString(), "1920x1080");
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return badge("Active"); }));
    EXPECT_NE(waitShown(QStringLiteral("presetPicker")), nullptr);
    clickItem(*display);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return home.host.disables == 1; }));
    EXPECT_FALSE(savedSettings().value("virtualDisplayEnabled").toBool(true));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !badge("Active"); }));

    scrollTo(QStringLiteral("shareScroll"), *awake);
    clickItem(*awake);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return home.keepAwake->held().empty(); }));
    EXPECT_FALSE(savedSettings().value("preventSleepEnabled").toBool(true));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !badge("Awake"); }));
    clickItem(*awake);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return home.keepAwake->held().size() == 1; }));
    EXPECT_TRUE(savedSettings().value("preventSleepEnabled").toBool());
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return badge("Awake"); }));

    // Sharing off: the setting stays on, the request goes, and so does the badge.
    QQuickItem* stop = waitShown(QStringLiteral("stopButton"));
    ASSERT_NE(stop, nullptr);
    scrollTo(QStringLiteral("shareScroll"), *stop);
    clickItem(*stop);
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return home.keepAwake->held().empty(); }));
    EXPECT_TRUE(savedSettings().value("preventSleepEnabled").toBool());
    EXPECT_TRUE(awake->property("checked").toBool());
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !badge("Awake"); }));
}

}  // namespace
}  // namespace shelltest
