/*
 * Checks the language choice: the first entry of the preferred list alone decides, in any letter
 * case and with either separator, and an empty list means not Chinese.
 */
#include "base/L10n.h"

#include <gtest/gtest.h>

namespace {

TEST(L10n, FirstPreferredLanguageDecides) {
    struct Case {
        QStringList languages;
        bool chinese;
    };
    const Case cases[] = {
        {{"zh-Hans-CN", "en-US"}, true}, {{"zh-Hant"}, true}, {{"ZH"}, true}, {{"zh_CN"}, true},
        {{"en-US", "zh-Hans"}, false},   {{"de"}, false},     {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::L10n::isChineseLanguageList(c.languages), c.chinese)
            << c.languages.join(",").toStdString();
}

TEST(L10n, PickFollowsTheChoice) {
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(base::L10n::pick("Devices", "设备"), QString("设备"));
    base::L10n::overrideForTesting(false);
    EXPECT_EQ(base::L10n::pick("Devices", "设备"), QString("Devices"));
    // Ends the override, which is shared state and would otherwise still decide the language in
    // later tests of the same process.
    base::L10n::overrideForTesting(std::nullopt);
}

}  // namespace
