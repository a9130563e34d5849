/*
 * Joins fixed suffixes to the home folder, or in one case to the configuration folder, and gives
 * back plain strings without touching the disk. The parts are joined as given, so the folders
 * should come without a trailing slash.
 */
#include "app/HostAgentPaths.h"

#include <utility>

namespace app {

namespace {

const QString kHostUnitName = QStringLiteral("com.quor.remote.host.service");

}  // namespace

HostAgentPaths::HostAgentPaths(QString homeDir, QString configDir)
    : homeDir_(std::move(homeDir)), configDir_(std::move(configDir)) {}

QString HostAgentPaths::unitDir() const {
    return homeDir_ + QStringLiteral("/.config/systemd/user");
}

QString HostAgentPaths::hostUnitFile() const {
    return unitDir() + QLatin1Char('/') + kHostUnitName;
}

QString HostAgentPaths::hostUnitEnabledLink() const {
    // systemd expects the link in the wants folder to bear the unit's own name, hence the constant
    // shared with hostUnitFile().
    return unitDir() + QStringLiteral("/default.target.wants/") + kHostUnitName;
}

QString HostAgentPaths::legacyUnitFile(const QString& slug) const {
    // The slug goes in unchanged: "studio" gives com.cloudflare.tunnel.studio.service.
    return unitDir() + QStringLiteral("/com.cloudflare.tunnel.") + slug +
           QStringLiteral(".service");
}

QString HostAgentPaths::autostartFile() const {
    return homeDir_ + QStringLiteral("/.config/autostart/com.quor.remote.app.desktop");
}

QString HostAgentPaths::stateDir() const {
    return homeDir_ + QStringLiteral("/.local/state/quorix");
}

QString HostAgentPaths::hostLogFile() const {
    return stateDir() + QStringLiteral("/quor-remote-host.log");
}

QString HostAgentPaths::hostErrorLogFile() const {
    return stateDir() + QStringLiteral("/quor-remote-host.err.log");
}

QString HostAgentPaths::tokenFile(const QString& slug) const {
    return homeDir_ + QStringLiteral("/.cloudflared/quor-") + slug + QStringLiteral(".token");
}

QString HostAgentPaths::privateTunnelProgram() const {
    // Built on configDir_, so it follows a configuration folder placed outside the home folder.
    return configDir_ + QStringLiteral("/bin/cloudflared");
}

}  // namespace app
