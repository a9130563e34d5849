#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "OwnNetwork.h"
#include "QtPrinters.h"
#include "ServiceRuntime.h"
#include "model/CloudflareBootstrap.h"
#include "model/ControlCentreService.h"

namespace {

using namespace std::chrono_literals;
using controlcentretest::ApiStandIn;
using controlcentretest::kAccountId;
using controlcentretest::kZoneId;
using controlcentretest::ServiceRuntime;
using model::AppError;
namespace CloudflareBootstrap = model::CloudflareBootstrap;
using CloudflareBootstrap::BootstrapOutcome;
using CloudflareBootstrap::BootstrapResult;
using support::runMainQueueUntil;

const std::string kToken = "cf-api-token";
const QString kPassphrase = QStringLiteral("deploy pass");

// Progress texts are kept in the order they came, so their number tells which step a failed run
// had reached.
struct Deployed {
    QStringList progress;
    BootstrapOutcome outcome;
};

// Runs one deployment to its end. The callbacks write to locals by reference, so the function
// pumps the queue until the outcome is in. The default script is enough for the tests that never
// execute what was uploaded.
Deployed deploy(const QString& token, const QString& domain, const QString& secret,
                const std::string& apiBase, const QByteArray& script = "export default {};") {
    Deployed run;
    bool over = false;
    CloudflareBootstrap::BootstrapEndpoints endpoints;
    endpoints.apiBase = QString::fromStdString(apiBase) + "/client/v4";
    endpoints.settleWait = 0ms;
    CloudflareBootstrap::bootstrap(
        token, domain, secret, script, std::nullopt,
        [&](const QString& text) { run.progress.append(text); },
        [&](BootstrapOutcome outcome) {
            run.outcome = std::move(outcome);
            over = true;
        },
        endpoints);
    EXPECT_TRUE(runMainQueueUntil(30s, [&] { return over; }));
    return run;
}

// Writes each request as method, path and query, with the account prefix cut to ACCOUNT. A PUT to
// /client/v4/accounts/<id>/workers/domains becomes "PUT ACCOUNT/workers/domains", while zone
// requests keep their full path.
QStringList requestLines(const ApiStandIn& api) {
    QStringList lines;
    for (const QJsonObject& request : api.requests()) {
        QString line = request.value("method").toString() + " " + request.value("path").toString();
        const QJsonObject query = request.value("query").toObject();
        // QJsonObject iterates in key order, so the line reads "page=2 per_page=100" however the
        // query was sent. Each key holds a list of values, of which the first is taken.
        for (auto it = query.begin(); it != query.end(); ++it)
            line += " " + it.key() + "=" + it.value().toArray().first().toString();
        lines.append(line.replace(QString("/client/v4/accounts/") + kAccountId, "ACCOUNT"));
    }
    return lines;
}

// Sends one request to the running service and returns just the HTTP status. An empty body object
// means that no body is sent at all.
int call(const QString& url, const QByteArray& method, const QByteArray& bearer,
         const QJsonObject& body = {}) {
    QNetworkAccessManager access;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Authorization", "Bearer " + bearer);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply =
        body.isEmpty() ? access.sendCustomRequest(request, method)
                       : access.sendCustomRequest(request, method, QJsonDocument(body).toJson());
    EXPECT_TRUE(runMainQueueUntil(10s, [&] { return reply->isFinished(); }));
    // Without an HTTP answer the attribute is invalid and this gives 0, which matches none of the
    // expected statuses.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

TEST(Deployment, SendsItsSixRequestsAndTheUploadedServiceAnswersItsFour) {
    NEEDS_OWN_NETWORK();
    NEEDS_RUNTIME();
    // The progress texts and error messages below are compared in English, so the choice has to
    // stay in force for the whole test.
    const appfakes::ChosenLanguage english(false);
    support::ScratchFolder scratch;
    // The namespace lies past the first page of 100.
    ApiStandIn api(scratch, kToken, "example.com",
                   {"--namespaces-before", "130", "--existing-namespace", "--fail-hostname",
                    "quor.example.com"});
    const QByteArray script = model::controlCentreServiceScript();
    ASSERT_FALSE(script.isEmpty());
    // Token, domain and passphrase all come with blanks around them, and the domain in mixed case.
    // The expectations below hold only if they are trimmed and the domain is put in lower case
    // before use.
    const Deployed run = deploy(QString::fromStdString(" " + kToken + "\n"), " Example.COM ",
                                " " + kPassphrase + " ", api.base(), script);
    ASSERT_TRUE(std::holds_alternative<BootstrapResult>(run.outcome))
        << std::get<AppError>(run.outcome).message.toStdString();
    const BootstrapResult& result = std::get<BootstrapResult>(run.outcome);
    EXPECT_EQ(result.controlPlaneURL, "https://quorix.example.com");
    EXPECT_EQ(result.accountId, kAccountId);
    EXPECT_EQ(result.zoneId, kZoneId);
    EXPECT_EQ(run.progress,
              (QStringList{"1/4 Verifying token & resolving example.com...",
                           "2/4 Preparing cloud device storage (Workers KV)...",
                           "3/4 Deploying cloud control center Worker...",
                           "4/4 Binding custom domain https://quorix.example.com..."}));
    EXPECT_EQ(api.faults(), QStringList());
    // With 130 namespaces ahead of it, the wanted one is number 131. The first page ends at 100,
    // so a second page is fetched and no namespace is created.
    EXPECT_EQ(requestLines(api),
              (QStringList{"GET /client/v4/zones name=example.com",
                           "GET ACCOUNT/storage/kv/namespaces per_page=100",
                           "GET ACCOUNT/storage/kv/namespaces page=2 per_page=100",
                           "PUT ACCOUNT/workers/scripts/quor-remote", "PUT ACCOUNT/workers/domains",
                           "PUT ACCOUNT/workers/domains"}));
    const QList<QJsonObject> requests = api.requests();
    EXPECT_EQ(requests[4].value("body").toObject().value("hostname"), "quorix.example.com");
    EXPECT_EQ(requests[5].value("body").toObject().value("hostname"), "quor.example.com");
    const QJsonObject metadata = requests[3].value("body").toObject().value("metadata").toObject();
    QStringList bindings;
    for (const QJsonValue& binding : metadata.value("bindings").toArray())
        bindings.append(binding.toObject().value("type").toString() + " " +
                        binding.toObject().value("name").toString());
    // The order is part of the check, because the lines below pick the bindings by the positions
    // 0, 1 and 5.
    EXPECT_EQ(bindings, (QStringList{"kv_namespace DEVICES", "plain_text BASE_DOMAIN",
                                     "secret_text CF_API_TOKEN", "secret_text CF_ACCOUNT_ID",
                                     "secret_text CF_ZONE_ID", "secret_text QUOR_AUTH_SECRET"}));
    // The Worker has to be bound to the namespace that was found, not just to one of the right
    // name.
    EXPECT_EQ(metadata.value("bindings").toArray()[0].toObject().value("namespace_id").toString(),
              result.kvNamespaceId);
    EXPECT_EQ(metadata.value("bindings").toArray()[1].toObject().value("text").toString(),
              "example.com");
    EXPECT_EQ(metadata.value("bindings").toArray()[5].toObject().value("text").toString(),
              kPassphrase);

    // What was uploaded runs with what the deployment declared, and answers the four requests.
    QFile uploaded(QString::fromStdString(api.uploadedFolder() + "/worker.js"));
    ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
    const QByteArray uploadedScript = uploaded.readAll();
    EXPECT_EQ(uploadedScript, script);
    QFile declared(QString::fromStdString(api.uploadedFolder() + "/metadata.json"));
    ASSERT_TRUE(declared.open(QIODevice::ReadOnly));
    // The service gets the metadata as it was uploaded, not a set made for the test, so a binding
    // left out by the deployment would show in the requests below.
    ServiceRuntime service(scratch, uploadedScript,
                           QJsonDocument::fromJson(declared.readAll()).object(), api.base());
    ASSERT_FALSE(service.base().isEmpty());
    const QByteArray bearer = kPassphrase.toUtf8();
    const QString devices = service.base() + "/api/devices";
    EXPECT_EQ(call(devices, "GET", bearer), 200);
    // One character too many in the bearer value is enough for a refusal.
    EXPECT_EQ(call(devices, "GET", bearer + "x"), 401);
    // The slug ends in a hyphen on purpose; registration, heartbeat and deletion all have to
    // accept it in the same form.
    EXPECT_EQ(call(devices + "/register", "POST", bearer,
                   {{"slug", "desk-"}, {"name", "Desk"}, {"sshUser", "bob"}}),
              200);
    EXPECT_EQ(call(devices + "/desk-/heartbeat", "POST", bearer, {{"lanIp", "10.0.0.5"}}), 200);
    // The encoded blanks and the capitals make this no valid slug, so the service answers 400.
    EXPECT_EQ(call(devices + "/Not%20A%20Slug/heartbeat", "POST", bearer, {{"x", 1}}), 400);
    // The query asks the service to remove the Cloudflare side too, which the check for a tunnel
    // deletion below relies on.
    EXPECT_EQ(call(devices + "/desk-?cloudflare=1", "DELETE", bearer), 200);
    EXPECT_EQ(api.faults(), QStringList());
    // Read again, because registering and deleting the device made the service send API requests
    // of its own after the six of the deployment.
    const QStringList lines = requestLines(api);
    EXPECT_TRUE(lines.contains("POST ACCOUNT/cfd_tunnel")) << lines.join("\n").toStdString();
    // The tunnel's id follows the slash and is not known here, so only the start of the line is
    // compared.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith("DELETE ACCOUNT/cfd_tunnel/");
    }));
}

