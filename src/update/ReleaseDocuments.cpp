/*
 * Turns two different JSON descriptions of a release into the same Updater::Release and formats
 * the texts shown for a download. Both parsers insist on a version text and a usable asset address
 * and return nothing without them, while notes, build and digest may be absent. They also set
 * isPublicFeed, which later decides whether the updater sends its token with the download.
 */
#include "update/ReleaseDocuments.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "base/L10n.h"

namespace update {

namespace {

QString withoutLeadingV(const QString& text) {
    return text.startsWith(QLatin1Char('v')) ? text.mid(1) : text;
}

bool isInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return d == double(qint64(d)) && d >= double(INT_MIN) && d <= double(INT_MAX);
}

std::optional<QJsonObject> objectOf(const QByteArray& body) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// QUrl also accepts relative addresses such as "files/a.zip", so a scheme is demanded separately.
std::optional<QUrl> validUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

// The URL under `preferred`, or under `fallback` where `preferred` holds no string; none when
// neither holds one or it does not parse.
std::optional<QUrl> urlUnder(const QJsonObject& object, const QString& preferred,
                             const QString& fallback) {
    const QJsonValue first = object[preferred];
    const QJsonValue chosen = first.isString() ? first : object[fallback];
    if (!chosen.isString())
        return std::nullopt;
    return validUrl(chosen.toString());
}

}  // namespace

int buildFromVersion(const QString& version) {
    // Empty pieces are skipped, so a trailing dot does no harm: "2.1." gives 1.
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return 0;
    bool ok = false;
    const int build = pieces.last().toInt(&ok, 10);
    return ok ? build : 0;
}

std::optional<Updater::Release> parseFeedRelease(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object || !(*object)[QStringLiteral("version")].isString())
        return std::nullopt;
    const auto asset = urlUnder(*object, QStringLiteral("url"), QStringLiteral("downloadUrl"));
    if (!asset)
        return std::nullopt;

    Updater::Release release;
    release.version = withoutLeadingV((*object)[QStringLiteral("version")].toString());
    const QJsonValue build = (*object)[QStringLiteral("build")];
    // A build that is absent or not a whole number falls back to the version: "2.1.47" with the
    // build given as the string "50" yields 47.
    release.build = isInteger(build) ? int(build.toDouble()) : buildFromVersion(release.version);
    release.notes = (*object)[QStringLiteral("notes")].toString();
    release.asset = *asset;
    const QJsonValue sha = (*object)[QStringLiteral("sha256")];
    // Trimmed and lowercased because the updater compares it with lowercase hex. A blank text
    // leaves sha256 unset, which means there is no digest to compare.
    if (sha.isString()) {
        const QString digest = sha.toString().trimmed().toLower();
        if (!digest.isEmpty())
            release.sha256 = digest;
    }
    release.isPublicFeed = true;
    return release;
}

std::optional<Updater::Release> parseGitHubRelease(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object || !(*object)[QStringLiteral("tag_name")].isString() ||
        !(*object)[QStringLiteral("assets")].isArray())
        return std::nullopt;
    // The first asset whose name ends in ".zip", in lower case, is taken. If that one has no
    // usable address the result is none; later zips are not tried.
    std::optional<QJsonObject> zip;
    for (const QJsonValue& asset : (*object)[QStringLiteral("assets")].toArray()) {
        const QJsonValue name = asset.toObject()[QStringLiteral("name")];
        if (name.isString() && name.toString().endsWith(QStringLiteral(".zip"))) {
            zip = asset.toObject();
            break;
        }
    }
    if (!zip)
        return std::nullopt;
    // "url" is the asset's API address, which the updater can fetch with a token; the browser
    // address is used only where "url" is not a string.
    const auto asset =
        urlUnder(*zip, QStringLiteral("url"), QStringLiteral("browser_download_url"));
    if (!asset)
        return std::nullopt;

    Updater::Release release;
    release.version = withoutLeadingV((*object)[QStringLiteral("tag_name")].toString());
    release.build = buildFromVersion(release.version);
    release.notes = (*object)[QStringLiteral("body")].toString();
    release.asset = *asset;
    // Makes the updater send the token and ask for raw bytes when it downloads this asset. No
    // sha256 is set for such a release.
    release.isPublicFeed = false;
    return release;
}

// A user name and password inside the address are removed too.
QString displayUrl(const QUrl& url) {
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

QString downloadProgressText(const QString& version, qint64 received, qint64 expected) {
    const double mb = double(received) / 1048576.0;
    const QString prefix =
        base::L10n::pick(QStringLiteral("Downloading v"), QStringLiteral("正在下载 v")) + version +
        QChar(0x2026);
    // An unknown size must be handled before the division below, which would otherwise divide by
    // zero or a negative number.
    if (expected < 1)
        return prefix + QStringLiteral(" %1 MB").arg(mb, 0, 'f', 1);
    // The fraction is cut off, so 99.9 shows as 99. With 3670016 of 7340032 bytes the line ends in
    // "3.5 / 7.0 MB (50%)".
    const int percent = int(std::min<double>(100.0, double(received) * 100.0 / double(expected)));
    // The arg calls apply to this literal alone, so a "%1" inside the version text is left as it
    // is.
    return prefix + QStringLiteral(" %1 / %2 MB (%3%)")
                        .arg(mb, 0, 'f', 1)
                        .arg(double(expected) / 1048576.0, 0, 'f', 1)
                        .arg(percent);
}

}  // namespace update
