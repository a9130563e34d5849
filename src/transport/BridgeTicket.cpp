/*
 * Mints and checks tickets that carry their own expiry, so checking needs no stored record: the
 * MAC is recomputed from the ticket's expiry and the caller's secret and slug. Both directions
 * build it through one helper, which keeps the message layout identical.
 */
#include "transport/BridgeTicket.h"

#include <QStringList>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace transport {

namespace {

QByteArray macHex(const QString& secret, const QString& slug, int64_t expirySeconds) {
    const QByteArray message =
        QByteArray(kBridgeTicketPrefix) + slug.toUtf8() + ':' + QByteArray::number(expirySeconds);
    const QByteArray key = secret.toUtf8();
    return base::toByteArray(base::hmacSha256(base::asBytes(key), base::asBytes(message))).toHex();
}

// A signed decimal number and nothing else: no blanks, no other base.
bool isDecimal(const QString& text) {
    // At least one digit must follow the optional sign, so an empty text or a lone "-" fails.
    qsizetype i = (text.startsWith(u'-') || text.startsWith(u'+')) ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    }
    return true;
}

}  // namespace

QString mintBridgeTicket(const QString& secret, const QString& slug, int64_t expirySeconds) {
    return QString::number(expirySeconds) + u'.' +
           QString::fromLatin1(macHex(secret, slug, expirySeconds));
}

bool verifyBridgeTicket(const QString& ticket, const QString& secret, const QString& slug,
                        int64_t nowSeconds) {
    if (secret.isEmpty() || slug.isEmpty())
        return false;
    const QStringList pieces = ticket.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return false;
    bool ok = false;
    const qint64 expiry = pieces[0].toLongLong(&ok);
    // toLongLong ignores surrounding blanks, hence the separate digit check; ok still catches
    // overflow. An expiry equal to nowSeconds passes.
    if (!isDecimal(pieces[0]) || !ok || expiry < nowSeconds)
        return false;
    // The MAC covers the parsed number printed afresh, so "+0100" is checked as "100".
    const QByteArray expected = macHex(secret, slug, expiry);
    const QByteArray given = pieces[1].toLower().toUtf8();
    return base::constantTimeEquals(base::asBytes(expected), base::asBytes(given));
}

}  // namespace transport
