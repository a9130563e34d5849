/*
 * Checks the slug proposed for a device name and the validator that accepts slugs, each against a
 * table and then against each other. Names that leave too little for a slug get a random-looking
 * fallback, which is checked by its shape alone.
 */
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
    // Letters are lower-cased and other characters become dashes: the "ü" of "Büro" gives a single
    // dash although it takes two bytes in UTF-8. The result stops at 20 characters, so 25 letters
    // lose their last five.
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

TEST(SlugCheck, AcceptsExactlyTheSlugsDefaultSlugMakes) {
    // Lengths run from 2 to 20. A dash at the end passes only at the full 20, where the cut can
    // leave one, so "ab-" fails. The "studio\n" case matters because a regular expression's "$"
    // also matches before a final newline.
    const struct {
        QString slug;
        bool valid;
    } cases[] = {
        {"ab", true},
        {"mac-123", true},
        {"john-s-macbook-pro", true},
        {"0studio9", true},
        {"abcdefghijklmnopqrst", true},
        {"abcdefghijklmnopqrs-", true},  // cut at 20 after a dash
        {"", false},
        {"a", false},
        {"abcdefghijklmnopqrstu", false},
        {"Studio", false},
        {"my mac", false},
        {"a/b", false},
        {"..", false},
        {"a..b", false},
        {"../studio", false},
        {"-rf", false},
        {"ab-", false},
        {"a--b", false},
        {"studio\n", false},
        {"büro", false},
        {"\uff53\uff54", false},  // full-width letters
    };
    for (const auto& c : cases)
        EXPECT_EQ(model::isValidSlug(c.slug), c.valid) << c.slug.toStdString();
    // The Kelvin sign lower-cases to an ASCII "k".
    for (const char* name : {"John's MacBook Pro", "  --Studio--  ", "abcdefghijklmnopqrs tuv", "x",
                             "办公室", "\u212a\u212a"})
        EXPECT_TRUE(model::isValidSlug(model::defaultSlug(name))) << name;
}

TEST(DefaultSlug, TooShortGivesMacAndThreeDigits) {
    // The first digit is never 0, so the number lies between 100 and 999.
    const QRegularExpression pattern("^mac-[1-9][0-9]{2}$");
    for (const char* name : {"----", "éàü", "x", "", "办公室"})
        EXPECT_TRUE(pattern.match(model::defaultSlug(name)).hasMatch()) << name;
}

}  // namespace
