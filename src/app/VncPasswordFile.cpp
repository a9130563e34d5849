#include "app/VncPasswordFile.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/Crypto.h"

namespace app {

namespace {

// The fixed key of VNC password files, each byte with its bits reversed: VNC's DES takes key
// bits in the opposite order to the standard's.
constexpr std::array<uint8_t, 8> kVncKey = {0xe8, 0x4a, 0xd6, 0x60, 0xc4, 0x72, 0x1a, 0xe0};

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + at, bytes.size() - at);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        at += wrote;
    }
    return true;
}

}  // namespace

QByteArray vncPasswordFileBytes(const QString& password) {
    std::vector<uint8_t> block(8, 0);
    const QByteArray utf8 = password.toUtf8();
    for (qsizetype i = 0; i < utf8.size() && i < 8; ++i)
        block[i] = static_cast<uint8_t>(utf8[i]);
    // Single DES is legacy-only in OpenSSL 3; triple DES with one key three times is the same
    // cipher.
    std::vector<uint8_t> key;
    for (int round = 0; round < 3; ++round)
        key.insert(key.end(), kVncKey.begin(), kVncKey.end());
    const auto sealed = base::desEde3EcbEncrypt(key, block);
    base::cleanse(block.data(), block.size());
    return QByteArray(reinterpret_cast<const char*>(sealed->data()),
                      static_cast<qsizetype>(sealed->size()));
}

std::optional<VncPasswordFile> VncPasswordFile::create(const QString& parentDir,
                                                       const QString& password) {
    QByteArray folderTemplate = (parentDir + QStringLiteral("/quorix-vnc-XXXXXX")).toLocal8Bit();
    if (!::mkdtemp(folderTemplate.data()))
        return std::nullopt;
    const QString folder = QString::fromLocal8Bit(folderTemplate);
    const QString path = folder + QStringLiteral("/passwd");
    const int fd = ::open(path.toLocal8Bit().constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && writeAll(fd, vncPasswordFileBytes(password));
    if (fd >= 0)
        ::close(fd);
    VncPasswordFile file(folder, path);
    if (!written)
        return std::nullopt;  // the destructor removes what was made
    return file;
}

VncPasswordFile::VncPasswordFile(VncPasswordFile&& other) noexcept
    : folder_(std::exchange(other.folder_, QString())),
      path_(std::exchange(other.path_, QString())) {}

VncPasswordFile::~VncPasswordFile() {
    if (folder_.isEmpty())
        return;
    ::unlink(path_.toLocal8Bit().constData());
    ::rmdir(folder_.toLocal8Bit().constData());
}

}  // namespace app
