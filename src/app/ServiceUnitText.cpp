#include "app/ServiceUnitText.h"

#include <QStringList>

namespace app {

namespace {

// systemd expands %-specifiers in commands and paths alike.
QString escapeSpecifiers(QString text) {
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// Inside double quotes systemd reads C escapes, so only the quote and the backslash need one.
QString unitWord(const QString& word) {
    QString quoted(QLatin1Char('"'));
    for (const QChar c : word) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return escapeSpecifiers(quoted);
}

// The desktop-entry quoting of one argument, before the string-value escapes.
QString desktopArgument(const QString& argument) {
    QString quoted(QLatin1Char('"'));
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// The escapes of every string value in a desktop entry; a raw line break would end the line.
QString desktopStringValue(const QString& text) {
    QString escaped;
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '\\':
                escaped += QStringLiteral("\\\\");
                break;
            case '\n':
                escaped += QStringLiteral("\\n");
                break;
            case '\r':
                escaped += QStringLiteral("\\r");
                break;
            case '\t':
                escaped += QStringLiteral("\\t");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

QString hostTunnelUnitText(const QString& program, const QString& tokenFile, const QString& outLog,
                           const QString& errLog) {
    QStringList command;
    for (const QString& word :
         {program, QStringLiteral("tunnel"), QStringLiteral("--no-autoupdate"),
          QStringLiteral("run"), QStringLiteral("--token-file"), tokenFile})
        command << unitWord(word);
    QString text = QStringLiteral("[Unit]\nDescription=Quorix host tunnel\n\n[Service]\n");
    // The leading ':' turns off systemd's $-variable expansion, so a '$' in a path stays itself.
    text += QStringLiteral("ExecStart=:") + command.join(QLatin1Char(' ')) + QLatin1Char('\n');
    // A connector that died is started again, at most once every 10 s.
    text += QStringLiteral("Restart=always\nRestartSec=10\n");
    text += QStringLiteral("StandardOutput=append:") + escapeSpecifiers(outLog) + QLatin1Char('\n');
    text += QStringLiteral("StandardError=append:") + escapeSpecifiers(errLog) + QLatin1Char('\n');
    text += QStringLiteral("\n[Install]\nWantedBy=default.target\n");
    return text;
}

QString launchAtLoginEntryText(const QString& programPath) {
    QString exec =
        desktopStringValue(desktopArgument(programPath)) + QStringLiteral(" --background");
    // A lone '%' would start a field code that the launcher replaces.
    exec.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Quorix\nExec=") + exec +
           QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace app
