/*
 * Sets up a control centre on Cloudflare from an API token, a domain, a team passphrase and a
 * worker script. bootstrap() checks the input and starts a Deployment, in which each reply handler
 * sends the next request: zone lookup, KV namespace, script upload, domain binding. The ids found
 * on the way are kept in its fields, as later steps need them in paths and bodies. Results and
 * failures of a run leave through finish(), which calls the caller back and schedules the object's
 * deletion. A Qt event loop must be running for that deletion and the final wait.
 */
#include "model/CloudflareBootstrap.h"

#include <stdexcept>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "base/L10n.h"
#include "model/ControlCentreTransport.h"
#include "model/TeamPassphrase.h"

namespace model::CloudflareBootstrap {

// A given port wins over bypassSystemProxy and means an HTTP proxy on this machine. With neither,
// the configuration keeps its default proxy setting. bootstrap() passes its port on unchecked, so
// a bad one throws from there and does not reach `done`.
std::unique_ptr<NetworkSession> makeSession(std::optional<int> proxyPort, bool bypassSystemProxy) {
    NetworkSessionConfiguration configuration;
    if (proxyPort) {
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (*proxyPort < 1 || *proxyPort > 65535)
            throw std::invalid_argument("makeSession: the proxy port must be within 1...65535");
        configuration.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                            static_cast<quint16>(*proxyPort));
    } else if (bypassSystemProxy) {
        configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return std::make_unique<NetworkSession>(std::move(configuration));
}

// The deployment.

namespace {

using base::L10n;

// A later run finds its storage by this title. With another title it would create a new namespace
// and bind the worker to that one.
const QString kNamespaceTitle = QStringLiteral("quor-remote-devices");
// Names the script in the upload path and again as the service behind the custom domains; the two
// must agree.
const QString kScriptName = QStringLiteral("quor-remote");
// Sent as the page size and also compared with the number of entries received, to tell whether
// another page may follow.
constexpr int kNamespacePage = 100;

// For input refused before a request is sent; the code tells which field was wrong.
AppError inputError(int code, const QString& english, const QString& chinese) {
    return {QStringLiteral("QuorixBootstrap"), code, L10n::pick(english, chinese)};
}

// The HTTP status becomes the error code, which can be 200 when the reply itself reports a
// failure.
AppError apiError(int status, const QString& message) {
    return {QStringLiteral("CloudflareAPI"), status,
            L10n::pick(QStringLiteral("Cloudflare API error: "),
                       QStringLiteral("Cloudflare API 错误: ")) +
                message};
}

// Accepts 1 to 64 hex digits, so an empty id fails and so does one with a slash or question mark,
// which would alter the request path.
bool isHexIdentifier(const QString& text) {
    static const QRegularExpression kHex(QStringLiteral("^[0-9a-fA-F]{1,64}$"));
    return kHex.match(text).hasMatch();
}

// One run: its inputs, its session and where it is. It deletes itself at the end.
class Deployment final : public QObject {
public:
    // Only an explicit port counts as going through a proxy; a proxy from the session's default
    // setting leaves throughProxy_ false.
    Deployment(QString token, QString domain, QString secret, QByteArray script,
               std::optional<int> proxyPort, std::function<void(const QString&)> onProgress,
               std::function<void(BootstrapOutcome)> done, BootstrapEndpoints endpoints)
        : token_(std::move(token)),
          domain_(std::move(domain)),
          secret_(std::move(secret)),
          script_(std::move(script)),
          onProgress_(std::move(onProgress)),
          done_(std::move(done)),
          endpoints_(std::move(endpoints)),
          session_(makeSession(proxyPort, false)),
          throughProxy_(proxyPort.has_value()) {}

    void start() {
        progress(L10n::pick(
            QStringLiteral("1/4 Verifying token & resolving ") + domain_ + QStringLiteral("..."),
            QStringLiteral("1/4 正在验证 Token 并读取 ") + domain_ +
                QStringLiteral(" 账户信息...")));
        // The domain is percent-encoded, so that a character such as & in what the user typed
        // cannot start another query parameter.
        cfJSON(
            "GET",
            QStringLiteral("/zones?name=") + QString::fromLatin1(QUrl::toPercentEncoding(domain_)),
            std::nullopt, [this](const QJsonValue& result) { zoneFound(result); });
    }

private:
    using Next = std::function<void(const QJsonValue& result)>;