TEST(Deployment, ChecksItsInputsBeforeSendingAnything) {
    const appfakes::ChosenLanguage english(false);
    struct Case {
        const char* token;
        const char* domain;
        QString secret;
        int code;
    };
    // The first row lacks both token and domain and still gives 1, so the token is checked first.
    // " 12345 " has five characters once trimmed. The last secret is "e" with a combining accent
    // plus "2345": six UTF-16 units but five characters as a reader counts them, and it is refused
    // as too short.
    const Case cases[] = {
        {"", "", "123456", 1},
        {" \n", "example.com", "123456", 1},
        {"t", "  ", "123456", 2},
        {"t", "example.com", " 12345 ", 3},
        {"t", "example.com",
         QString::fromUtf8("e\xCC\x81"
                           "2345"),
         3},
    };
    for (const Case& c : cases) {
        // Nothing listens there: a request that went out would fail differently.
        const Deployed run = deploy(c.token, c.domain, c.secret, "http://127.0.0.1:9");
        ASSERT_TRUE(std::holds_alternative<AppError>(run.outcome));
        EXPECT_EQ(std::get<AppError>(run.outcome).domain, "QuorixBootstrap");
        EXPECT_EQ(std::get<AppError>(run.outcome).code, c.code) << c.token << "|" << c.domain;
        // The checks come before the first step is announced, so a refused input leaves no
        // progress text.
        EXPECT_TRUE(run.progress.isEmpty());
    }
}

