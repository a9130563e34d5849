/*
 * Asks other machines for their host metadata over HTTP and turns the answers into a list with one
 * entry per slug. discover() queues run(), which goes through the LAN peers first and then reaches
 * the mesh peers not yet found through a local forwarder. By default both use fetchInfoJSON(),
 * which spins a local event loop so that an asynchronous Qt request blocks its caller. Whatever
 * comes back is peer input, so infoResult() checks it field by field and puts known values where a
 * field fails.
 */
#include "network/PeerDiscovery.h"

#include <arpa/inet.h>

#include <utility>

#include <QEventLoop>
#include <QJsonDocument>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include "base/MainQueue.h"
#include "model/DefaultSlug.h"
#include "transport/WebVncBridge.h"

namespace network {

namespace {

constexpr int kTicketTtlSeconds = 600;
// The transfer time-out restarts whenever bytes move, so a peer that trickles data could outlast
// it. kFetchWaitMs caps the whole exchange.
constexpr int kTransferTimeoutMs = 2000;
constexpr int kFetchWaitMs = 2500;
// Host metadata is a few hundred bytes; anything near this size is not metadata.
constexpr qint64 kMaxInfoBody = 1 << 20;
constexpr qint64 kReadChunk = 64 * 1024;
constexpr int kLanPortTestMs = 350;
constexpr int kNodeSocksPort = 16089;
constexpr int kBridgePort = 6088;
constexpr int kSocksTestMs = 800;

// The query-allowed set of a URL: a ticket of digits, "." and hex passes unchanged.
QString queryEncoded(const QString& value) {
    // Characters outside ASCII are escaped as UTF-8 bytes, so the result is plain ASCII and
    // fromLatin1 loses nothing. A space becomes %20, and "#" becomes %23 instead of opening a
    // fragment.
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "!$&'()*+,;=:@/?"));
}

// A missing key and a value of another type both give an empty string, so callers need a single
// isEmpty() test.
QString stringField(const QJsonObject& metadata, const QString& key) {
    const QJsonValue value = metadata.value(key);
    return value.isString() ? value.toString() : QString();
}

// JSON true and false count; 1 or "true" gives `absent`, just as a missing key does.
bool boolField(const QJsonObject& metadata, const QString& key, bool absent) {
    const QJsonValue value = metadata.value(key);
    return value.isBool() ? value.toBool() : absent;
}

bool isIPv4Literal(const QString& text) {
    in_addr address{};
    return !text.isEmpty() && ::inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

// Peers pass these names on to ssh command lines, so only the usual user-name characters count.
bool isUserName(const QString& text) {
    // The first character must be a letter or an underscore, so text such as "-v", which ssh would
    // read as an option, is refused. One character plus up to 31 more gives a limit of 32.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9._-]{0,31}$"));
    return pattern.match(text).hasMatch();
}

DiscoveredInfoResult infoResult(const QString& slug, const QString& fallbackName,
                                const QString& fallbackLanIp, const QJsonObject& metadata,
                                const QString& source) {
    DiscoveredInfoResult result;
    // The slug comes from the caller, not from the metadata, so an answer cannot list its machine
    // under another slug.
    result.slug = slug;
    const QString name = stringField(metadata, QStringLiteral("name"));
    result.name = name.isEmpty() ? fallbackName : name;
    const QString sshUser = stringField(metadata, QStringLiteral("sshUser"));
    result.sshUser = isUserName(sshUser) ? sshUser : QString();
    const QString lanIp = stringField(metadata, QStringLiteral("lanIp"));
    result.lanIp = isIPv4Literal(lanIp) ? lanIp : fallbackLanIp;
    const QString meshIp = stringField(metadata, QStringLiteral("meshIp")).trimmed();
    if (isIPv4Literal(meshIp))
        result.meshIp = meshIp;
    // Unlike the name, an osVersion that is an empty string is kept; the default covers a missing
    // or non-string value.
    const QJsonValue osVersion = metadata.value(QStringLiteral("osVersion"));
    result.osVersion = osVersion.isString() ? osVersion.toString() : QStringLiteral("macOS");
    result.screenSharingEnabled =
        boolField(metadata, QStringLiteral("screenSharingEnabled"), false);
    result.sshEnabled = boolField(metadata, QStringLiteral("sshEnabled"), false);
    // Defaults to true where the two flags above default to false: a peer listed with empty
    // metadata has answered on its bridge port, but has said nothing about screen sharing or ssh.
    result.webBridgeEnabled = boolField(metadata, QStringLiteral("webBridgeEnabled"), true);
    result.source = source;
    return result;
}

}  // namespace

