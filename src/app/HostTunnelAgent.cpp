/*
 * Installs and controls the tunnel connector's user unit, writes the login entry of the
 * application, and reads back the end of the error log. Installing checks the slug, then puts the
 * token, the folders, the program and the unit file in place, and only then has the service
 * manager start the unit that names them. The first step that fails ends the installation with its
 * message, and what earlier steps wrote stays. Whether the unit is installed or enabled is not
 * remembered but looked up on disk at each question.
 */
#include "app/HostTunnelAgent.h"

#include <algorithm>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/ServiceUnitText.h"
#include "base/ExternalProgram.h"
#include "base/L10n.h"
#include "base/PrivateFile.h"

namespace app {

using base::L10n;

namespace {

constexpr qsizetype kLogLines = 80;
// The log only ever grows while the connector runs, so only its end is read.
constexpr qint64 kLogTailBytes = 1024 * 1024;

// The slug names files, so it must never reach outside their folders.
bool isValidSlug(const QString& slug) {
    // The empty slug needs its own test, because all_of holds for an empty range. "studio-2"
    // passes; "Studio", "a/b" and ".." do not.
    return !slug.isEmpty() && std::all_of(slug.begin(), slug.end(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
    });
}

QString folderError(const QString& path) {
    return L10n::pick(QStringLiteral("Cannot create the folder %1.").arg(path),
                      QStringLiteral("无法创建文件夹 %1。").arg(path));
}

bool sameFile(const QString& a, const QString& b) {
    // The canonical path resolves symbolic links, so two names of one file compare equal. It is
    // empty for a file that does not exist, and two missing files must not count as the same.
    const QString canonical = QFileInfo(a).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

}  // namespace

HostTunnelAgent::HostTunnelAgent(HostAgentPaths paths, ServiceManager& services)
    : paths_(std::move(paths)), services_(services) {}

bool HostTunnelAgent::isInstalled() const {
    return QFileInfo::exists(paths_.hostUnitFile());
}

bool HostTunnelAgent::isEnabled() const {
    return QFileInfo::exists(paths_.hostUnitEnabledLink());
}

void HostTunnelAgent::load() {
    if (isInstalled())
        services_.load(paths_.hostUnitFile());
}

void HostTunnelAgent::unload() {
    if (isInstalled())
        services_.unload(paths_.hostUnitFile());
}

std::optional<QString> HostTunnelAgent::install(const QString& slug, const QString& token,
                                                const QString& tunnelProgram) {
    if (!isValidSlug(slug))
        return L10n::pick(
            QStringLiteral("The host ID \"%1\" may only use lower-case letters, digits and "
                           "hyphens.")
                .arg(slug),
            QStringLiteral("主机标识“%1”只能包含小写字母、数字和连字符。").arg(slug));

    const QString tokenFile = paths_.tokenFile(slug);
    const QString tokenDir = QFileInfo(tokenFile).path();
    if (!QDir().mkpath(tokenDir))
        return folderError(tokenDir);
    if (!base::writePrivateFile(token.toUtf8(), tokenFile))
        return L10n::pick(QStringLiteral("Cannot save the tunnel token to %1.").arg(tokenFile),
                          QStringLiteral("无法将隧道令牌保存到 %1。").arg(tokenFile));

    // Two connectors for one tunnel would fight over it.
    const QString legacyUnit = paths_.legacyUnitFile(slug);
    // Only the service is stopped here; the legacy unit file itself is not deleted by this method.
    if (QFileInfo::exists(legacyUnit))
        services_.unload(legacyUnit);

    // The unit folder is shared with every other user unit, so its mode is left alone.
    if (!QDir().mkpath(paths_.unitDir()))
        return folderError(paths_.unitDir());
    const QString privateProgram = paths_.privateTunnelProgram();
    for (const QString& dir : {paths_.stateDir(), QFileInfo(privateProgram).path()}) {
        // mkpath first: restricting alone also "succeeds" on a file in the folder's place.
        if (!QDir().mkpath(dir) || !base::ensurePrivateDirectory(dir))
            return folderError(dir);
    }

    // Without the sameFile test, passing the private program itself would make the removal below
    // delete the very file to be copied.
    if (base::isExecutableFile(tunnelProgram) && !sameFile(tunnelProgram, privateProgram)) {
        // QFile::copy does not overwrite, so an earlier private copy has to go first.
        QFile::remove(privateProgram);
        if (!QFile::copy(tunnelProgram, privateProgram))
            return L10n::pick(
                QStringLiteral("Cannot copy the tunnel program to %1.").arg(privateProgram),
                QStringLiteral("无法将隧道程序复制到 %1。").arg(privateProgram));
        // This is mode 0755: the owner may replace the program, everyone may read and run it.
        QFile::setPermissions(privateProgram, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther);
    }
    // An earlier private copy is used even when `tunnelProgram` is no executable file now. Without
    // such a copy the given path goes into the unit as it is.
    const QString program = base::isExecutableFile(privateProgram) ? privateProgram : tunnelProgram;

    const QString unitFile = paths_.hostUnitFile();
    const QString unitText =
        hostTunnelUnitText(program, tokenFile, paths_.hostLogFile(), paths_.hostErrorLogFile());
    if (!base::writePrivateFile(unitText.toUtf8(), unitFile))
        return L10n::pick(QStringLiteral("Cannot write the service unit %1.").arg(unitFile),
                          QStringLiteral("无法写入服务单元 %1。").arg(unitFile));

    // A connector already running keeps its old token and program until it is started anew.
    services_.unload(unitFile);
    // The unit text may have just changed, so it is loaded anew before the restart. No result is
    // looked at here: nullopt tells that the files were written, not that the connector has
    // reached its tunnel.
    services_.load(unitFile);
    services_.restart(unitFile);
    return std::nullopt;
}

void setLaunchAtLoginEntry(const HostAgentPaths& paths, bool enabled, const QString& programPath) {
    const QString entry = paths.autostartFile();
    if (!enabled) {
        QFile::remove(entry);
        return;
    }
    // The entry's folder is made first, since writing the file depends on it.
    if (QDir().mkpath(QFileInfo(entry).path()))
        base::writePrivateFile(launchAtLoginEntryText(programPath).toUtf8(), entry);
}

QStringList readHostTunnelLogs(const HostAgentPaths& paths) {
    QFile log(paths.hostErrorLogFile());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // A log of 3 MiB is read from byte 2097152 on; one shorter than 1 MiB gives a negative
    // difference and is read from 0.
    const qint64 start = std::max<qint64>(0, log.size() - kLogTailBytes);
    if (!log.seek(start))
        return {};
    // readAll has no error result of its own and returns what it got, so the error state is asked
    // afterwards.
    const QByteArray tail = log.readAll();
    if (log.error() != QFileDevice::NoError)
        return {};
    // "\r\n" splits into a line and an empty piece, which SkipEmptyParts drops together with blank
    // lines.
    static const QRegularExpression lineBreak(
        QStringLiteral("[\\n\\r\\v\\f\\x{85}\\x{2028}\\x{2029}]"));
    QStringList lines = QString::fromUtf8(tail).split(lineBreak, Qt::SkipEmptyParts);
    // A tail that starts inside a line would show that line cut.
    if (start > 0 && !lines.isEmpty())
        lines.removeFirst();
    // Of 200 lines the last 80 are kept, from index 120; with 30 lines the start is held at 0 and
    // all stay.
    return lines.mid(std::max<qsizetype>(0, lines.size() - kLogLines));
}

}  // namespace app
