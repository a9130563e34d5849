/*
 * Checks the rules behind the setup wizard and the credential sheets as plain function calls, with
 * no window involved: how a passphrase is drawn, which title and state the main button has, how
 * the wizard opens, and which texts appear. The passphrase test replaces the random source with a
 * fixed list of words, so that the result can be worked out by hand. Tests of translated texts
 * create a ChosenLanguage before they ask for any, false for English and true for Chinese.
 */
#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "QtPrinters.h"
#include "app/CredentialSheetRules.h"
#include "app/SetupWizardRules.h"

namespace {

using app::WizardMode;
using appfakes::ChosenLanguage;

// Hands out the given words in order, then fails the test.
app::RandomWord words(std::deque<std::uint64_t> list, int* drawn) {
    // The lambda owns its copy of the list and is mutable because it removes words from it. The
    // counter is only pointed to, so it must live as long as the generator.
    return [list, drawn]() mutable {
        EXPECT_FALSE(list.empty());
        // EXPECT_FALSE does not leave the lambda, and front on an empty deque is undefined, so a
        // value is returned here.
        if (list.empty())
            return std::uint64_t{0};
        const auto word = list.front();
        list.pop_front();
        ++*drawn;
        return word;
    };
}

TEST(PassphraseGenerator, MapsWordsByTheUpperHalfOfTheProductAndRedrawsBiasedOnes) {
    // 2^64 mod 57 = 55: the word 0 gives a lower half of 0 and is drawn again, like every word
    // whose product with 57 leaves less than 55 below 2^64.
    constexpr std::uint64_t max = ~std::uint64_t{0};
    // The first word is rejected, the second gives index 0. For max, the product with 57 is 57 ×
    // 2^64 − 57: the upper half is 56, the last index, and the lower half, 2^64 − 57, is large
    // enough to be kept.
    std::deque<std::uint64_t> list = {0, 1, max};
    // max / 57 is (2^64 − 55) / 57, so the product of this word with 57 is 10 × 2^64 − 550 + 3249.
    // That leaves 10 in the upper half and 2699 in the lower, which is not below 55, so none of
    // these sixteen is redrawn.
    for (int i = 0; i < 16; ++i)
        list.push_back(max / 57 * 10 + 57);  // index 10: 'L'
    int drawn = 0;
    const QString passphrase = app::generatePassphrase(words(list, &drawn));
    // Eighteen characters plus the one redraw for the word 0.
    EXPECT_EQ(drawn, 19);
    // 1 × 57 = 57 ≥ 55 keeps index 0; the largest word gives the last character.
    EXPECT_EQ(passphrase, "A9" + QString(16, QChar('L')));
}

TEST(PassphraseGenerator, TheSystemSourceGivesEighteenCharactersOfTheAlphabet) {
    const QString alphabet = QString::fromLatin1(app::kPassphraseAlphabet);
    ASSERT_EQ(alphabet.size(), 57);
    for (const char* excluded : {"I", "O", "l", "0", "1"})
        EXPECT_FALSE(alphabet.contains(QLatin1String(excluded))) << excluded;
    const QString first = app::generatePassphrase();
    ASSERT_EQ(first.size(), 18);
    for (QChar c : first)
        EXPECT_TRUE(alphabet.contains(c)) << first.toStdString();
    // Two passphrases could in principle be equal, but with 57^18 possibilities that is not a
    // practical concern.
    EXPECT_NE(first, app::generatePassphrase());
}

TEST(WizardPrimaryAction, TitleFollowsModeAndTrimmedURL) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::wizardPrimaryTitle(WizardMode::quickStart, "https://x"), "Start P2P Now");
    EXPECT_EQ(app::wizardPrimaryTitle(WizardMode::join, " \n"), "Join P2P Group");
    EXPECT_EQ(app::wizardPrimaryTitle(WizardMode::join, " https://c.example "), "Sign In & Sync");
    EXPECT_EQ(app::wizardPrimaryTitle(WizardMode::ownCloudflare, ""), "Deploy to My Cloudflare");
    // Takes over from english, which is still in scope, so the texts asked for from here on are
    // Chinese.
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::wizardPrimaryTitle(WizardMode::join, "u"), "登录并同步");
}

