#include <QRegularExpression>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "model/DefaultSlug.h"

namespace {

TEST(DefaultSlug, ProposesSlugsForNames) {
    struct Case {
        const char* name;
        const char* slug;
    };
    const Case cases[] = {
        {"John's MacBook Pro", "john-s-macbook-pro"},
        {"Büro Mac", "b-ro-mac"},
        {"  --Studio--  ", "studio"},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
        // The cut comes after the trimming, so a slug may end with a dash.
        {"abcdefghijklmnopqrs tuv", "abcdefghijklmnopqrs-"},
        {"Mac 2", "mac-2"},
        {"ab", "ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model::defaultSlug(c.name), c.slug) << c.name;
}

TEST(DefaultSlug, TooShortGivesMacAndThreeDigits) {
    const QRegularExpression pattern("^mac-[1-9][0-9]{2}$");
    for (const char* name : {"----", "éàü", "x", "", "办公室"})
        EXPECT_TRUE(pattern.match(model::defaultSlug(name)).hasMatch()) << name;
}

}  // namespace
