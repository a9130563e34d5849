/*
 * Describes a bundle folder as a sorted text manifest and checks that text against a signed one
 * stored inside the bundle. A recursive walk collects one line per entry and stops at the first
 * entry it refuses, and its code becomes the result's code. Verification runs from the outside in:
 * links in the signature folder, then the signature, then that folder's contents, and last the
 * comparison with a freshly made manifest.
 */
#include "update/BundleSignature.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "base/PrivateFile.h"

namespace update {

namespace {

const QString kSignatureFolder = QStringLiteral("_CodeSignature");

struct Walk {
    QString root;
    std::vector<QByteArray> lines;
    int code = 0;
    QString problem;

    // Keeps the first code and problem, and returns false so that a visitor can record the failure
    // and stop in one statement.
    bool fail(int failCode, const QString& why) {
        if (code == 0) {
            code = failCode;
            problem = why;
        }
        return false;
    }

    // Whether the link at `relative` (inside the root) points to somewhere inside the root.
    bool linkStaysInside(const QString& relative, const QByteArray& target) {
        // An absolute target is refused even when it names a place in this bundle, as it would
        // stop doing so once the folder moved.
        if (target.startsWith('/'))
            return false;
        const QString full = root + QLatin1Char('/') + relative;
        const QByteArray real = QFile::encodeName(full);
        // realpath follows every link on the way and allocates its result with malloc, hence free
        // as the deleter. It gives null when the target does not exist.
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(real.constData(), nullptr),
                                                          &::free);
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        if (resolved) {
            const QString where = QFile::decodeName(resolved.get());
            // The added slash matters: without it, a target in "/opt/App2" would count as inside
            // "/opt/App".
            return where == canonicalRoot || where.startsWith(canonicalRoot + QLatin1Char('/'));
        }
        // A dangling link: its text alone must stay inside, without climbing anywhere.
        return !QFile::decodeName(target).split(QLatin1Char('/')).contains(QStringLiteral(".."));
    }

    bool visit(const QString& relative) {
        const QString full = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        const QByteArray path = QFile::encodeName(full);
        struct stat st {};
        // lstat looks at a link itself, not at its target, so links reach their own branch below.
        if (::lstat(path.constData(), &st) != 0)
            return fail(2, QStringLiteral("cannot read %1").arg(relative));
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))
            return fail(2, QStringLiteral("%1 has a set-id or sticky bit").arg(relative));
        // Just the owner's execute bit is recorded: mode 0755 gives 1 and 0644 gives 0.
        const QByteArray exec = (st.st_mode & S_IXUSR) ? "1" : "0";
        const QByteArray name = QFile::encodeName(relative);
        if (S_ISLNK(st.st_mode)) {
            QByteArray target(4096, '\0');
            const ssize_t length = ::readlink(path.constData(), target.data(), target.size());
            if (length < 0)
                return fail(2, QStringLiteral("cannot read %1").arg(relative));
            target.truncate(length);
            if (!linkStaysInside(relative, target))
                return fail(3, QStringLiteral("%1 points outside the bundle").arg(relative));
            // Size and hash cover the target's text, not the file it leads to. A link "current" to
            // "lib/v2" is recorded with size 6, and its exec field is fixed at 0.
            lines.push_back(name + "\tl\t" + QByteArray::number(qint64(target.size())) + '\t' +
                            QCryptographicHash::hash(target, QCryptographicHash::Sha256).toHex() +
                            "\t0");
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            // Tested for regular files alone, since folders commonly have a link count above one.
            if (st.st_nlink > 1)
                return fail(2, QStringLiteral("%1 is a hard link").arg(relative));
            QFile file(full);
            if (!file.open(QIODevice::ReadOnly))
                return fail(2, QStringLiteral("cannot read %1").arg(relative));
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            lines.push_back(name + "\tf\t" + QByteArray::number(qint64(st.st_size)) + '\t' +
                            hash.result().toHex() + '\t' + exec);
            return true;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(2, QStringLiteral("%1 is not a file, folder or link").arg(relative));
        // The root has no line of its own, so the manifest does not depend on where the bundle
        // lies.
        if (!relative.isEmpty())
            lines.push_back(name + "\td\t0\t-\t" + exec);
        QDir dir(full);
        // Hidden and System make dot files, dangling links and special files show up; left out of
        // the list, they would escape the checks above.
        const QStringList children =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& child : children) {
            // Skipped at the top level only; a folder of this name deeper down is recorded like
            // any other.
            if (relative.isEmpty() && child == kSignatureFolder)
                continue;
            if (!visit(relative.isEmpty() ? child : relative + QLatin1Char('/') + child))
                return false;
        }
        return true;
    }
};

}  // namespace

ManifestResult makeManifest(const QString& bundlePath) {
    Walk walk;
    walk.root = QDir::cleanPath(bundlePath);
    ManifestResult result;
    if (!walk.visit(QString())) {
        result.code = walk.code;
        result.problem = walk.problem;
        return result;
    }
    // Sorts whole lines by their bytes, so neither locale nor listing order matters. The signed
    // manifest must use the same order, because the two are compared byte for byte.
    std::sort(walk.lines.begin(), walk.lines.end());
    for (const QByteArray& line : walk.lines)
        result.manifest += line + '\n';
    return result;
}

std::optional<int> verifyBundle(const QString& bundlePath, const QByteArray& trustedKeysPem) {
    const QString folder = bundlePath + QLatin1Char('/') + kSignatureFolder;
    for (const QString& path :
         {folder, folder + QStringLiteral("/manifest"), folder + QStringLiteral("/manifest.sig")}) {
        if (QFileInfo(path).isSymLink())
            return 3;
    }
    const auto manifest = base::readWholeFile(folder + QStringLiteral("/manifest"));
    const auto signature = base::readWholeFile(folder + QStringLiteral("/manifest.sig"));
    const QByteArray empty;
    // A missing file is passed as empty bytes so that unreadable keys are still reported as none,
    // before a missing file becomes 1.
    const auto trusted = base::ed25519SignedByAny(base::asBytes(trustedKeysPem),
                                                  base::asBytes(manifest.value_or(empty)),
                                                  base::asBytes(signature.value_or(empty)));
    if (!trusted)
        return std::nullopt;
    if (!*trusted || !manifest || !signature)
        return 1;
    // The signature folder holds the manifest and its signature and nothing else.
    const QStringList inFolder = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    // The walk skips this folder, so an extra file here would go unnoticed without this test. The
    // listing is sorted by name, which puts "manifest" first.
    if (inFolder != QStringList{QStringLiteral("manifest"), QStringLiteral("manifest.sig")})
        return 2;
    const ManifestResult actual = makeManifest(bundlePath);
    if (actual.code != 0)
        return actual.code;
    return actual.manifest == *manifest ? 0 : 2;
}

}  // namespace update