TEST(WizardPrimaryAction, DisabledRulesCountTrimmedOrTypedCharacters) {
    struct Case {
        WizardMode mode;
        const char* secret;
        const char* token;
        const char* domain;
        bool disabled;
    };
    // Six characters is the limit. "  abcde  " has nine as typed but five when trimmed, so it
    // disables the first two modes and not ownCloudflare. The accented rows show that code units
    // are not what is counted: five pairs make ten units and are still too few. A token of blanks
    // is accepted, but a domain of blanks is not.
    const Case cases[] = {
        {WizardMode::quickStart, "abcdef", "", "", false},
        {WizardMode::quickStart, "  abcde  ", "", "", true},
        {WizardMode::join, "  abcde  ", "", "", true},
        {WizardMode::join, "abcdef", "", "", false},
        // Six user-perceived characters, each a letter with a combining accent.
        {WizardMode::quickStart, "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", "", "", false},
        {WizardMode::quickStart, "e\u0301e\u0301e\u0301e\u0301e\u0301", "", "", true},
        // The deployment counts the passphrase as typed; it checks the rest itself.
        {WizardMode::ownCloudflare, "  abcde  ", "t", "example.com", false},
        {WizardMode::ownCloudflare, "abcdef", "   ", "example.com", false},
        {WizardMode::ownCloudflare, "abcdef", "", "example.com", true},
        {WizardMode::ownCloudflare, "abcdef", "t", "  ", true},
        {WizardMode::ownCloudflare, "abcde", "t", "example.com", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            app::wizardPrimaryDisabled(c.mode, QString::fromUtf8(c.secret),
                                       QString::fromUtf8(c.token), QString::fromUtf8(c.domain)),
            c.disabled)
            << int(c.mode) << " '" << c.secret << "' '" << c.token << "' '" << c.domain << "'";
}

TEST(WizardOpening, JoinWithAStoredAddressAndGeneratesOnlyWithoutAPassphrase) {
    // Counts the calls to generate. Of the three openings below only the first has no stored
    // passphrase, so the count must end at 1.
    int generated = 0;
    const auto generate = [&] {
        ++generated;
        return QStringLiteral("NEW");
    };
    EXPECT_EQ(app::wizardOpening("", "", generate),
              (app::WizardOpening{WizardMode::quickStart, "", "NEW"}));
    EXPECT_EQ(app::wizardOpening("", "stored", generate),
              (app::WizardOpening{WizardMode::quickStart, "", "stored"}));
    EXPECT_EQ(app::wizardOpening("https://c.example", "stored", generate),
              (app::WizardOpening{WizardMode::join, "https://c.example", "stored"}));
    EXPECT_EQ(generated, 1);
}

TEST(WizardMessages, JoinFailurePrefersTheSyncErrorAndStatusFollowsTheAddress) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::wizardJoinError("Invalid passphrase"), "Invalid passphrase");
    EXPECT_EQ(app::wizardJoinError(""), "Connection failed. Check URL and passphrase.");
    EXPECT_EQ(app::wizardJoinProgress(""), "Joining P2P mesh...");
    EXPECT_EQ(app::wizardJoinProgress("https://c"), "Verifying passphrase & syncing devices...");
    EXPECT_EQ(app::wizardDeployedProgress("https://quorix.example.com"),
              "Deployed! Connecting to https://quorix.example.com...");
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::wizardDeployedProgress("https://q"), "部署完成，正在连接 https://q...");
}

TEST(CredentialSheet, TextsAndWidthsOfTheTwoSheets) {
    const ChosenLanguage english(false);
    const auto device = app::credentialSheetTexts(app::CredentialSheetKind::device, "Studio");
    EXPECT_EQ(device.title, "Auto-Login for Studio");
    EXPECT_EQ(device.clearLabel, "Clear Saved");
    EXPECT_EQ(device.width, 430);
    // The host title does not use the name, so an empty one is passed.
    const auto host = app::credentialSheetTexts(app::CredentialSheetKind::host, "");
    EXPECT_EQ(host.title, "iPhone Auto-Login Credentials");
    EXPECT_EQ(host.usernameLabel, "Local macOS Username");
    EXPECT_EQ(host.width, 440);
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::credentialSheetTexts(app::CredentialSheetKind::device, "Studio").title,
              "配置 Studio 免密连接");
    EXPECT_EQ(app::credentialWriteError(), "无法写入凭据文件");
}

TEST(CredentialSheet, SaveNeedsAUserBesidesBlanksAndAnyPassword) {
    struct Case {
        const char* user;
        const char* password;
        bool enabled;
    };
    // Only the user is trimmed. A password of three blanks is accepted because blanks may be part
    // of it, while a user of blanks and a tab counts as missing.
    const Case cases[] = {
        {"alice", "pw", true},  {" \t ", "pw", false},    {"alice", "", false},
        {"alice", "   ", true}, {"\talice ", "pw", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::canSaveCredential(c.user, c.password), c.enabled)
            << "'" << c.user << "' '" << c.password << "'";
}

}  // namespace