TEST(Deployment, EndsAtTheFirstRefusal) {
    NEEDS_OWN_NETWORK();
    const appfakes::ChosenLanguage english(false);
    support::ScratchFolder scratch;
    // This time it is the first hostname that is refused, which ends the run, unlike the second
    // one in the test above.
    ApiStandIn api(scratch, kToken, "example.com", {"--fail-hostname", "quorix.example.com"});
    // A subdomain is no zone.
    Deployed run =
        deploy(QString::fromStdString(kToken), "sub.example.com", kPassphrase, api.base());
    EXPECT_EQ(std::get<AppError>(run.outcome),
              (AppError{"CloudflareAPI", 404,
                        "Zone sub.example.com not found. Make sure Zone → DNS → Edit is granted "
                        "for sub.example.com."}));
    // The first step is announced before its lookup, so the failed lookup leaves one text.
    EXPECT_EQ(run.progress.size(), 1);

    // A new namespace is made; the first custom domain's refusal ends the run after the upload.
    run = deploy(QString::fromStdString(kToken), "example.com", kPassphrase, api.base());
    EXPECT_EQ(
        std::get<AppError>(run.outcome),
        (AppError{"CloudflareAPI", 409, "Cloudflare API error: Hostname already has a record"}));
    // All four steps were announced, as the refusal comes in the last one.
    EXPECT_EQ(run.progress.size(), 4);
    const QStringList lines = requestLines(api);
    // Skips the two zone lookups, one from each run so far. The list ends with a single domain
    // request: after the first refusal the second hostname is not tried.
    EXPECT_EQ(lines.mid(2), (QStringList{"GET ACCOUNT/storage/kv/namespaces per_page=100",
                                         "POST ACCOUNT/storage/kv/namespaces",
                                         "PUT ACCOUNT/workers/scripts/quor-remote",
                                         "PUT ACCOUNT/workers/domains"}));

    // A wrong token is refused by the API with its message and status.
    run = deploy("wrong", "example.com", kPassphrase, api.base());
    // std::get throws if the run ended in success, so the test fails here in that case too.
    const AppError& refused = std::get<AppError>(run.outcome);
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(refused.message, "Cloudflare API error: stand-in: wrong or missing bearer token");
}

TEST(Deployment, FormsTheMessageOfARefusal) {
    const auto parsed = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
    // The messages are joined with "; ", an entry without one is left out, and the status 403 does
    // not appear once there are messages.
    EXPECT_EQ(
        CloudflareBootstrap::apiFailureMessage(
            403,
            parsed(R"({"success":false,"errors":[{"message":"a"},{"code":1},{"message":"b"}]})")),
        "a; b");
    // With no JSON object to read, the status is all there is to report.
    EXPECT_EQ(CloudflareBootstrap::apiFailureMessage(502, QJsonValue()), "HTTP 502");
    EXPECT_EQ(CloudflareBootstrap::apiFailureMessage(200, parsed(R"({"success":true})")),
              "HTTP 200");
    // An empty list is not the same as a missing one: it joins to an empty text, without falling
    // back to "HTTP 400".
    EXPECT_EQ(CloudflareBootstrap::apiFailureMessage(400, parsed(R"({"errors":[]})")), "");
}

}  // namespace
