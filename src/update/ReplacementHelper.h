#pragma once

#include <QString>

namespace update {

// The shell script that waits for this process to end, swaps the bundles and starts the new
// one: `/bin/sh install.sh PID INSTALLED NEW OLD LOG`.
QString replacementHelperScript();

struct HelperLaunch {
    // 0700, on the installed bundle's file system; the helper and the old bundle go here.
    QString workFolder;
    QString installedBundle;
    QString newBundle;
    QString logFile;
};

// Writes the helper into the work folder and starts it detached, in a session of its own.
// "" when it runs, else the reason.
QString startReplacementHelper(const HelperLaunch& launch);

}  // namespace update
