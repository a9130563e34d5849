/*
 * Supplies the real machine's answers for SystemProbes, whose fields are callables that can be
 * replaced one by one. The constructor only stores them; files are read and processes started when
 * a probe is called, so each call sees the current state.
 */
#include <QDateTime>
#include <QFile>
#include <QSysInfo>

#include "app/QuorManager.h"
#include "base/ChildProcess.h"
#include "base/LanAddress.h"
#include "base/UserAccount.h"
#include "network/LocalAddresses.h"

namespace app {

namespace {

// The name the user gave this computer (/etc/machine-info's PRETTY_HOSTNAME, which the desktop's
// settings write), else its host name.
QString localComputerName() {
    QFile machineInfo(QStringLiteral("/etc/machine-info"));
    if (machineInfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : machineInfo.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            // 16 is the length of "PRETTY_HOSTNAME=". One matching pair of quotes is then
            // stripped, so "Studio" in quotes gives Studio; the size test keeps a lone quote from
            // counting as a pair.
            QString value = QString::fromUtf8(line.mid(16)).trimmed();
            if (value.size() >= 2 &&
                (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            // A blank name does not end the search; the host name remains the last resort.
            if (!value.trimmed().isEmpty())
                return value.trimmed();
        }
    }
    return QSysInfo::machineHostName();
}

// Any running tunnel connector, not only the host's own.
bool tunnelConnectorRunning() {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("pgrep");
    // -f matches the whole command line, needed because "tunnel" and "run" are arguments, not part
    // of the process name.
    request.arguments = {QStringLiteral("-f"), QStringLiteral("cloudflared.*tunnel.*run")};
    request.timeout = std::chrono::seconds(5);
    return base::runProcess(request).succeeded();
}

}  // namespace

SystemProbes::SystemProbes()
    : primaryLanIPv4(base::getPrimaryLanIPv4),
      meshIPv4([](const QString& customOverride) { return network::getMeshIPv4(customOverride); }),
      isHostPortOpen(network::isHostPortOpen),
      localProxyPort(QuorManager::probeLocalProxyPort),
      tunnelConnectorRunning(app::tunnelConnectorRunning),
      permissions(platform::probeHostPermissions),
      computerName(localComputerName),
      loginName(base::currentLoginName),
      nowSeconds([] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }),
      // PRETTY_NAME of /etc/os-release.
      osVersion([] { return QSysInfo::prettyProductName(); }) {}

}  // namespace app
