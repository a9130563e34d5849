#pragma once

#include <QString>
#include <QStringList>

#include "app/HostAgentPaths.h"
#include "base/DispatchQueue.h"

namespace app {

// The user's service manager (`systemctl --user`). Every call runs on one serial queue of its
// own, in the order given, and returns at once. A call that fails (systemctl missing, no user
// manager running, a non-zero exit, a time-out) appends one English line to the host's error
// log, naming the command and systemctl's first line of error output; it is never taken as
// success.
class ServiceManager {
public:
    // systemctl is looked up in `searchFolders` for every call.
    ServiceManager(HostAgentPaths paths, QStringList searchFolders);

    // Reloads the unit files, then enables and starts the unit.
    void load(const QString& unitFile);
    // Disables and stops the unit.
    void unload(const QString& unitFile);
    void restart(const QString& unitFile);
    // Blocks until every call given so far is done.
    void waitUntilIdle();

private:
    bool run(const QStringList& arguments);
    void logFailure(const QString& command, const QString& reason);

    const HostAgentPaths paths_;
    const QStringList searchFolders_;
    // Last, so that it drains and stops before the members its tasks use go.
    base::DispatchQueue queue_;
};

}  // namespace app
