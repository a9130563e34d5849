/*
 * Drives the updater end to end against two local HTTPS servers. The suite set-up makes a
 * certificate authority, a server certificate and signing keys, then starts the servers; each test
 * writes their routes, builds an Updater from env_, pumps the main queue until it is idle, and
 * checks the status and the logged requests. InstallTest adds an installed, signed bundle and
 * follows downloads through verification to the swap. The last tests run the helper script and the
 * zip extractor directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "base/ChildProcess.h"
#include "base/L10n.h"
#include "base/PrivateFile.h"
#include "platform/ZipArchiver.h"
#include "update/BundleSignature.h"
#include "update/GitHubToken.h"
#include "update/ReplacementHelper.h"
#include "update/Updater.h"

namespace {

using namespace std::chrono_literals;

const QString kToken = QStringLiteral("ghp_standinSecret0123456789");

// Runs a script with positional arguments. `-e` ends it at the first failing command, and the
// extra "sh" fills $0, so that the first entry of `args` arrives as $1.
base::ChildProcessResult sh(const QString& script, const QStringList& args = {},
                            const QString& cwd = {}) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = QStringList{QStringLiteral("-ec"), script, QStringLiteral("sh")} + args;
    request.workingDirectory = cwd;
    request.timeout = 60s;
    return base::runProcess(request);
}

// Creates missing parent folders and replaces any old content. A failed open is a fatal assertion,
// but that only leaves this function; the calling test goes on.
void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Reads one JSON object per line. A missing file gives an empty list, which is how "no requests
// yet" looks after setRoutes. The text after the last newline is an empty piece and is skipped.
QList<QJsonObject> readLog(const QString& path) {
    QList<QJsonObject> lines;
    const QByteArray data = base::readWholeFile(path).value_or(QByteArray());
    for (const QByteArray& line : data.split('\n')) {
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

// One stand-in server: its routes are rewritten by the test, its log read back.
struct StandIn {
    QString host;
    QString routes;
    QString log;
    // Known only once the server has printed it, so url() gives a usable address only after the
    // suite set-up has read that line.
    int port = 0;
    std::unique_ptr<support::HelperProcess> process;

    QString url(const QString& path) const {
        return QStringLiteral("https://%1:%2%3").arg(host).arg(port).arg(path);
    }
    // Removing the log along with the change of routes makes requests() cover only what arrives
    // under the new table. Call it while no updater is busy, or a late request is counted for the
    // wrong table.
    void setRoutes(const QJsonObject& table) const {
        write(routes, QJsonDocument(table).toJson());
        QFile::remove(log);
    }
    QList<QJsonObject> requests() const { return readLog(log); }
};

// Keys, certificates and servers are static and shared by the tests of a suite, while home folder,
// environment and counters are new for each test. GoogleTest runs the inherited suite set-up again
// for InstallTest, so the static members must be ready for reuse after the tear-down.
class UpdaterTest : public ::testing::Test {
protected:
    static inline QTemporaryDir* dir = nullptr;
    static inline StandIn* servers[2] = {nullptr, nullptr};
    static inline QString keyPem, publicPem, foreignKeyPem;

    static QString path(const QString& name) { return dir->filePath(name); }

    static void SetUpTestSuite() {
        // Statuses are compared as English text, so the language is pinned for the whole suite.
        base::L10n::overrideForTesting(false);
        dir = new QTemporaryDir;
        // One certificate names both loopback addresses, so both servers pass host name checks
        // under the same authority. sign.key makes the packages that are to be accepted.
        // foreign.key is just as valid a key, but its public half is never handed to the updater.
        const auto made = sh(QStringLiteral(R"(
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=update-test-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
    -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile san.ext -out server.pem 2>/dev/null
openssl genpkey -algorithm ed25519 -out sign.key
openssl pkey -in sign.key -pubout -out sign.pub
openssl genpkey -algorithm ed25519 -out foreign.key
)"),
                             {}, dir->path());
        ASSERT_TRUE(made.succeeded()) << made.standardError.toStdString();
        keyPem = path(QStringLiteral("sign.key"));
        publicPem = path(QStringLiteral("sign.pub"));
        foreignKeyPem = path(QStringLiteral("foreign.key"));
        // Two addresses count as two hosts. That lets a test send a redirect across hosts and see
        // which headers still arrive.
        const QString hosts[2] = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        for (int i = 0; i < 2; ++i) {
            auto* server = new StandIn;
            server->host = hosts[i];
            server->routes = path(QStringLiteral("routes%1.json").arg(i));
            server->log = path(QStringLiteral("requests%1.jsonl").arg(i));
            // The server is given this path at its start, so an empty table is there before the
            // process is.
            write(server->routes, "{}");
            support::HelperOptions options;
            options.talk = true;
            // The server learns the token through its environment and not through an argument. The
            // curl test later reads the secretInCmdline flag from its log.
            options.environment["STANDIN_SECRET"] = kToken.toStdString();
            server->process = std::make_unique<support::HelperProcess>(
                "/usr/bin/python3",
                std::vector<std::string>{
                    FIXTURES_DIR "/update-standin.py", "--host", hosts[i].toStdString(), "--routes",
                    server->routes.toStdString(), "--log", server->log.toStdString(), "--cert",
                    path(QStringLiteral("server.pem")).toStdString(), "--key",
                    path(QStringLiteral("server.key")).toStdString()},
                path(QStringLiteral("standin%1.log").arg(i)).toStdString(), options);
            // No port is passed in; the server reports the one it listens on as its first line of
            // output. Waiting for that line also means no test talks to a server that is not up
            // yet.
            const auto line = server->process->readLine(10s);
            ASSERT_TRUE(line.has_value());
            server->port = std::stoi(*line);
            // Stored only after a complete start, so a set-up that stopped early leaves a null
            // entry for SetUp to find.
            servers[i] = server;
        }
    }

    static void TearDownTestSuite() {
        // The loop variable is a reference to the array's own pointer, so the null lands in the
        // array and a later suite cannot mistake a deleted server for a live one. The servers go
        // before `dir`, which holds their routes and logs.
        for (auto*& server : servers) {
            delete server;
            server = nullptr;
        }
        delete dir;
        base::L10n::overrideForTesting(std::nullopt);
    }

    void SetUp() override {
        // Stops the test here if the suite set-up broke off, before the null pointers are used
        // below.
        ASSERT_TRUE(servers[0] && servers[1]);
        home_ = std::make_unique<QTemporaryDir>();
        // Feed and releases API share the first server and are told apart by path: apiBase is just
        // scheme, host and port, for which url() is given an empty path.
        env_.defaultFeedURL = servers[0]->url(QStringLiteral("/latest.json"));
        env_.apiBase = servers[0]->url(QString());
        env_.repoOwner = QStringLiteral("team");
        env_.repoName = QStringLiteral("releases");
        env_.version = QStringLiteral("2.0.0");
        // Offers are decided against this number: a release "2.0.101" has build 101 and is newer,
        // while one ending in 100 is not.
        env_.build = 100;
        env_.homeDirectory = home_->path();
        env_.tokenFile = home_->filePath(QStringLiteral("token"));
        // With no programs listed, a `gh` installed and logged in on the developer's machine
        // cannot supply a token and change the outcome.
        env_.ghPrograms = {};
        // Downloads can go through curl or through Qt, and each has its own trust settings. curl
        // gets the test authority by environment variable, Qt by the SSL configuration below;
        // without both, one of the paths would reject the servers' certificate.
        env_.curlEnvironment = {QStringLiteral("CURL_CA_BUNDLE=") + path(QStringLiteral("ca.pem"))};
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(path(QStringLiteral("ca.pem"))));
        env_.sslConfiguration = ssl;
        env_.logFile = home_->filePath(QStringLiteral("update.log"));
        // Lets an install run up to its quit step, where onBeforeQuit is counted, without ending
        // the test program itself.
        env_.quitApplication = false;
        // The servers outlive each test, so the routes and logs of the previous one are cleared
        // here.
        servers[0]->setRoutes({});
        servers[1]->setRoutes({});
    }

    // Tests change env_ before calling this. The callback holds `this`, so the updater must not
    // outlive the fixture.
    std::unique_ptr<update::Updater> makeUpdater() {
        auto updater = update::makeUpdater(env_);
        updater->onUpdateStateChanged = [this] { ++stateChanges_; };
        return updater;
    }

    // Call it after starting a check or install: an updater that has not begun is not busy, and
    // the wait would end at once. Pumping the main queue matters because the updater's work is
    // completed there; a plain sleep would never see it finish.
    static void waitIdle(update::Updater& updater) {
        ASSERT_TRUE(support::runMainQueueUntil(60s, [&] { return !updater.isBusy(); }));
    }

    // Without a checksum the key is left out altogether, so the updater sees an absent field and
    // not an empty one.
    static QJsonObject feed(const QString& version, const QString& url,
                            const QString& sha256 = {}) {
        QJsonObject document{{QStringLiteral("version"), version}, {QStringLiteral("url"), url}};
        if (!sha256.isEmpty())
            document[QStringLiteral("sha256")] = sha256;
        return document;
    }

    // The body is stored as text inside the route table, so route({}, 500) answers with "{}" and
    // status 500.
    static QJsonObject route(const QJsonObject& body, int status = 200) {
        return {{QStringLiteral("status"), status},
                {QStringLiteral("body"), QString::fromUtf8(QJsonDocument(body).toJson())}};
    }

    static QJsonObject redirect(const QString& to, int status = 302) {
        return {{QStringLiteral("status"), status},
                {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), to}}}};
    }

    static QJsonObject fileRoute(const QString& file, int failFirst = 0) {
        return {{QStringLiteral("bodyFile"), file}, {QStringLiteral("failFirst"), failFirst}};
    }

    // A signed bundle made by scripts/package into `folder`, whose program is a script that
    // records its environment into `record` and stays a while for the helper to see it.
    static QString package(const QString& folder, const QString& version, int build,
                           const QString& key, const QString& record = QStringLiteral("/dev/null"),
                           QString program = {}) {
        // The default program writes its environment to a .tmp file and renames it, so whoever
        // waits for the record finds it complete. The .pid file is written after that and needs a
        // wait of its own.
        if (program.isEmpty()) {
            program = folder + QStringLiteral("/program");
            write(program, "#!/bin/sh\nenv > '" + record.toUtf8() + ".tmp'\nmv '" +
                               record.toUtf8() + ".tmp' '" + record.toUtf8() + "'\necho $$ > '" +
                               record.toUtf8() + ".pid'\nsleep 5\n");
            // write() makes plain files, so the execute bit has to be added before the script can
            // run as the bundle's program.
            QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
        }
        const auto made = sh(QStringLiteral("\"$1\" --key \"$2\" --version \"$3\" --build \"$4\" "
                                            "--binary \"$5\" --out \"$6\""),
                             {QStringLiteral(PACKAGE_SCRIPT), key, version, QString::number(build),
                              program, folder});
        EXPECT_TRUE(made.succeeded()) << made.standardError.toStdString();
        // The first word the package script prints is the path of the zip it made; callers serve
        // that file as the release.
        return QString::fromUtf8(made.standardOutput).split(QLatin1Char(' ')).value(0);
    }

    // Packs the folder as it stands, with no new signature. That is how a bundle changed after
    // package() gets into an archive under its old signature. Each `raw` item is an entry name and
    // its content, joined by "=".
    static QString zip(const QString& out, const QString& folder, const QStringList& raw = {}) {
        const auto made =
            sh(QStringLiteral("python3 \"$@\""),
               QStringList{QStringLiteral(FIXTURES_DIR "/update-zip.py"), out, folder} + raw);
        EXPECT_TRUE(made.succeeded()) << made.standardError.toStdString();
        return out;
    }

    // Everything of a folder, byte for byte, as text to compare.
    static QByteArray snapshot(const QString& folder) {
        QByteArray all;
        QDirIterator it(folder,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList names;
        while (it.hasNext())
            names << it.next();
        // Directory iteration has no fixed order, so the names are sorted to make two snapshots
        // comparable.
        names.sort();
        for (const QString& name : names) {
            const QFileInfo info(name);
            // Each line holds path, permissions, link target and content in hex, so a changed mode
            // or a redirected link shows up as well as changed bytes. Links are not read through.
            // The path is part of the line, so only snapshots of the same folder can be equal.
            all += name.toUtf8() + ' ' + QByteArray::number(int(info.permissions())) + ' ' +
                   info.symLinkTarget().toUtf8() + ' ' +
                   (info.isFile() && !info.isSymLink()
                        ? base::readWholeFile(name).value_or(QByteArray()).toHex()
                        : QByteArray()) +
                   '\n';
        }
        return all;
    }

    update::UpdaterEnvironment env_;
    std::unique_ptr<QTemporaryDir> home_;
    int stateChanges_ = 0;
};

TEST_F(UpdaterTest, UserCheckFindsANewerFeedReleaseWithoutSendingAToken) {
    // The token is saved although this check must not use it: the public feed is asked without an
    // authorization header even when a token is at hand. The padding is trimmed on saving.
    update::saveToken(env_.tokenFile, QStringLiteral("  ") + kToken + QStringLiteral("\n"));
    servers[0]->setRoutes({{QStringLiteral("/latest.json"),
                            route(feed(QStringLiteral("v2.1.147"),
                                       QStringLiteral("https://127.0.0.2/a.zip?X-Signature=1")))}});
    auto updater = makeUpdater();
    // A custom address of nothing but white space counts as unset, so the default feed is asked.
    updater->customFeedURL = QStringLiteral("  \n");
    updater->checkForUpdates(true);
    EXPECT_TRUE(updater->isBusy());
    EXPECT_EQ(updater->status(), QStringLiteral("Checking for updates..."));
    updater->checkForUpdates(true);  // dropped while one runs
    waitIdle(*updater);

    ASSERT_TRUE(updater->availableRelease());
    EXPECT_EQ(updater->availableRelease()->version, QStringLiteral("2.1.147"));
    EXPECT_EQ(updater->availableRelease()->build, 147);
    EXPECT_EQ(updater->status(), QStringLiteral("Update available: v2.1.147"));
    EXPECT_EQ(updater->tokenSourceLabel(), QStringLiteral("Official CDN"));
    // One state change and one logged request for two calls show that the second check was
    // dropped, not queued.
    EXPECT_EQ(stateChanges_, 1);
    const auto requests = servers[0]->requests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject headers = requests[0][QStringLiteral("headers")].toObject();
    EXPECT_FALSE(headers.contains(QStringLiteral("authorization")));
    EXPECT_EQ(headers[QStringLiteral("user-agent")].toString(), QStringLiteral("Quorix/2.0.0"));
    EXPECT_EQ(headers[QStringLiteral("accept")].toString(), QStringLiteral("application/json"));
}

// Only builds are compared. "2.0.101" is offered because 101 is above 100; "9.9.100" has build
// 100, equal to the installed one, so its higher version text does not help it. The second check
// must also clear the release found by the first.
TEST_F(UpdaterTest, AnEqualBuildIsNotOfferedAndWithdrawsAnEarlierOffer) {
    servers[0]->setRoutes(
        {{QStringLiteral("/latest.json"),
          route(feed(QStringLiteral("2.0.101"), QStringLiteral("https://x/a.zip")))}});
    auto updater = makeUpdater();
    updater->checkForUpdates(false);
    waitIdle(*updater);
    ASSERT_TRUE(updater->availableRelease());
    servers[0]->setRoutes(
        {{QStringLiteral("/latest.json"),
          route(feed(QStringLiteral("9.9.100"), QStringLiteral("https://x/a.zip")))}});
    updater->checkForUpdates(true);
    waitIdle(*updater);
    EXPECT_FALSE(updater->availableRelease());
    EXPECT_EQ(updater->status(), QStringLiteral("Up to date (v2.0.0)"));
}

TEST_F(UpdaterTest, FeedFailures) {
    struct Case {
        QString feedUrl;
        QJsonObject routes;
        QString status;
    };
    const QString feedUrl = servers[0]->url(QStringLiteral("/latest.json"));
    // No token is saved and no gh program is listed, so a failing feed ends the check here instead
    // of leading on to the releases API. In the third case the answer arrives with 200 but its
    // version is a number, so no release can be read and the message still carries the 200.
    const Case cases[] = {
        {QStringLiteral("not a url"),
         {},
         QStringLiteral("Unable to check for updates: Invalid update feed URL.")},
        {feedUrl,
         {{QStringLiteral("/latest.json"), route({}, 500)}},
         QStringLiteral("Unable to check for updates: Update feed returned HTTP 500.")},
        {feedUrl,
         {{QStringLiteral("/latest.json"),
           route({{QStringLiteral("version"), 3},
                  {QStringLiteral("url"), QStringLiteral("https://x/")}})}},
         QStringLiteral("Unable to check for updates: Update feed returned HTTP 200.")},
        // Plain http is never taken where https redirects to it.
        {feedUrl,
         {{QStringLiteral("/latest.json"),
           redirect(QStringLiteral("http://127.0.0.2:1/latest.json"))}},
         QStringLiteral("Unable to check for updates: Refused a redirect from https to http.")},
    };
    for (const Case& c : cases) {
        servers[0]->setRoutes(c.routes);
        auto updater = makeUpdater();
        updater->customFeedURL = c.feedUrl;
        // The same updater first checks on its own and then for the user: the same failure leaves
        // the status empty the first time and is spelled out the second time.
        updater->checkForUpdates(false);
        waitIdle(*updater);
        EXPECT_EQ(updater->status(), QString()) << "an automatic check fails silently";
        updater->checkForUpdates(true);
        waitIdle(*updater);
        EXPECT_EQ(updater->status(), c.status) << c.feedUrl.toStdString();
        EXPECT_EQ(updater->tokenSourceLabel(), QStringLiteral("None"));
    }
}

TEST_F(UpdaterTest, TheReleasesApiIsAskedWithTheTokenWhichACrossHostRedirectDrops) {
    update::saveToken(env_.tokenFile, kToken);
    QJsonObject latest{
        {QStringLiteral("tag_name"), QStringLiteral("v3.0.7")},
        {QStringLiteral("body"), QStringLiteral("notes")},
        {QStringLiteral("assets"),
         QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("app.ZIP")},
                                {QStringLiteral("url"), QStringLiteral("https://x/1")}},
                    QJsonObject{{QStringLiteral("name"), QStringLiteral("app.zip")},
                                {QStringLiteral("url"), QStringLiteral("https://x/2")}}}}};
    // The feed's 503 sends the updater to the releases API. From there it follows a 301 on the
    // same host and then a 307 to the other one, which makes three requests on the first server
    // and one on the second.
    servers[0]->setRoutes(
        {{QStringLiteral("/latest.json"), route({}, 503)},
         {QStringLiteral("/repos/team/releases/releases/latest"),
          redirect(servers[0]->url(QStringLiteral("/moved")), 301)},
         {QStringLiteral("/moved"), redirect(servers[1]->url(QStringLiteral("/latest")), 307)}});
    servers[1]->setRoutes({{QStringLiteral("/latest"), route(latest)}});
    // The tag v3.0.7 gives build 7, which would not be newer than the usual 100.
    env_.build = 6;
    auto updater = makeUpdater();
    updater->checkForUpdates(true);
    waitIdle(*updater);

    ASSERT_TRUE(updater->availableRelease()) << updater->status().toStdString();
    EXPECT_EQ(updater->availableRelease()->build, 7);
    EXPECT_EQ(updater->availableRelease()->asset, QUrl(QStringLiteral("https://x/2")));
    EXPECT_FALSE(updater->availableRelease()->isPublicFeed);
    EXPECT_EQ(updater->tokenSourceLabel(), QStringLiteral("Saved Token"));
    const auto first = servers[0]->requests();
    ASSERT_EQ(first.size(), 3);
    // Request 0 is the public feed, which gets no token even though one is saved.
    EXPECT_FALSE(
        first[0][QStringLiteral("headers")].toObject().contains(QStringLiteral("authorization")));
    // The API call and the redirect within its host both carry the token.
    for (int i : {1, 2})
        EXPECT_EQ(first[i][QStringLiteral("headers")]
                      .toObject()[QStringLiteral("authorization")]
                      .toString(),
                  QStringLiteral("Bearer ") + kToken);
    const auto second = servers[1]->requests();
    ASSERT_EQ(second.size(), 1);
    // The change of host drops the token but keeps the Accept header, so the redirected request
    // still asks for GitHub's JSON format.
    EXPECT_FALSE(
        second[0][QStringLiteral("headers")].toObject().contains(QStringLiteral("authorization")));
    EXPECT_EQ(second[0][QStringLiteral("headers")].toObject()[QStringLiteral("accept")].toString(),
              QStringLiteral("application/vnd.github+json"));
}

TEST_F(UpdaterTest, ReleasesApiAnswersBecomeTheirMessages) {
    update::saveToken(env_.tokenFile, kToken);
    // The answer has a tag but no assets each time, so even status 200 yields no usable release
    // and falls to the general message. 401 and 404 have wording of their own.
    const std::pair<int, QString> cases[] = {
        {401, QStringLiteral("GitHub update token is invalid or expired.")},
        {403, QStringLiteral("Failed to read latest release (HTTP 403).")},
        {404, QStringLiteral("No release found in team/releases (or token lacks access).")},
        {200, QStringLiteral("Failed to read latest release (HTTP 200).")},
    };
    for (const auto& [status, message] : cases) {
        servers[0]->setRoutes(
            {{QStringLiteral("/latest.json"), route({}, 500)},
             {QStringLiteral("/repos/team/releases/releases/latest"),
              route({{QStringLiteral("tag_name"), QStringLiteral("v1")}}, status)}});
        auto updater = makeUpdater();
        updater->checkForUpdates(true);
        waitIdle(*updater);
        EXPECT_EQ(updater->status(), message) << status;
    }
}

TEST_F(UpdaterTest, TokenLookupPassesOverFailingAndHungGhProgramsAndEndsTheirGroups) {
    const QString bin = home_->filePath(QStringLiteral("bin"));
    const QString childPid = home_->filePath(QStringLiteral("child.pid"));
    // Prints something before failing, so that output taken without regard to the exit code would
    // be caught.
    write(bin + QStringLiteral("/failing"), "#!/bin/sh\necho not-this\nexit 1\n");
    // The shell starts a sleep in the background, notes its pid and waits. Killing the shell alone
    // would leave that sleep running for 300 seconds, so the whole process group has to go.
    write(bin + QStringLiteral("/hung"),
          "#!/bin/sh\nsleep 300 &\necho $! > '" + childPid.toUtf8() + "'\nwait\n");
    // Answers only when called as `gh auth token` would be, and pads the token to show that it is
    // trimmed.
    write(bin + QStringLiteral("/good"),
          "#!/bin/sh\n[ \"$*\" = 'auth token' ] && echo '  tok-gh  '\n");
    for (const QString name :
         {QStringLiteral("failing"), QStringLiteral("hung"), QStringLiteral("good")})
        QFile::setPermissions(bin + QLatin1Char('/') + name, QFile::ReadOwner | QFile::ExeOwner);
    const auto started = std::chrono::steady_clock::now();
    const auto token =
        update::tokenFromGh({bin + QStringLiteral("/missing"), bin + QStringLiteral("/failing"),
                             bin + QStringLiteral("/hung"), bin + QStringLiteral("/good")});
    EXPECT_EQ(token, QStringLiteral("tok-gh"));
    // The hung program would hold things up for 300 seconds; finishing within 20 shows that the
    // lookup gives up on it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const pid_t child = base::readWholeFile(childPid).value_or("0").trimmed().toInt();
    // A missing pid file reads as 0, and kill() with pid 0 addresses the caller's own process
    // group, so the probe below would prove nothing.
    ASSERT_GT(child, 0);
    // Signal 0 only asks whether the process exists. A killed process still exists until it has
    // been reaped, so the check is repeated for up to 5 seconds.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return ::kill(child, 0) != 0; }))
        << "the hung program's own child was left running";
}

TEST(TokenFile, SavedPrivatelyTrimmedAndDeletedByBlanks) {
    QTemporaryDir home;
    // The folders a/b do not exist yet; saving has to create them.
    const QString file = home.filePath(QStringLiteral("a/b/github-update.token"));
    update::saveToken(file, QStringLiteral(" tok \n"));
    EXPECT_EQ(update::loadSavedToken(file), QStringLiteral("tok"));
    // In Qt's permission flags the two low hex digits belong to group and others, so a zero result
    // means that only the owner has access.
    EXPECT_EQ(QFile::permissions(file) & 0x0077, 0);
    update::saveToken(file, QStringLiteral(" \t"));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(update::loadSavedToken(file), QString());
}

}  // namespace

namespace {

// An installed v1 bundle, and a v2 release of it served by the stand-ins.
class InstallTest : public UpdaterTest {
protected:
    // The base set-up has to run first, since home_ and env_ are made there. Afterwards env_
    // points into a bundle signed with the trusted key.
    void SetUp() override {
        UpdaterTest::SetUp();
        installRoot_ = home_->filePath(QStringLiteral("apps"));
        QDir().mkpath(installRoot_);
        package(installRoot_, QStringLiteral("2.0.0"), 100, keyPem);
        // Packaging leaves its zip and program script beside the bundle. They are removed so that
        // Quorix.app is the folder's only entry, which expectInstalledUntouched relies on.
        QFile::remove(installRoot_ + QStringLiteral("/Quorix-2.0.0.zip"));
        QFile::remove(installRoot_ + QStringLiteral("/program"));
        env_.executablePath = installRoot_ + QStringLiteral("/Quorix.app/Quorix");
        env_.trustedKeys = base::readWholeFile(publicPem).value_or(QByteArray());
        before_ = snapshot(installRoot_ + QStringLiteral("/Quorix.app"));
        stage_ = home_->filePath(QStringLiteral("v2"));
        QDir().mkpath(stage_);
    }

    // Serves `archive` as the feed's v2.0.1 and runs an install to its end.
    std::unique_ptr<update::Updater> install(const QString& archive, const QString& sha256 = {}) {
        // The feed is on one host and the package on the other, as with a separate download
        // server. Routes are set before the updater starts, and no check is made beforehand:
        // installAvailableUpdate looks up the release itself.
        servers[1]->setRoutes({{QStringLiteral("/Quorix.zip"), fileRoute(archive)}});
        servers[0]->setRoutes(
            {{QStringLiteral("/latest.json"),
              route(feed(QStringLiteral("2.0.101"),
                         servers[1]->url(QStringLiteral("/Quorix.zip?X-Amz-Credential=secret")),
                         sha256))}});
        auto updater = makeUpdater();
        updater->onBeforeQuit = [this] { ++quits_; };
        updater->installAvailableUpdate();
        waitIdle(*updater);
        return updater;
    }

    void expectInstalledUntouched() {
        EXPECT_EQ(snapshot(installRoot_ + QStringLiteral("/Quorix.app")), before_);
        EXPECT_EQ(quits_, 0);
        // Hidden entries are listed too, because the updater's work folder has a name starting
        // with a dot.
        EXPECT_EQ(
            QDir(installRoot_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("Quorix.app")})
            << "a failed install leaves no work folder beside the bundle";
    }

    QString installRoot_;
    QString stage_;
    QByteArray before_;
    int quits_ = 0;
};

TEST_F(InstallTest, RefusedPackagesLeaveTheInstalledBundleAsItWas) {
    const QString signedZip = package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
    const QString bundle = stage_ + QStringLiteral("/Quorix.app");
    struct Case {
        const char* what;
        // A function and not a finished path, because the cases share stage_ and most of them
        // rebuild or alter it. Each archive has to be made just before its install.
        std::function<QString()> archive;
        QString sha256;
        QString status;
    };
    // The number tells the reason: 1 for a signature by a key that is not trusted, 2 for contents
    // that differ from what was signed, 3 for a link that leads out of the bundle.
    const QString mismatch = QStringLiteral("Update signature mismatch (%1); update aborted.");
    const Case cases[] = {
        {"checksum", [&] { return signedZip; }, QString(64, QLatin1Char('0')),
         QStringLiteral("Update checksum mismatch; download aborted.")},
        {"traversal",
         [&] {
             // "Quorix.app/.." is the unpack folder itself, and the second ".." is the folder
             // above it, so the entry would land outside.
             return zip(stage_ + QStringLiteral("/t.zip"), stage_,
                        {QStringLiteral("Quorix.app/../../escaped=x")});
         },
         {},
         QStringLiteral("Failed to extract update package.")},
        {"second top-level item",
         [&] {
             return zip(stage_ + QStringLiteral("/o.zip"), stage_, {QStringLiteral("Other/x=x")});
         },
         {},
         QStringLiteral("Failed to extract update package.")},
        {"foreign key",
         [&] {
             package(stage_, QStringLiteral("2.0.101"), 101, foreignKeyPem);
             return zip(stage_ + QStringLiteral("/f.zip"), stage_);
         },
         {},
         mismatch.arg(1)},
        {"extra file",
         [&] {
             package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
             // Every signed file is still intact here; an added file alone has to be enough for a
             // refusal.
             write(bundle + QStringLiteral("/extra.so"), "x");
             return zip(stage_ + QStringLiteral("/e.zip"), stage_);
         },
         {},
         mismatch.arg(2)},
        {"tampered file",
         [&] {
             package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
             // Changed after signing, so the higher build it claims must not count for anything.
             write(bundle + QStringLiteral("/Info.json"), R"({"version":"6.6.6","build":666})");
             return zip(stage_ + QStringLiteral("/m.zip"), stage_);
         },
         {},
         mismatch.arg(2)},
        {"link leaving the bundle",
         [&] {
             package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
             QFile::link(QStringLiteral("../../.."), bundle + QStringLiteral("/lib"));
             return zip(stage_ + QStringLiteral("/l.zip"), stage_);
         },
         {},
         mismatch.arg(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString archive = c.archive();
        auto updater = install(archive, c.sha256);
        EXPECT_EQ(updater->status(), c.status);
        EXPECT_FALSE(updater->isBusy());
        expectInstalledUntouched();
        // The check above covers the folder of the installed bundle; this one looks a level
        // higher, in case an entry climbed further.
        EXPECT_FALSE(QFile::exists(home_->filePath(QStringLiteral("escaped"))));
    }
}

TEST_F(InstallTest, ABuildWithoutKeysOrOutsideABundleRefusesEveryUpdate) {
    const QString archive = package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
    // The package is properly signed, but with no trusted keys there is nothing to check it
    // against, and that must end in a refusal.
    env_.trustedKeys.clear();
    EXPECT_EQ(install(archive)->status(), QStringLiteral("Failed to inspect update signature."));
    expectInstalledUntouched();

    // The keys are put back so that the second refusal can only come from where the program lies.
    env_.trustedKeys = base::readWholeFile(publicPem).value_or(QByteArray());
    const QString tree = home_->filePath(QStringLiteral("build/src/app"));
    QDir().mkpath(tree);
    // This program sits in an ordinary folder and not in an .app bundle. There is nothing to swap,
    // so the user is told to install by hand.
    env_.executablePath = tree + QStringLiteral("/Quorix");
    EXPECT_EQ(
        install(archive)->status(),
        QStringLiteral("No write permission for %1. Please install v2.0.101 manually.").arg(tree));
    // A work folder would be made beside the folder to be replaced, so its parent must still hold
    // "app" alone.
    EXPECT_EQ(QDir(home_->filePath(QStringLiteral("build/src")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("app")})
        << "no work folder is made";
}

TEST_F(InstallTest, AFailedDownloadIsRetriedByCurlWithTheTokenOnlyOnItsStandardInput) {
    update::saveToken(env_.tokenFile, kToken);
    const QString archive = package(stage_, QStringLiteral("2.0.101"), 101, keyPem);
    // Qt's attempt meets a 404; curl's probe is sent on to the blob host, which gets no token.
    servers[0]->setRoutes(
        {{QStringLiteral("/latest.json"), route({}, 500)},
         {QStringLiteral("/repos/team/releases/releases/latest"),
          route({{QStringLiteral("tag_name"), QStringLiteral("v2.0.101")},
                 {QStringLiteral("assets"),
                  QJsonArray{QJsonObject{
                      {QStringLiteral("name"), QStringLiteral("Quorix.zip")},
                      {QStringLiteral("url"), servers[0]->url(QStringLiteral("/asset"))}}}}})},
         {QStringLiteral("/asset"),
          QJsonObject{{QStringLiteral("status"), 302},
                      {QStringLiteral("failFirst"), 1},
                      {QStringLiteral("headers"),
                       QJsonObject{{QStringLiteral("Location"),
                                    servers[1]->url(QStringLiteral("/blob?sig=1"))}}}}}});
    // The blob host is asked once, by curl: Qt's attempt ended at the first server, and curl's
    // request there gave only the new location.
    servers[1]->setRoutes({{QStringLiteral("/blob"), fileRoute(archive)}});
    auto updater = makeUpdater();
    updater->onBeforeQuit = [this] { ++quits_; };
    updater->installAvailableUpdate();
    waitIdle(*updater);

    // This status together with one quit means the package was downloaded, verified and handed to
    // the helper.
    EXPECT_EQ(updater->status(), QStringLiteral("Installing v2.0.101..."));
    EXPECT_EQ(quits_, 1);
    const auto api = servers[0]->requests();
    ASSERT_EQ(api.size(), 4);  // feed, release, Qt's download, curl's probe
    // Both tries ask the API's asset address, which needs the token and, for the file itself
    // instead of its JSON description, the octet-stream Accept header.
    for (int i : {2, 3}) {
        EXPECT_EQ(api[i][QStringLiteral("path")].toString(), QStringLiteral("/asset"));
        EXPECT_EQ(api[i][QStringLiteral("headers")]
                      .toObject()[QStringLiteral("authorization")]
                      .toString(),
                  QStringLiteral("Bearer ") + kToken);
        EXPECT_EQ(api[i][QStringLiteral("headers")].toObject()[QStringLiteral("accept")].toString(),
                  QStringLiteral("application/octet-stream"));
    }
    // Command lines can be read by other processes, so curl must not carry the token among its
    // arguments.
    EXPECT_FALSE(api[3][QStringLiteral("secretInCmdline")].toBool());
    const auto blob = servers[1]->requests();
    ASSERT_EQ(blob.size(), 1);
    EXPECT_FALSE(
        blob[0][QStringLiteral("headers")].toObject().contains(QStringLiteral("authorization")));
    EXPECT_FALSE(blob[0][QStringLiteral("secretInCmdline")].toBool());
    EXPECT_TRUE(blob[0][QStringLiteral("headers")]
                    .toObject()[QStringLiteral("user-agent")]
                    .toString()
                    .startsWith(QStringLiteral("Quorix/2.0.0")));

    // The helper waits for this process to end; it is not to run after the test.
    const auto helpers = sh(QStringLiteral("pgrep -u \"$(id -u)\" -f \"$1\" || true"),
                            {installRoot_ + QStringLiteral("/.quorix-update-101-")});
    // pgrep prints one pid per line, and `|| true` covers its failing exit code when nothing
    // matches. Empty pieces have to be skipped: they would convert to 0, and kill() with 0 would
    // hit the test's own process group.
    for (const QByteArray& pid : helpers.standardOutput.split('\n')) {
        if (!pid.trimmed().isEmpty())
            ::kill(pid.trimmed().toInt(), SIGKILL);
    }
}

}  // namespace

namespace {

// Here the update is run by a real program, built as UPDATE_PROBE and installed as v1, in a
// process of its own. It can really quit, so the helper can swap the bundle and start v2, which
// the tests with quitApplication off do not reach.
TEST_F(InstallTest, AnInstalledV1InstallsV2QuitsAndV2StartsWithItsSession) {
    package(installRoot_, QStringLiteral("2.0.0"), 100, keyPem, {}, QStringLiteral(UPDATE_PROBE));
    QFile::remove(installRoot_ + QStringLiteral("/Quorix-2.0.0.zip"));
    const QString record = home_->filePath(QStringLiteral("v2.env"));
    const QString archive = package(stage_, QStringLiteral("2.0.101"), 101, keyPem, record);
    servers[1]->setRoutes({{QStringLiteral("/Quorix.zip"), fileRoute(archive)}});
    servers[0]->setRoutes(
        {{QStringLiteral("/latest.json"),
          route(feed(QStringLiteral("2.0.101"), servers[1]->url(QStringLiteral("/Quorix.zip"))))}});

    base::ChildProcessRequest v1;
    v1.program = installRoot_ + QStringLiteral("/Quorix.app/Quorix");
    // The probe variables tell v1 where to find feed, keys and authority. DISPLAY and LANG belong
    // to the session and must reach v2; the probe variables and the unrelated one must not.
    v1.setEnvironment = {
        {QStringLiteral("QUORIX_PROBE_FEED"), servers[0]->url(QStringLiteral("/latest.json"))},
        {QStringLiteral("QUORIX_PROBE_KEYS"), publicPem},
        {QStringLiteral("QUORIX_PROBE_CA"), path(QStringLiteral("ca.pem"))},
        {QStringLiteral("QUORIX_PROBE_STATE"), home_->path()},
        {QStringLiteral("DISPLAY"), QStringLiteral(":77")},
        {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
        {QStringLiteral("QUORIX_UNRELATED"), QStringLiteral("dropped")}};
    v1.timeout = 60s;
    const auto ran = base::runProcess(v1);
    ASSERT_TRUE(ran.succeeded()) << ran.standardError.toStdString();

    // The swap happens only after v1 has ended, so v2's record appears some time after runProcess
    // returns.
    ASSERT_TRUE(support::runMainQueueUntil(15s, [&] { return QFile::exists(record); }));
    const QString environment =
        QString::fromUtf8(base::readWholeFile(record).value_or(QByteArray()));
    const QStringList lines = environment.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("DISPLAY=:77"))) << environment.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("LANG=C.UTF-8")));
    EXPECT_FALSE(environment.contains(QStringLiteral("QUORIX_UNRELATED")));
    EXPECT_FALSE(environment.contains(QStringLiteral("QUORIX_PROBE")));
    const QJsonObject info =
        QJsonDocument::fromJson(
            base::readWholeFile(installRoot_ + QStringLiteral("/Quorix.app/Info.json"))
                .value_or("{}"))
            .object();
    EXPECT_EQ(info[QStringLiteral("build")].toInt(), 101);
    // The helper had no failed swap or failed start to report, so no log is expected.
    EXPECT_FALSE(QFile::exists(home_->filePath(QStringLiteral("update.log"))));
    // The pid is written after the record, so it gets its own wait. The program is then ended
    // instead of being left to finish its sleep.
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return QFile::exists(record + QStringLiteral(".pid")); }));
    ::kill(base::readWholeFile(record + QStringLiteral(".pid")).value_or("0").trimmed().toInt(),
           SIGTERM);
}

TEST_F(InstallTest, TheHelperRestoresTheOldBundleWhenTheNewOneIsMissingAndTriesFiveStarts) {
    // A program that ends at once never counts as started.
    write(installRoot_ + QStringLiteral("/Quorix.app/Quorix"), "#!/bin/sh\nexit 0\n");
    // Taken again because the program in the bundle has just been replaced.
    before_ = snapshot(installRoot_ + QStringLiteral("/Quorix.app"));
    QTemporaryDir work;
    write(work.filePath(QStringLiteral("install.sh")), update::replacementHelperScript().toUtf8());
    // Neither "state" nor "quorix" exists yet, so the helper has to create the folders for its
    // log.
    const QString log = home_->filePath(QStringLiteral("state/quorix/update.log"));
    const auto started = std::chrono::steady_clock::now();
    // In a process namespace of its own, so that no other Quorix of this user counts as started.
    base::ChildProcessRequest helper;
    helper.program = QStringLiteral("unshare");
    // The user namespace lets an ordinary user create the process namespace, --fork puts the shell
    // inside it, and --mount-proc gives it a matching /proc. The script's own arguments follow: a
    // pid too high for any Linux process, so there is nothing to wait for, the installed bundle, a
    // new bundle that was never made, the place for the old one, and the log.
    helper.arguments = {QStringLiteral("--user"),
                        QStringLiteral("--map-current-user"),
                        QStringLiteral("--pid"),
                        QStringLiteral("--fork"),
                        QStringLiteral("--mount-proc"),
                        QStringLiteral("/bin/sh"),
                        work.filePath(QStringLiteral("install.sh")),
                        QStringLiteral("999999999"),
                        installRoot_ + QStringLiteral("/Quorix.app"),
                        work.filePath(QStringLiteral("Quorix.app")),
                        work.filePath(QStringLiteral("Quorix-old.app")),
                        log};
    helper.timeout = 30s;
    const auto ran = base::runProcess(helper);
    EXPECT_TRUE(ran.started && !ran.timedOut);
    // Five starts in at least 10 seconds are about two seconds each: the helper gives a program
    // time to appear before it counts the start as failed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_EQ(snapshot(installRoot_ + QStringLiteral("/Quorix.app")), before_);
    const QStringList lines = QString::fromUtf8(base::readWholeFile(log).value_or(QByteArray()))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for the failed swap and one for each of the five starts, which is why
    // lines[attempt] below fits attempts 1 to 5.
    ASSERT_EQ(lines.size(), 6) << lines.join(QLatin1Char('\n')).toStdString();
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ update helper: "));
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("update helper: swap failed, kept old version")));
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_TRUE(lines[attempt].endsWith(
            QStringLiteral("update helper: open attempt %1 did not start Quorix").arg(attempt)));
}

}  // namespace

namespace {

TEST(BoundedUnpack, EntriesTotalBytesAndTheTopLevelNameAreEnforced) {
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    const auto made =
        sh(QStringLiteral(
               "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w');"
               "z.writestr('Quorix.app/a', 'x'*100); z.writestr('Quorix.app/b', 'y'*100)\" \"$1\""),
           {archive});
    ASSERT_TRUE(made.succeeded()) << made.standardError.toStdString();
    struct Case {
        platform::ExtractLimits limits;
        bool ok;
    };
    // The archive has 2 entries of 100 bytes. The first case meets both limits exactly and passes.
    // Each of the others breaks one rule: 2 entries against 1, 200 bytes against 199, and a
    // top-level name other than Quorix.app.
    const Case cases[] = {
        {{2, 200, QStringLiteral("Quorix.app")}, true},
        {{1, 0, {}}, false},
        {{0, 199, {}}, false},
        {{0, 0, QStringLiteral("Other.app")}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every case unpacks into a folder of its own, so files left by one cannot affect the
        // next. The count has already moved on when a failure prints it: folder 0 is reported as
        // 1.
        const QString dest = dir.filePath(QString::number(n++));
        QDir().mkpath(dest);
        // The extractor gets open descriptors instead of paths, and they stay the caller's to
        // close. O_DIRECTORY makes the second open fail on anything but a folder.
        const int archiveFd = ::open(QFile::encodeName(archive).constData(), O_RDONLY | O_CLOEXEC);
        const int destFd =
            ::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto error = platform::makeZipArchiver()->extract(archiveFd, destFd, c.limits);
        ::close(archiveFd);
        ::close(destFd);
        EXPECT_EQ(!error.has_value(), c.ok) << n << (error ? error->message.toStdString() : "");
    }
}

}  // namespace