std::optional<QJsonObject> fetchInfoJSON(const QString& passphrase, const QString& host, int port,
                                         const QString& slug) {
    const QString ticket =
        queryEncoded(transport::WebVncBridge::mintLocalTicket(passphrase, slug, kTicketTtlSeconds));
    // The URL carries the ticket: it never goes into a log line or an error text.
    const QUrl url(QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(port) +
                       QStringLiteral("/info?ticket=") + ticket,
                   QUrl::StrictMode);
    // Refuses host text that would change the shape of the URL. With host "a/b" and port 6088 the
    // URL's host is "a" and ":6088" falls into the path, so port() is -1 and does not match.
    if (!url.isValid() || url.host().isEmpty() || url.port() != port)
        return std::nullopt;

    // The loop first: the manager's timers need this thread's event dispatcher.
    QEventLoop loop;
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    // A redirect is not followed: a 302 ends as an ordinary answer and fails the status test for
    // 200 below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    // Declared after the manager so that it is deleted first. The manager is the reply's parent
    // and would otherwise delete it before the unique_ptr does.
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Bounds what Qt buffers between two reads, so a fast sender cannot pile up data ahead of the
    // size check in `take`.
    reply->setReadBufferSize(kReadChunk);
    QByteArray body;
    bool oversized = false;
    // Runs on each readyRead and once more at the end. The size is checked before the bytes are
    // copied: exactly 1 MiB is accepted, one byte more aborts. The isOpen() test avoids reading a
    // reply that an abort has closed.
    const auto take = [&] {
        if (oversized || !reply->isOpen())
            return;
        if (body.size() + reply->bytesAvailable() > kMaxInfoBody) {
            oversized = true;
            reply->abort();
            return;
        }
        body += reply->readAll();
    };
    // Turns down a declared length over the limit as soon as the headers are in. An answer without
    // Content-Length is left to the count in `take`.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxInfoBody) {
            oversized = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, take);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timer still pending when this function returns
    // is dropped with it.
    QTimer::singleShot(kFetchWaitMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // The loop was ended by the timer, not by the reply, so the request is still open and has to
    // be aborted.
    if (!reply->isFinished()) {
        reply->abort();
        return std::nullopt;
    }
    // Collects bytes that arrived after the last readyRead was handled.
    take();
    if (oversized || reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 || body.isEmpty())
        return std::nullopt;
    return parseInfoBody(body);
}

std::optional<QJsonObject> parseInfoBody(const QByteArray& body) {
    QJsonParseError error{};
    // An empty body is a parse error, and a valid array such as [1] fails the object test.
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

DiscoveredInfoResult lanInfoResult(const DiscoveredLanPeer& peer, const QJsonObject& metadata) {
    return infoResult(peer.slug, peer.name, peer.lanIp, metadata, QStringLiteral("lan"));
}

DiscoveredInfoResult meshInfoResult(const QString& slug, const QJsonObject& metadata) {
    return infoResult(slug, slug, QString(), metadata, QStringLiteral("p2p"));
}

QStringList normalizedEasyTierPeers(const QStringList& peers) {
    QStringList kept;
    // Duplicates are kept: " a ", "" and "a" become "a" and "a".
    for (const QString& peer : peers) {
        const QString trimmed = peer.trimmed();
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    return kept;
}

PeerDiscovery::PeerDiscovery(Operations operations)
    : operations_(std::move(operations)), queue_(QStringLiteral("com.quorix.discovery")) {}

PeerDiscovery::~PeerDiscovery() = default;

void PeerDiscovery::discover(Inputs inputs, Completion completion) {
    // The pass uses `this`, which stays valid because queue_ drains before the other members go.
    // The closure posted to the main queue holds just the completion and the results, so it may
    // run after this object is gone.
    queue_.async([this, inputs = std::move(inputs), completion = std::move(completion)] {
        QList<DiscoveredInfoResult> results = run(inputs);
        base::mainQueue().async([completion, results = std::move(results)]() mutable {
            completion(std::move(results));
        });
    });
}

QList<DiscoveredInfoResult> PeerDiscovery::run(const Inputs& inputs) const {
    // Tickets signed with an empty passphrase would be worthless; there is nothing to ask.
    if (inputs.passphrase.isEmpty())
        return {};
    // Keyed by slug, so a machine has one entry and the mesh loop can see what the LAN loop found.
    QMap<QString, DiscoveredInfoResult> results;
    // A peer's slug names its tunnel and reaches command lines: one that no machine of the
    // team would have is neither asked nor listed.
    for (const DiscoveredLanPeer& peer : inputs.lanPeers) {
        if (peer.slug == inputs.hostSlug || !model::isValidSlug(peer.slug))
            continue;
        // Peers are asked in turn, so silent ones add up: each may cost about 2500 + 350 = 2850
        // ms, or some 28 s for ten.
        if (const auto metadata =
                operations_.fetchInfoJSON(inputs.passphrase, peer.lanIp, peer.port, peer.slug)) {
            results.insert(peer.slug, lanInfoResult(peer, *metadata));
        } else if (operations_.isHostPortOpen(peer.lanIp, peer.port, kLanPortTestMs)) {
            // A bridge that refuses /info (another passphrase, a restart) is still a machine
            // of the team worth listing.
            results.insert(peer.slug, lanInfoResult(peer, {}));
        }
    }
    if (!inputs.meshActive)
        return results.values();

    for (const BuiltInEasyTierManager::DiscoveredPeer& peer :
         operations_.discoverPeers(inputs.cliPath)) {
        if (peer.slug == inputs.hostSlug || !model::isValidSlug(peer.slug) ||
            results.contains(peer.slug))
            continue;
        // Unlike a LAN peer, a mesh peer is tested before it is asked; one whose bridge port
        // cannot be reached through the node is not listed.
        if (!operations_.connectViaSocks5(kNodeSocksPort, peer.proxyIP, kBridgePort, kSocksTestMs))
            continue;
        std::optional<QJsonObject> metadata;
        // fetchInfoJSON() uses no proxy, so it talks to a local port that relays through the
        // node's SOCKS5 server. The relay must stay up until the fetch returns. Without a relay,
        // or without an answer, the peer is still listed under its slug.
        if (const auto forwarder =
                operations_.makeForwarder(kNodeSocksPort, peer.proxyIP, kBridgePort, 0)) {
            metadata = operations_.fetchInfoJSON(inputs.passphrase, QStringLiteral("127.0.0.1"),
                                                 forwarder->localPort(), peer.slug);
            forwarder->stop();
        }
        results.insert(peer.slug, meshInfoResult(peer.slug, metadata.value_or(QJsonObject())));
    }
    return results.values();
}

}  // namespace network
