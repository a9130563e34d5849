// File transfer on loopback: the viewer's file session in this process against the test host
// in its own, each with its own home. A 1 GiB file up and down, and a tree of 20,000 small
// files up and down, each beside a plain TCP copy of the same bytes from file to file made in
// the same run; CPU seconds per GiB on both sides.
//
// A plain main: one pass per case, reported as a table; the large file's target is at least
// 0.8 of the TCP copy's rate. The files live under $TMPDIR (/dev/shm when it is unset, so
// that a full disk does not decide the figures). Arguments are ignored, so that scripts/bench
// can hand every program the same ones.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tests/e2e/testhost/TestHostRoute.h"
#include "../tests/support/HelperProcess.h"
#include "../tests/support/MainLoop.h"
#include "../tests/support/XvfbDisplay.h"
#include "files/FileTransferClientSession.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef QUORIX_TEST_HOST
constexpr const char* kTestHost = QUORIX_TEST_HOST;
#else
// A null path makes main print a notice and return 0 before it builds a Bench, so a build without
// the host does not count as a failed run.
constexpr const char* kTestHost = nullptr;
#endif

// Also the unit that report() divides by to get CPU seconds per GiB.
constexpr qint64 kLargeFile = qint64(1) << 30;
constexpr int kTreeFiles = 20000;
const QString kSecret = QStringLiteral("file bench passphrase");
const QString kSlug = QStringLiteral("file-bench-host");

double seconds(Clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

// User plus system time of the whole process, all its threads included, so callers take the
// difference of two readings.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads user and system time from the process's stat line and turns clock ticks into seconds: 250
// + 50 ticks at 100 ticks a second give 3.0. Gives 0 when the line cannot be read.
double processCpuSeconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses, which may itself hold spaces or
    // parentheses. Splitting after the last one keeps the field numbers right.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // The text now starts at field 3, the state; field 14 is user time and field 15 system time.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

void writeFile(const QString& path, qint64 size, int seed) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char((i * 131 + seed) ^ (i >> 9));
    // One 1 MiB block is written over and over, the last write cut to what is left. A 1000-byte
    // file takes a single write of 1000, after which `left` is negative and the loop ends.
    for (qint64 left = size; left > 0; left -= block.size())
        file.write(block.constData(), std::min<qint64>(left, block.size()));
}

