/*
 * Pins down the ticket format and the rules for accepting one. The first test rebuilds a ticket by
 * hand with Qt's HMAC, the second runs variations of one valid ticket through verifyBridgeTicket,
 * and the third checks tickets minted from the real clock. Verification takes the current time as
 * an argument, so the first two need no waiting.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QMessageAuthenticationCode>

#include "QtPrinters.h"
#include "transport/BridgeTicket.h"
#include "transport/WebVncBridge.h"

using transport::mintBridgeTicket;
using transport::verifyBridgeTicket;

namespace {

// The check mark is outside ASCII, so the passphrase has to enter the HMAC as UTF-8 to match.
const QString kSecret = QStringLiteral("team passphrase ✓");
const QString kSlug = QStringLiteral("studio-mac");
constexpr int64_t kNow = 1'800'000'000;

}  // namespace

TEST(BridgeTicket, IsExpiryDotLowerHexHmacOfPrefixSlugAndExpiry) {
    const QString ticket = mintBridgeTicket(kSecret, kSlug, kNow + 600);
    // The signed message is prefix, slug, a colon and the expiry in decimal; the expiry is covered
    // by the mac, so it cannot be changed on its own.
    const QByteArray message = QByteArray(transport::kBridgeTicketPrefix) + kSlug.toUtf8() + ":" +
                               QByteArray::number(kNow + 600);
    const QByteArray mac =
        QMessageAuthenticationCode::hash(message, kSecret.toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    EXPECT_EQ(ticket, QString::number(kNow + 600) + "." + QString::fromLatin1(mac));
    EXPECT_EQ(strlen(transport::kBridgeTicketPrefix), 3u);
}

TEST(BridgeTicket, Verification) {
    const QString valid = mintBridgeTicket(kSecret, kSlug, kNow);
    const QString expiry = QString::number(kNow);
    // Everything after the first full stop, which is the hex digest.
    const QString mac = valid.section(u'.', 1);
    struct Case {
        const char* name;
        QString ticket;
        QString secret;
        QString slug;
        int64_t now;
        bool accepted;
    };
    // Empty pieces between full stops are skipped, so two in a row still give two pieces, while a
    // third non-empty piece is refused. An empty passphrase or slug is refused even when the
    // ticket was minted with the same empty value.
    const Case cases[] = {
        {"expiry equal to now", valid, kSecret, kSlug, kNow, true},
        {"one second past", valid, kSecret, kSlug, kNow + 1, false},
        {"long before expiry", valid, kSecret, kSlug, kNow - 100000, true},
        {"upper-case mac", expiry + "." + mac.toUpper(), kSecret, kSlug, kNow, true},
        {"two full stops in a row", expiry + ".." + mac, kSecret, kSlug, kNow, true},
        {"three pieces", valid + ".x", kSecret, kSlug, kNow, false},
        {"no mac", expiry, kSecret, kSlug, kNow, false},
        {"empty", QString(), kSecret, kSlug, kNow, false},
        {"expiry not a number", "12a." + mac, kSecret, kSlug, kNow, false},
        {"expiry with a blank", " " + expiry + "." + mac, kSecret, kSlug, kNow, false},
        {"other slug", valid, kSecret, "other-mac", kNow, false},
        {"other passphrase", valid, "other", kSlug, kNow, false},
        {"empty passphrase", mintBridgeTicket("", kSlug, kNow), "", kSlug, kNow, false},
        {"empty slug", mintBridgeTicket(kSecret, "", kNow), kSecret, "", kNow, false},
        {"mac one digit short", valid.chopped(1), kSecret, kSlug, kNow, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyBridgeTicket(c.ticket, c.secret, c.slug, c.now), c.accepted) << c.name;
    }
}

TEST(BridgeTicket, MintedLocalTicketsLastTheirLifetime) {
    const QString ticket = transport::WebVncBridge::mintLocalTicket(kSecret, kSlug, 600);
    // Read after minting, so the clock may have moved on by a second: the expiry is then now + 599
    // instead of now + 600, and the check at now + 599 holds either way.
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const int64_t expiry = ticket.section(u'.', 0, 0).toLongLong();
    EXPECT_GE(expiry, now + 599);
    EXPECT_LE(expiry, now + 600);
    EXPECT_TRUE(verifyBridgeTicket(ticket, kSecret, kSlug, now + 599));
}
