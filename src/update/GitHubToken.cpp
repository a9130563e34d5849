/*
 * Finds a GitHub token, from a saved file or the gh program, and downloads an archive with curl as
 * a child process. A download from a feed that is not public takes two steps: a probe asks where
 * the asset address redirects, then the real transfer fetches that place without the token. If the
 * probe finds no usable address, the transfer goes to the asset address itself and carries the
 * token. Failures come back as an empty, absent or false result.
 */
#include "update/GitHubToken.h"

#include <chrono>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/ChildProcess.h"
#include "base/PrivateFile.h"

namespace update {

namespace {

constexpr auto kGhTimeout = std::chrono::seconds(10);

// Splits each "NAME=value" at its first equals sign, so "A=b=c" sets A to "b=c". Pairs without a
// sign or a name are dropped, and a later duplicate replaces an earlier one.
QMap<QString, QString> environmentOf(const QStringList& pairs) {
    QMap<QString, QString> map;
    for (const QString& pair : pairs) {
        const qsizetype at = pair.indexOf(QLatin1Char('='));
        if (at > 0)
            map.insert(pair.left(at), pair.mid(at + 1));
    }
    return map;
}

}  // namespace

// A missing file and a blank one give the same empty string, which is why saving a blank token can
// simply remove the file.
QString loadSavedToken(const QString& tokenFile) {
    const auto data = base::readWholeFile(tokenFile);
    return data ? QString::fromUtf8(*data).trimmed() : QString();
}

void saveToken(const QString& tokenFile, const QString& token) {
    const QString trimmed = token.trimmed();
    QDir().mkpath(QFileInfo(tokenFile).absolutePath());
    if (trimmed.isEmpty())
        QFile::remove(tokenFile);
    else
        base::writePrivateFile(trimmed.toUtf8(), tokenFile);
}

// Tries the programs in order and returns the first non-empty token. A failed run or blank output
// moves on to the next, so the wait can reach ten seconds per program.
std::optional<QString> tokenFromGh(const QStringList& programs) {
    for (const QString& program : programs) {
        // Entries with a slash are paths and are checked before launching; bare names go to
        // runProcess as they stand.
        if (program.contains(QLatin1Char('/'))) {
            const QFileInfo info(program);
            if (!info.isFile() || !info.isExecutable())
                continue;
        }
        base::ChildProcessRequest request;
        request.program = program;
        request.arguments = {QStringLiteral("auth"), QStringLiteral("token")};
        request.timeout = kGhTimeout;
        request.maxOutputBytes = 64 * 1024;
        const base::ChildProcessResult result = base::runProcess(request);
        if (!result.succeeded())
            continue;
        const QString token = QString::fromUtf8(result.standardOutput).trimmed();
        if (!token.isEmpty())
            return token;
    }
    return std::nullopt;
}

bool runCurlDownload(const CurlDownload& download) {
    const QString version = QString::fromUtf8(download.userAgent);
    const QStringList proxy =
        download.proxyPort
            ? QStringList{QStringLiteral("-x"),
                          QStringLiteral("http://127.0.0.1:%1").arg(*download.proxyPort)}
            : QStringList{};
    const QString url = QString::fromUtf8(download.url.toEncoded());
    // Ends in a newline because curl reads it as a header line from standard input ("@-"), which
    // keeps the token out of the process arguments.
    const QByteArray authorization =
        download.token.isEmpty() ? QByteArray()
                                 : "Authorization: Bearer " + download.token.toUtf8() + '\n';
    const QStringList base = {QStringLiteral("-fSL"),
                              QStringLiteral("--max-time"),
                              QStringLiteral("600"),
                              QStringLiteral("--connect-timeout"),
                              QStringLiteral("20"),
                              QStringLiteral("-H"),
                              QStringLiteral("User-Agent: ") + version};

    base::ChildProcessRequest request;
    request.program = download.program;
    request.setEnvironment = environmentOf(download.environment);
    // Longer than curl's own limit of 600 seconds, so curl normally gives up first and reports it;
    // the probe pairs 35 with 30 likewise.
    request.timeout = std::chrono::seconds(620);

    QString target;
    QStringList headers;
    if (!download.publicFeed) {
        // Where the asset address sends its download, asked once with the token.
        base::ChildProcessRequest probe = request;
        probe.timeout = std::chrono::seconds(35);
        // Without -L curl does not follow the redirect; -D - prints the response headers to
        // standard output while the body is thrown away.
        probe.arguments = {QStringLiteral("-sS"),
                           QStringLiteral("--max-time"),
                           QStringLiteral("30"),
                           QStringLiteral("-D"),
                           QStringLiteral("-"),
                           QStringLiteral("-o"),
                           QStringLiteral("/dev/null"),
                           QStringLiteral("-H"),
                           QStringLiteral("Accept: application/octet-stream"),
                           QStringLiteral("-H"),
                           QStringLiteral("User-Agent: ") + version};
        if (!authorization.isEmpty()) {
            probe.arguments << QStringLiteral("-H") << QStringLiteral("@-");
            probe.standardInput = authorization;
        }
        probe.arguments << proxy << url;
        // The exit status is not looked at: a failed probe yields no location line and leads to
        // the fallback below.
        const base::ChildProcessResult answer = base::runProcess(probe);
        for (const QString& line :
             QString::fromUtf8(answer.standardOutput).split(QLatin1Char('\n'))) {
            if (!line.toLower().startsWith(QLatin1String("location:")))
                continue;
            // Nine is the length of "location:", and trimming also removes the carriage return
            // that ends an HTTP header line.
            const QString location = line.mid(9).trimmed();
            if (location.isEmpty())
                continue;
            // Only an absolute https address counts as found.
            const QUrl next(location, QUrl::StrictMode);
            // The last location line decides, so a relative or plain http one clears a target
            // found before it.
            target =
                next.isValid() && next.scheme() == QLatin1String("https") && !next.host().isEmpty()
                    ? location
                    : QString();
        }
        if (target.isEmpty()) {
            headers << QStringLiteral("-H") << QStringLiteral("Accept: application/octet-stream");
            if (!authorization.isEmpty()) {
                headers << QStringLiteral("-H") << QStringLiteral("@-");
                request.standardInput = authorization;
            }
        }
    }
    const QString address = target.isEmpty() ? url : target;
    // A transfer that starts on https may be redirected only to https; one that starts on http may
    // go to either.
    const bool toHttps = QUrl(address).scheme() == QLatin1String("https");
    request.arguments = base;
    request.arguments << QStringLiteral("--proto-redir")
                      << (toHttps ? QStringLiteral("=https") : QStringLiteral("=http,https"));
    request.arguments << headers << proxy << QStringLiteral("-o") << download.archivePath
                      << QStringLiteral("--url") << address;
    const base::ChildProcessResult result = base::runProcess(request);
    // curl's -f turns HTTP errors into a failed exit, and the file must also exist; its contents
    // are not examined here.
    return result.succeeded() && QFileInfo(download.archivePath).isFile();
}

}  // namespace update
