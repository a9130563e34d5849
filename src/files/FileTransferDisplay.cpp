/*
 * Turns byte counts and speeds into short texts, filters a list of URLs down to distinct local
 * files, and picks an icon name for a remote entry. The functions are independent of each other
 * and keep nothing between calls except a locale and a constant table. Fractional values share one
 * printing helper, so the decimal point is the same everywhere.
 */
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <initializer_list>
#include <set>

#include <QObject>
#include <QTimer>

#include "files/FileTransferUtils.h"

namespace files::FileTransferUtils {

namespace {

// Printed in the C locale whatever the user's: Qt sets the process's locale from the
// environment, and a comma locale would write "1,5 KB".
QString printed(const char* format, double value) {
    // Made once and never freed: it serves every thread for the whole run.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale affects the calling thread only, where setlocale would change the whole process.
    // The previous locale must be put back, or later formatting on this thread stays in the C
    // locale.
    const locale_t previous = uselocale(cLocale);
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    uselocale(previous);
    return QString::fromLatin1(text);
}

}  // namespace

QString formatBytes(int64_t bytes) {
    // Negative counts also end here and print as they are. 1023 gives "1023 B", 1024 gives "1.0
    // KB".
    if (bytes <= 1023)
        return QString::number(bytes) + QStringLiteral(" B");
    const double kilo = double(bytes) / 1024;
    if (kilo < 1024)
        return printed("%.1f KB", kilo);
    const double mega = kilo / 1024;
    if (mega < 1024)
        return printed("%.1f MB", mega);
    // The largest unit, so 2 TiB reads "2048.00 GB".
    return printed("%.2f GB", mega / 1024);
}

QString formatSpeed(double bytesPerSecond) {
    // Written as a negation so that NaN, which fails every comparison, enters this branch too.
    // 1023.9 prints "1023 B/s".
    if (!(bytesPerSecond >= 1024)) {
        // Truncated toward zero; a NaN or a speed beyond int64 has no sensible count.
        const double whole = bytesPerSecond == bytesPerSecond ? bytesPerSecond : 0;
        return QString::number(int64_t(std::max(whole, -9.2e18))) + QStringLiteral(" B/s");
    }
    const double kilo = bytesPerSecond / 1024;
    if (kilo < 1024)
        return printed("%.0f KB/s", kilo);
    return printed("%.1f MB/s", kilo / 1024);
}

void extractLocalFileURLs(const QList<QUrl>& urls, QObject* context,
                          std::function<void(QList<QUrl>)> completion) {
    QList<QUrl> files;
    std::set<QUrl> seen;
    // The set only detects repeats; the list keeps the order of first appearance.
    for (const QUrl& url : urls)
        if (url.isLocalFile() && seen.insert(url).second)
            files.push_back(url);
    // Runs from the event loop after this function has returned, even for an empty list, and not
    // at all if the context is destroyed first.
    QTimer::singleShot(0, context,
                       [files = std::move(files), done = std::move(completion)] { done(files); });
}

QString symbolName(const RemoteFileEntry& entry) {
    if (entry.isDir) {
        return entry.name.endsWith(QLatin1String(".app")) ? QStringLiteral("app.badge.fill")
                                                          : QStringLiteral("folder.fill");
    }
    struct Kind {
        const char* symbol;
        std::initializer_list<const char*> extensions;
    };
    // Must stay static: an initializer_list does not own its elements, and here they live as long
    // as the table.
    static const Kind kKinds[] = {
        {"photo", {"png", "jpg", "jpeg", "gif", "webp", "heic", "svg", "tiff", "bmp"}},
        {"film", {"mp4", "mov", "mkv", "avi", "webm", "m4v"}},
        {"waveform", {"mp3", "wav", "m4a", "flac", "aac", "ogg"}},
        {"archivebox", {"zip", "tar", "gz", "tgz", "bz2", "xz", "7z", "rar", "dmg", "pkg"}},
        {"doc.richtext", {"pdf"}},
        {"chevron.left.forwardslash.chevron.right",
         {"swift", "ts", "tsx", "js",   "jsx",  "py",  "go",   "rs",   "c",   "cpp",
          "h",     "sh", "zsh", "json", "yaml", "yml", "toml", "html", "css", "sql"}},
        {"doc.text", {"md", "txt", "log", "csv"}},
    };
    const QString last = entry.name.section(QLatin1Char('/'), -1);
    // Only the last suffix counts: "a.tar.gz" gives "gz". A name without a dot, or ending in one,
    // gives an empty extension and falls through to "doc".
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : last.mid(dot + 1).toLower();
    if (!extension.isEmpty()) {
        for (const Kind& kind : kKinds)
            for (const char* known : kind.extensions)
                if (extension == QLatin1String(known))
                    return QString::fromLatin1(kind.symbol);
    }
    return QStringLiteral("doc");
}

}  // namespace files::FileTransferUtils
