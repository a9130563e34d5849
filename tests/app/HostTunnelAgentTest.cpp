#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "SystemctlStandIn.h"
#include "app/HostAgentPaths.h"
#include "app/HostTunnelAgent.h"
#include "app/ServiceManager.h"
#include "app/ServiceUnitText.h"
#include "base/ChildProcess.h"
#include "base/L10n.h"
#include "base/PrivateFile.h"

namespace {

const QString kSlug = QStringLiteral("office-pc-2");
// A long, distinctive value, so finding it in a text can only mean that the token leaked there.
const QString kToken = QStringLiteral("eyJhIjoiZmFrZS10dW5uZWwtdG9rZW4ifQ");
const QString kTunnelProgram = QStringLiteral(FIXTURES_DIR "/cloudflared");
const QString kHostUnit = QStringLiteral("com.quor.remote.host.service");

// A home folder with the service manager's systemctl replaced by a recording stand-in.
struct Host {
    QTemporaryDir home;
    SystemctlStandIn systemctl;
    app::HostAgentPaths paths{home.path(), home.filePath(QStringLiteral(".config/quor-remote"))};
    app::ServiceManager services{paths, {systemctl.folder()}};
    app::HostTunnelAgent agent{paths, services};

    // The manager may still be working when an agent call returns, so reading the record without
    // waiting could miss commands.
    QStringList callsSoFar() {
        services.waitUntilIdle();
        return systemctl.calls();
    }
    // The fallback word keeps an absent file from comparing equal to an empty one.
    QString unitText() const {
        return QString::fromUtf8(base::readWholeFile(paths.hostUnitFile()).value_or("missing"));
    }
    // Built by the same function the app offers for unit texts, so a comparison checks which
    // program and files the unit names rather than its wording.
    QString unitTextRunning(const QString& program) const {
        return app::hostTunnelUnitText(program, paths.tokenFile(kSlug), paths.hostLogFile(),
                                       paths.hostErrorLogFile());
    }
};

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Hidden entries are included because the install writes under dot folders such as .cloudflared.
// Listing the top level is enough to prove nothing was written, since a file deeper down needs a
// folder here.
QStringList everythingUnder(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Chooses the language of the texts while it lives.
class ChosenLanguage {
public:
    explicit ChosenLanguage(bool chinese) { base::L10n::overrideForTesting(chinese); }
    ~ChosenLanguage() { base::L10n::overrideForTesting(std::nullopt); }
};

// Running the copy proves more than its existence does: it must be complete and executable.
bool runsAsTunnelProgram(const QString& program) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = {QStringLiteral("--version")};
    const auto result = base::runProcess(request);
    return result.succeeded() && result.standardOutput.startsWith("cloudflared version 2025.1.0");
}

// The slug becomes part of file and unit names, so path separators, dots, capitals, spaces, a
// trailing newline and non-ASCII letters are all refused. Each slug gets a fresh home, so one
// case's leftovers cannot hide another's.
TEST(HostTunnelAgent, InstallRejectsABadSlugWritingAndRunningNothing) {
    const QStringList badSlugs = {"",       "a/b",       "../x",     "host.1",
                                  "Office", "office pc", "office\n", "büro"};
    for (const QString& slug : badSlugs) {
        SCOPED_TRACE(slug.toStdString());
        Host host;
        const auto error = host.agent.install(slug, kToken, kTunnelProgram);
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->contains(kToken));
        EXPECT_EQ(everythingUnder(host.home.path()), QStringList());
        EXPECT_EQ(host.callsSoFar(), QStringList());
    }
}

