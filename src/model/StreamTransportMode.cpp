/*
 * Gives each transport mode a fixed text, which can be read back into the mode, and two display
 * labels, a long and a short one. The fixed texts do not depend on the labels, so a label can be
 * reworded without changing what is read back.
 */
#include "model/StreamTransportMode.h"

#include "base/L10n.h"
#include "model/JsonFields.h"

namespace model {

namespace {

// The enumerator is auto_ because auto is a C++ keyword; its text is plain "auto".
constexpr EnumTexts<StreamTransportMode, 4> kTexts{{
    {StreamTransportMode::auto_, "auto"},
    {StreamTransportMode::easyTier, "easyTier"},
    {StreamTransportMode::cloudflare, "cloudflare"},
    {StreamTransportMode::lan, "lan"},
}};

}  // namespace

QString rawValue(StreamTransportMode mode) {
    return enumText(kTexts, mode);
}

std::optional<StreamTransportMode> streamTransportModeFromRawValue(const QString& text) {
    return enumFromText(kTexts, text);
}

QString title(StreamTransportMode mode) {
    using base::L10n;
    switch (mode) {
        case StreamTransportMode::auto_:
            return L10n::pick("Auto (LAN → EasyTier → CF)", "自动优选 (局域网 → EasyTier → CF)");
        case StreamTransportMode::easyTier:
            return L10n::pick("EasyTier P2P (Built-in)", "EasyTier P2P 直连（内置）");
        case StreamTransportMode::cloudflare:
            return L10n::pick("Cloudflare 443 Tunnel", "Cloudflare 443 隧道");
        case StreamTransportMode::lan:
            return L10n::pick("LAN Direct", "局域网直连");
    }
    // Reached only by a value outside the four enumerators. Without a default case, compilers can
    // warn when a new mode is not handled.
    return {};
}

QString shortName(StreamTransportMode mode) {
    using base::L10n;
    switch (mode) {
        case StreamTransportMode::auto_:
            return L10n::pick(QStringLiteral("Auto"), QStringLiteral("自动"));
        case StreamTransportMode::easyTier:
            // A product name reads the same in both languages, so there is nothing to pick.
            return QStringLiteral("EasyTier");
        case StreamTransportMode::cloudflare:
            return QStringLiteral("Cloudflare");
        case StreamTransportMode::lan:
            return L10n::pick(QStringLiteral("LAN"), QStringLiteral("局域网"));
    }
    return {};
}

}  // namespace model