    void progress(const QString& text) {
        if (onProgress_)
            onProgress_(text);
    }

    // Ends the run but not the calling function, so a handler must return right after it. The
    // callback is moved into a local and called from there. deleteLater() leaves the object alive
    // until control is back in the event loop, so handlers still on the stack can finish.
    void finish(BootstrapOutcome outcome) {
        auto done = std::move(done_);
        deleteLater();
        if (done)
            done(std::move(outcome));
    }

    // The part shared by all requests: address, token and a 60 second limit. The content type is
    // left to the callers, since the upload is multipart and the others are JSON.
    ApiRequest request(const QByteArray& method, const QString& path) const {
        ApiRequest made;
        made.url = QUrl(endpoints_.apiBase + path);
        made.method = method;
        made.headers = {{"Authorization", "Bearer " + token_.toUtf8()}};
        made.timeout = std::chrono::seconds(60);
        return made;
    }

    // A JSON request; `next` gets the reply's "result" (undefined when it has none), or the run
    // ends with the failure. `onFailure` takes the failure instead when given.
    void cfJSON(const QByteArray& method, const QString& path, std::optional<QJsonValue> body,
                Next next, std::function<void(AppError)> onFailure = {}) {
        ApiRequest made = request(method, path);
        made.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
        if (body) {
            // The body must be an array or an object. QJsonValue::toObject() turns anything else
            // into an empty object, which would be sent as {}.
            made.body = body->isArray()
                            ? QJsonDocument(body->toArray()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(body->toObject()).toJson(QJsonDocument::Compact);
        }
        sendApiRequest(
            session_, made, throughProxy_, this,
            [this, next = std::move(next), onFailure = std::move(onFailure)](ApiResult result) {
                // Both kinds of failure, a request that got no reply and a reply that reports an
                // error, are brought into this one variable, so the choice of handler below is
                // made once.
                std::optional<AppError> failure;
                QJsonValue value;
                if (const auto* error = std::get_if<AppError>(&result)) {
                    failure = *error;
                } else {
                    const ApiReply& reply = std::get<ApiReply>(result);
                    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
                    const QJsonObject object = document.object();
                    // The status and the body must both report success. Status 200 with "success":
                    // false is a failure, and so is a 2xx reply that is not a JSON object.
                    if (document.isObject() &&
                        object.value(QStringLiteral("success")) == QJsonValue(true) &&
                        reply.status >= 200 && reply.status <= 299)
                        value = object.value(QStringLiteral("result"));
                    else
                        failure = apiError(
                            reply.status,
                            apiFailureMessage(reply.status, document.isObject() ? QJsonValue(object)
                                                                                : QJsonValue()));
                }
                // Exactly one of next, onFailure and finish() is called for a reply.
                if (!failure) {
                    next(value);
                    return;
                }
                if (onFailure)
                    onFailure(*failure);
                else
                    finish(*failure);
            });
    }

    // Takes the first zone of the reply and keeps its id and that of its account, which the later
    // paths and bodies are built from.
    void zoneFound(const QJsonValue& result) {
        const QJsonObject zone =
            result.toArray().isEmpty() ? QJsonObject() : result.toArray().first().toObject();
        // A missing or non-text id becomes an empty string here, which the hex test below then
        // refuses.
        zoneId_ = zone.value(QStringLiteral("id")).toString();
        accountId_ =
            zone.value(QStringLiteral("account")).toObject().value(QStringLiteral("id")).toString();
        // The identifiers go into request paths.
        if (!result.isArray() || result.toArray().isEmpty() || !isHexIdentifier(zoneId_) ||
            !isHexIdentifier(accountId_)) {
            finish(AppError{
                QStringLiteral("CloudflareAPI"), 404,
                L10n::pick(
                    QStringLiteral("Zone ") + domain_ +
                        QStringLiteral(" not found. Make sure Zone → DNS → Edit is granted for ") +
                        domain_ + QStringLiteral("."),
                    QStringLiteral("未找到域名 ") + domain_ +
                        QStringLiteral("，请确认 API Token 已勾选 Zone → DNS → Edit 并包含 ") +
                        domain_)});
            return;
        }
        progress(L10n::pick(QStringLiteral("2/4 Preparing cloud device storage (Workers KV)..."),
                            QStringLiteral("2/4 正在准备云端设备存储 (Workers KV)...")));
        listNamespaces(1);
    }

    // Usable once zoneFound() has set accountId_; before that the path would lack the account.
    QString accountPath(const QString& rest) const {
        return QStringLiteral("/accounts/") + accountId_ + rest;
    }

    // Searches the existing namespaces page by page and creates one when the title is not found.
    // With 250 namespaces the pages hold 100, 100 and 50, and the short one ends the search; with
    // exactly 200 a third, empty page does.
    void listNamespaces(int page) {
        QString path = accountPath(QStringLiteral("/storage/kv/namespaces?per_page=")) +
                       QString::number(kNamespacePage);
        if (page > 1)
            path += QStringLiteral("&page=") + QString::number(page);
        cfJSON("GET", path, std::nullopt, [this, page](const QJsonValue& result) {
            const QJsonArray namespaces = result.toArray();
            for (const QJsonValue& entry : namespaces) {
                const QJsonObject object = entry.toObject();
                if (object.value(QStringLiteral("title")).toString() != kNamespaceTitle)
                    continue;
                const QJsonValue id = object.value(QStringLiteral("id"));
                if (id.isString()) {
                    namespaceReady(id.toString());
                    return;
                }
                // An entry with the right title but no text id cannot be bound, so it is treated
                // as if it were not there.
                createNamespace();
                return;
            }
            // A full page may have more after it.
            if (namespaces.size() >= kNamespacePage) {
                listNamespaces(page + 1);
                return;
            }
            createNamespace();
        });
    }

    void createNamespace() {
        cfJSON("POST", accountPath(QStringLiteral("/storage/kv/namespaces")),
               QJsonObject{{QStringLiteral("title"), kNamespaceTitle}},
               [this](const QJsonValue& result) {
                   const QJsonValue id = result.toObject().value(QStringLiteral("id"));
                   // A reply can report success and still carry no id; without one the worker
                   // could not be bound to its storage.
                   if (!id.isString()) {
                       finish(AppError{QStringLiteral("CloudflareAPI"), 500,
                                       L10n::pick(QStringLiteral("Failed to create KV namespace"),
                                                  QStringLiteral("创建 KV Namespace 失败"))});
                       return;
                   }
                   namespaceReady(id.toString());
               });
    }

    // The found and the newly created namespace meet here. The id is stored before upload(), which
    // writes it into the bindings.
    void namespaceReady(const QString& id) {
        namespaceId_ = id;
        progress(L10n::pick(
            QStringLiteral("3/4 Deploying cloud control center Worker..."),
            QStringLiteral("3/4 正在部署云端控制中心 Worker (并加密写入云端 Secret)...")));
        upload();
    }

    // Sends the script and its settings in one multipart request, so that the worker's code and
    // its bindings arrive together.
    void upload() {
        // Builds one text binding. The type decides how the value is held: plain_text stays
        // readable in the account, while secret_text is not shown again once stored.
        const auto text = [](const char* type, const char* name, const QString& value) {
            return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                               {QStringLiteral("name"), QLatin1String(name)},
                               {QStringLiteral("text"), value}};
        };
        // main_module must equal the name of the script's part below, worker.js, or the entry
        // module would not be found. The binding names are what the script sees its values under.
        const QJsonObject metadata{
            {QStringLiteral("main_module"), QStringLiteral("worker.js")},
            {QStringLiteral("compatibility_date"), QStringLiteral("2025-04-01")},
            {QStringLiteral("bindings"),
             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("kv_namespace")},
                                    {QStringLiteral("name"), QStringLiteral("DEVICES")},
                                    {QStringLiteral("namespace_id"), namespaceId_}},
                        text("plain_text", "BASE_DOMAIN", domain_),
                        text("secret_text", "CF_API_TOKEN", token_),
                        text("secret_text", "CF_ACCOUNT_ID", accountId_),
                        text("secret_text", "CF_ZONE_ID", zoneId_),
                        text("secret_text", "QUOR_AUTH_SECRET", secret_)}}};
        // The boundary must not occur inside either part. A fresh UUID without its hyphens gives
        // 32 hex digits, which makes a match in the script practically impossible.
        const QByteArray boundary = "----QuorRemoteBoundary" + QUuid::createUuid()
                                                                   .toString(QUuid::WithoutBraces)
                                                                   .toUpper()
                                                                   .toLatin1()
                                                                   .replace("-", "");
        QByteArray body;
        // Each part opens with two hyphens and the boundary, and an empty line ends its headers.
        // The line break before the next boundary belongs to the boundary and not to the content,
        // so the script arrives byte for byte.
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"metadata\"; filename=\"metadata.json\"\r\n";
        body += "Content-Type: application/json\r\n\r\n";
        body += QJsonDocument(metadata).toJson(QJsonDocument::Compact);
        body += "\r\n--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"worker.js\"; filename=\"worker.js\"\r\n";
        body += "Content-Type: application/javascript+module\r\n\r\n";
        body += script_;
        // The two hyphens after the boundary mark the end of the whole body.
        body += "\r\n--" + boundary + "--\r\n";

