// A stand-in of an installed program that updates itself: it installs the release of the feed
// in QUORIX_PROBE_FEED, trusting the keys in QUORIX_PROBE_KEYS and the CA in QUORIX_PROBE_CA,
// and quits for the replacement helper. Exits 0 once it quits for the helper, 1 with the
// status line on standard error when the install stops.

#include <cstdio>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "base/PrivateFile.h"
#include "update/Updater.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    update::UpdaterEnvironment env = update::defaultUpdaterEnvironment();
    env.defaultFeedURL = qEnvironmentVariable("QUORIX_PROBE_FEED");
    env.trustedKeys =
        base::readWholeFile(qEnvironmentVariable("QUORIX_PROBE_KEYS")).value_or(QByteArray());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("QUORIX_PROBE_CA")));
    env.sslConfiguration = ssl;
    env.ghPrograms = {};
    env.tokenFile = qEnvironmentVariable("QUORIX_PROBE_STATE") + QStringLiteral("/token");
    env.logFile = qEnvironmentVariable("QUORIX_PROBE_STATE") + QStringLiteral("/update.log");

    auto updater = update::makeUpdater(env);
    updater->onUpdateStateChanged = [&] {
        if (!updater->isBusy() && !updater->status().startsWith(QStringLiteral("Installing"))) {
            std::fprintf(stderr, "%s\n", qPrintable(updater->status()));
            QCoreApplication::exit(1);
        }
    };
    QTimer::singleShot(0, [&] { updater->installAvailableUpdate(); });
    return app.exec();
}
