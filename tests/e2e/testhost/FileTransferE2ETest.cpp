// The viewer's file session in this process and the test host in another, each with its own
// temporary home: a tree of files and folders both ways, directly, through tinyproxy as the
// local HTTP proxy, and through microsocks behind the SOCKS5 forwarder.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fstream>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "files/FileTransferClientSession.h"
#include "network/Socks5LocalForwarder.h"

namespace {

using namespace std::chrono_literals;
using files::FileTransferClientSession;
using files::FileTransferItem;
using files::FileTransferState;
using support::runMainQueueUntil;
using support::ScratchFolder;

// Runs two scenarios over three routes: trees uploaded and downloaded again with byte comparison,
// and a host killed while transfers are running. The fixture starts the host first, since its
// ready line supplies the bridge port that the optional proxy and the route point at, and then
// switches HOME for the client session. Each test builds the session itself and hands it route()
// as its resolver. The session's progress is seen only while the main queue is pumped, so the
// tests wait through runMainQueueUntil and then inspect items(), entries() and the files on disk.
const QString kSecret = QStringLiteral("file e2e passphrase");
const QString kSlug = QStringLiteral("file-e2e-host");

enum class Way { direct, tinyproxy, socks5 };

// Binding with port 0 lets the kernel pick an unused loopback port, and getsockname reads back
// which one. The socket is closed before returning so that the proxy can bind the same number.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    return ntohs(local.sin_port);
}

// Creates missing parent folders first, so callers can name deep paths directly. A failed ASSERT
// leaves only this helper: the failure is recorded, but the calling test runs on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// The multiplied part repeats every 256 bytes, so the block number i >> 11 is mixed in to make
// neighbouring 2048-byte blocks differ. With seed 1, byte 0 is 1, while byte 2048 is 1 ^ 1 = 0. A
// block written at the wrong offset therefore shows up in a comparison, though the whole pattern
// repeats after 524288 bytes.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
    return data;
}

int run(const QString& program, const QStringList& arguments) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeout = 60s;
    return base::runProcess(request).exitCode;
}

// A copy of `folder` with every name in composed form, for comparing trees whose names one
// end may have recomposed.
QString composedCopy(const QString& folder, const QString& into) {
    // The copy's path must not exist yet: cp -a would otherwise put the folder inside the existing
    // one. Callers therefore pass a different `into` for each copy. The walk goes bottom-up so
    // that a folder is renamed only after its contents, which keeps the paths still to be visited
    // valid.
    const QString copy =
        into + "/" + QFileInfo(folder).fileName().normalized(QString::NormalizationForm_C);
    EXPECT_EQ(run("/usr/bin/cp", {"-a", folder, copy}), 0);
    EXPECT_EQ(
        run("/usr/bin/python3", {"-c",
                                 "import os,sys,unicodedata as u\n"
                                 "for d,ds,fs in os.walk(sys.argv[1],topdown=False):\n"
                                 " for n in ds+fs:\n"
                                 "  c=u.normalize('NFC',n)\n"
                                 "  if c!=n: os.rename(os.path.join(d,n),os.path.join(d,c))\n",
                                 copy}),
        0);
    return copy;
}

