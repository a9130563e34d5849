#pragma once

// The argument lists of the programs the launchers start: the VNC viewer, its vnc:// fall-back
// and ssh in a terminal. Nothing here runs anything.

#include <optional>

#include <QStringList>

#include "model/ScreenQualityPreference.h"

namespace app {

// A user or host name that may stand in an ssh destination or a viewer's argument: no leading
// "-" (it would be read as an option), nothing a shell or ssh reads as syntax.
bool isSafeUserName(const QString& name);
bool isSafeHostName(const QString& name);

// TigerVNC's vncviewer on host::port with the quality's options; the password, when there is
// one, only as the path of its file.
QStringList vncViewerArguments(const QString& host, int port,
                               model::ScreenQualityPreference quality, const QString& passwordFile);
// "vnc://host:port?quality=…", without a user part; no port when `port` is 0.
QString vncUrl(const QString& host, int port,
               std::optional<model::ScreenQualityPreference> quality);

struct SshCommand {
    enum class Proxy { none, meshSocks, edge };
    QString user;
    QString host;
    Proxy proxy = Proxy::none;
    QString sshProgram = QStringLiteral("ssh");
    // For Proxy::edge.
    QString cloudflaredPath;
    std::optional<int> edgeProxyPort;
};

// ssh's argv ("--" before user@host), preceded by `env NAME=VALUE …` where the edge route goes
// through a local proxy; none when the user or host name is not safe.
std::optional<QStringList> sshArguments(const SshCommand& command);

// A word for /bin/sh that stands for `text` exactly.
QString shellQuoted(const QString& text);

}  // namespace app
