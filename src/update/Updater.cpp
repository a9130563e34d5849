/*
 * Finds a newer build and installs it, as a chain of callbacks in which each stage starts the
 * next. A check resolves a token, asks the update feed and turns to GitHub only when the feed
 * gives no release and a token exists. An install goes on through download, curl as second
 * attempt, digest, unpacking, signature and the handover to the replacement helper, and any stage
 * can end it through fail. busy_ stays set from the first step to endBusy, so checks and installs
 * do not overlap and work_ belongs to one install at a time.
 */
#include "update/Updater.h"

#include <memory>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include "base/ChildProcess.h"
#include "base/L10n.h"
#include "base/PrivateFile.h"
#include "model/CloudflareBootstrap.h"
#include "platform/ZipArchiver.h"
#include "update/BundleSignature.h"
#include "update/GitHubToken.h"
#include "update/HttpFetch.h"
#include "update/ReleaseDocuments.h"
#include "update/ReplacementHelper.h"
#include "update/UpdateKeys.h"

namespace update {

namespace {

using base::L10n;

constexpr int kFirstCheckDelayMs = 15'000;
// Six hours are 21,600,000 ms, which still fits the int that QTimer takes.
constexpr int kCheckIntervalMs = 6 * 60 * 60 * 1000;
constexpr qint64 kMaxArchiveEntries = 100'000;
// The first factor is 64 bits wide so that the whole product is; 4 GiB is 4,294,967,296 and would
// overflow an int.
constexpr qint64 kMaxUnpackedBytes = qint64(4) * 1024 * 1024 * 1024;
const QString kBundleName = QStringLiteral("Quorix.app");

// Runs `work` on a thread of its own and hands its result to `done` on `context`'s thread;
// nothing runs once `context` is gone.
template <typename Result>
void inBackground(QObject* context, std::function<Result()> work,
                  std::function<void(Result)> done) {
    // The thread carries the guard but does not look at it. `work` must capture copies and not the
    // context, which may be destroyed while the thread still runs.
    QPointer<QObject> guard(context);
    std::thread([guard, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        // The application object outlives every updater; whether this one is still there is
        // asked on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), result = std::move(result)]() mutable {
                if (guard)
                    done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

// Either a release or the reason there is none; `error` is read only when `release` is empty.
struct Outcome {
    std::optional<Updater::Release> release;
    QString error;
};

// The members belong to the updater's own thread: work handed to inBackground captures copies and
// touches none of them.
class LinuxUpdater final : public Updater {
public:
    explicit LinuxUpdater(UpdaterEnvironment environment) : env_(std::move(environment)) {}

    // Nothing is checked at once. The repeating timer also counts from this call, so the second
    // automatic check comes six hours after start, not after the first one.
    void start() override {
        QTimer::singleShot(kFirstCheckDelayMs, this, [this] { checkForUpdates(false); });
        timer_.setInterval(kCheckIntervalMs);
        connect(&timer_, &QTimer::timeout, this, [this] { checkForUpdates(false); });
        timer_.start();
    }

    void checkForUpdates(bool userInitiated) override {
        // A call during a running check or install is dropped, not queued, even when the user made
        // it.
        if (busy_)
            return;
        busy_ = true;
        if (userInitiated)
            setStatus(L10n::pick(QStringLiteral("Checking for updates..."),
                                 QStringLiteral("正在检查更新…")));
        // A quiet check sets no status, so this is what tells listeners that busy_ has changed.
        publish();
        resolveToken([this, userInitiated](std::optional<QString> token, QString label) {
            // Only a first value: fetchLatestRelease replaces the label when the feed supplies the
            // release.
            tokenSourceLabel_ = label;
            fetchLatestRelease(token, [this, userInitiated](Outcome outcome) {
                if (outcome.release) {
                    // Only build numbers are compared, not version texts: with build 47 running, a
                    // release of build 47 is not offered and one of build 48 is.
                    if (outcome.release->build > env_.build) {
                        available_ = outcome.release;
                        setStatus(L10n::pick(QStringLiteral("Update available: v"),
                                             QStringLiteral("发现新版本 v")) +
                                  outcome.release->version);
                    } else {
                        // An offer from an earlier check is withdrawn once the newest release is
                        // no longer newer than the running build.
                        available_.reset();
                        if (userInitiated)
                            setStatus(upToDateText());
                    }
                } else if (userInitiated) {
                    setStatus(outcome.error);
                }
                endBusy();
            });
        });
    }

    std::optional<Release> availableRelease() const override { return available_; }
    QString status() const override { return status_; }
    bool isBusy() const override { return busy_; }
    QString tokenSourceLabel() const override { return tokenSourceLabel_; }
    QString runningVersion() const override { return env_.version; }
    int runningBuild() const override { return env_.build; }

    // Uses the release found by an earlier check, or looks for one first. The token is resolved
    // again in both cases, because it is not kept between runs.
    void installAvailableUpdate() override {
        if (busy_)
            return;
        busy_ = true;
        resolveToken([this](std::optional<QString> token, QString label) {
            tokenSourceLabel_ = label;
            publish();
            if (available_) {
                // This passes a reference into available_. busy_ keeps a check from resetting it
                // meanwhile, and the later stages capture copies.
                download(*available_, token);
                return;
            }
            setStatus(L10n::pick(QStringLiteral("Checking for updates..."),
                                 QStringLiteral("正在检查更新…")));
            fetchLatestRelease(token, [this, token](Outcome outcome) {
                if (!outcome.release)
                    return fail(outcome.error);
                if (outcome.release->build <= env_.build) {
                    // Having nothing newer is not a failure, so this ends without fail().
                    setStatus(upToDateText());
                    return endBusy();
                }
                available_ = outcome.release;
                download(*available_, token);
            });
        });
    }

private:
    QString upToDateText() const {
        return L10n::isChinese()
                   ? QStringLiteral("已是最新版本 v") + env_.version
                   : QStringLiteral("Up to date (v") + env_.version + QStringLiteral(")");
    }

    void setStatus(const QString& text) {
        status_ = text;
        publish();
    }

    void publish() { emit stateChanged(); }

    // busy_ is cleared before anyone is told, so a listener that asks isBusy() sees false and may
    // start the next run at once. onUpdateStateChanged is called only here, at the end of a run,
    // and not for each status text.
    void endBusy() {
        busy_ = false;
        publish();
        if (onUpdateStateChanged)
            onUpdateStateChanged();
    }

    // Can end an install at any stage. Before download() has made the folder work_ is empty, and
    // then only the message is shown.
    void fail(const QString& message) {
        // A failed install takes its work folder with it: it sits beside the installed bundle.
        if (!work_.isEmpty()) {
            QDir(work_).removeRecursively();
            work_.clear();
        }
        setStatus(message);
        endBusy();
    }

    std::unique_ptr<model::NetworkSession> newSession() {
        // The port is asked for each session, so a changed proxy setting applies from the next
        // request on.
        const std::optional<int> port = proxyPortProvider ? proxyPortProvider() : std::nullopt;
        return model::CloudflareBootstrap::makeSession(port, false);
    }

    void get(QNetworkRequest request, HttpFetchOptions options,
             std::function<void(HttpResult)> done) {
        // The callback below shares ownership of the session. Without that it would be destroyed
        // when get() returns, while the fetch still needs its network access.
        auto session = std::shared_ptr<model::NetworkSession>(newSession());
        options.sslConfiguration = env_.sslConfiguration;
        httpGet(session->networkAccess(), std::move(request), std::move(options), this,
                [session, done = std::move(done)](HttpResult result) mutable {
                    // The session goes once the answer is in.
                    done(std::move(result));
                    // The empty lambda holds the session until the event loop runs again, so it is
                    // not destroyed inside a signal of its own reply.
                    QTimer::singleShot(0, [session] {});
                });
    }

    QNetworkRequest request(const QUrl& url, const QByteArray& accept) const {
        QNetworkRequest request(url);
        request.setRawHeader("Accept", accept);
        request.setRawHeader("User-Agent", "Quorix/" + env_.version.toUtf8());
        return request;
    }

    // With a saved token `done` runs before this method returns; otherwise it runs later. Callers
    // must therefore have set busy_ and everything else `done` relies on beforehand.
    void resolveToken(std::function<void(std::optional<QString>, QString)> done) {
        const QString saved = loadSavedToken(env_.tokenFile);
        if (!saved.isEmpty()) {
            done(saved, L10n::pick(QStringLiteral("Saved Token"), QStringLiteral("已保存令牌")));
            return;
        }
        const QStringList programs = env_.ghPrograms;
        // tokenFromGh blocks for up to 10 s per program, about a minute if all six of the default
        // environment hang, so it runs off the updater's thread.
        inBackground<std::optional<QString>>(
            this, [programs] { return tokenFromGh(programs); },
            [done = std::move(done)](std::optional<QString> token) {
                if (token)
                    done(token, QStringLiteral("gh CLI"));
                else
                    done(std::nullopt,
                         L10n::pick(QStringLiteral("None"), QStringLiteral("未检测到")));
            });
    }

    // The feed comes first even when a token is present; the token serves only the second attempt
    // at GitHub.
    void fetchLatestRelease(std::optional<QString> token, std::function<void(Outcome)> done) {
        fetchFeed([this, token, done = std::move(done)](Outcome feed) {
            if (feed.release) {
                tokenSourceLabel_ =
                    L10n::pick(QStringLiteral("Official CDN"), QStringLiteral("官方加速源"));
                return done(std::move(feed));
            }
            // Without a token the feed's error is what the user sees. With one, the feed's error
            // is dropped and GitHub's answer decides.
            if (!token || token->isEmpty())
                return done(
                    {std::nullopt, L10n::pick(QStringLiteral("Unable to check for updates: "),
                                              QStringLiteral("暂时无法检查更新：")) +
                                       feed.error});
            fetchGitHub(*token, done);
        });
    }

    void fetchFeed(std::function<void(Outcome)> done) {
        // A blank custom address counts as not set and gives way to the default feed.
        QString text = customFeedURL.trimmed();
        if (text.isEmpty())
            text = env_.defaultFeedURL;
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
            return done({std::nullopt, L10n::pick(QStringLiteral("Invalid update feed URL."),
                                                  QStringLiteral("更新源地址无效。"))});
        get(request(url, "application/json"), checkOptions(),
            [done = std::move(done)](HttpResult result) {
                if (result.failure)
                    return done({std::nullopt, *result.failure});
                std::optional<Release> release;
                if (result.status == 200)
                    release = parseFeedRelease(result.body);
                // This covers a wrong status as well as a 200 whose document describes no release;
                // the latter is shown as "HTTP 200".
                if (!release)
                    return done(
                        {std::nullopt,
                         L10n::isChinese()
                             ? QStringLiteral("更新源暂不可用（HTTP %1）。").arg(result.status)
                             : QStringLiteral("Update feed returned HTTP %1.").arg(result.status)});
                done({release, {}});
            });
    }

    static HttpFetchOptions checkOptions() {
        HttpFetchOptions options;
        // A check gets 60 s in all, redirects included, while a download keeps the default of 600
        // s.
        options.wholeTimeoutMs = 60'000;
        return options;
    }

    QString repository() const { return env_.repoOwner + QLatin1Char('/') + env_.repoName; }

    void fetchGitHub(const QString& token, std::function<void(Outcome)> done) {
        const QUrl url(env_.apiBase + QStringLiteral("/repos/") + repository() +
                       QStringLiteral("/releases/latest"));
        QNetworkRequest req = request(url, "application/vnd.github+json");
        // httpGet removes this header when a redirect leads to another scheme, host or port.
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        get(req, checkOptions(), [this, done = std::move(done)](HttpResult result) {
            if (result.failure)
                return done({std::nullopt, L10n::pick(QStringLiteral("Cannot reach GitHub: "),
                                                      QStringLiteral("连不上 GitHub：")) +
                                               *result.failure});
            if (result.status == 401)
                return done(
                    {std::nullopt,
                     L10n::pick(
                         QStringLiteral("GitHub update token is invalid or expired."),
                         QStringLiteral("GitHub 更新令牌无效或已过期，请在设置中重新填写。"))});
            // GitHub also answers 404 for a private repository the token may not read, so the text
            // names both causes.
            if (result.status == 404)
                return done(
                    {std::nullopt,
                     L10n::isChinese()
                         ? QStringLiteral(
                               "未找到 %1 的发布版本（若是私有仓库请在设置填写 GitHub Token）。")
                               .arg(repository())
                         : QStringLiteral("No release found in %1 (or token lacks access).")
                               .arg(repository())});
            std::optional<Release> release;
            if (result.status == 200)
                release = parseGitHubRelease(result.body);
            if (!release)
                return done(
                    {std::nullopt,
                     L10n::isChinese()
                         ? QStringLiteral("读取最新版本失败（HTTP %1）。").arg(result.status)
                         : QStringLiteral("Failed to read latest release (HTTP %1).")
                               .arg(result.status)});
            done({release, {}});
        });
    }

    // --- install ---

    // The installed bundle: the folder holding the executable, only when it is a Quorix.app
    // with a manifest; and its parent must be writable.
    std::optional<QString> installedBundle() const {
        const QFileInfo exe(env_.executablePath);
        const QString bundle = exe.absolutePath();
        if (QFileInfo(bundle).fileName() != kBundleName ||
            !QFileInfo(bundle + QStringLiteral("/_CodeSignature/manifest")).isFile())
            return std::nullopt;
        // Moving the bundle changes entries of its parent: for /opt/Quorix.app it is /opt that
        // must be writable.
        if (::access(QFile::encodeName(QFileInfo(bundle).absolutePath()).constData(), W_OK) != 0)
            return std::nullopt;
        return bundle;
    }

    // The folder is taken from the executable's path because installedBundle() has just given
    // none. Both values go into one arg call, so a "%2" within the path is not taken for a
    // placeholder.
    QString noWriteText(const Release& release) const {
        const QString bundle = QFileInfo(env_.executablePath).absolutePath();
        return L10n::isChinese()
                   ? QStringLiteral("没有权限替换 %1，请手动安装 v%2。")
                         .arg(bundle, release.version)
                   : QStringLiteral("No write permission for %1. Please install v%2 manually.")
                         .arg(bundle, release.version);
    }

    void download(const Release& release, std::optional<QString> token) {
        setStatus(L10n::pick(QStringLiteral("Downloading v%1..."), QStringLiteral("正在下载 v%1…"))
                      .arg(release.version));
        // Checked before anything is created or fetched, so a bundle that cannot be replaced costs
        // no download.
        const auto bundle = installedBundle();
        if (!bundle)
            return fail(noWriteText(release));
        // The work folder sits beside the installed bundle, so every rename stays on its
        // file system.
        QByteArray pattern =
            QFile::encodeName(QFileInfo(*bundle).absolutePath() +
                              QStringLiteral("/.quorix-update-%1-XXXXXX").arg(release.build));
        // mkdtemp writes the chosen name over the X's in `pattern` and creates the folder with
        // mode 0700, which the helper's work folder needs. The name is therefore read back from
        // the same buffer.
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail(QString::fromLocal8Bit(strerror(errno)));
        const QString work = QFile::decodeName(pattern);
        // Remembered at once so that any later fail() removes the folder. The stages get their own
        // copy of the path.
        work_ = work;
        const QString archive = work + QStringLiteral("/Quorix.zip");
        // The fetch holds only a raw pointer to this file, so the completion callback shares
        // ownership to keep it alive until the transfer has ended.
        auto file = std::make_shared<QFile>(archive);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(file->errorString());

        // GitHub's asset address answers with a JSON description unless application/octet-stream
        // is asked for.
        QNetworkRequest req =
            request(release.asset, release.isPublicFeed ? QByteArray("*/*")
                                                        : QByteArray("application/octet-stream"));
        // The token goes out only for a GitHub asset, never to the host of a public feed.
        const bool sendToken = !release.isPublicFeed && token && !token->isEmpty();
        if (sendToken)
            req.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        HttpFetchOptions options;
        options.sink = file.get();
        const QString version = release.version;
        // Each progress report replaces the status text and so also emits stateChanged.
        options.progress = [self = QPointer(this), version](qint64 got, qint64 total) {
            if (self)
                self->setStatus(downloadProgressText(version, got, total));
        };
        get(req, options, [this, release, token, work, archive, file](HttpResult result) {
            // Closing flushes buffered bytes and must come first: the next stage reads this path
            // or lets curl write to it.
            file->close();
            if (!result.failure && result.status == 200)
                return verifyDigest(release, work, archive);
            const QString firstError =
                result.failure
                    ? *result.failure
                    : (L10n::isChinese()
                           ? QStringLiteral("下载失败（HTTP %1）。").arg(result.status)
                           : QStringLiteral("Download failed (HTTP %1).").arg(result.status));
            // Every kind of failure gets the second attempt, an HTTP error as well as a broken
            // connection. The first reason is passed on for the final message.
            curlFallback(release, token, work, archive, firstError);
        });
    }

    void curlFallback(const Release& release, std::optional<QString> token, const QString& work,
                      const QString& archive, const QString& firstError) {
        setStatus(L10n::pick(QStringLiteral("Retrying download via curl..."),
                             QStringLiteral("正在切换 curl 重试下载…")));
        CurlDownload curl;
        curl.program = env_.curlProgram;
        curl.environment = env_.curlEnvironment;
        curl.proxyPort = proxyPortProvider ? proxyPortProvider() : std::nullopt;
        curl.userAgent = "Quorix/" + env_.version.toUtf8();
        curl.url = release.asset;
        curl.archivePath = archive;
        curl.publicFeed = release.isPublicFeed;
        // Left empty for a public feed, by the same rule as in download().
        if (!release.isPublicFeed && token)
            curl.token = *token;
        inBackground<bool>(
            this, [curl] { return runCurlDownload(curl); },
            [this, release, work, archive, firstError](bool ok) {
                // runCurlDownload tells only whether it worked, so the message gives the reason of
                // the first attempt.
                if (!ok)
                    return fail(L10n::isChinese()
                                    ? QStringLiteral("下载 v%1 失败：%2。请检查网络连接是否正常。")
                                          .arg(release.version, firstError)
                                    : QStringLiteral("Download failed: %1. Check network or proxy.")
                                          .arg(firstError));
                verifyDigest(release, work, archive);
            });
    }

    void verifyDigest(const Release& release, const QString& work, const QString& archive) {
        // Without a digest, as with every release from parseGitHubRelease, the archive goes
        // straight to unpacking. The bundle's signature is still checked after that.
        if (!release.sha256 || release.sha256->isEmpty())
            return unpack(release, work, archive);
        inBackground<QString>(
            this,
            [archive] {
                QFile file(archive);
                // An unreadable archive gives an empty digest. The expected one is not empty here,
                // so this ends as a mismatch.
                if (!file.open(QIODevice::ReadOnly))
                    return QString();
                QCryptographicHash hash(QCryptographicHash::Sha256);
                hash.addData(&file);
                // toHex writes lowercase, which matches the digest that parseFeedRelease has
                // lowercased.
                return QString::fromLatin1(hash.result().toHex());
            },
            [this, release, work, archive](QString digest) {
                if (digest != *release.sha256)
                    return fail(
                        L10n::pick(QStringLiteral("Update checksum mismatch; download aborted."),
                                   QStringLiteral("安装包 SHA-256 校验失败，已中止安装。")));
                unpack(release, work, archive);
            });
    }

    void unpack(const Release& release, const QString& work, const QString& archive) {
        inBackground<bool>(
            this, [work, archive] { return unpackBundle(archive, work); },
            [this, release, work](bool ok) {
                const QString newBundle = work + QLatin1Char('/') + kBundleName;
                const QFileInfo info(newBundle);
                // isDir() follows symbolic links, so a link to some folder would pass it;
                // isSymLink() rules that out. An archive without the expected folder fails here
                // too.
                if (!ok || !info.isDir() || info.isSymLink())
                    return fail(L10n::pick(QStringLiteral("Failed to extract update package."),
                                           QStringLiteral("安装包解压失败。")));
                verifySignature(release, work, newBundle);
            });
    }

    static bool unpackBundle(const QString& archive, const QString& work) {
        // Close-on-exec keeps both descriptors out of programs that other threads may start
        // meanwhile.
        const int archiveFd = ::open(QFile::encodeName(archive).constData(), O_RDONLY | O_CLOEXEC);
        const int dirFd =
            ::open(QFile::encodeName(work).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = false;
        if (archiveFd >= 0 && dirFd >= 0) {
            // The limits bound the number of entries and the unpacked size, and name the one
            // top-level folder that is wanted.
            platform::ExtractLimits limits;
            limits.maxEntries = kMaxArchiveEntries;
            limits.maxTotalBytes = kMaxUnpackedBytes;
            limits.onlyTopLevelName = kBundleName;
            // extract() returns a value only on failure, hence the negation.
            ok = !platform::makeZipArchiver()->extract(archiveFd, dirFd, limits).has_value();
        }
        if (archiveFd >= 0)
            ::close(archiveFd);
        if (dirFd >= 0)
            ::close(dirFd);
        return ok;
    }

    void verifySignature(const Release& release, const QString& work, const QString& newBundle) {
        setStatus(
            L10n::pick(QStringLiteral("Verifying signature..."), QStringLiteral("正在校验签名…")));
        // There are three outcomes: no value when the bundle could not be inspected, 0 when it is
        // accepted, and any other number as a rejection that is shown to the user. Nothing
        // installed has been touched up to this point.
        const std::optional<int> verdict = verifyBundle(newBundle, env_.trustedKeys);
        if (!verdict)
            return fail(L10n::pick(QStringLiteral("Failed to inspect update signature."),
                                   QStringLiteral("检查新版本签名失败。")));
        if (*verdict != 0)
            return fail(
                L10n::isChinese()
                    ? QStringLiteral("新版本签名与当前版本不一致（%1），已中止安装。").arg(*verdict)
                    : QStringLiteral("Update signature mismatch (%1); update aborted.")
                          .arg(*verdict));
        setStatus(L10n::isChinese() ? QStringLiteral("正在安装 v%1 并重启…").arg(release.version)
                                    : QStringLiteral("Installing v%1...").arg(release.version));
        swapAndRelaunch(release, work, newBundle);
    }

    void swapAndRelaunch(const Release& release, const QString& work, const QString& newBundle) {
        // Looked up again because the installed folder or its permissions may have changed since
        // the download began.
        const auto bundle = installedBundle();
        if (!bundle)
            return fail(noWriteText(release));
        HelperLaunch launch;
        launch.workFolder = work;
        launch.installedBundle = *bundle;
        launch.newBundle = newBundle;
        launch.logFile = env_.logFile;
        // An empty text means the helper is running and already waiting for this process to end.
        const QString error = startReplacementHelper(launch);
        if (!error.isEmpty())
            return fail(error);
        // From here the helper owns the work folder.
        work_.clear();
        if (onBeforeQuit)
            onBeforeQuit();
        // Quitting waits for the next turn of the event loop, so endBusy() below still runs first.
        // When quitApplication is not set, the helper goes on waiting until the process ends in
        // some other way.
        if (env_.quitApplication)
            QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
        endBusy();
    }

    UpdaterEnvironment env_;
    QTimer timer_;
    bool busy_ = false;
    QString status_;
    QString tokenSourceLabel_;
    // Survives failed checks and failed installs, so a second attempt to install can skip the
    // search.
    std::optional<Release> available_;
    // The folder of the running install, which fail() deletes. Empty when there is none or once
    // the helper has taken it over.
    QString work_;
};

}  // namespace

// Writes to the default environment's file. An updater made with a different tokenFile does not
// see this token.
void Updater::saveGitHubToken(const QString& token) {
    saveToken(defaultUpdaterEnvironment().tokenFile, token);
}

QString Updater::loadSavedGitHubToken() {
    return loadSavedToken(defaultUpdaterEnvironment().tokenFile);
}

QUrl Updater::tokenPage() {
    // The owner macro must be a string literal, because it is joined with its neighbours at
    // compile time; %20 stands for the spaces in the prefilled texts.
    return QUrl(
        QStringLiteral("https://github.com/settings/personal-access-tokens/new"
                       "?name=Quorix%20updates"
                       "&description=Lets%20Quorix%20download%20its%20updates"
                       "&target_name=" QUORIX_UPDATE_REPO_OWNER "&expires_in=none&contents=read"));
}

std::unique_ptr<Updater> makeUpdater(UpdaterEnvironment environment) {
    return std::make_unique<LinuxUpdater>(std::move(environment));
}

std::unique_ptr<Updater> makeUpdater() {
    return makeUpdater(defaultUpdaterEnvironment());
}

UpdaterEnvironment defaultUpdaterEnvironment() {
    UpdaterEnvironment env;
    // Test runs name a feed of their own here, so that no program they start asks the real one.
    env.defaultFeedURL = qEnvironmentVariableIsSet("QUORIX_UPDATE_FEED_URL")
                             ? qEnvironmentVariable("QUORIX_UPDATE_FEED_URL")
                             : QStringLiteral(QUORIX_UPDATE_FEED_URL);
    env.apiBase = QStringLiteral("https://api.github.com");
    env.repoOwner = QStringLiteral(QUORIX_UPDATE_REPO_OWNER);
    env.repoName = QStringLiteral(QUORIX_UPDATE_REPO_NAME);
    // Resolves the link to the real file, so a start through a symbolic link still leads
    // installedBundle() to the actual bundle folder.
    env.executablePath = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const auto info = base::readWholeFile(QFileInfo(env.executablePath).absolutePath() +
                                          QStringLiteral("/Info.json"));
    // A missing or malformed Info.json gives an empty object, and with it version "2.0.0" and
    // build 0. Any release with a positive build then counts as newer.
    const QJsonObject object = info ? QJsonDocument::fromJson(*info).object() : QJsonObject();
    env.version = object[QStringLiteral("version")].isString()
                      ? object[QStringLiteral("version")].toString()
                      : QStringLiteral("2.0.0");
    bool ok = false;
    // Going through a text accepts the build as the number 47 and as the string "47". Anything
    // that is not a whole number, such as 47.5, becomes 0.
    const int build = object[QStringLiteral("build")].toVariant().toString().toInt(&ok, 10);
    env.build = ok ? build : 0;
    env.trustedKeys = builtInUpdateKeys();
    env.homeDirectory = QDir::homePath();
    env.tokenFile = env.homeDirectory + QStringLiteral("/.config/quor-remote/github-update.token");
    // The order matters: tokenFromGh takes the first program that prints a token.
    env.ghPrograms = {QStringLiteral("gh"),
                      QStringLiteral("/usr/local/bin/gh"),
                      env.homeDirectory + QStringLiteral("/.local/bin/gh"),
                      QStringLiteral("/home/linuxbrew/.linuxbrew/bin/gh"),
                      QStringLiteral("/usr/bin/gh"),
                      QStringLiteral("/snap/bin/gh")};
    // The folder need not exist yet, since the helper script creates it before it writes a line.
    env.logFile = env.homeDirectory + QStringLiteral("/.local/state/quorix/update.log");
    return env;
}

}  // namespace update
