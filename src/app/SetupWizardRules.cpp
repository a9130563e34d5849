/*
 * Decides what the set-up wizard shows and draws its random passphrases, keeping no state between
 * calls. generatePassphrase() pulls 64-bit words from a callable, by default the one
 * systemRandomWord() returns, and turns each word into at most one character. The other functions
 * choose by mode or by which of their inputs are empty. Each text is given to L10n::pick in
 * English and in Chinese, so a change of wording has to be made in both.
 */
#include "app/SetupWizardRules.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#include "base/L10n.h"
#include "model/TeamPassphrase.h"

namespace app {

using base::L10n;

// 24 capitals, 25 small letters and 8 digits make 57 characters.
const char kPassphraseAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

namespace {

// sizeof counts the closing NUL, which must never be drawn, hence the minus one.
constexpr std::uint64_t kAlphabetSize = sizeof(kPassphraseAlphabet) - 1;

}  // namespace

RandomWord systemRandomWord() {
    return [] {
        std::uint64_t word = 0;
        // RAND_bytes reports success with exactly 1, so any other result goes on to the kernel's
        // source.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) == 1)
            return word;
        // The kernel's source when OpenSSL's generator cannot be seeded.
        auto* bytes = reinterpret_cast<unsigned char*>(&word);
        std::size_t have = 0;
        // getrandom may return fewer bytes than asked for, so the loop continues behind those
        // already filled.
        while (have < sizeof word) {
            const ssize_t got = getrandom(bytes + have, sizeof word - have, 0);
            if (got < 0) {
                // A signal interrupted the call before it gave any bytes; asking again is enough.
                if (errno == EINTR)
                    continue;
                // No weaker source is tried: the exception leaves through generatePassphrase(),
                // and no passphrase is made.
                throw std::runtime_error("no secure random source");
            }
            have += static_cast<std::size_t>(got);
        }
        return word;
    };
}

// For 57 characters the threshold is 55. Word 0 gives product 0, whose lower half is below 55, so
// it is drawn again; word 1 gives 57 and index 0, 'A'; word 2^63 gives 28.5 times 2^64, so index
// 28, 'e'.
QString generatePassphrase(const RandomWord& random) {
    // 2^64 mod size, computed in 64 bits as (2^64 - size) mod size.
    constexpr std::uint64_t threshold = (0 - kAlphabetSize) % kAlphabetSize;
    QString passphrase;
    passphrase.reserve(kGeneratedPassphraseLength);
    while (passphrase.size() < kGeneratedPassphraseLength) {
        const unsigned __int128 product = static_cast<unsigned __int128>(random()) * kAlphabetSize;
        if (static_cast<std::uint64_t>(product) < threshold)
            continue;
        passphrase += QLatin1Char(kPassphraseAlphabet[static_cast<std::uint64_t>(product >> 64)]);
    }
    return passphrase;
}

QString wizardPrimaryTitle(WizardMode mode, const QString& existingURL) {
    switch (mode) {
        case WizardMode::quickStart:
            return L10n::pick(QStringLiteral("Start P2P Now"), QStringLiteral("立即开启 P2P"));
        case WizardMode::join:
            // A URL of blanks counts as none, which agrees with runJoin(), where the URL is
            // trimmed before use.
            return existingURL.trimmed().isEmpty()
                       ? L10n::pick(QStringLiteral("Join P2P Group"),
                                    QStringLiteral("加入 P2P 网络"))
                       : L10n::pick(QStringLiteral("Sign In & Sync"), QStringLiteral("登录并同步"));
        case WizardMode::ownCloudflare:
            return L10n::pick(QStringLiteral("Deploy to My Cloudflare"),
                              QStringLiteral("部署到我的 Cloudflare"));
    }
    // Reached only by a value outside the enum; the switch has no default.
    return {};
}

bool wizardPrimaryDisabled(WizardMode mode, const QString& teamSecret, const QString& cfToken,
                           const QString& domain) {
    const int minimum = model::kMinimumTeamPassphraseLength;
    if (mode == WizardMode::ownCloudflare)
        return cfToken.isEmpty() || domain.trimmed().isEmpty() ||
               model::userPerceivedLength(teamSecret) < minimum;
    return model::userPerceivedLength(teamSecret.trimmed()) < minimum;
}

WizardOpening wizardOpening(const QString& controlPlaneURL, const QString& storedSecret,
                            const std::function<QString()>& generate) {
    // A stored secret is kept and generate() is then not called, so reopening the wizard does not
    // replace the team's passphrase. The deployment mode is never the opening one.
    return {controlPlaneURL.isEmpty() ? WizardMode::quickStart : WizardMode::join, controlPlaneURL,
            storedSecret.isEmpty() ? generate() : storedSecret};
}

QString wizardQuickStartProgress() {
    return L10n::pick(QStringLiteral("Starting built-in EasyTier P2P & LAN discovery..."),
                      QStringLiteral("正在启动内置 EasyTier P2P 与局域网发现..."));
}

// Expects a URL already trimmed: one of blanks only would choose the text about syncing.
QString wizardJoinProgress(const QString& trimmedURL) {
    return trimmedURL.isEmpty()
               ? L10n::pick(QStringLiteral("Joining P2P mesh..."),
                            QStringLiteral("正在加入 P2P 网络并发现设备..."))
               : L10n::pick(QStringLiteral("Verifying passphrase & syncing devices..."),
                            QStringLiteral("正在验证口令并同步设备列表..."));
}

QString wizardBootstrapStartProgress() {
    return L10n::pick(QStringLiteral("Starting initialization..."),
                      QStringLiteral("准备初始化..."));
}

QString wizardDeployedProgress(const QString& controlPlaneURL) {
    return L10n::pick(QStringLiteral("Deployed! Connecting to ") + controlPlaneURL + "...",
                      QStringLiteral("部署完成，正在连接 ") + controlPlaneURL + "...");
}

QString wizardShortPassphraseError() {
    return L10n::pick(QStringLiteral("Passphrase must be at least 6 characters."),
                      QStringLiteral("口令至少需要 6 位字符"));
}

QString wizardJoinError(const QString& lastSyncError) {
    // The sync's own message is more exact, so the general text serves only when there is none.
    if (!lastSyncError.isEmpty())
        return lastSyncError;
    return L10n::pick(QStringLiteral("Connection failed. Check URL and passphrase."),
                      QStringLiteral("连接失败，请检查地址与口令"));
}

QString wizardUnrecognizedLinkError() {
    return L10n::pick(QStringLiteral("Unrecognized invite link format."),
                      QStringLiteral("未能识别的配对链接格式"));
}

QString wizardMissingWorkerError() {
    return L10n::pick(QStringLiteral("Missing bundled worker.js resource."),
                      QStringLiteral("App 内缺少 worker.js 资源文件，请重新打包。"));
}

}  // namespace app