// Sends every file of `sources` over one loopback TCP connection to a receiver that writes
// each into `destFolder`: the same reads and writes as a transfer, without its protocol.
double tcpCopy(const QStringList& sources, const QString& sourceRoot, const QString& destFolder) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one; getsockname then puts it into `address`, which
    // the connect below uses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto started = Clock::now();
    // The socket already listens, so the connect below can complete from the backlog even if this
    // thread has not reached accept yet.
    std::thread receiver([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(262144);
        // A read on a stream may return fewer bytes than asked for, so this goes on until `count`
        // have come; false means the connection ended or failed first.
        const auto readExactly = [&](char* into, size_t count) {
            for (size_t got = 0; got < count;) {
                const ssize_t n = ::read(fd, into + got, count - got);
                if (n <= 0)
                    return false;
                got += size_t(n);
            }
            return true;
        };
        for (;;) {
            // Each file is a 4-byte name length, the name, an 8-byte size and the content. The
            // numbers go in the machine's own byte order, since both ends are in this process.
            // "d0/f5.txt" with 1005 bytes takes 4 + 9 + 8 + 1005 = 1026 bytes. A name length of 0
            // ends the stream.
            uint32_t nameLength = 0;
            uint64_t size = 0;
            if (!readExactly(reinterpret_cast<char*>(&nameLength), 4) || nameLength == 0)
                break;
            std::string name(nameLength, '\0');
            readExactly(name.data(), nameLength);
            readExactly(reinterpret_cast<char*>(&size), 8);
            const QString path = destFolder + "/" + QString::fromStdString(name);
            QDir().mkpath(QFileInfo(path).path());
            QFile out(path);
            out.open(QIODevice::WriteOnly);
            for (uint64_t left = size; left > 0;) {
                // Bounded by what is left of this file, so that a read does not run into the next
                // file's header.
                const size_t chunk = std::min<uint64_t>(left, buffer.size());
                readExactly(buffer.data(), chunk);
                out.write(buffer.data(), qint64(chunk));
                left -= chunk;
            }
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const auto writeAll = [&](const char* from, size_t count) {
        for (size_t sent = 0; sent < count;) {
            const ssize_t n = ::write(fd, from + sent, count - sent);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    };
    std::vector<char> buffer(262144);
    for (const QString& source : sources) {
        // The path relative to the root carries the subfolders, which the receiver creates again
        // under its own folder.
        const std::string name = QDir(sourceRoot).relativeFilePath(source).toStdString();
        QFile in(source);
        in.open(QIODevice::ReadOnly);
        const uint32_t nameLength = uint32_t(name.size());
        // The size goes ahead of the content because the receiver finds the next header by
        // counting bytes; a source must therefore not change while it is copied.
        const uint64_t size = uint64_t(in.size());
        writeAll(reinterpret_cast<const char*>(&nameLength), 4);
        writeAll(name.data(), name.size());
        writeAll(reinterpret_cast<const char*>(&size), 8);
        for (qint64 n; (n = in.read(buffer.data(), qint64(buffer.size()))) > 0;)
            writeAll(buffer.data(), size_t(n));
    }
    const uint32_t end = 0;
    writeAll(reinterpret_cast<const char*>(&end), 4);
    ::shutdown(fd, SHUT_WR);
    // The time runs until the receiver has written and closed its last file, not just until the
    // last byte is sent.
    receiver.join();
    ::close(fd);
    ::close(listener);
    return seconds(Clock::now() - started);
}

// Walks all subfolders and returns files with `folder` in front of their paths, in no particular
// order; tcpCopy can open them as they are.
QStringList filesUnder(const QString& folder) {
    QStringList found;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext())
        found << walk.next();
    return found;
}

struct Measured {
    double seconds = 0;
    double viewerCpu = 0;
    double hostCpu = 0;
    bool ok = false;
};

// Owns the host process, its display and the viewer's session. connect() has to succeed before a
// transfer, and transfers go one at a time, because measure() waits for the session to be idle and
// then looks at its first item.
class Bench {
public:
    Bench() : xvfb_(scratch_) {
        hostHome_ = QString::fromStdString(scratch_.file("host-home"));
        clientHome_ = QString::fromStdString(scratch_.file("client-home"));
        work_ = QString::fromStdString(scratch_.file("work"));
        for (const QString& path : {hostHome_, clientHome_, work_})
            QDir().mkpath(path);
        host_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUORIX_STUN_SERVERS", "");
        environment.insert("DISPLAY", QString::fromStdString(xvfb_.name()));
        environment.insert("HOME", hostHome_);
        environment.insert("QUORIX_TEST_SECRET", kSecret);
        environment.insert("QUORIX_TEST_SLUG", kSlug);
        environment.insert("QUORIX_TEST_BRIDGE_PORT", "0");
        environment.insert("QUORIX_TEST_DATAGRAM_PORT", "0");
        host_->setProcessEnvironment(environment);
        // Standard error goes to a file, which leaves standard output to the JSON line read below.
        host_->setStandardErrorFile(QString::fromStdString(scratch_.file("host.log")));
        // Runs in the child before the host program starts: the kernel then kills the host if this
        // process dies without reaching the destructor.
        host_->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        host_->start(kTestHost, {});
        if (!host_->waitForStarted(10000) || !host_->waitForReadyRead(30000))
            throw std::runtime_error("the test host did not start");
        bridgePort_ =
            QJsonDocument::fromJson(host_->readLine()).object().value("bridgePort").toInt();
        // Changes this process's own HOME, after the host got its separate one and before the
        // session is built; clientDownloads() relies on it.
        qputenv("HOME", clientHome_.toUtf8());
        model::DeviceInfo device;
        device.slug = kSlug;
        device.name = "Bench Host";
        const network::ResolvedStreamRoute route = support::testHostRoute(
            bridgePort_, kSecret, kSlug, "LAN", support::TestHostDatagrams::none);
        // The route is already known, so the resolver hands it over at once whatever mode is asked
        // for.
        session_ = std::make_unique<files::FileTransferClientSession>(
            device, model::StreamTransportMode::lan,
            [route](model::StreamTransportMode, auto done) { done(route); });
    }

    // The session goes first, while the host still runs. A host that has not ended after 15
    // seconds is killed when its QProcess is destroyed.
    ~Bench() {
        session_.reset();
        host_->terminate();
        host_->waitForFinished(15000);
    }

    const QString& work() const { return work_; }
    QString hostDownloads() const { return hostHome_ + "/Downloads"; }
    QString clientDownloads() const { return clientHome_ + "/Downloads"; }

    Measured upload(const QString& path) {
        return measure([&] { session_->enqueueUploads({QUrl::fromLocalFile(path)}, QString()); });
    }

    // `remotePath` is a path on the host's side; its last part becomes the name of the download.
    Measured download(const QString& remotePath, bool isDir) {
        const QString name = QFileInfo(remotePath).fileName();
        return measure([&] { session_->enqueueDownload({name, remotePath, isDir, 0, 0}); });
    }

    bool connect() {
        session_->connect(false);
        return support::runMainQueueUntil(20s, [&] { return session_->isConnected(); });
    }

private:
    template <typename Start>
    Measured measure(Start start) {
        Measured measured;
        const double viewerBefore = ownCpuSeconds();
        const double hostBefore = processCpuSeconds(host_->processId());
        const auto started = Clock::now();
        start();
        // Serves the main loop until no transfer is active, so `start` must have the transfer
        // counted before it returns. After 30 minutes the wait gives up, and an unfinished
        // transfer is reported as failed.
        support::runMainQueueUntil(30min, [&] { return session_->activeTransferCount() == 0; });
        measured.seconds = seconds(Clock::now() - started);
        measured.viewerCpu = ownCpuSeconds() - viewerBefore;
        measured.hostCpu = processCpuSeconds(host_->processId()) - hostBefore;
        measured.ok = session_->items().front().state == files::FileTransferState::done;
        if (!measured.ok)
            std::fprintf(stderr, "file_bench: %s failed: %s\n",
                         qPrintable(session_->items().front().fileName),
                         qPrintable(session_->items().front().failureMessage));
        // Clears the list so that front() is the next transfer's item; the failure text above has
        // to be read before this.
        session_->clearFinished();
        return measured;
    }

    // Declared first, so it is built before the display that uses it and deleted after the display
    // and the host are gone.
    support::ScratchFolder scratch_;
    support::XvfbDisplay xvfb_;
    QString hostHome_;
    QString clientHome_;
    QString work_;
    std::unique_ptr<QProcess> host_;
    int bridgePort_ = 0;
    std::unique_ptr<files::FileTransferClientSession> session_;
};

void report(const char* name, double bytes, double tcpSeconds, const Measured& measured,
            bool withTarget) {
    // For the tree this is about 0.046, so one CPU second there shows as roughly 22 per GiB.
    const double gib = bytes / double(kLargeFile);
    // Rates are in decimal megabytes: 1 GiB in 2 s is 536.9 MB/s. Against a TCP copy of 1.8 s,
    // 596.5 MB/s, the ratio is 0.90.
    const double rate = bytes / measured.seconds / 1e6;
    const double tcpRate = bytes / tcpSeconds / 1e6;
    const double ratio = rate / tcpRate;
    std::printf(
        "%-22s %9.1f MB/s  tcp %9.1f MB/s  ratio %5.2f  cpu/GiB viewer %6.2f s  host "
        "%6.2f s%s%s\n",
        name, rate, tcpRate, ratio, measured.viewerCpu / gib, measured.hostCpu / gib,
        withTarget ? (ratio >= 0.8 ? "  target 0.8: met" : "  target 0.8: NOT met") : "",
        measured.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before Bench creates its scratch folder; a TMPDIR already set is kept.
    if (!getenv("TMPDIR") && QDir("/dev/shm").exists())
        setenv("TMPDIR", "/dev/shm", 1);
    qputenv("QUORIX_STUN_SERVERS", "");
    QCoreApplication application(argc, argv);
    if (!kTestHost) {
        std::fprintf(stderr, "file_bench: built without the test host\n");
        return 0;
    }
    Bench bench;
    if (!bench.connect()) {
        std::fprintf(stderr, "file_bench: the file session did not connect\n");
        return 1;
    }

    const QString large = bench.work() + "/large.bin";
    writeFile(large, kLargeFile, 7);
    const double tcpLarge = tcpCopy({large}, bench.work(), bench.work() + "/tcp-large");
    // Copies are deleted as soon as their figure is taken, so that no more than two finished
    // copies of the large file exist at once.
    QDir(bench.work() + "/tcp-large").removeRecursively();
    const Measured up = bench.upload(large);
    QFile::remove(large);
    // Reads the file the upload left in the host's Downloads, which is also what the download
    // below fetches.
    const double tcpLargeBack = tcpCopy({bench.hostDownloads() + "/large.bin"},
                                        bench.hostDownloads(), bench.work() + "/tcp-large");
    QDir(bench.work() + "/tcp-large").removeRecursively();
    const Measured down = bench.download(bench.hostDownloads() + "/large.bin", false);
    QFile::remove(bench.hostDownloads() + "/large.bin");
    QFile::remove(bench.clientDownloads() + "/large.bin");

    const QString tree = bench.work() + "/tree";
    // Makes 100 folders of 200 files, sized 1000 to 3999 bytes, about 49 MB in all. File 4321 is
    // d21/f4321.txt with 1000 + 1321 = 2321 bytes.
    for (int i = 0; i < kTreeFiles; ++i)
        writeFile(tree + QStringLiteral("/d%1/f%2.txt").arg(i / 200).arg(i), 1000 + i % 3000, i);
    const QStringList treeFiles = filesUnder(tree);
    double treeBytes = 0;
    for (const QString& file : treeFiles)
        treeBytes += double(QFileInfo(file).size());
    // This one TCP pass stands beside both the upload and the download of the tree.
    const double tcpTree = tcpCopy(treeFiles, tree, bench.work() + "/tcp-tree");
    QDir(bench.work() + "/tcp-tree").removeRecursively();
    const Measured treeUp = bench.upload(tree);
    const Measured treeDown = bench.download(bench.hostDownloads() + "/tree", true);

    std::printf("file_bench: loopback, test host in its own process, files under %s\n",
                getenv("TMPDIR"));
    report("upload 1 GiB", double(kLargeFile), tcpLarge, up, true);
    report("download 1 GiB", double(kLargeFile), tcpLargeBack, down, true);
    report("upload 20000 files", treeBytes, tcpTree, treeUp, false);
    report("download 20000 files", treeBytes, tcpTree, treeDown, false);
    std::printf("%-22s %9.0f files/s up, %.0f files/s down\n", "tree", kTreeFiles / treeUp.seconds,
                kTreeFiles / treeDown.seconds);
    // The exit status depends on the four transfers finishing; missing the 0.8 target shows in the
    // table but does not fail the run.
    return up.ok && down.ok && treeUp.ok && treeDown.ok ? 0 : 1;
}