        // PUT to a fixed name replaces a script already there, so running the setup again updates
        // the worker and does not add a second one.
        ApiRequest made =
            request("PUT", accountPath(QStringLiteral("/workers/scripts/") + kScriptName));
        // The header gives the boundary without the two leading hyphens that the body puts before
        // it.
        made.headers.append(
            {QByteArray("Content-Type"), "multipart/form-data; boundary=" + boundary});
        made.body = body;
        // Sent directly because cfJSON() would label the body as JSON. The success test is
        // therefore repeated here and must stay in step with the one there.
        sendApiRequest(session_, made, throughProxy_, this, [this](ApiResult result) {
            if (const auto* error = std::get_if<AppError>(&result)) {
                finish(*error);
                return;
            }
            const ApiReply& reply = std::get<ApiReply>(result);
            const QJsonDocument document = QJsonDocument::fromJson(reply.body);
            if (document.isObject() &&
                document.object().value(QStringLiteral("success")) == QJsonValue(true) &&
                reply.status >= 200 && reply.status <= 299) {
                bindDomains();
                return;
            }
            finish(AppError{QStringLiteral("CloudflareAPI"), reply.status,
                            L10n::pick(QStringLiteral("Worker deploy failed: "),
                                       QStringLiteral("部署 Worker 失败: ")) +
                                apiFailureMessage(reply.status, document.isObject()
                                                                    ? QJsonValue(document.object())
                                                                    : QJsonValue())});
        });
    }

    // The service is the script just uploaded, so binding has to come after the upload.
    QJsonObject customDomain(const QString& hostname) const {
        return {{QStringLiteral("environment"), QStringLiteral("production")},
                {QStringLiteral("hostname"), hostname},
                {QStringLiteral("service"), kScriptName},
                {QStringLiteral("zone_id"), zoneId_}};
    }

    // For example.com the first name is quorix.example.com, and it is the address reported in the
    // result. If binding it fails, the run fails.
    void bindDomains() {
        const QString first = QStringLiteral("quorix.") + domain_;
        progress(L10n::pick(
            QStringLiteral("4/4 Binding custom domain https://") + first + QStringLiteral("..."),
            QStringLiteral("4/4 正在绑定自定义域名 https://") + first +
                QStringLiteral(" 并等待 SSL 生效...")));
        const QString path = accountPath(QStringLiteral("/workers/domains"));
        cfJSON("PUT", path, customDomain(first), [this, path](const QJsonValue&) {
            // Both outcomes of the second request come through here. The wait therefore starts
            // after that reply, and the result is reported when it is over. The timer is tied to
            // this object and does not fire once it is destroyed.
            const auto settle = [this] {
                QTimer::singleShot(endpoints_.settleWait, this, [this] {
                    finish(BootstrapResult{QStringLiteral("https://quorix.") + domain_, accountId_,
                                           zoneId_, namespaceId_});
                });
            };
            // The second name is a convenience: its failure changes nothing.
            cfJSON(
                "PUT", path, customDomain(QStringLiteral("quor.") + domain_),
                [settle](const QJsonValue&) { settle(); }, [settle](const AppError&) { settle(); });
        });
    }

    const QString token_;
    const QString domain_;
    const QString secret_;
    const QByteArray script_;
    std::function<void(const QString&)> onProgress_;
    // Called by finish(), which empties this field into a local first.
    std::function<void(BootstrapOutcome)> done_;
    const BootstrapEndpoints endpoints_;
    std::shared_ptr<NetworkSession> session_;
    const bool throughProxy_;
    // This and the zone id are set by zoneFound(), the namespace id by namespaceReady(), each
    // before the step that reads it.
    QString accountId_;
    QString zoneId_;
    QString namespaceId_;
};

}  // namespace

