#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "update/Updater.h"

namespace update {

// The build of a version text: its last non-empty dot-separated piece as a decimal number,
// 0 when there is none or it is not a number ("2.1.47" gives 47, "1.0-beta" 0).
int buildFromVersion(const QString& version);

// The release of the update feed's JSON document; none when it does not describe one.
std::optional<Updater::Release> parseFeedRelease(const QByteArray& body);

// The release of the releases API's latest-release answer: its first ".zip" asset.
std::optional<Updater::Release> parseGitHubRelease(const QByteArray& body);

// A URL as the status line shows it: without its query and fragment, which may carry
// credentials of a presigned address.
QString displayUrl(const QUrl& url);

// The status line while a download runs: "Downloading v1.2.0… 3.5 MB" when the size is not
// known (`expected` below 1), else "Downloading v1.2.0… 3.5 / 7.0 MB (50%)", never above 100%.
QString downloadProgressText(const QString& version, qint64 received, qint64 expected);

}  // namespace update
