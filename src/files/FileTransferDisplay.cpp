#include <algorithm>
#include <clocale>
#include <cstdio>
#include <locale.h>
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
    const locale_t previous = uselocale(cLocale);
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    uselocale(previous);
    return QString::fromLatin1(text);
}

}  // namespace

QString formatBytes(int64_t bytes) {
    if (bytes <= 1023)
        return QString::number(bytes) + QStringLiteral(" B");
    const double kilo = double(bytes) / 1024;
    if (kilo < 1024)
        return printed("%.1f KB", kilo);
    const double mega = kilo / 1024;
    if (mega < 1024)
        return printed("%.1f MB", mega);
    return printed("%.2f GB", mega / 1024);
}

QString formatSpeed(double bytesPerSecond) {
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
    for (const QUrl& url : urls)
        if (url.isLocalFile() && seen.insert(url).second)
            files.push_back(url);
    QTimer::singleShot(0, context, [files = std::move(files), done = std::move(completion)] {
        done(files);
    });
}

}  // namespace files::FileTransferUtils
