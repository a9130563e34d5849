#pragma once

#include <cstdint>
#include <functional>

#include <QString>

// What the set-up wizard shows, as functions of what the user typed: the main button's title
// and enabled state, the opening values, the status and error texts, and the passphrase
// generator. Texts are in the user's language.
namespace app {

enum class WizardMode { quickStart = 0, join = 1, ownCloudflare = 2 };

// The characters a generated passphrase is drawn from: no I, O, l, 0 or 1, which read alike.
extern const char kPassphraseAlphabet[];
constexpr int kGeneratedPassphraseLength = 18;

// One 64-bit word from a cryptographically secure source.
using RandomWord = std::function<std::uint64_t()>;
RandomWord systemRandomWord();

// Each character is uniform over the alphabet: a word times the alphabet's size gives the index
// in the upper 64 bits of the product; a word whose lower 64 bits fall below 2^64 mod size
// would favour the first characters and is drawn again.
QString generatePassphrase(const RandomWord& random = systemRandomWord());

QString wizardPrimaryTitle(WizardMode mode, const QString& existingURL);
bool wizardPrimaryDisabled(WizardMode mode, const QString& teamSecret, const QString& cfToken,
                           const QString& domain);

// The values the wizard opens with, each time it is shown.
struct WizardOpening {
    WizardMode mode;
    QString existingURL;
    QString teamSecret;
    bool operator==(const WizardOpening&) const = default;
};
WizardOpening wizardOpening(const QString& controlPlaneURL, const QString& storedSecret,
                            const std::function<QString()>& generate);

QString wizardQuickStartProgress();
QString wizardJoinProgress(const QString& trimmedURL);
QString wizardBootstrapStartProgress();
QString wizardDeployedProgress(const QString& controlPlaneURL);
QString wizardShortPassphraseError();
QString wizardJoinError(const QString& lastSyncError);
QString wizardUnrecognizedLinkError();
QString wizardMissingWorkerError();

}  // namespace app
