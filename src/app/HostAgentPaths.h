#pragma once

#include <QString>

namespace app {

// Where the host's service-manager files and its tunnel's logs live, under one home folder.
class HostAgentPaths {
public:
    // `configDir` is normally homeDir/.config/quor-remote.
    HostAgentPaths(QString homeDir, QString configDir);

    const QString& homeDir() const { return homeDir_; }
    QString unitDir() const;
    QString hostUnitFile() const;
    // What `systemctl --user enable` links for a unit wanted by default.target.
    QString hostUnitEnabledLink() const;
    // The unit that earlier versions installed, one per host slug.
    QString legacyUnitFile(const QString& slug) const;
    QString autostartFile() const;
    QString stateDir() const;
    QString hostLogFile() const;
    QString hostErrorLogFile() const;
    QString tokenFile(const QString& slug) const;
    // The copy of the tunnel program that the unit runs, so that an update of the system's copy
    // never swaps the program under a running connector.
    QString privateTunnelProgram() const;

private:
    QString homeDir_;
    QString configDir_;
};

}  // namespace app
