/*
 * Sends a registry request through a fresh network session and picks the next step from the kind
 * of failure. A Qt error is first turned into a UrlError code; a lookup failure leads through the
 * DoH resolvers to a curl run pinned to the address found, and a connection failure behind the
 * proxy leads to one direct attempt. The transport's state stays on the main thread: the blocking
 * curl run works on a queue with copies of what it needs and hands its result back to the main
 * queue. Found addresses are cached per host, so later lookups skip the resolvers.
 */
#include "model/ControlCentreTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUuid>

#include "base/ChildProcess.h"
#include "base/MainQueue.h"
#include "model/CloudflareBootstrap.h"

namespace model {

namespace {

// The code chosen here decides the fallback in performApiRequest. Proxy refusals count as a failed
// connection, so that they qualify for the direct attempt. An unknown error does so only for a
// tunnelled request; otherwise it stays kUnknown and goes to the caller.
int urlErrorCode(QNetworkReply::NetworkError error, bool tunnelled) {
    switch (error) {
        case QNetworkReply::HostNotFoundError:
            return UrlError::kCannotFindHost;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::UnknownProxyError:
            return UrlError::kCannotConnectToHost;
        case QNetworkReply::UnknownNetworkError:
            return tunnelled ? UrlError::kCannotConnectToHost : UrlError::kUnknown;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionClosedError:
            return UrlError::kNetworkConnectionLost;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
        // The transfer and resource time-outs end a reply by cancelling it; nothing else here does.
        case QNetworkReply::OperationCanceledError:
            return UrlError::kTimedOut;
        case QNetworkReply::SslHandshakeFailedError:
            return UrlError::kSecureConnectionFailed;
        default:
            return UrlError::kUnknown;
    }
}

// Asked only after a request that went through the proxy. Lookup failures are missing because
// performApiRequest has already sent them to DoH by then, and kUnknown is missing because it does
// not point to the connection.
bool fallsBackToDirect(int code) {
    switch (code) {
        case UrlError::kSecureConnectionFailed:
        case UrlError::kServerCertificateUntrusted:
        case UrlError::kCannotConnectToHost:
        case UrlError::kNetworkConnectionLost:
        case UrlError::kTimedOut:
            return true;
        default:
            return false;
    }
}

// A code has meaning only together with its domain. The error of dohError also carries -1003, but
// under "QuorDoH", so it does not match here.
bool isUrlError(const AppError& error, std::initializer_list<int> codes) {
    if (error.domain != kUrlErrorDomain)
        return false;
    for (int code : codes) {
        if (error.code == code)
            return true;
    }
    return false;
}

AppError dohError() {
    // One language only, shown as it is in both.
    return {QStringLiteral("QuorDoH"), UrlError::kCannotFindHost,
            QStringLiteral("DNS 尚未生效，请稍后重试")};
}

// The address of the first A answer, when it is one.
std::optional<QString> firstARecord(const QByteArray& body) {
    // Text that is not JSON gives a null document, which fails the object test as well, so no
    // separate parse check is needed.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue answers = document.object().value(QStringLiteral("Answer"));
    if (!answers.isArray())
        return std::nullopt;
    // One entry that is not an object rejects the whole answer, even when a usable record stands
    // before it. That is why this pass runs before the search.
    for (const QJsonValue& answer : answers.toArray()) {
        if (!answer.isObject())
            return std::nullopt;
    }
    for (const QJsonValue& answer : answers.toArray()) {
        const QJsonObject record = answer.toObject();
        const QJsonValue type = record.value(QStringLiteral("type"));
        // Type 1 is an A record. A host behind an alias often answers with a CNAME (type 5) first
        // and the address after it, so other types are skipped rather than treated as a failure.
        if (!type.isDouble() || type.toDouble() != 1)
            continue;
        const QString data = record.value(QStringLiteral("data")).toString();
        in_addr parsed{};
        // The text ends up inside curl's --resolve argument, so it must parse as a dotted IPv4
        // address. A first A record with bad data ends the search, and the caller moves on to the
        // next resolver.
        if (data.isEmpty() || inet_pton(AF_INET, data.toLatin1().constData(), &parsed) != 1)
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

// Creates the file with mode 0600 from the start, so its content is at no moment readable by other
// users. O_EXCL makes the call fail if the name already exists, so nothing is overwritten and no
// planted link is followed.
bool writeOwnerOnly(const QString& path, const QByteArray& data) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    // write may take fewer bytes than offered: with 10 bytes and a first write of 6, the second
    // round offers the remaining 4. An empty file skips the loop.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += n;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return ::close(fd) == 0;
}

// A private folder for the files of one curl run, removed with everything in it.
class CurlScratch {
public:
    CurlScratch() {
        QByteArray pattern =
            QFile::encodeName(QDir::tempPath() + QStringLiteral("/quor-curl-XXXXXX"));
        // mkdtemp replaces the X characters in the buffer itself and creates the folder for the
        // owner alone, so the pattern holds the real path afterwards. On failure path_ stays
        // empty, which callers must check.
        if (mkdtemp(pattern.data()))
            path_ = QFile::decodeName(pattern);
    }
    ~CurlScratch() {
        // QDir takes an empty path as the current directory, so without this test a failed
        // creation would end in deleting that directory's contents.
        if (!path_.isEmpty())
            QDir(path_).removeRecursively();
    }
    const QString& path() const { return path_; }

private:
    QString path_;
};

// Blocks until curl ends, so it belongs on a worker queue and not on the main thread. Any HTTP
// status comes back as an ApiReply; an AppError means that the files could not be written, or that
// curl did not start or failed.
ApiResult runCurl(const QString& program, const QString& url, const QByteArray& method,
                  const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& body,
                  const QString& host, const QString& ip, std::optional<int> proxyPort) {
    const AppError writeFailure{QStringLiteral("QuorCurl"), 2,
                                QStringLiteral("Cannot write the request for curl")};
    // Must outlive the run: curl reads the body and header files while it works, and the
    // destructor removes them on each way out.
    CurlScratch scratch;
    if (scratch.path().isEmpty())
        return writeFailure;
    QString bodyFile;
    if (!body.isEmpty()) {
        bodyFile = scratch.path() + QStringLiteral("/quor-body-") +
                   QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                   QStringLiteral(".json");
        if (!writeOwnerOnly(bodyFile, body))
            return writeFailure;
    }
    // The passphrase travels in the Authorization header, so the headers never go into argv.
    QString headerFile;
    if (!headers.isEmpty()) {
        QByteArray lines;
        for (const auto& [name, value] : headers)
            lines += name + ": " + value + '\n';
        headerFile = scratch.path() + QStringLiteral("/headers");
        if (!writeOwnerOnly(headerFile, lines))
            return writeFailure;
    }

    // The --resolve entry covers this host on port 443. The URL keeps the host name, so the TLS
    // certificate is still checked against the name and not the address. The -w text puts the
    // status on a line of its own after the body, where splitCurlOutput looks for it.
    QStringList arguments{QStringLiteral("-sS"),
                          QStringLiteral("--max-time"),
                          QStringLiteral("20"),
                          QStringLiteral("-X"),
                          QString::fromLatin1(method),
                          QStringLiteral("--resolve"),
                          host + QStringLiteral(":443:") + ip,
                          QStringLiteral("-w"),
                          QStringLiteral("\n%{http_code}")};
    if (proxyPort)
        arguments << QStringLiteral("-x")
                  << QStringLiteral("http://127.0.0.1:") + QString::number(*proxyPort);
    if (!headerFile.isEmpty())
        arguments << QStringLiteral("-H") << QLatin1Char('@') + headerFile;
    // --data-binary sends the file byte for byte, while plain -d would drop its line breaks.
    if (!bodyFile.isEmpty())
        arguments << QStringLiteral("--data-binary") << QLatin1Char('@') + bodyFile;
    arguments << url;

    base::ChildProcessRequest run;
    run.program = program;
    run.arguments = arguments;
    // Longer than curl's own limit of 20 s, so that curl normally gives up first and can still
    // explain itself on standard error; this limit is the backstop.
    run.timeout = std::chrono::seconds(30);
    const base::ChildProcessResult result = base::runProcess(run);
    if (!result.started)
        return AppError{QStringLiteral("QuorCurl"), 2, result.startError};
    // Without a fail option curl also exits with 0 for a status such as 404, so such replies are
    // split like any other.
    if (result.exitCode == 0)
        return ControlCentreTransport::splitCurlOutput(result.standardOutput);
    const QString message = QString::fromUtf8(result.standardError).trimmed();
    // Positive exit codes pass through, so 28 stays 28, while a negative one such as -1 becomes 2.
    // The fixed text stands in when curl wrote nothing to standard error.
    return AppError{QStringLiteral("QuorCurl"), result.exitCode < 0 ? 2 : result.exitCode,
                    message.isEmpty() ? QStringLiteral("网络请求失败") : message};
}

}  // namespace

ControlCentreTransport::ControlCentreTransport(ControlCentreEndpoints endpoints,
                                               std::function<std::optional<int>()> apiProxyPort,
                                               QObject* parent)
    : QObject(parent),
      endpoints_(std::move(endpoints)),
      apiProxyPort_(std::move(apiProxyPort)),
      curlQueue_(QStringLiteral("com.quorix.control-centre.curl"), 4) {}

ControlCentreTransport::~ControlCentreTransport() = default;

std::optional<QUrl> ControlCentreTransport::apiURL(const QString& controlPlaneURL,
                                                   const QString& path) {
    QString base = controlPlaneURL.trimmed();
    qsizetype begin = 0;
    qsizetype end = base.size();
    // Text made up of slashes alone moves begin up to end; the second loop then stops at once and
    // the empty rest gives no URL.
    while (begin < end && base[begin] == u'/')
        ++begin;
    while (end > begin && base[end - 1] == u'/')
        --end;
    base = base.mid(begin, end - begin);
    if (base.isEmpty())
        return std::nullopt;
    // The path must bring its own leading slash, since none is added: a base ending in "host" with
    // the path "x" would name the host "hostx". An address without a scheme is refused below.
    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

void sendApiRequest(std::shared_ptr<NetworkSession> session, const ApiRequest& request,
                    bool throughProxy, QObject* context, std::function<void(ApiResult)> done) {
    QNetworkRequest outgoing(request.url);
    for (const auto& [name, value] : request.headers)
        outgoing.setRawHeader(name, value);
    // This limits the time without any data moving, not the whole transfer. When it runs out Qt
    // cancels the reply, which urlErrorCode reports as kTimedOut.
    outgoing.setTransferTimeout(int(request.timeout.count()));
    QNetworkAccessManager* access = session->networkAccess();
    QNetworkReply* reply = request.body.isEmpty()
                               ? access->sendCustomRequest(outgoing, request.method)
                               : access->sendCustomRequest(outgoing, request.method, request.body);
    // Qt reports a proxy that refused the tunnel of an https request as an unknown error.
    const bool tunnelled = throughProxy && request.url.scheme() == QLatin1String("https");
    // The connection holds a reference to the session, which keeps the network access object alive
    // until the reply finishes. If the context is destroyed first, the connection goes with it and
    // `done` is not called.
    QObject::connect(
        reply, &QNetworkReply::finished, context,
        [reply, session, tunnelled, done = std::move(done)]() mutable {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The status is tested before the error because Qt also sets an error for replies such
            // as 404; asked the other way round, their body and status would be lost.
            ApiResult result;
            // A reply, whatever its status (a proxy's own answer included), goes to the caller.
            if (status.isValid())
                result = ApiReply{reply->readAll(), status.toInt()};
            else if (reply->error() == QNetworkReply::NoError)
                result = ApiReply{reply->readAll(), 0};
            else
                result = AppError{kUrlErrorDomain, urlErrorCode(reply->error(), tunnelled),
                                  reply->errorString()};
            reply->deleteLater();
            // Not from within the reply's own signal.
            base::mainQueue().async([session = std::move(session)] {});
            // Comes last because the callback may destroy the context; nothing of the request is
            // touched after it.
            done(std::move(result));
        });
}

void ControlCentreTransport::send(const ApiRequest& request, std::optional<int> proxyPort,
                                  bool direct, std::function<void(ApiResult)> done) {
    sendApiRequest(CloudflareBootstrap::makeSession(proxyPort, direct), request,
                   proxyPort.has_value(), this, std::move(done));
}

void ControlCentreTransport::performApiRequest(ApiRequest request,
                                               std::function<void(ApiResult)> done) {
    // Read once for this attempt. `proxied` keeps the route really used, so a change of the
    // setting while the request runs does not alter the fallback decision.
    const std::optional<int> proxyPort = apiProxyPort_();
    send(request, proxyPort, false,
         [self = QPointer(this), request, proxied = proxyPort.has_value(),
          done = std::move(done)](ApiResult first) mutable {
             if (!self)
                 return;
             const auto* error = std::get_if<AppError>(&first);
             if (!error) {
                 done(std::move(first));
                 return;
             }
             // Tested before the proxy fallback, so a lookup failure goes to DoH whether or not a
             // proxy was in use.
             if (isUrlError(*error, {UrlError::kCannotFindHost, UrlError::kDnsLookupFailed})) {
                 const QString host = request.url.host();
                 if (host.isEmpty()) {
                     done(std::move(first));
                     return;
                 }
                 self->resolveHostViaDoH(
                     host, [self, request, host, done = std::move(done)](
                               std::variant<QString, AppError> resolved) mutable {
                         if (!self)
                             return;
                         if (const auto* failure = std::get_if<AppError>(&resolved)) {
                             // The caller gets the DoH error in place of the first one.
                             done(*failure);
                             return;
                         }
                         self->performCurlWithResolve(request, host, std::get<QString>(resolved),
                                                      std::move(done));
                     });
                 return;
             }
             if (proxied && error->domain == kUrlErrorDomain && fallsBackToDirect(error->code)) {
                 // Goes through send and not performApiRequest, so the second outcome is final: a
                 // lookup failure here starts no DoH round.
                 self->send(request, std::nullopt, true, std::move(done));
                 return;
             }
             done(std::move(first));
         });
}

void ControlCentreTransport::resolveHostViaDoH(
    const QString& host, std::function<void(std::variant<QString, AppError>)> done) {
    if (const auto cached = cachedDoHResolvedIP_.constFind(host);
        cached != cachedDoHResolvedIP_.constEnd()) {
        // On a cache hit `done` runs before this method returns; callers must not count on a later
        // call.
        done(*cached);
        return;
    }
    tryResolver(host, 0, std::move(done));
}

void ControlCentreTransport::tryResolver(
    const QString& host, int index, std::function<void(std::variant<QString, AppError>)> done) {
    // Reached when each resolver has failed, or at once when the list is empty.
    if (index >= endpoints_.dohResolvers.size()) {
        done(dohError());
        return;
    }
    const QString encodedHost = QString::fromLatin1(QUrl::toPercentEncoding(host));
    const QUrl url(endpoints_.dohResolvers[index] + QStringLiteral("?name=") + encodedHost +
                       QStringLiteral("&type=A"),
                   QUrl::StrictMode);
    if (!url.isValid()) {
        tryResolver(host, index + 1, std::move(done));
        return;
    }
    ApiRequest query;
    query.url = url;
    query.headers = {{"Accept", "application/dns-json"}};
    // Shorter than the default of 60 s, so a silent resolver soon gives way to the next.
    query.timeout = std::chrono::seconds(8);
    // Uses send directly: through performApiRequest a failed lookup of a resolver's own name would
    // start another DoH round.
    send(query, apiProxyPort_(), false,
         [self = QPointer(this), host, index, done = std::move(done)](ApiResult answer) mutable {
             if (!self)
                 return;
             const auto* reply = std::get_if<ApiReply>(&answer);
             std::optional<QString> address;
             if (reply && reply->status == 200)
                 address = firstARecord(reply->body);
             // A network error, a status other than 200 and an answer without a usable A record
             // are treated alike: the next resolver is asked.
             if (!address) {
                 self->tryResolver(host, index + 1, std::move(done));
                 return;
             }
             // Stored before the callback, which may start another request for the same host or
             // destroy the transport.
             self->cachedDoHResolvedIP_.insert(host, *address);
             done(*address);
         });
}

void ControlCentreTransport::performCurlWithResolve(ApiRequest request, const QString& host,
                                                    const QString& ip,
                                                    std::function<void(ApiResult)> done) {
    if (request.url.isEmpty()) {
        done(AppError{QStringLiteral("QuorCurl"), 1, QStringLiteral("Invalid URL")});
        return;
    }
    const QString url = request.url.toString(QUrl::FullyEncoded);
    const QByteArray method = request.method.isEmpty() ? QByteArray("GET") : request.method;
    // Everything the job needs, the proxy port included, is captured here on the main thread, so
    // the worker touches no member. `self` is just carried along and tested back on the main
    // queue. The request's own timeout is not used; runCurl has fixed limits.
    curlQueue_.async([self = QPointer(this), program = endpoints_.curlProgram, url, method,
                      headers = request.headers, body = request.body, host, ip,
                      proxyPort = apiProxyPort_(), done = std::move(done)]() mutable {
        ApiResult result = runCurl(program, url, method, headers, body, host, ip, proxyPort);
        base::mainQueue().async(
            [self, result = std::move(result), done = std::move(done)]() mutable {
                if (self)
                    done(std::move(result));
            });
    });
}

ApiReply ControlCentreTransport::splitCurlOutput(const QByteArray& output) {
    // The last line feed is the one written by -w, as the body may contain others: "a\nb\n404"
    // gives the body "a\nb" and 404, and "\n204" an empty body and 204.
    const qsizetype lineFeed = output.lastIndexOf('\n');
    if (lineFeed < 0)
        return {output, 200};
    const QString last = QString::fromUtf8(output.mid(lineFeed + 1)).trimmed();
    bool isNumber = false;
    const int status = last.toInt(&isNumber);
    // When the last line is no number, it belongs to the body: "a\nb" comes back whole with status
    // 200.
    if (last.isEmpty() || !isNumber)
        return {output, 200};
    return {output.left(lineFeed), status};
}

}  // namespace model
