#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace app {

// The 8 bytes of a VNC viewer's password file for `password`: its first 8 bytes (zero-padded)
// encrypted with the fixed VNC key, as `vncpasswd -f` writes them.
QByteArray vncPasswordFileBytes(const QString& password);

// A private folder (0700, made with mkdtemp under `parentDir`) holding the one password file
// (0600) of a VNC viewer; both are removed when this object goes.
class VncPasswordFile {
public:
    // None when the folder or the file cannot be made.
    static std::optional<VncPasswordFile> create(const QString& parentDir, const QString& password);
    ~VncPasswordFile();
    VncPasswordFile(VncPasswordFile&& other) noexcept;
    VncPasswordFile& operator=(VncPasswordFile&&) = delete;
    VncPasswordFile(const VncPasswordFile&) = delete;

    const QString& path() const { return path_; }

private:
    VncPasswordFile(QString folder, QString path)
        : folder_(std::move(folder)), path_(std::move(path)) {}

    QString folder_;
    QString path_;
};

}  // namespace app
