#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace update {

// The application's software update, as the shell and the main window use it: it checks a
// release feed, publishes a newer release and installs it, then quits through its hooks.
// Main thread only.
class Updater : public QObject {
    Q_OBJECT

public:
    // A release newer than the running build.
    struct Release {
        // Without a leading "v".
        QString version;
        // The only thing compared with the running build.
        int build = 0;
        QString notes;
        // The zip of the new Quorix.app.
        QUrl asset;
        // Lower-case hex SHA-256 of the zip; only a feed release has one.
        std::optional<QString> sha256;
        bool isPublicFeed = false;

        bool operator==(const Release&) const = default;
    };

    ~Updater() override = default;

    // The user's releases token in ~/.config/quor-remote/github-update.token, for the settings
    // tab: saved trimmed and private, deleted when blank; "" when there is none.
    static void saveGitHubToken(const QString& token);
    static QString loadSavedGitHubToken();
    // The page that makes a read-only token for the releases repository.
    static QUrl tokenPage();

    // Set by the shell at launch, before start().
    // The update feed; trimmed when used, empty for the built-in default.
    QString customFeedURL;
    // The local proxy port for each of the updater's HTTP sessions, none for a direct one.
    std::function<std::optional<int>()> proxyPortProvider;
    // Runs after the replacement helper has been launched, just before the application quits.
    std::function<void()> onBeforeQuit;
    // Runs after each change of the published state.
    std::function<void()> onUpdateStateChanged;

    // The first check 15 s later, then one every 6 hours.
    virtual void start() = 0;
    virtual void checkForUpdates(bool userInitiated) = 0;
    virtual std::optional<Release> availableRelease() const = 0;
    virtual void installAvailableUpdate() = 0;
    // The last progress or error message, empty for none; and whether a check or an install
    // runs. Both change with stateChanged.
    virtual QString status() const { return {}; }
    virtual bool isBusy() const { return false; }
    // Where the last check got its answer or its token ("Saved Token", "gh CLI", ...).
    virtual QString tokenSourceLabel() const { return {}; }
    // The running version and build (0 when the build number is missing or not a number).
    virtual QString runningVersion() const { return {}; }
    virtual int runningBuild() const { return 0; }

signals:
    void stateChanged();
};

// Where the updater looks and what it trusts. makeUpdater() fills it for this build; tests give
// their own stand-ins of the feed, the releases API, the keys and the installed bundle.
struct UpdaterEnvironment {
    QString defaultFeedURL;
    // The releases API's base ("https://api.github.com") and the repository in it.
    QString apiBase;
    QString repoOwner;
    QString repoName;
    // The running version and build.
    QString version;
    int build = 0;
    // The running executable; only one inside a Quorix.app holding a manifest is replaced.
    QString executablePath;
    // PEM public keys a new bundle's manifest must be signed by; empty refuses every update.
    QByteArray trustedKeys;
    QString homeDirectory;
    // The saved token.
    QString tokenFile;
    // Tried in order for "gh auth token": a bare name is looked up in PATH.
    QStringList ghPrograms;
    QString curlProgram = QStringLiteral("curl");
    // Extra environment for curl (tests give CURL_CA_BUNDLE).
    QStringList curlEnvironment;
    // For every https request of Qt; none keeps the system's.
    std::optional<QSslConfiguration> sslConfiguration;
    // Where the replacement helper appends its log.
    QString logFile;
    // Whether installing asks Qt to quit once the helper runs (tests quit by themselves).
    bool quitApplication = true;
};

// The environment of this build: the built-in feed and keys, the bundle of /proc/self/exe.
UpdaterEnvironment defaultUpdaterEnvironment();

// The updater of this build.
std::unique_ptr<Updater> makeUpdater();
std::unique_ptr<Updater> makeUpdater(UpdaterEnvironment environment);

}  // namespace update
