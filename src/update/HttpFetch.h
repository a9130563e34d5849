#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;
class QObject;

namespace update {

struct HttpResult {
    // Set when no HTTP answer arrived: the transport's text, URLs shown without their query.
    std::optional<QString> failure;
    int status = 0;
    // The answer's body, unless it went to the sink.
    QByteArray body;
    QUrl finalUrl;
};

struct HttpFetchOptions {
    std::optional<QSslConfiguration> sslConfiguration;
    // The longest silence within a transfer, and the longest whole fetch.
    int transferTimeoutMs = 60'000;
    int wholeTimeoutMs = 600'000;
    // A 200 body goes here as it arrives instead of into the result.
    QIODevice* sink = nullptr;
    std::function<void(qint64 received, qint64 expected)> progress;
};

// One GET that follows redirects itself: Authorization goes only to the scheme, host and port
// it was given for, an https address is never left for http, and at most 10 redirects are
// followed. Always from the network, never a cache. `done` runs once on `context`'s thread,
// not after `context` is gone.
void httpGet(QNetworkAccessManager* access, QNetworkRequest request, HttpFetchOptions options,
             QObject* context, std::function<void(HttpResult)> done);

}  // namespace update
