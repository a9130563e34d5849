#include "base/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace base {

namespace {

bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// After a rename the new directory entry is durable only once the folder itself is flushed.
void syncDirectory(const QString& dir) {
    int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool ensurePrivateDirectory(const QString& path) {
    QDir().mkpath(path);
    // A file in its place is no folder, whatever chmod makes of it.
    return QFileInfo(path).isDir() && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

bool writePrivateFile(const QByteArray& data, const QString& path) {
    const QString tmp =
        path + ".tmp." + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray tmpName = QFile::encodeName(tmp);
    int fd =
        ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode of open() passes through the umask; the file must be 0600 whatever it is.
    bool ok =
        ::fchmod(fd, 0600) == 0 && writeAll(fd, data.constData(), data.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpName.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        ::unlink(tmpName.constData());
        return false;
    }
    syncDirectory(QFileInfo(path).absolutePath());
    return true;
}

std::optional<QByteArray> readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return data;
}

bool keepAside(const QString& path) {
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(path + QStringLiteral(".rejected"));
    if (::rename(from.constData(), to.constData()) != 0)
        return false;
    ::chmod(to.constData(), 0600);
    return true;
}

}  // namespace base
