#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <map>
#include <optional>

namespace transport::bridgehttp {

// A request head may grow to this many bytes while its terminating empty line is missing.
inline constexpr std::size_t kMaxHeadBytes = 16384;

// Collects the bytes of a request head as they arrive.
class HeadReader {
public:
    enum class Step { needMore, tooLarge, found };

    // Appends one received block. After `found`, head() and leftover() hold the head without
    // its CR LF CR LF and the bytes after it.
    Step append(const QByteArray& bytes);

    const QByteArray& head() const { return head_; }
    const QByteArray& leftover() const { return leftover_; }

private:
    QByteArray buffer_;
    QByteArray head_;
    QByteArray leftover_;
};

struct Request {
    QString target;
    // Lower-cased names; a later line of the same name replaces an earlier one.
    std::map<QString, QString> headers;

    QString header(const QString& lowerCaseName) const;
};

// The request line's second word and the headers; none when the head is not UTF-8 or its first
// line has fewer than two words.
std::optional<Request> parseRequest(const QByteArray& head);

struct Target {
    bool parsed = false;  // false when the target is no URL reference in printable ASCII
    QString path;
    QString ticket;  // the first "ticket" query item, empty when there is none
};
Target parseTarget(const QString& target);

// Sec-WebSocket-Accept for a client's key.
QByteArray websocketAccept(const QString& key);
QByteArray switchingProtocolsResponse(const QString& key, bool echoBinaryProtocol);
QByteArray plainResponse(const QString& status, const QString& body, const QString& contentType);

}  // namespace transport::bridgehttp