class FileTransferE2ETest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        hostHome = QString::fromStdString(folder.file("host-home"));
        clientHome = QString::fromStdString(folder.file("client-home"));
        local = QString::fromStdString(folder.file("local"));
        for (const QString& path : {hostHome, clientHome, local})
            QDir().mkpath(path);
        // Both ports are passed as 0 and the real bridge port is read from the ready line below,
        // so no fixed port has to be free.
        host = support::startTestHost({{"DISPLAY", QString::fromStdString(xvfb.name())},
                                       {"HOME", hostHome},
                                       {"QUORIX_TEST_SECRET", kSecret},
                                       {"QUORIX_TEST_SLUG", kSlug},
                                       {"QUORIX_TEST_BRIDGE_PORT", "0"},
                                       {"QUORIX_TEST_DATAGRAM_PORT", "0"}},
                                      folder.file("host.log"));
        const auto ready = support::testHostReadyLine(*host, 30s);
        ASSERT_TRUE(ready) << support::fileContents(folder.file("host.log"));
        bridgePort = ready->value("bridgePort").toInt();

        if (GetParam() == Way::tinyproxy) {
            proxyPort = freePort();
            const std::string config = folder.file("tinyproxy.conf");
            std::ofstream(config) << "Port " << proxyPort
                                  << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\n";
            proxy = std::make_unique<support::HelperProcess>(
                "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", config},
                folder.file("tinyproxy.log"));
        } else if (GetParam() == Way::socks5) {
            proxyPort = freePort();
            proxy = std::make_unique<support::HelperProcess>(
                "/usr/bin/microsocks",
                std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(proxyPort)},
                folder.file("microsocks.log"));
        }
        // The proxy needs time to start listening, and a session that connected earlier would be
        // refused. For the direct way the pointer stays null and nothing is waited for.
        if (proxy) {
            ASSERT_TRUE(support::waitUntil(10s, [&] {
                return support::acceptsConnections(proxyPort);
            })) << proxy->log();
        }
        // HOME changes only after the children have started: the host was given its own home
        // explicitly, and from here on this process resolves its home to the client's folder.
        savedHome = qgetenv("HOME");
        qputenv("HOME", clientHome.toUtf8());
    }

    void TearDown() override {
        // The session goes first, while the host is still running and HOME still points at the
        // client's folder.
        session.reset();
        qputenv("HOME", savedHome);
        host->terminate();
        host->waitForFinished(15000);
    }

    network::ResolvedStreamRoute route() {
        network::ResolvedStreamRoute made =
            support::testHostRoute(bridgePort, kSecret, kSlug, QStringLiteral("Cloudflare"),
                                   support::TestHostDatagrams::none);
        // Through tinyproxy the URL keeps the bridge's own port and only the proxy port is added.
        // The SOCKS5 way instead points the URL at the forwarder's local port, so the session
        // dials the forwarder, which is kept in the route it serves.
        if (GetParam() == Way::tinyproxy)
            made.proxyPort = proxyPort;
        if (GetParam() == Way::socks5) {
            made.routeLabel = QStringLiteral("EasyTier");
            made.forwarder =
                network::Socks5LocalForwarder::create(proxyPort, "127.0.0.1", bridgePort, 0);
            EXPECT_TRUE(made.forwarder);
            QUrl url = *made.wsURL;
            url.setPort(made.forwarder->localPort());
            made.wsURL = url;
        }
        return made;
    }

    // Zero active transfers says only that nothing is running any more; failed items count as
    // settled too. Callers that need success follow with expectAllDone().
    bool settled() {
        return runMainQueueUntil(120s, [&] { return session->activeTransferCount() == 0; });
    }

    void expectAllDone() {
        for (const FileTransferItem& item : session->items()) {
            EXPECT_EQ(item.state, FileTransferState::done)
                << item.fileName.toStdString() << ": " << item.failureMessage.toStdString();
        }
    }

    // Members are destroyed in reverse order, so the folder outlives the display, the processes
    // and the session that use paths in it. It must also stay ahead of xvfb, whose initialiser
    // takes it.
    ScratchFolder folder;
    support::XvfbDisplay xvfb{folder};
    std::unique_ptr<QProcess> host;
    std::unique_ptr<support::HelperProcess> proxy;
    int bridgePort = 0;
    int proxyPort = 0;
    QString hostHome;
    QString clientHome;
    QString local;
    QByteArray savedHome;
    std::unique_ptr<FileTransferClientSession> session;
};

