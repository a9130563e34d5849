// The main window's frame, cards and sheets, used through the X server: what its header and
// footer say for a few states of the home, the addresses it opens, the log sheet's copy, files
// dropped on a card by another program, and names that look like markup.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "ShellFixture.h"
#include "base/L10n.h"
#include "ui/Palette.h"

namespace shelltest {
namespace {

// The visible item named `name` under `from`.
QQuickItem* findShown(QQuickItem* from, const QString& name) {
    if (!from || !from->isVisible())
        return nullptr;
    if (from->objectName() == name)
        return from;
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findShown(child, name))
            return found;
    }
    return nullptr;
}

class MainWindowShell : public ShellTest {
protected:
    // Settings over the fixture's: this machine not shared, no mesh unless asked.
    void writeSettings(const QJsonObject& overrides) {
        QJsonObject settings{{"hostSlug", "studio-linux"},
                             {"hostName", "Studio Linux"},
                             {"builtInEasyTierEnabled", false},
                             {"usePublicEasyTierPeers", false},
                             {"hostEnabled", false}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            settings.insert(it.key(), it.value());
        home.writeSettings(settings);
    }

    void launchShown() {
        launch();
        ASSERT_TRUE(waitExposed());
    }

    // The item named `name` once it shows, under `within` or the whole window.
    QQuickItem* waitShown(const QString& name, QQuickItem* within = nullptr) {
        QQuickItem* found = nullptr;
        support::runMainQueueUntil(20s, [&] {
            found = findShown(within ? within : mainWindow().contentItem(), name);
            return found != nullptr;
        });
        return found;
    }
    QString textOf(const QString& name) {
        QQuickItem* item = waitShown(name);
        return item ? item->property("text").toString() : QStringLiteral("<not shown>");
    }

    // An X client run while this process answers the X server, as a clipboard owner must.
    QString runAlongside(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        support::runMainQueueUntil(20s, [&] { return process.state() == QProcess::NotRunning; });
        return QString::fromUtf8(process.readAllStandardOutput());
    }
};

// What the frame shows for one state of the home.
struct FrameState {
    const char* name;
    bool passphrase;
    const char* controlPlaneURL;
    bool autoDetectProxy;
    std::optional<int> proxyPort;
    const char* updaterStatus;
    const char* statusText;
    const char* statusDot;
    const char* proxyText;
    const char* footerAction;
    // The footer's link opens this address; none: it opens the set-up.
    const char* opens;
};

class FrameStates : public MainWindowShell, public testing::WithParamInterface<FrameState> {};

TEST_P(FrameStates, HeaderAndFooterFollowTheHome) {
    const FrameState& state = GetParam();
    writeSettings({{"controlPlaneURL", state.controlPlaneURL},
                   {"autoDetectProxy", state.autoDetectProxy}});
    if (!state.passphrase)
        home.setPassphrase({});
    home.proxyPort = state.proxyPort;
    launchShown();
    updater->statusLine = QString::fromUtf8(state.updaterStatus);
    if (updater->onUpdateStateChanged)
        updater->onUpdateStateChanged();

    EXPECT_EQ(textOf(QStringLiteral("statusText")), QString::fromUtf8(state.statusText));
    QQuickItem* dot = waitShown(QStringLiteral("statusDot"));
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->property("color").value<QColor>(),
              ui::Palette().named(QString::fromLatin1(state.statusDot)));
    // The proxy probe runs off the main thread and reports later.
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        QQuickItem* proxy = findShown(mainWindow().contentItem(), QStringLiteral("proxyLabel"));
        return proxy && proxy->property("text").toString() == QString::fromUtf8(state.proxyText);
    })) << "proxy label: " << textOf(QStringLiteral("proxyLabel")).toStdString();
    // No mesh in these homes: no mesh indicator.
    EXPECT_EQ(findShown(mainWindow().contentItem(), QStringLiteral("meshIndicator")), nullptr);
    EXPECT_EQ(textOf(QStringLiteral("versionText")),
              QStringLiteral("v") + QCoreApplication::applicationVersion());
    if (*state.updaterStatus) {
        EXPECT_EQ(textOf(QStringLiteral("updaterStatus")), QString::fromUtf8(state.updaterStatus));
    } else {
        EXPECT_EQ(findShown(mainWindow().contentItem(), QStringLiteral("updaterStatus")), nullptr);
    }

    QQuickItem* link = waitShown(QStringLiteral("footerAction"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->property("text").toString(), QString::fromUtf8(state.footerAction));
    const qsizetype openedBefore = openedAddresses().size();
    clickItem(*link);
    if (state.opens) {
        ASSERT_TRUE(support::runMainQueueUntil(
            20s, [&] { return openedAddresses().size() > openedBefore; }))
            << "nothing reached xdg-open";
        EXPECT_EQ(openedAddresses().mid(openedBefore),
                  QStringList{QString::fromUtf8(state.opens)});
        EXPECT_FALSE(delegate->manager()->showingOnboarding());
    } else {
        EXPECT_TRUE(support::runMainQueueUntil(
            20s, [&] { return delegate->manager()->showingOnboarding(); }));
        support::runMainQueueFor(300ms);
        EXPECT_EQ(openedAddresses().size(), openedBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Homes, FrameStates,
    testing::Values(
        FrameState{"FirstStart", false, "", true, std::nullopt, "", "Setup required", "orange",
                   "Direct (no Clash)", "Quick Setup", nullptr},
        FrameState{"LanOnlyForcedDirect", true, "", false, 7890, "", "LAN / Direct mode", "green",
                   "Forced direct", "Add Cloud (Optional)", nullptr},
        FrameState{"CloudOfflineBehindAProxy", true, "https://portal.example.test/team", true, 7890,
                   "Checking for updates...", "P2P active (cloud offline)", "orange",
                   "Auto proxy 127.0.0.1:7890", "Web Portal (iPhone)",
                   "https://portal.example.test/team"},
        FrameState{"CloudThatIsNoWebPage", true, "ftp://portal.example.test/team", true,
                   std::nullopt, "", "P2P active (cloud offline)", "orange", "Direct (no Clash)",
                   "Add Cloud (Optional)", nullptr}),
    [](const testing::TestParamInfo<FrameState>& info) { return std::string(info.param.name); });

TEST_F(MainWindowShell, CopyAllPutsTheLogOnTheClipboardAndSaysCopiedFor1500Ms) {
    launchShown();
    delegate->manager()->appendLog(QStringLiteral("rnd-lab"), QStringLiteral("first <b>line</b>"));
    delegate->manager()->appendLog(QStringLiteral("rnd-lab"), QStringLiteral("second line"));
    QQuickItem* card = waitShown(QStringLiteral("deviceCard-rnd-lab"));
    ASSERT_NE(card, nullptr);
    clickItem(*findShown(card, QStringLiteral("logsButton")));
    // The sheet is a popup: its items are in the window's overlay.
    QQuickItem* copy = waitShown(QStringLiteral("copyButton"));
    ASSERT_NE(copy, nullptr) << "the log sheet did not open";
    ASSERT_EQ(copy->property("label").toString(), QStringLiteral("Copy All"));

    clickItem(*copy);
    QElapsedTimer sinceCopy;
    sinceCopy.start();
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return copy->property("label").toString() == QStringLiteral("Copied"); }));
    EXPECT_EQ(runAlongside(QStringLiteral("/usr/bin/xclip"),
                           {QStringLiteral("-o"), QStringLiteral("-selection"),
                            QStringLiteral("clipboard")}),
              QStringLiteral("first <b>line</b>\nsecond line"));
    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return copy->property("label").toString() == QStringLiteral("Copy All"); }));
    EXPECT_GE(sinceCopy.elapsed(), 1400);
    EXPECT_LE(sinceCopy.elapsed(), 3000);
}

