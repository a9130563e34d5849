#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "SystemctlStandIn.h"
#include "app/HostAgentPaths.h"
#include "app/HostTunnelAgent.h"
#include "app/ServiceManager.h"

namespace {

// The order of the fields matters: paths is built from home, and members are initialised in the
// order they are declared. The folder is deleted with the struct, so it must outlive the manager
// that uses these paths.
struct ServiceHome {
    QTemporaryDir home;
    app::HostAgentPaths paths{home.path(), home.filePath(QStringLiteral(".config/quor-remote"))};
};

// Sets environment variables (none: removes them) for one test and puts them back afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(
        const std::vector<std::pair<const char*, std::optional<QString>>>& variables) {
        for (const auto& [name, value] : variables) {
            // The old value is read before set changes it. A variable that did not exist is saved
            // as none, which is not the same as one set to an empty string, so the destructor can
            // remove it again. Give each name once: a second entry would save the value set by the
            // first.
            saved_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                          ? std::optional(qEnvironmentVariable(name))
                                          : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }

private:
    static void set(const char* name, const std::optional<QString>& value) {
        if (value)
            qputenv(name, value->toLocal8Bit());
        else
            qunsetenv(name);
    }

    std::vector<std::pair<const char*, std::optional<QString>>> saved_;
};

TEST(ServiceManager, RunsCallsInOrderNamingUnitsByFileName) {
    ServiceHome host;
    SystemctlStandIn systemctl;
    app::ServiceManager services(host.paths, {systemctl.folder(), QStringLiteral("/usr/bin")});
    // One load gives two calls, daemon-reload and then enable --now, and only the last part of the
    // path, a.service, reaches the command line.
    services.load(QStringLiteral("/somewhere/else/a.service"));
    services.unload(QStringLiteral("b.service"));
    services.restart(host.paths.hostUnitFile());
    services.waitUntilIdle();
    EXPECT_EQ(systemctl.calls(),
              QStringList({"--user daemon-reload", "--user enable --now a.service",
                           "--user disable --now b.service",
                           "--user restart com.quor.remote.host.service"}));
    EXPECT_FALSE(QFile::exists(host.paths.hostErrorLogFile()));
}

TEST(ServiceManager, ReturnsBeforeSystemctlHasEnded) {
    ServiceHome host;
    QTemporaryDir gateDir;
    const QString gate = gateDir.filePath(QStringLiteral("open"));
    // Waits until the test, having got its call back, opens the gate.
    SystemctlStandIn systemctl(
        QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done").arg(gate));
    app::ServiceManager services(host.paths, {systemctl.folder()});
    QElapsedTimer elapsed;
    elapsed.start();
    services.restart(QStringLiteral("a.service"));
    services.unload(QStringLiteral("a.service"));
    // Creating the empty file opens the gate. This line is reached only after restart and unload
    // have returned, while the first systemctl is still looping, so a restart that waited for its
    // process would be stuck before it.
    QFile(gate).open(QIODevice::WriteOnly);
    services.waitUntilIdle();
    EXPECT_LT(elapsed.elapsed(), 10000);
    EXPECT_EQ(systemctl.calls(),
              QStringList({"--user restart a.service", "--user disable --now a.service"}));
    EXPECT_FALSE(QFile::exists(host.paths.hostErrorLogFile()));
}

TEST(ServiceManager, LogsOneLinePerFailedCallNamingCommandAndError) {
    ServiceHome host;
    QTemporaryDir noPrograms;
    QTemporaryDir runtimeDir;
    SystemctlStandIn failing(QStringLiteral(
        "echo 'Failed to connect to bus: No medium found' >&2\necho 'more detail' >&2\nexit 1"));
    // The real systemctl, kept from every user manager and every unit of the real home.
    ScopedEnvironment noUserManager({{"HOME", host.home.path()},
                                     {"XDG_RUNTIME_DIR", runtimeDir.path()},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // Each case gives the folders to search and the text that must follow "failed: " in every log
    // line. The last reason stops at "Failed to " because the rest of the message is left to the
    // real systemctl.
    struct Case {
        const char* name;
        QStringList searchFolders;
        QString reason;
    };
    const Case cases[] = {
        {"failing", {failing.folder()}, "exit code 1: Failed to connect to bus: No medium found"},
        {"missing", {noPrograms.path()}, "systemctl was not found"},
        {"no user manager", {"/usr/bin"}, "exit code 1: Failed to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so the log is removed first; otherwise the count of three
        // below would include lines from the case before.
        QFile::remove(host.paths.hostErrorLogFile());
        {
            app::ServiceManager services(host.paths, c.searchFolders);
            services.load(QStringLiteral("quorix-absent.service"));
            services.unload(QStringLiteral("quorix-absent.service"));
            services.restart(QStringLiteral("quorix-absent.service"));
            services.waitUntilIdle();
        }
        const QStringList lines = app::readHostTunnelLogs(host.paths);
        ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
        const char* commands[] = {"systemctl --user daemon-reload failed: ",
                                  "systemctl --user disable --now quorix-absent.service failed: ",
                                  "systemctl --user restart quorix-absent.service failed: "};
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(lines[i].contains(QLatin1String(commands[i]) + c.reason))
                << lines[i].toStdString();
            EXPECT_FALSE(lines[i].contains(QLatin1String("more detail")));
        }
    }
    // Enabling is not tried on top of a reload that failed.
    EXPECT_EQ(failing.calls(),
              QStringList({"--user daemon-reload", "--user disable --now quorix-absent.service",
                           "--user restart quorix-absent.service"}));
}

}  // namespace
