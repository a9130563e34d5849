#pragma once

#include <QString>

#include <cstdint>

namespace transport {

// The three ASCII characters that begin every ticket's MAC message. Minting and checking must
// agree on them, so this is their one definition.
inline constexpr char kBridgeTicketPrefix[] = "QXT";

// A bridge ticket: "<expiry>.<mac>", expiry in whole seconds since 1970, mac the lower-case hex
// HMAC-SHA256 under the team passphrase of prefix + slug + ":" + expiry.
QString mintBridgeTicket(const QString& secret, const QString& slug, int64_t expirySeconds);

// Accepts a ticket for this host's passphrase and slug whose expiry is not before `nowSeconds`.
// An empty passphrase or slug accepts nothing. The mac is compared in constant time and in any
// letter case.
bool verifyBridgeTicket(const QString& ticket, const QString& secret, const QString& slug,
                        int64_t nowSeconds);

}  // namespace transport
