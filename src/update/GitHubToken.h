#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace update {

// The token saved in the settings, trimmed; "" when there is none.
QString loadSavedToken(const QString& tokenFile);
// Stores the trimmed token (0600 from the start), or deletes the file for a blank one.
// Failures are ignored.
void saveToken(const QString& tokenFile, const QString& token);

// The first non-empty "gh auth token" of `programs`, each given 10 s; a hung one is ended
// with its whole process group. Blocks.
std::optional<QString> tokenFromGh(const QStringList& programs);

// The download of a release's zip by curl, when Qt's attempt failed. The token never goes
// into curl's arguments: it reads the Authorization header from its standard input.
struct CurlDownload {
    QString program = QStringLiteral("curl");
    QStringList environment;
    std::optional<int> proxyPort;
    QByteArray userAgent;
    QUrl url;
    QString archivePath;
    bool publicFeed = true;
    QString token;
};
// True when curl exited with 0 and the archive exists. Blocks.
bool runCurlDownload(const CurlDownload& download);

}  // namespace update
