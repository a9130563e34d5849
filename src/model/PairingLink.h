#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace model {

// The team settings that a pairing link or a pasted invitation carries.
struct ParsedPairingInfo {
    QString secret;  // never empty in a returned record
    QString controlPlaneURL;
    QStringList customPeers;  // always empty for pasted text

    bool operator==(const ParsedPairingInfo&) const = default;
};

// "quorix://join?secret=…[&url=…][&peers=a,b]". Every value is percent-encoded but for the
// unreserved characters, so that "+" and a blank survive any query reader (URL, urllib,
// URLSearchParams). None without a passphrase.
std::optional<QString> makePairingLink(const QString& teamSecret, const QString& controlPlaneURL,
                                       const QStringList& customPeers);

// Reads a pairing link, or a pasted text with "Quorix control center:" and "Passphrase:"
// lines. None when no passphrase is found. A literal "+" in a link stays "+", as links made by
// other builds carry it unencoded.
std::optional<ParsedPairingInfo> parsePairingInput(const QString& input);

}  // namespace model