TEST(HostTunnelAgent, InstallWritesTokenProgramAndUnitThenStartsTheUnitAfresh) {
    for (const bool legacyInstalled : {false, true}) {
        SCOPED_TRACE(legacyInstalled ? "with the legacy unit" : "without the legacy unit");
        Host host;
        const QString legacyUnit = host.paths.legacyUnitFile(kSlug);
        if (legacyInstalled) {
            ASSERT_TRUE(QDir().mkpath(host.paths.unitDir()));
            ASSERT_TRUE(base::writePrivateFile("[Service]\n", legacyUnit));
        }

        ASSERT_EQ(host.agent.install(kSlug, kToken, kTunnelProgram), std::nullopt);

        // Spelled out rather than taken from paths.tokenFile, which pins the real location and
        // name on disk.
        const QString tokenFile = host.home.filePath(".cloudflared/quor-office-pc-2.token");
        EXPECT_EQ(base::readWholeFile(tokenFile), kToken.toUtf8());
        // The token is readable by its owner alone, while the program below has to be executable.
        EXPECT_EQ(modeOf(tokenFile), 0600u);
        const QString program = host.paths.privateTunnelProgram();
        EXPECT_EQ(modeOf(program), 0755u);
        EXPECT_TRUE(runsAsTunnelProgram(program));
        EXPECT_EQ(host.unitText(), host.unitTextRunning(program));
        EXPECT_FALSE(host.unitText().contains(kToken));
        EXPECT_TRUE(host.agent.isInstalled());

        // The order carries the meaning. The old service is stopped first, then daemon-reload
        // makes systemd read the new unit file before it is enabled. Enabling with --now leaves an
        // already running service as it is, so the final restart makes sure the new token and
        // program are in use.
        QStringList expected = {"--user disable --now " + kHostUnit, "--user daemon-reload",
                                "--user enable --now " + kHostUnit, "--user restart " + kHostUnit};
        // The legacy unit is turned off ahead of everything else, so the two tunnels do not run
        // side by side.
        if (legacyInstalled)
            expected.prepend(QStringLiteral("--user disable --now com.cloudflare.tunnel.") + kSlug +
                             QStringLiteral(".service"));
        const QStringList calls = host.callsSoFar();
        EXPECT_EQ(calls, expected);
        EXPECT_FALSE(calls.join(QLatin1Char('\n')).contains(kToken));
        // The legacy unit is disabled but its file stays on disk.
        EXPECT_EQ(QFile::exists(legacyUnit), legacyInstalled);
    }
}

// With no copy yet and nothing to copy, the unit names the given path even though no program is
// there. From the first successful copy on, the unit keeps naming the copy, whatever path is
// passed.
TEST(HostTunnelAgent, UnitRunsThePrivateCopyOnceThereIsOne) {
    Host host;
    const QString absent = host.home.filePath(QStringLiteral("nowhere/cloudflared"));
    const QString copy = host.paths.privateTunnelProgram();
    ASSERT_EQ(host.agent.install(kSlug, kToken, absent), std::nullopt);
    EXPECT_EQ(host.unitText(), host.unitTextRunning(absent));

    // Then: a program to copy, the private copy itself, a program that has gone.
    for (const QString& program : {kTunnelProgram, copy, absent}) {
        SCOPED_TRACE(program.toStdString());
        // The second round passes the copy as its own source, which must not empty or remove it;
        // the third passes a missing program, which must leave the existing copy in use.
        ASSERT_EQ(host.agent.install(kSlug, kToken, program), std::nullopt);
        EXPECT_EQ(host.unitText(), host.unitTextRunning(copy));
        EXPECT_TRUE(runsAsTunnelProgram(copy));
    }
}

TEST(HostTunnelAgent, InstallFailureNamesWhereInBothLanguagesNeverTheToken) {
    // The blocked path is a function because it depends on the home folder of a Host that is
    // created anew for each case.
    struct Case {
        const char* what;
        QString (*blocked)(const app::HostAgentPaths&);
        // What is in the way: a file where a folder belongs, or a folder where a file does.
        bool folderInTheWay;
    };
    const Case cases[] = {
        {"token folder", [](const app::HostAgentPaths& p) { return p.homeDir() + "/.cloudflared"; },
         false},
        {"token file", [](const app::HostAgentPaths& p) { return p.tokenFile(kSlug); }, true},
        {"unit folder", [](const app::HostAgentPaths& p) { return p.unitDir(); }, false},
        {"state folder", [](const app::HostAgentPaths& p) { return p.stateDir(); }, false},
        {"program folder",
         [](const app::HostAgentPaths& p) { return QFileInfo(p.privateTunnelProgram()).path(); },
         false},
        {"private program", [](const app::HostAgentPaths& p) { return p.privateTunnelProgram(); },
         true},
        {"unit file", [](const app::HostAgentPaths& p) { return p.hostUnitFile(); }, true},
    };
    for (const bool chinese : {false, true}) {
        const ChosenLanguage language(chinese);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (chinese ? " (Chinese)" : " (English)"));
            Host host;
            const QString blocked = c.blocked(host.paths);
            // Prepares the obstacle: either a folder at the blocked path itself, or just its
            // parent, so that a plain file can be put there. For the unit folder case, a file
            // named like that folder then stops it from being created.
            ASSERT_TRUE(QDir().mkpath(c.folderInTheWay ? blocked : QFileInfo(blocked).path()));
            if (!c.folderInTheWay) {
                ASSERT_TRUE(base::writePrivateFile("in the way", blocked));
            }

            const auto error = host.agent.install(kSlug, kToken, kTunnelProgram);
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->contains(blocked)) << error->toStdString();
            EXPECT_FALSE(error->contains(kToken));
            // A failed install must not touch the service: no recorded call may name the host
            // unit, so a tunnel already running would be left alone.
            for (const QString& call : host.callsSoFar()) {
                EXPECT_FALSE(call.contains(kHostUnit)) << call.toStdString();
            }
        }
    }
}

