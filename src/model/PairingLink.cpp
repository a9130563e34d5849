/*
 * Builds and reads the invitation that carries a team's passphrase, control centre URL and peer
 * addresses. Building trims, joins and percent-encodes the parts into one link. Reading first
 * tries the input as a link, splitting the still encoded query before decoding each piece; input
 * that yields no query items is searched line by line for labels instead. Both ways end with no
 * result when the passphrase is empty.
 */
#include "model/PairingLink.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QUrl>

namespace model {

namespace {

QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Percent-decoding leaves "+" alone, so "a+b" and "a%2Bb" both come out as "a+b".
QString decoded(QByteArrayView part) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part.toByteArray()));
}

struct QueryItem {
    QString name;
    QString value;
};

// The items of the link's query, or none when it has no query part.
std::optional<QList<QueryItem>> queryItems(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    // The query must stay encoded until it is split: a passphrase "a&b" travels as "a%26b", and
    // decoding it first would cut it in two at the "&".
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    QList<QueryItem> items;
    for (QByteArrayView piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        // Only the first "=" separates, so "secret=a=b" gives the value "a=b".
        const qsizetype equals = piece.indexOf('=');
        if (equals < 0)
            items.append({decoded(piece), QString()});
        else
            items.append({decoded(piece.first(equals)), decoded(piece.sliced(equals + 1))});
    }
    if (items.isEmpty())
        return std::nullopt;
    return items;
}

// When a name is repeated the first item wins, and names are compared with case.
std::optional<QString> firstValue(const QList<QueryItem>& items, const QString& name) {
    for (const QueryItem& item : items) {
        if (item.name == name)
            return item.value;
    }
    return std::nullopt;
}

QString trimmedBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.sliced(begin, end - begin).toString();
}

}  // namespace

std::optional<QString> makePairingLink(const QString& teamSecret, const QString& controlPlaneURL,
                                       const QStringList& customPeers) {
    if (teamSecret.isEmpty())
        return std::nullopt;
    QString link = QStringLiteral("quorix://join?secret=") + encoded(teamSecret);
    const QString url = controlPlaneURL.trimmed();
    if (!url.isEmpty())
        link += QStringLiteral("&url=") + encoded(url);
    QStringList peers;
    for (const QString& peer : customPeers) {
        const QString trimmed = peer.trimmed();
        if (!trimmed.isEmpty())
            peers.append(trimmed);
    }
    if (!peers.isEmpty())
        link += QStringLiteral("&peers=") + encoded(peers.join(u','));
    return link;
}

std::optional<ParsedPairingInfo> parsePairingInput(const QString& input) {
    const QString trimmed = input.trimmed();
    if (trimmed.toLower().startsWith(QStringLiteral("quorix://"))) {
        if (const std::optional<QList<QueryItem>> items = queryItems(trimmed)) {
            ParsedPairingInfo info;
            info.secret = firstValue(*items, QStringLiteral("secret")).value_or(QString());
            if (info.secret.isEmpty())
                return std::nullopt;
            info.controlPlaneURL = firstValue(*items, QStringLiteral("url")).value_or(QString());
            // The value is already decoded here, so "a%2Cb" arrives as "a,b" and splits into two
            // peers; blank entries are dropped.
            const QString peers = firstValue(*items, QStringLiteral("peers")).value_or(QString());
            for (const QString& peer : peers.split(u',')) {
                const QString address = peer.trimmed();
                if (!address.isEmpty())
                    info.customPeers.append(address);
            }
            return info;
        }
    }

    static const QString kUrlLabel = QStringLiteral("quorix control center:");
    static const QString kSecretLabel = QStringLiteral("passphrase:");
    QString url;
    QString secret;
    static const QRegularExpression kLineBreaks(
        QStringLiteral("[\\n\\r\\x0B\\f\\x{85}\\x{2028}\\x{2029}]"));
    // A "\r\n" pair splits twice, and the empty line between matches no label.
    for (const QString& rawLine : trimmed.split(kLineBreaks)) {
        const QString line = trimmedBlanks(rawLine);
        const QString lower = line.toLower();
        if (lower.startsWith(kUrlLabel))
            url = trimmedBlanks(QStringView(line).sliced(kUrlLabel.size()));
        else if (lower.startsWith(kSecretLabel))
            secret = trimmedBlanks(QStringView(line).sliced(kSecretLabel.size()));
    }
    if (secret.isEmpty())
        return std::nullopt;
    return ParsedPairingInfo{secret, url, {}};
}

}  // namespace model
