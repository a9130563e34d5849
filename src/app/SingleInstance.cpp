/*
 * Gives one process per user the role of running instance and lets later starts pass it their
 * request. claim() takes a file lock first: the winner clears the old socket and listens, the
 * loser sends one line through tell() and gets no instance. In the winner, readRequest() turns a
 * "show" line into showRequested(). The lock must be held before the socket is touched.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "base/PrivateFile.h"

namespace app {

namespace {

// The reader takes whole lines, so the line break is part of the message.
constexpr char kShow[] = "show\n";
// readRequest() consumes this line without acting on it.
constexpr char kBackground[] = "background\n";

// The first instance may still be on its way to listening.
bool tell(const QString& socketPath, SingleInstance::Request request, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Tries again about every 50 ms with a new socket until the time is up; a timeout of 0 makes
    // no attempt.
    while (elapsed.elapsed() < timeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        // Time may run out after the loop's test, and Qt takes -1 as waiting without limit, so the
        // wait is at least 1 ms.
        if (socket.waitForConnected(std::max<int>(1, timeoutMs - elapsed.elapsed()))) {
            socket.write(request == SingleInstance::Request::show ? kShow : kBackground);
            const bool written = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return written;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace

QString SingleInstance::instanceFolder(const QString& homeDir) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime;
    return homeDir + QStringLiteral("/.local/state/quorix");
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const QString& folder, Request request,
                                                      bool* told, int answerTimeoutMs) {
    // Stays false on every failure path too, so a null result with false does not prove that
    // another instance runs.
    if (told)
        *told = false;
    base::ensurePrivateDirectory(folder);
    const QString base = folder + QStringLiteral("/quorix-") + QString::number(::getuid());
    const QByteArray lockPath = QFile::encodeName(base + QStringLiteral(".lock"));
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ended.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    // The kernel drops the lock when its holder ends, even by a crash, so a lock file left on disk
    // blocks nobody.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        const bool delivered = tell(base + QStringLiteral(".socket"), request, answerTimeoutMs);
        if (told)
            *told = delivered;
        return nullptr;
    }
    std::unique_ptr<SingleInstance> instance(
        new SingleInstance(fd, base + QStringLiteral(".socket")));
    // The destructor then closes the descriptor, which frees the lock for another start.
    if (!instance->listen())
        return nullptr;
    return instance;
}

SingleInstance::SingleInstance(int lockFd, QString socketPath)
    : lockFd_(lockFd), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    // Closed while the lock is still held; afterwards, a new instance's socket could already be at
    // this path.
    if (server_)
        server_->close();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool SingleInstance::listen() {
    // The lock says no instance runs: a socket left behind belongs to one that ended.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_))
        return false;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::readRequest);
    return true;
}

void SingleInstance::readRequest() {
    // One signal may stand for several waiting connections, so all are taken.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line can arrive in pieces; an unfinished one stays buffered until the next
            // readyRead.
            while (socket->canReadLine()) {
                if (socket->readLine(64) == kShow)
                    emit showRequested();
            }
            // A request is one short line; anything longer is not one of ours.
            if (socket->bytesAvailable() > 64)
                socket->abort();
        });
    }
}

}  // namespace app