// Without a unit file, both calls do nothing at all. With one, load reloads systemd's view before
// enabling, and unload disables the unit but keeps its file, so it can be loaded again.
TEST(HostTunnelAgent, LoadAndUnloadActOnlyOnAnInstalledUnit) {
    Host host;
    host.agent.load();
    host.agent.unload();
    EXPECT_EQ(host.callsSoFar(), QStringList());

    ASSERT_TRUE(QDir().mkpath(host.paths.unitDir()));
    ASSERT_TRUE(base::writePrivateFile("[Service]\n", host.paths.hostUnitFile()));
    host.agent.load();
    host.agent.unload();
    EXPECT_EQ(host.callsSoFar(),
              QStringList({"--user daemon-reload", "--user enable --now " + kHostUnit,
                           "--user disable --now " + kHostUnit}));
    EXPECT_TRUE(QFile::exists(host.paths.hostUnitFile()));
}

// Enabled is read from the file system and needs both the link and the unit it leads to; installed
// needs the unit file alone.
TEST(HostTunnelAgent, IsEnabledFollowsTheEnableLinkToTheUnit) {
    Host host;
    EXPECT_FALSE(host.agent.isInstalled());
    EXPECT_FALSE(host.agent.isEnabled());

    // The link's folder lies inside the unit folder, so creating it also makes the place where the
    // unit file is written next.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(host.paths.hostUnitEnabledLink()).path()));
    ASSERT_TRUE(base::writePrivateFile("[Service]\n", host.paths.hostUnitFile()));
    EXPECT_TRUE(host.agent.isInstalled());
    EXPECT_FALSE(host.agent.isEnabled());

    // What `systemctl --user enable` makes for a unit wanted by default.target.
    ASSERT_TRUE(QFile::link(QStringLiteral("../") + kHostUnit, host.paths.hostUnitEnabledLink()));
    EXPECT_TRUE(host.agent.isEnabled());

    // The link is still there but now leads nowhere, and that counts as not enabled.
    ASSERT_TRUE(QFile::remove(host.paths.hostUnitFile()));
    EXPECT_FALSE(host.agent.isEnabled());
}

TEST(LaunchAtLogin, OnWritesTheEntryAndOffRemovesIt) {
    QTemporaryDir home;
    const app::HostAgentPaths paths(home.path(),
                                    home.filePath(QStringLiteral(".config/quor-remote")));
    const QString program = QStringLiteral("/opt/quorix/bin/quorix");
    const QString entry =
        home.filePath(QStringLiteral(".config/autostart/com.quor.remote.app.desktop"));

    // The autostart folder does not exist yet in this new home, so turning the entry on has to
    // create it.
    app::setLaunchAtLoginEntry(paths, true, program);
    EXPECT_EQ(base::readWholeFile(entry), app::launchAtLoginEntryText(program).toUtf8());
    app::setLaunchAtLoginEntry(paths, false, program);
    EXPECT_FALSE(QFile::exists(entry));
    // Turning it off a second time finds no entry and must leave things as they are.
    app::setLaunchAtLoginEntry(paths, false, program);
    EXPECT_FALSE(QFile::exists(entry));
}

TEST(HostTunnelLogs, GiveTheLast80NonEmptyLinesOldestFirst) {
    QStringList lines;
    QByteArray log;
    // The breaks take turns by line number, so the log mixes Unix, Windows and bare carriage
    // return endings with a Unicode line separator. The doubled newline adds blank lines, which
    // must not count towards the 80.
    const char* breaks[] = {"\n", "\r\n", "\r", "\n\n", "\u2028"};
    for (int i = 1; i <= 200; ++i) {
        lines << QStringLiteral("2025-01-15T10:00:%1Z ERR line %2").arg(i % 60).arg(i);
        log += lines.last().toUtf8() + breaks[i % 5];
    }
    const QStringList last80 = lines.mid(120);
    // A log grown past what is read: its end still gives the last lines.
    const QByteArray longLog = QByteArray(3 * 1024 * 1024, 'x') + "\n" + log;

    // An absent content means no log file is created at all, unlike an empty one; both must give
    // an empty list.
    struct Case {
        const char* name;
        std::optional<QByteArray> content;
        QStringList expected;
    };
    const Case cases[] = {
        {"lines with blank ones between", log, last80},
        {"a long log", longLog, last80},
        {"empty", QByteArray(), {}},
        {"missing", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const app::HostAgentPaths paths(home.path(),
                                        home.filePath(QStringLiteral(".config/quor-remote")));
        if (c.content) {
            ASSERT_TRUE(QDir().mkpath(paths.stateDir()));
            ASSERT_TRUE(base::writePrivateFile(*c.content, paths.hostErrorLogFile()));
        }
        EXPECT_EQ(app::readHostTunnelLogs(paths), c.expected);
    }
}

}  // namespace
