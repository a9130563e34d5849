/*
 * Performs one GET as an object that deletes itself when it ends and follows redirects by hand.
 * httpGet creates a Fetch and send issues a request; when the reply ends, finished either calls
 * send again for the next hop or builds the result. Body bytes are drained as they arrive, into
 * the sink if there is one and otherwise into body_. Every ending, good or bad, goes through
 * finish, which reports at most once. A single timer spans all hops, while the transfer timeout is
 * set anew on each request.
 */
#include "update/HttpFetch.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include "update/ReleaseDocuments.h"

namespace update {

namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        return url.scheme() == QLatin1String("https") ? 443 : 80;
    };
    return a.scheme() == b.scheme() && a.host() == b.host() &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// The transport's text may hold the address in its readable or its percent-encoded form, so both
// are replaced. An empty form is skipped because an empty search text would match at every
// position.
QString withoutQueries(QString text, const QUrl& url) {
    for (const QString& form : {url.toString(), QString::fromUtf8(url.toEncoded())}) {
        if (!form.isEmpty())
            text.replace(form, displayUrl(url));
    }
    return text;
}

class Fetch : public QObject {
public:
    Fetch(QNetworkAccessManager* access, HttpFetchOptions options, QObject* context,
          std::function<void(HttpResult)> done)
        : access_(access), options_(std::move(options)), context_(context), done_(std::move(done)) {
        whole_.setSingleShot(true);
        connect(&whole_, &QTimer::timeout, this,
                [this] { finish(failure(QStringLiteral("The request timed out."))); });
        // Started once here and not in send, so ten slow redirects share this limit instead of
        // getting a fresh one each.
        whole_.start(options_.wholeTimeoutMs);
    }

    void send(QNetworkRequest request) {
        // Qt must not follow redirects itself: the hop limit, the https rule and the removal of
        // Authorization all live in finished().
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setTransferTimeout(options_.transferTimeoutMs);
        if (options_.sslConfiguration && request.url().scheme() == QLatin1String("https"))
            request.setSslConfiguration(*options_.sslConfiguration);
        request_ = request;
        // The pointer clears itself when the session is deleted, which can also happen between two
        // hops.
        if (access_ == nullptr) {
            finish(failure(QStringLiteral("The network session has ended.")));
            return;
        }
        reply_ = access_->get(request);
        connect(reply_, &QNetworkReply::readyRead, this, [this] { drain(); });
        // Progress of a redirect's or an error's body is not reported, since only a 200 body is
        // the wanted download.
        connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 got, qint64 total) {
            if (options_.progress && status() == 200)
                options_.progress(got, total);
        });
        connect(reply_, &QNetworkReply::finished, this, [this] { finished(); });
    }

private:
    int status() const {
        return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    void drain() {
        // Bodies of other statuses are read and dropped, so an error page never reaches the sink
        // and result.body stays empty for them.
        if (status() != 200) {
            reply_->readAll();
            return;
        }
        const QByteArray chunk = reply_->readAll();
        if (options_.sink != nullptr) {
            // A short write is only remembered here; finished() turns it into a failure once the
            // reply ends.
            if (options_.sink->write(chunk) != chunk.size())
                sinkFailed_ = true;
        } else {
            body_ += chunk;
        }
    }

    HttpResult failure(const QString& text) const {
        HttpResult result;
        result.failure = withoutQueries(text, request_.url());
        result.finalUrl = request_.url();
        return result;
    }

    void finished() {
        // Cleared first so that finish() does not abort a reply that has already ended. The
        // deletion is deferred because this runs inside the reply's own signal.
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        reply->deleteLater();
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Without a status code no HTTP answer came at all, so the transport's error text is the
        // result.
        if (code == 0) {
            finish(failure(reply->errorString()));
            return;
        }
        if (isRedirect(code) && reply->hasRawHeader("Location")) {
            const QUrl from = request_.url();
            const QUrl to = from.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            // Counted before the test, so the tenth redirect is still followed (10 > 10 is false)
            // and the eleventh fails.
            if (++hops_ > kMaxRedirects) {
                finish(failure(QStringLiteral("Too many redirects.")));
                return;
            }
            if (!to.isValid() ||
                (to.scheme() != QLatin1String("https") && to.scheme() != QLatin1String("http"))) {
                finish(failure(QStringLiteral("Redirected to an address that is not http.")));
                return;
            }
            if (from.scheme() == QLatin1String("https") && to.scheme() != QLatin1String("https")) {
                finish(failure(QStringLiteral("Refused a redirect from https to http.")));
                return;
            }
            QNetworkRequest next = request_;
            next.setUrl(to);
            // A null value removes the header. Each hop copies the previous request, so a token
            // dropped once does not return even if a later hop leads back to the first host.
            if (!sameOrigin(from, to))
                next.setRawHeader("Authorization", QByteArray());
            body_.clear();
            send(next);
            return;
        }
        // drain() and status() read through reply_, so it is put back briefly to collect bytes
        // that came after the last readyRead.
        reply_ = reply;
        drain();
        reply_ = nullptr;
        if (sinkFailed_) {
            finish(failure(QStringLiteral("The download could not be written.")));
            return;
        }
        HttpResult result;
        result.status = code;
        result.body = body_;
        result.finalUrl = request_.url();
        finish(std::move(result));
    }

    void finish(HttpResult result) {
        // The timeout and the reply can both lead here; the first one wins and later calls do
        // nothing.
        if (finished_)
            return;
        finished_ = true;
        whole_.stop();
        if (reply_) {
            // abort() emits finished, so the connections are cut first; otherwise finished() would
            // run again from inside this call.
            reply_->disconnect(this);
            reply_->abort();
            reply_->deleteLater();
            reply_ = nullptr;
        }
        if (context_)
            done_(std::move(result));
        deleteLater();
    }

    QPointer<QNetworkAccessManager> access_;
    HttpFetchOptions options_;
    QPointer<QObject> context_;
    std::function<void(HttpResult)> done_;
    QNetworkRequest request_;
    QPointer<QNetworkReply> reply_;
    QByteArray body_;
    QTimer whole_;
    int hops_ = 0;
    bool sinkFailed_ = false;
    bool finished_ = false;
};

}  // namespace

void httpGet(QNetworkAccessManager* access, QNetworkRequest request, HttpFetchOptions options,
             QObject* context, std::function<void(HttpResult)> done) {
    auto* fetch = new Fetch(access, std::move(options), context, std::move(done));
    // Parenting to the context deletes a running fetch together with it. If `access` is already
    // null, `done` runs before httpGet returns.
    fetch->setParent(context);
    fetch->send(std::move(request));
}

}  // namespace update
