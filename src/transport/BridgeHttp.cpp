/*
 * Turns raw bytes from a browser's connection into a parsed request, and builds the replies as
 * ready-to-send byte arrays. Blocks go through HeadReader until the head is complete, parseRequest
 * splits that head, and parseTarget takes the request's target apart into path and ticket. The
 * response builders are independent of the parsers and keep no state; HeadReader's buffers are
 * what persists between calls.
 */
#include "transport/BridgeHttp.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace transport::bridgehttp {

namespace {

const QByteArray kHeadEnd("\r\n\r\n");
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

}  // namespace

HeadReader::Step HeadReader::append(const QByteArray& bytes) {
    // The terminator may straddle two blocks, so the search starts a little before the new bytes.
    const qsizetype from = std::max<qsizetype>(0, buffer_.size() - (kHeadEnd.size() - 1));
    buffer_.append(bytes);
    const qsizetype at = buffer_.indexOf(kHeadEnd, from);
    if (at < 0) {
        return static_cast<std::size_t>(buffer_.size()) > kMaxHeadBytes ? Step::tooLarge
                                                                        : Step::needMore;
    }
    // For "GET / HTTP/1.1", CR LF CR LF and "ab", the terminator is at 14: head_ gets 14 bytes and
    // leftover_ starts at 18 with "ab".
    head_ = buffer_.left(at);
    leftover_ = buffer_.mid(at + kHeadEnd.size());
    buffer_.clear();
    return Step::found;
}

QString Request::header(const QString& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    return it == headers.end() ? QString() : it->second;
}

std::optional<Request> parseRequest(const QByteArray& head) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens on conversion to QString, so hasError() has to be asked after this line.
    const QString text = decoder(head);
    if (decoder.hasError())
        return std::nullopt;

    const QStringList lines = text.split(QStringLiteral("\r\n"));
    // An empty head still splits into one empty line, so first() is valid and the word count
    // rejects it.
    const QStringList words = lines.first().split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 2)
        return std::nullopt;

    Request request;
    request.target = words[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at the first colon keeps later ones in the value: "Host: a:80" is stored as
        // "host" with "a:80". A line without a colon is skipped and does not fail the request.
        const qsizetype colon = lines[i].indexOf(u':');
        if (colon < 0)
            continue;
        request.headers[trimSpacesAndTabs(lines[i].left(colon)).toLower()] =
            lines[i].mid(colon + 1).trimmed();
    }
    return request;
}

Target parseTarget(const QString& target) {
    // The base only makes an origin-form target parseable; its host is never used.
    static const QUrl base(QStringLiteral("http://127.0.0.1/"));
    Target result;
    // A request target is printable ASCII, anything else percent-encoded; QUrl alone would let
    // raw Unicode and some control characters through.
    const bool printableAscii = std::all_of(target.begin(), target.end(), [](QChar c) {
        return c.unicode() > 0x20 && c.unicode() < 0x7F;
    });
    if (!printableAscii)
        return result;
    const QUrl reference(target, QUrl::StrictMode);
    if (!reference.isValid())
        return result;
    const QUrl url = base.resolved(reference);
    if (!url.isValid())
        return result;
    // Set after the last check, so each early return hands back a default Target with parsed
    // false.
    result.parsed = true;
    // Decoded fully, so "/a%20b" comes out as "/a b".
    result.path = url.path(QUrl::FullyDecoded);
    const QUrlQuery query(url);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == QStringLiteral("ticket")) {
            result.ticket = value;
            break;
        }
    }
    return result;
}

QByteArray websocketAccept(const QString& key) {
    // The key's text is hashed as it was sent, without Base64 decoding, and the GUID must follow
    // it.
    const QByteArray input = key.toUtf8() + kWebSocketGuid;
    return base::toByteArray(base::sha1(base::asBytes(input))).toBase64();
}

QByteArray switchingProtocolsResponse(const QString& key, bool echoBinaryProtocol) {
    QByteArray response(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    response += "Sec-WebSocket-Accept: " + websocketAccept(key) + "\r\n";
    if (echoBinaryProtocol)
        response += "Sec-WebSocket-Protocol: binary\r\n";
    response += "\r\n";
    return response;
}

QByteArray plainResponse(const QString& status, const QString& body, const QString& contentType) {
    // Content-Length counts UTF-8 bytes, not QString units: "é" is one unit but two bytes.
    const QByteArray bodyBytes = body.toUtf8();
    return "HTTP/1.1 " + status.toUtf8() + "\r\nContent-Type: " + contentType.toUtf8() +
           "\r\nContent-Length: " + QByteArray::number(bodyBytes.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + bodyBytes;
}

}  // namespace transport::bridgehttp
