#include "viewer/StreamViewerWindow/CLocaleNumber.h"

#include <clocale>
#include <cstdio>

#include <locale.h>

namespace viewer {

QString cLocaleFixed(double value, int decimals) {
    // Made once and never freed: it serves every thread for the whole run.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const locale_t previous = uselocale(cLocale);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    uselocale(previous);
    return QString::fromLatin1(text);
}

}  // namespace viewer
