/*
 * Decides between the two languages from the system's preferred list, unless an atomic override,
 * consulted first on each call, forces the answer.
 */
#include "base/L10n.h"

#include <atomic>

#include <QLocale>

namespace base {

namespace {

// -1: no override; 0 or 1: the forced choice.
std::atomic<int> testOverride{-1};

}  // namespace

bool L10n::isChineseLanguageList(const QStringList& preferredLanguages) {
    return !preferredLanguages.isEmpty() &&
           preferredLanguages.first().toLower().startsWith(QLatin1String("zh"));
}

bool L10n::isChinese() {
    int forced = testOverride.load();
    if (forced >= 0)
        return forced == 1;
    // Set on the first call without an override; later changes to the system's languages go
    // unnoticed.
    static const bool chinese = isChineseLanguageList(QLocale::system().uiLanguages());
    return chinese;
}

void L10n::overrideForTesting(std::optional<bool> chinese) {
    testOverride.store(chinese ? (*chinese ? 1 : 0) : -1);
}

}  // namespace base
