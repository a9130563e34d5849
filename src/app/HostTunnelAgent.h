#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "app/HostAgentPaths.h"
#include "app/ServiceManager.h"

namespace app {

// The host's tunnel connector as a systemd user unit that runs from login on.
class HostTunnelAgent {
public:
    // `services` must outlive the agent.
    HostTunnelAgent(HostAgentPaths paths, ServiceManager& services);

    bool isInstalled() const;
    // Whether the unit starts at login; read from the link that enabling makes, with no process.
    bool isEnabled() const;
    // Both do nothing when the unit is not installed. Unloading keeps the unit file and the
    // token.
    void load();
    void unload();

    // Installs the connector for the host `slug` with its tunnel token and (re)starts it. A
    // `tunnelProgram` that is an executable file is copied to the private program first; the
    // unit runs the private copy whenever there is one. Returns the error, in the user's
    // language, naming what failed and where; the token never appears in it, in a log or in
    // any command line.
    std::optional<QString> install(const QString& slug, const QString& token,
                                   const QString& tunnelProgram);

private:
    HostAgentPaths paths_;
    ServiceManager& services_;
};

// Writes (enabled) or removes the autostart entry that starts `programPath` at login; failures
// are ignored.
void setLaunchAtLoginEntry(const HostAgentPaths& paths, bool enabled, const QString& programPath);

// The last 80 non-empty lines of the host tunnel's error log, oldest first; empty when it
// cannot be read.
QStringList readHostTunnelLogs(const HostAgentPaths& paths);

}  // namespace app
