/*
 * Swaps the installed bundle for a new one after this process has ended, which the process cannot
 * do for itself. startReplacementHelper writes the script and starts it with the PID and the paths
 * in the order the script reads them as $1 to $5. The script waits for that PID to vanish,
 * exchanges the folders and tries up to five times to start the program.
 */
#include "update/ReplacementHelper.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "base/PrivateFile.h"

namespace update {

// `mv -T` takes the target as the exact name, so a folder is never moved into an existing one. If
// the second move fails, the old bundle is moved back. The start loop runs whichever bundle is
// then in place, and `env -i` with `${X+...}` passes only the listed variables, and the optional
// ones only when they are set.
QString replacementHelperScript() {
    return QStringLiteral(R"SH(#!/bin/sh
logfile=$5
log() { mkdir -p "${logfile%/*}" 2>/dev/null; printf '%s update helper: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >> "$logfile" 2>/dev/null; }
while kill -0 "$1" 2>/dev/null; do sleep 0.15; done
sleep 0.25
if mv -T "$2" "$4"; then
  if mv -T "$3" "$2"; then rm -rf "$4"; else rm -rf "$2"; mv -T "$4" "$2"; log "swap failed, kept old version"; fi
fi
for attempt in 1 2 3 4 5; do
  env -i HOME="$HOME" USER="$USER" SHELL=/bin/sh PATH="$PATH" \
    ${DISPLAY+DISPLAY="$DISPLAY"} ${XAUTHORITY+XAUTHORITY="$XAUTHORITY"} \
    ${WAYLAND_DISPLAY+WAYLAND_DISPLAY="$WAYLAND_DISPLAY"} \
    ${XDG_RUNTIME_DIR+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
    ${DBUS_SESSION_BUS_ADDRESS+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
    ${LANG+LANG="$LANG"} ${LANGUAGE+LANGUAGE="$LANGUAGE"} ${LC_ALL+LC_ALL="$LC_ALL"} \
    ${LC_CTYPE+LC_CTYPE="$LC_CTYPE"} ${LC_MESSAGES+LC_MESSAGES="$LC_MESSAGES"} \
    ${LC_NUMERIC+LC_NUMERIC="$LC_NUMERIC"} ${LC_TIME+LC_TIME="$LC_TIME"} \
    ${LC_COLLATE+LC_COLLATE="$LC_COLLATE"} ${LC_MONETARY+LC_MONETARY="$LC_MONETARY"} \
    setsid "$2/Quorix" </dev/null >/dev/null 2>&1 &
  sleep 2
  if pgrep -u "$(id -u)" -x Quorix >/dev/null; then exit 0; fi
  log "open attempt $attempt did not start Quorix"
done
)SH");
}

QString startReplacementHelper(const HelperLaunch& launch) {
    const QString script = launch.workFolder + QStringLiteral("/install.sh");
    if (!base::writePrivateFile(replacementHelperScript().toUtf8(), script))
        return QStringLiteral("Cannot write %1.").arg(script);
    // Kept in the work folder, on the same file system, so that moving the old bundle aside is a
    // plain rename.
    const QString oldBundle = launch.workFolder + QStringLiteral("/Quorix-old.app");
    QProcess helper;
    // A session of its own lets the script outlive this application, whose end it waits for.
    helper.setProgram(QStringLiteral("setsid"));
    helper.setArguments({QStringLiteral("/bin/sh"), script,
                         QString::number(QCoreApplication::applicationPid()),
                         launch.installedBundle, launch.newBundle, oldBundle, launch.logFile});
    helper.setStandardInputFile(QProcess::nullDevice());
    helper.setStandardOutputFile(QProcess::nullDevice());
    helper.setStandardErrorFile(QProcess::nullDevice());
    helper.setWorkingDirectory(launch.workFolder);
    // Success means only that the helper was started. Whatever goes wrong later can be read only
    // in its log file.
    if (!helper.startDetached())
        return helper.errorString();
    return QString();
}

}  // namespace update