TEST_F(MainWindowShell, ANameThatLooksLikeAnImageShowsAsTypedAndFetchesNothing) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* peer = listener.nextPendingConnection()) {
            ++connections;
            peer->deleteLater();
        }
    });
    const QString name =
        QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(listener.serverPort());
    model::DeviceInfo device = lanDevice("markup", "", "192.168.7.30");
    device.name = name;
    home.writeFile(kDevicesFile, deviceCache({device}));
    launchShown();

    QQuickItem* card = waitShown(QStringLiteral("deviceCard-markup"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(findShown(card, QStringLiteral("name"))->property("text").toString(), name);
    // Its log sheet's title holds the name too.
    clickItem(*findShown(card, QStringLiteral("logsButton")));
    QQuickItem* title = waitShown(QStringLiteral("logTitle"));
    ASSERT_NE(title, nullptr) << "the log sheet did not open";
    EXPECT_TRUE(title->property("text").toString().contains(name));
    support::runMainQueueFor(1500ms);
    EXPECT_EQ(connections, 0) << "the view fetched the name's image";
}

// Files dragged from another program onto a card: the card lights up while they hover, and the
// file-transfer window opens with the local files that exist, in the order dragged.
TEST_F(MainWindowShell, FilesDroppedOnACardFromAnotherProgramGoToItsFileTransfer) {
    QTemporaryDir folder;
    auto makeFile = [&](const QString& name) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content");
        return QUrl::fromLocalFile(file.fileName());
    };
    const QUrl second = makeFile(QStringLiteral("second file.txt"));
    const QUrl first = makeFile(QStringLiteral("first.txt"));
    const QStringList dragged{second.toString(), QStringLiteral("https://example.test/page.txt"),
                              QUrl::fromLocalFile(folder.filePath("gone.txt")).toString(),
                              first.toString()};
    launchShown();
    QQuickItem* card = waitShown(QStringLiteral("deviceCard-rnd-lab"));
    ASSERT_NE(card, nullptr);

    QProcess source;
    source.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    source.start(QStringLiteral(QUORIX_TEST_DRAG_SOURCE), dragged);
    QString sourceWindow;
    QByteArray said;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        said += source.readAllStandardOutput();
        const QString text = QString::fromUtf8(said);
        if (!text.startsWith(QStringLiteral("window ")) || !text.contains(QLatin1Char('\n')))
            return false;
        sourceWindow = text.section(QLatin1Char('\n'), 0, 0).mid(7);
        const std::optional<WindowInfo> info = desktop().windowInfo(sourceWindow);
        return info && info->viewable;
    })) << "the drag source did not show";
    said.clear();

    desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), sourceWindow,
                       QStringLiteral("60"), QStringLiteral("60"), QStringLiteral("mousedown"),
                       QStringLiteral("1")});
    const QPoint target =
        card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint();
    // The drag follows the pointer a few steps onto the card.
    for (const QPoint step : {target + QPoint(-40, -20), target + QPoint(-10, -5), target}) {
        support::runMainQueueFor(100ms);
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                           QString::number(step.x()), QString::number(step.y())});
    }
    EXPECT_TRUE(support::runMainQueueUntil(
        20s, [&] { return card->property("isDropTargeted").toBool(); }))
        << "the card did not light up under the drag";
    EXPECT_NE(findShown(card, QStringLiteral("dropHint")), nullptr);
    EXPECT_EQ(qvariant_cast<QObject*>(card->property("border"))->property("width").toInt(), 2);

    desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        const appfakes::FakeFileTransferSession* session =
            files.sessionOf(QStringLiteral("rnd-lab"));
        return session && !session->uploads.empty();
    })) << "the drop did not reach the file transfer";
    const appfakes::FakeFileTransferSession* session = files.sessionOf(QStringLiteral("rnd-lab"));
    ASSERT_EQ(session->uploads.size(), 1u);
    EXPECT_EQ(session->uploads[0].first, (QList<QUrl>{second, first}));
    ASSERT_NE(files.window, nullptr);
    EXPECT_EQ(files.window->device.slug, QStringLiteral("rnd-lab"));
    EXPECT_GE(files.window->shows, 1);

    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        said += source.readAllStandardOutput();
        return said.contains('\n');
    }));
    EXPECT_EQ(said.trimmed(), QByteArray("dropped 1")) << "the drop was not taken as a copy";
    EXPECT_FALSE(card->property("isDropTargeted").toBool());
    source.kill();
    source.waitForFinished();
}

}  // namespace
}  // namespace shelltest
