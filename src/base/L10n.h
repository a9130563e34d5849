#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace base {

// The language switch: every text exists as an English and a Simplified Chinese literal, and
// one of them is chosen where the text is used. The choice is made once per run.
class L10n {
public:
    // True when the first preferred system language begins with "zh" (any letter case).
    static bool isChinese();

    static QString pick(const QString& english, const QString& chinese) {
        return isChinese() ? chinese : english;
    }

    // The rule behind isChinese(), for a given list of preferred languages.
    static bool isChineseLanguageList(const QStringList& preferredLanguages);

    // Lets tests show both languages; none returns to the system's choice.
    static void overrideForTesting(std::optional<bool> chinese);
};

}  // namespace base
