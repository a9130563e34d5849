/*
 * Feeds literal JSON and values to the pure functions behind the updater and compares what comes
 * back, with no network or files involved. The two parsers turn a feed document or a GitHub
 * release answer into a Release, or into nothing when a needed part is unusable. The remaining
 * tests pin the build number taken from a version, the progress text and the address shown to the
 * user.
 */
#include <gtest/gtest.h>

#include "base/L10n.h"
#include "update/ReleaseDocuments.h"

namespace {

// An empty `expected` means the parser must refuse the body.
struct FeedCase {
    const char* body;
    std::optional<update::Updater::Release> expected;
};

update::Updater::Release feedRelease(const char* version, int build, const char* url,
                                     std::optional<QString> sha = std::nullopt) {
    update::Updater::Release r;
    r.version = QString::fromUtf8(version);
    r.build = build;
    r.asset = QUrl(QString::fromUtf8(url));
    r.sha256 = sha;
    r.isPublicFeed = true;
    return r;
}

TEST(FeedDocument, ReadsTheReleaseOrNothing) {
    // The build is the last dotted part unless a numeric "build" is given: "v2.1.47" gives 47, a
    // build of 120 wins, but the string "120" is ignored. "url" goes before "downloadUrl" unless
    // it is not a string. A checksum is trimmed and lowercased, and a blank one counts as absent.
    const FeedCase cases[] = {
        {R"({"version":"v2.1.47","url":"https://h/a.zip"})",
         feedRelease("2.1.47", 47, "https://h/a.zip")},
        {R"({"version":"2.1.47","build":120,"url":"https://h/a.zip"})",
         feedRelease("2.1.47", 120, "https://h/a.zip")},
        {R"({"version":"2.1.47","build":"120","url":"https://h/a.zip"})",
         feedRelease("2.1.47", 47, "https://h/a.zip")},
        {R"({"version":"1","url":"https://h/u","downloadUrl":"https://h/d"})",
         feedRelease("1", 1, "https://h/u")},
        {R"({"version":"1","url":5,"downloadUrl":"https://h/d"})",
         feedRelease("1", 1, "https://h/d")},
        {R"({"version":"1.0-beta","url":"https://h/a","sha256":"  ABcd\n"})",
         feedRelease("1.0-beta", 0, "https://h/a", QStringLiteral("abcd"))},
        {R"({"version":"1","url":"https://h/a","sha256":"  "})",
         feedRelease("1", 1, "https://h/a")},
        {R"({"version":"1"})", std::nullopt},
        {R"({"version":2,"url":"https://h/a"})", std::nullopt},
        {R"({"version":"1","url":"no scheme"})", std::nullopt},
        {R"(["version"])", std::nullopt},
    };
    for (const FeedCase& c : cases) {
        auto got = update::parseFeedRelease(QByteArray(c.body));
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

TEST(ReleasesAnswer, TakesTheFirstZipAssetAndTheBuildOfTheTag) {
    // Only one leading "v" is dropped, so "vv2" becomes "v2", which is no number and gives build
    // 0. "app.ZIP" is passed over because the suffix match is case-sensitive.
    const auto release = update::parseGitHubRelease(R"({"tag_name":"vv2","body":"n","assets":[
        {"name":"notes.txt","url":"https://h/0"},{"name":"app.ZIP","url":"https://h/1"},
        {"name":"app.zip","browser_download_url":"https://h/2"},{"name":"b.zip","url":"https://h/3"}]})");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, QStringLiteral("v2"));
    EXPECT_EQ(release->build, 0);
    EXPECT_EQ(release->asset, QUrl(QStringLiteral("https://h/2")));
    EXPECT_EQ(release->notes, QStringLiteral("n"));
    EXPECT_FALSE(release->sha256);
    EXPECT_FALSE(release->isPublicFeed);

    // The first zip without an address fails although a later one has one.
    EXPECT_FALSE(update::parseGitHubRelease(
        R"({"tag_name":"1","assets":[{"name":"a.zip"},{"name":"b.zip","url":"https://h/b"}]})"));
    EXPECT_FALSE(update::parseGitHubRelease(R"({"tag_name":"1","assets":[]})"));
    // The last non-empty dotted part must be a whole number: "release-7" gives 0, while "2..5."
    // gives 5.
    EXPECT_EQ(update::buildFromVersion(QStringLiteral("release-7")), 0);
    EXPECT_EQ(update::buildFromVersion(QStringLiteral("3")), 3);
    EXPECT_EQ(update::buildFromVersion(QStringLiteral("2..5.")), 5);
}

TEST(DownloadProgress, ShowsMegabytesAndACappedPercentage) {
    base::L10n::overrideForTesting(false);
    const qint64 mb = 1048576;
    // 7 * 1048576 / 2 bytes are 3.5 MB. A total of 0 or -1 means unknown, so neither total nor
    // percentage appears.
    EXPECT_EQ(update::downloadProgressText(QStringLiteral("1.2.0"), 7 * mb / 2, 0),
              QString::fromUtf8("Downloading v1.2.0\u2026 3.5 MB"));
    EXPECT_EQ(update::downloadProgressText(QStringLiteral("1.2.0"), 7 * mb / 2, -1),
              QString::fromUtf8("Downloading v1.2.0\u2026 3.5 MB"));
    EXPECT_EQ(update::downloadProgressText(QStringLiteral("1.2.0"), mb, 3 * mb),
              QString::fromUtf8("Downloading v1.2.0\u2026 1.0 / 3.0 MB (33%)"));
    // 4 of 2 MB would be 200%; only the percentage is capped, the megabytes stay as counted.
    EXPECT_EQ(update::downloadProgressText(QStringLiteral("1.2.0"), 4 * mb, 2 * mb),
              QString::fromUtf8("Downloading v1.2.0\u2026 4.0 / 2.0 MB (100%)"));
    base::L10n::overrideForTesting(std::nullopt);
}

TEST(StatusUrl, ShowsNoQuery) {
    // User info, query and fragment all go, so a signed link does not show its signature.
    EXPECT_EQ(update::displayUrl(QUrl(QStringLiteral("https://u:p@h/a.zip?X-Amz-Signature=s#f"))),
              QStringLiteral("https://h/a.zip"));
}

}  // namespace
