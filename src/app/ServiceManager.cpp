/*
 * Runs systemctl for the user's own service manager to enable, disable and restart units. Each
 * request is queued with the bare unit name and returns at once, so callers get no result. A
 * command that fails is written to the host error log with its reason, and waitUntilIdle lets a
 * caller wait for the queued work.
 */
#include "app/ServiceManager.h"

#include <chrono>
#include <utility>

#include <QFileInfo>

#include "app/HostErrorLog.h"
#include "base/ChildProcess.h"
#include "base/ExternalProgram.h"

namespace app {

namespace {

// Applies to each systemctl call, so a load with its two calls can take up to about 40 seconds.
constexpr std::chrono::seconds kCallTimeout{20};

// systemctl takes a unit by its name; a path would make `enable` link that file in.
QString unitName(const QString& unitFile) {
    // For example, "/a/b/x.service" becomes "x.service".
    return QFileInfo(unitFile).fileName();
}

// Skips blank lines and returns an empty string if there is no other text.
QString firstLine(const QByteArray& output) {
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return {};
}

QString failureReason(const base::ChildProcessResult& result) {
    // Checked first, since a process that never started has no exit code or signal to report.
    if (!result.started)
        return result.startError;
    if (result.timedOut)
        return QStringLiteral("no answer within %1 s").arg(kCallTimeout.count());
    QString reason = result.terminatingSignal != 0
                         ? QStringLiteral("ended by signal %1").arg(result.terminatingSignal)
                         : QStringLiteral("exit code %1").arg(result.exitCode);
    // Exit code 1 with "No such unit" on standard error gives "exit code 1: No such unit".
    const QString error = firstLine(result.standardError);
    if (!error.isEmpty())
        reason += QStringLiteral(": ") + error;
    return reason;
}

}  // namespace

ServiceManager::ServiceManager(HostAgentPaths paths, QStringList searchFolders)
    : paths_(std::move(paths)),
      searchFolders_(std::move(searchFolders)),
      queue_(QStringLiteral("com.quorix.servicemanager")) {}

void ServiceManager::load(const QString& unitFile) {
    queue_.async([this, unit = unitName(unitFile)] {
        // Without the reload the manager would go on with the unit's text from before.
        if (run({QStringLiteral("daemon-reload")}))
            run({QStringLiteral("enable"), QStringLiteral("--now"), unit});
    });
}

void ServiceManager::unload(const QString& unitFile) {
    queue_.async([this, unit = unitName(unitFile)] {
        run({QStringLiteral("disable"), QStringLiteral("--now"), unit});
    });
}

void ServiceManager::restart(const QString& unitFile) {
    queue_.async([this, unit = unitName(unitFile)] { run({QStringLiteral("restart"), unit}); });
}

void ServiceManager::waitUntilIdle() {
    // The empty job gets its turn only after the jobs queued before it.
    queue_.sync([] {});
}

// Blocks until systemctl ends or times out, so it is called from queued jobs. The program is
// located anew on every call.
bool ServiceManager::run(const QStringList& arguments) {
    const QStringList userArguments = QStringList{QStringLiteral("--user")} + arguments;
    const QString command = QStringLiteral("systemctl ") + userArguments.join(QLatin1Char(' '));
    const auto systemctl = base::locateProgram(searchFolders_, QStringLiteral("systemctl"));
    if (!systemctl) {
        logFailure(command, QStringLiteral("systemctl was not found"));
        return false;
    }
    base::ChildProcessRequest request;
    request.program = *systemctl;
    request.arguments = userArguments;
    request.timeout = kCallTimeout;
    const base::ChildProcessResult result = base::runProcess(request);
    if (result.succeeded())
        return true;
    logFailure(command, failureReason(result));
    return false;
}

// Whoever reads why the tunnel is down also sees that it was never started.
void ServiceManager::logFailure(const QString& command, const QString& reason) {
    appendHostErrorLine(paths_, command + QStringLiteral(" failed: ") + reason);
}

}  // namespace app
