#pragma once

#include <QString>

namespace model {

// Where the configuration lives, under one home folder (the user's, or a test's).
class ConfigPaths {
public:
    explicit ConfigPaths(QString homeDir);
    static ConfigPaths forCurrentUser();

    const QString& homeDir() const { return home_; }
    QString configDir() const { return home_ + "/.config/quor-remote"; }
    QString settingsFile() const { return configDir() + "/settings-v2.json"; }
    QString deviceCacheFile() const { return configDir() + "/devices-cache.json"; }
    QString credentialsFile() const { return configDir() + "/credentials.json"; }
    QString authSecretFile() const { return configDir() + "/auth.secret"; }
    QString streamDiagLogFile() const { return configDir() + "/stream-diag.log"; }
    QString udpPunchLogFile() const { return configDir() + "/udp-punch.log"; }
    QString updateRestoreFile() const { return configDir() + "/update-restore.json"; }
    // Written by older installations; read only.
    QString legacyAuthSecretFile() const { return home_ + "/.cloudflared/quor-auth.secret"; }

private:
    QString home_;
};

}  // namespace model
