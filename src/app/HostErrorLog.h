#pragma once

#include <QString>

#include "app/HostAgentPaths.h"

namespace app {

// Appends "<UTC time> ERR <text>" as one line to the host's error log, the file the tunnel
// connector's own errors go to, so that whoever reads why sharing is down finds every cause
// there. Does nothing when the log cannot be written.
void appendHostErrorLine(const HostAgentPaths& paths, const QString& text);

}  // namespace app
