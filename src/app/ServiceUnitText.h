#pragma once

// The texts of the files that start the host's parts at login: a systemd user unit for the
// tunnel connector and an XDG autostart entry for the application.

#include <QString>

namespace app {

// A unit that keeps the tunnel connector running from login on, appending its output to the two
// logs. systemd refuses an executable path with a quote, an apostrophe or a backslash in it;
// the other words and the logs may hold any printable character.
QString hostTunnelUnitText(const QString& program, const QString& tokenFile, const QString& outLog,
                           const QString& errLog);

// An autostart entry that starts `programPath` in the background at login.
QString launchAtLoginEntryText(const QString& programPath);

}  // namespace app