TEST_P(FileTransferE2ETest, ATreeMovesBothWaysUnderFreeNames) {
    const QString tree = local + "/Tr\u00e9e";  // composed at the top: both ends keep it
    writeFile(tree + "/empty", {});
    writeFile(tree + "/\u4e2d\u6587 \u00fcber.txt", "unicode");
    // The folder name is in decomposed form, e plus a combining accent. The size, 524291 bytes, is
    // two blocks of 256 KiB plus 3, so the content does not end on a round boundary.
    writeFile(tree + "/Cafe\u0301/inner.bin", pattern(2 * 262144 + 3, 1));
    writeFile(tree + "/sub/deep/big.bin", pattern(9 * 1024 * 1024 + 7, 2));
    QDir().mkpath(tree + "/sub/nothing");
    ASSERT_TRUE(QFile::link("sub/deep/big.bin", tree + "/link"));
    const QString nfd = "Re\u0301sume\u0301.txt";
    writeFile(local + "/" + nfd, pattern(300000, 3));
    // The host already holds the composed spelling of the name that is uploaded in decomposed
    // form. The two differ as bytes but must count as the same name, so the upload has to land
    // under another one.
    writeFile(hostHome + "/Downloads/" + nfd.normalized(QString::NormalizationForm_C), "taken");

    model::DeviceInfo device;
    device.slug = kSlug;
    device.name = QStringLiteral("E2E Host");
    session = std::make_unique<FileTransferClientSession>(
        device, model::StreamTransportMode::auto_,
        [this](model::StreamTransportMode, auto done) { done(route()); });
    EXPECT_EQ(session->downloadsFolder(), clientHome + "/Downloads");
    // Into the host's own Downloads folder, where one name is taken already.
    session->enqueueUploads({QUrl::fromLocalFile(tree), QUrl::fromLocalFile(local + "/" + nfd)},
                            QString());
    ASSERT_TRUE(settled());
    expectAllDone();
    const QString hostDownloads = hostHome + "/Downloads";
    const QString compared = QString::fromStdString(folder.file("compare"));
    // One subfolder for each composedCopy() call below, because the copies share the same base
    // name.
    for (const char* sub : {"", "/host", "/a", "/b", "/c", "/d"})
        QDir().mkpath(compared + sub);
    EXPECT_EQ(
        run("/usr/bin/diff", {"-r", composedCopy(tree, compared),
                              composedCopy(hostDownloads + "/Tr\u00e9e", compared + "/host")}),
        0);
    // diff follows symbolic links and would accept a plain copy of the target, so the link itself
    // is checked separately.
    EXPECT_TRUE(QFileInfo(hostDownloads + "/Tr\u00e9e/link").isSymLink());
    // Relies on the upload queued last standing at the front of items(). The path is used again
    // below to pick this file out of the remote listing.
    const QString renamed = session->items().front().savedPath.value_or("");
    EXPECT_NE(QFileInfo(renamed).fileName(), nfd.normalized(QString::NormalizationForm_C));
    EXPECT_EQ(run("/usr/bin/cmp", {local + "/" + nfd, renamed}), 0) << renamed.toStdString();

    // Back again into the client's Downloads folder, twice: the second under free names.
    ASSERT_TRUE(runMainQueueUntil(10s, [&] { return session->entries().size() >= 3; }));
    // The listing holds the tree, the file that was there before and the renamed upload; the
    // filter skips the middle one. Waiting for each round to settle means the second finds the
    // first round's names already taken.
    for (int round = 0; round < 2; ++round) {
        for (const files::RemoteFileEntry& entry : session->entries()) {
            if (entry.name != "Tr\u00e9e" && entry.path != renamed)
                continue;
            session->enqueueDownload(entry);
        }
        ASSERT_TRUE(settled());
    }
    expectAllDone();
    const QString clientDownloads = clientHome + "/Downloads";
    EXPECT_EQ(run("/usr/bin/diff", {"-r", composedCopy(tree, compared + "/a"),
                                    composedCopy(clientDownloads + "/Tr\u00e9e", compared + "/b")}),
              0);
    EXPECT_EQ(
        run("/usr/bin/diff", {"-r", composedCopy(tree, compared + "/c"),
                              composedCopy(clientDownloads + "/Tr\u00e9e (1)", compared + "/d")}),
        0);
    // Two rounds of two entries make 4 names. Hidden files are listed too, so a leftover temporary
    // file would raise the count.
    const QStringList landed =
        QDir(clientDownloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(landed.size(), 4) << landed.join(", ").toStdString();
    // The bytes went the way under test.
    if (proxy) {
        EXPECT_NE(proxy->log().find(std::to_string(bridgePort)), std::string::npos) << proxy->log();
    }
}

TEST_P(FileTransferE2ETest, AHostThatDiesMidwaySettlesEveryItem) {
    // 256 MiB each way keeps both transfers busy long enough for the kill to hit them midway.
    writeFile(local + "/up.bin", pattern(256 * 1024 * 1024, 4));
    writeFile(local + "/waiting.bin", "w");
    writeFile(hostHome + "/down.bin", pattern(256 * 1024 * 1024, 5));
    model::DeviceInfo device;
    device.name = QStringLiteral("E2E Host");
    session = std::make_unique<FileTransferClientSession>(
        device, model::StreamTransportMode::auto_,
        [this](model::StreamTransportMode, auto done) { done(route()); });
    session->navigate(hostHome);
    ASSERT_TRUE(runMainQueueUntil(10s, [&] { return session->entries().size() == 1; }));
    session->enqueueDownload(session->entries().front());
    session->enqueueUploads(
        {QUrl::fromLocalFile(local + "/up.bin"), QUrl::fromLocalFile(local + "/waiting.bin")},
        hostHome);
    // Both large files must have moved some bytes before the host dies. waiting.bin is exempt
    // because it may still be queued behind up.bin.
    ASSERT_TRUE(runMainQueueUntil(20s, [&] {
        for (const FileTransferItem& item : session->items()) {
            if (item.fileName != "waiting.bin" && item.transferredBytes == 0)
                return false;
        }
        return true;
    }));
    // Counting starts just before the kill, so earlier activity is left out. Three items fail, yet
    // exactly one notification is expected for them together.
    int activity = 0;
    session->setOnTransferActivity([&] { ++activity; });
    host->kill();
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return session->activeTransferCount() == 0; }));
    // This includes waiting.bin: an item that never got its turn must fail as well, not stay
    // queued.
    for (const FileTransferItem& item : session->items())
        EXPECT_EQ(item.state, FileTransferState::failed) << item.fileName.toStdString();
    EXPECT_EQ(activity, 1);
    EXPECT_FALSE(session->isConnected());
    EXPECT_FALSE(session->errorMessage().value_or("").isEmpty());
    // No partial download may remain, hidden or not. A Downloads folder that was never created
    // also lists as empty and passes.
    EXPECT_TRUE(QDir(clientHome + "/Downloads")
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ways, FileTransferE2ETest,
                         ::testing::Values(Way::direct, Way::tinyproxy, Way::socks5),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Way::direct:
                                     return std::string("Direct");
                                 case Way::tinyproxy:
                                     return std::string("ThroughTinyproxy");
                                 case Way::socks5:
                                     return std::string("ThroughMicrosocks");
                             }
                             // Reached only for a value outside the enum. Leaving out a default
                             // case lets the compiler warn when a new Way has no name here.
                             return std::string();
                         });

}  // namespace
