#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace update {

// The manifest of a bundle folder: one line per entry below it, sorted by path, as
// "path\ttype\tsize\tsha256\texec": type f (file), d (folder) or l (link); the SHA-256 of a
// file's bytes or of a link's target text, "-" for a folder; exec 1 when the owner may run
// it. The folder "_CodeSignature" is left out. Entries that no bundle may hold (set-uid,
// set-gid or sticky bits, devices, FIFOs, sockets, hard links) or a link whose target lies
// outside the bundle make it fail with the code below.
struct ManifestResult {
    QByteArray manifest;
    // 0 made; 2 an entry no bundle may hold, or the folder cannot be read; 3 a link leaving.
    int code = 0;
    QString problem;
};
ManifestResult makeManifest(const QString& bundlePath);

// Checks a new bundle against the keys the running program trusts: its
// _CodeSignature/manifest.sig must be an Ed25519 signature of _CodeSignature/manifest by one
// of `trustedKeysPem` (PEM public keys), and that manifest must be the bundle's own.
// 0 good, 1 bad signature, 2 an entry missing, extra or changed, 3 a link leaving the bundle;
// none when the keys cannot be read (there are none, or none is an Ed25519 key).
std::optional<int> verifyBundle(const QString& bundlePath, const QByteArray& trustedKeysPem);

}  // namespace update
