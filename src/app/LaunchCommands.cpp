/*
 * Turns hosts, ports and preferences into argument lists and a URL for the viewer and ssh. The
 * lists go word by word, so no shell splits them; the exception is ssh's ProxyCommand, which is
 * one shell line and gets its program path through shellQuoted. sshArguments checks both names
 * itself before building anything, while the two VNC builders use the host as they are given it.
 */
#include "app/LaunchCommands.h"

#include <QRegularExpression>

namespace app {

namespace {

// The mesh node's local SOCKS5 port, and the netcat that speaks SOCKS5 (-X).
constexpr int kMeshSocksPort = 16089;
const QString kNetcat = QStringLiteral("/bin/nc.openbsd");

}  // namespace

bool isSafeUserName(const QString& name) {
    // The first character may be neither "-" nor "."; the second class, which allows both, adds up
    // to 63 more.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$"));
    return pattern.match(name).hasMatch();
}

bool isSafeHostName(const QString& name) {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_.-]{0,252})$"));
    return pattern.match(name).hasMatch();
}

QStringList vncViewerArguments(const QString& host, int port,
                               model::ScreenQualityPreference quality,
                               const QString& passwordFile) {
    QStringList arguments;
    if (quality == model::ScreenQualityPreference::full)
        arguments << QStringLiteral("-AutoSelect=0") << QStringLiteral("-FullColor")
                  << QStringLiteral("-QualityLevel=9") << QStringLiteral("-CompressLevel=1");
    else
        arguments << QStringLiteral("-AutoSelect=1");
    if (!passwordFile.isEmpty())
        arguments << QStringLiteral("-passwd") << passwordFile;
    // In the viewer's syntax two colons introduce a port, while a single one would introduce a
    // display number: "studio::5901" is port 5901.
    arguments << host + QStringLiteral("::") + QString::number(port);
    return arguments;
}

QString vncUrl(const QString& host, int port,
               std::optional<model::ScreenQualityPreference> quality) {
    QString url = QStringLiteral("vnc://") + host;
    // A negative port is left out just as 0 is.
    if (port > 0)
        url += QLatin1Char(':') + QString::number(port);
    if (quality)
        url += QStringLiteral("?quality=") + model::rawValue(*quality);
    return url;
}

QString shellQuoted(const QString& text) {
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

std::optional<QStringList> sshArguments(const SshCommand& command) {
    if (!isSafeUserName(command.user) || !isSafeHostName(command.host))
        return std::nullopt;
    QStringList arguments;
    if (command.proxy == SshCommand::Proxy::edge && command.edgeProxyPort) {
        const QString proxy =
            QStringLiteral("http://127.0.0.1:") + QString::number(*command.edgeProxyPort);
        // The variables stand before the ssh program, so ssh and the ProxyCommand it starts
        // inherit them. Both spellings are set because programs differ in which one they read.
        arguments << QStringLiteral("/usr/bin/env");
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
            arguments << QString::fromLatin1(name) + QLatin1Char('=') + proxy;
    }
    arguments << command.sshProgram;
    // ssh runs its ProxyCommand through a shell: %h and %p are ssh's own tokens, the program
    // path the only outside value, and it is quoted.
    switch (command.proxy) {
        case SshCommand::Proxy::none:
            break;
        case SshCommand::Proxy::meshSocks:
            arguments << QStringLiteral("-o")
                      << QStringLiteral("ProxyCommand=") + kNetcat +
                             QStringLiteral(" -X 5 -x 127.0.0.1:") +
                             QString::number(kMeshSocksPort) + QStringLiteral(" %h %p");
            break;
        case SshCommand::Proxy::edge:
            // This holds with or without `edgeProxyPort`; without it the command simply runs with
            // the inherited environment.
            arguments << QStringLiteral("-o")
                      << QStringLiteral("ProxyCommand=") + shellQuoted(command.cloudflaredPath) +
                             QStringLiteral(" access ssh --hostname %h");
            break;
    }
    // After "--" ssh takes no more options, so every "-o" has to be added before it.
    arguments << QStringLiteral("--") << command.user + QLatin1Char('@') + command.host;
    return arguments;
}

}  // namespace app