// Gives the text for a failed reply: the messages of its errors joined by semicolons, or the
// status when the reply has no usable list. Two errors "a" and "b" give "a; b"; a 502 with an HTML
// page gives "HTTP 502". An empty list gives an empty text.
QString apiFailureMessage(int status, const QJsonValue& reply) {
    const QJsonValue errors = reply.toObject().value(QStringLiteral("errors"));
    // A single entry that is not an object rejects the whole list, while an object without a text
    // message is merely skipped below.
    bool allObjects = errors.isArray();
    for (const QJsonValue& error : errors.toArray())
        allObjects = allObjects && error.isObject();
    if (!reply.isObject() || !allObjects)
        return QStringLiteral("HTTP ") + QString::number(status);
    QStringList messages;
    for (const QJsonValue& error : errors.toArray()) {
        const QJsonValue message = error.toObject().value(QStringLiteral("message"));
        if (message.isString())
            messages.append(message.toString());
    }
    return messages.join(QStringLiteral("; "));
}

// Checks the input in order and reports the first problem through `done` before returning, so a
// caller must be ready for that call while still inside this one. `done` must be callable, as it
// is not tested here.
void bootstrap(const QString& cfToken, const QString& baseDomain, const QString& teamSecret,
               const QByteArray& workerScriptData, std::optional<int> proxyPort,
               std::function<void(const QString&)> onProgress,
               std::function<void(BootstrapOutcome)> done, BootstrapEndpoints endpoints) {
    const QString token = cfToken.trimmed();
    // Lower case gives one spelling for the lookup, the host names and the BASE_DOMAIN binding.
    const QString domain = baseDomain.trimmed().toLower();
    // The trimmed passphrase is the one uploaded, so spaces around it are not part of it.
    const QString secret = teamSecret.trimmed();
    if (token.isEmpty()) {
        done(inputError(1, QStringLiteral("Please enter your Cloudflare API Token"),
                        QStringLiteral("请输入 Cloudflare API Token")));
        return;
    }
    if (domain.isEmpty()) {
        done(inputError(2, QStringLiteral("Please enter your domain (e.g. example.com)"),
                        QStringLiteral("请输入你的域名（如 example.com）")));
        return;
    }
    // Measured after trimming: "abc" followed by three spaces counts as 3 and is refused.
    if (userPerceivedLength(secret) < kMinimumTeamPassphraseLength) {
        done(inputError(3, QStringLiteral("Team passphrase must be at least 6 characters"),
                        QStringLiteral("团队口令至少需要 6 位字符")));
        return;
    }
    // The object has no parent and frees itself through finish(), so the pointer must not be kept
    // or deleted here. Deletion is deferred, which keeps it valid throughout start().
    auto* run = new Deployment(token, domain, secret, workerScriptData, proxyPort,
                               std::move(onProgress), std::move(done), std::move(endpoints));
    run->start();
}

}  // namespace model::CloudflareBootstrap
