/*
 * Checks how API requests reach a control centre: directly, through a local proxy with a direct
 * retry, or, when the host name does not resolve, through DNS over HTTPS and a curl process pinned
 * to the address found. The network tests set up local servers where they need them, give a
 * ControlCentreTransport a function that names a proxy port or none, and send a request built by
 * bearerRequest. The answer arrives through a callback while the test pumps the main queue. The
 * tests then compare it with what the servers and the proxy recorded, since a status alone does
 * not show which route was taken.
 */
#include <dirent.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include "OwnNetwork.h"
#include "QtPrinters.h"
#include "model/ControlCentreTransport.h"

namespace {

using namespace std::chrono_literals;
using controlcentretest::CannedHttpServer;
using controlcentretest::kRoutedAddress;
using controlcentretest::Tinyproxy;
using model::ApiReply;
using model::ApiRequest;
using model::ApiResult;
using model::AppError;
using model::ControlCentreTransport;
using support::runMainQueueUntil;

// Serves both as the bearer value that is sent and as the bytes looked for in process command
// lines, so the two uses have to share this constant.
const QByteArray kPassphrase = "correct horse battery";

// Turns the callback into a return value by pumping the main queue for up to 30 s. If no answer
// comes, the caller gets an AppError with the domain "test", which cannot be mistaken for one of
// the transport's own errors.
ApiResult perform(ControlCentreTransport& transport, ApiRequest request) {
    std::optional<ApiResult> result;
    transport.performApiRequest(std::move(request), [&](ApiResult r) { result = std::move(r); });
    EXPECT_TRUE(runMainQueueUntil(30s, [&] { return result.has_value(); }));
    return result.value_or(AppError{"test", 0, "no answer"});
}

ApiRequest bearerRequest(const QString& url, QByteArray method = "GET", QByteArray body = {}) {
    ApiRequest request;
    request.url = QUrl(url);
    request.method = std::move(method);
    request.headers = {{"Authorization", "Bearer " + kPassphrase}};
    // A content type goes out only with a body. The test has to come before the body is moved into
    // the request, because the parameter's content cannot be relied on afterwards.
    if (!body.isEmpty())
        request.headers.append(
            std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    request.body = std::move(body);
    return request;
}

// The HTTPS stand-in of a control centre, with the CA that signed its certificate.
class HttpsRecorder {
public:
    // The certificate folder is named after address and port, so recorders on different endpoints
    // can share one scratch folder. The request log is not a file but the helper's output, one
    // JSON line per request, which nextRequest reads.
    HttpsRecorder(const support::ScratchFolder& scratch, const std::string& address, int port,
                  const std::string& host, double delaySeconds = 0, int status = 200,
                  const std::string& body = R"({"devices":[]})")
        : certs_(scratch.file("certs-" + address + "-" + std::to_string(port))),
          process_(
              "/usr/bin/python3",
              {FIXTURES_DIR "/https-recorder.py", "--bind", address, "--port", std::to_string(port),
               "--host", host, "--certs", certs_, "--delay", std::to_string(delaySeconds),
               "--status", std::to_string(status), "--body", body},
              scratch.file("https-recorder.log"), {.talk = true}) {
        mkdir(certs_.c_str(), 0700);
        // Waits for the helper's first line and consumes it, so that later reads start at the
        // first request. No line within 20 s, or a different one, leaves ready_ false.
        ready_ = process_.readLine(20s) == std::optional<std::string>("ready");
        EXPECT_TRUE(ready_) << process_.log();
    }
    std::string caFile() const { return certs_ + "/ca.pem"; }
    // The next request the stand-in got.
    QJsonObject nextRequest() {
        // A request that never comes gives an empty object after 10 s, so the caller's comparisons
        // of its fields fail instead of the test hanging.
        const std::optional<std::string> line = process_.readLine(10s);
        return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object()
                    : QJsonObject();
    }
    bool ready() const { return ready_; }

private:
    // Has to stay declared before process_: members are initialised in this order, and the
    // helper's arguments already use the path.
    std::string certs_;
    support::HelperProcess process_;
    bool ready_ = false;
};

// Changes the default for the whole process. defaultConfiguration returns a copy, so the addition
// takes effect only once it is set back, and that has to happen before the transport sends its
// request.
void trustForQt(const std::string& caFile) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QString::fromStdString(caFile));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// The command lines of every process now, besides this one.
QList<QByteArray> commandLines() {
    QList<QByteArray> lines;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        // Only the numeric entries of /proc are processes; names such as "self" or "net" fail the
        // conversion and are skipped.
        const int pid = entry.toInt(&isPid);
        if (!isPid || pid == getpid())
            continue;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process may end between the listing and this open, so a failed open is passed over.
        // The arguments in what is read are separated by NUL bytes, not blanks.
        if (file.open(QIODevice::ReadOnly))
            lines.append(file.readAll());
    }
    return lines;
}

TEST(ControlCentreAddress, TrimsBlanksAndSlashesAndRefusesWhatIsLeftEmpty) {
    using T = ControlCentreTransport;
    EXPECT_EQ(T::apiURL(QStringLiteral("  https://quorix.example.com/ \n"), "/api/devices"),
              QUrl("https://quorix.example.com/api/devices"));
    // The port survives and both trailing slashes go, so joining the path, which starts with a
    // slash itself, leaves exactly one between them.
    EXPECT_EQ(T::apiURL(QStringLiteral("http://10.0.0.2:8787//"), "/api/devices/a/heartbeat"),
              QUrl("http://10.0.0.2:8787/api/devices/a/heartbeat"));
    // The first four shrink to nothing once blanks and slashes are gone. The last one keeps its
    // text but still makes no usable address.
    for (const char* unusable : {"", "   ", "/", " /// ", "not a url"})
        EXPECT_EQ(T::apiURL(QString::fromUtf8(unusable), "/api/devices"), std::nullopt) << unusable;
}

TEST(ControlCentreCurlOutput, TakesTheStatusAfterTheLastLineFeed) {
    struct Case {
        QByteArray output;
        QByteArray body;
        int status;
    };
    // The text after the last line feed is the status if it reads as a number, with blanks and a
    // sign allowed. Otherwise the whole output is the body and the status is 200: "{}\n" has
    // nothing after its line feed, so the line feed stays in the body.
    const Case cases[] = {
        {"abc\n404", "abc", 404},
        {"no line feed", "no line feed", 200},
        {"a\nb\nnot a number", "a\nb\nnot a number", 200},
        {"\n200", "", 200},
        {"{}\n", "{}\n", 200},
        {"x\n -5 ", "x", -5},
    };
    for (const Case& c : cases) {
        const ApiReply reply = ControlCentreTransport::splitCurlOutput(c.output);
        EXPECT_EQ(reply.body, c.body) << c.output.toStdString();
        EXPECT_EQ(reply.status, c.status) << c.output.toStdString();
    }
}

TEST(ControlCentreTransport, AProxyGoneAfterItWasFoundGetsOneDirectRetry) {
    NEEDS_OWN_NETWORK();
    support::ScratchFolder scratch;
    Tinyproxy proxy(scratch);
    CannedHttpServer centre(
        [](const auto&) {
            return CannedHttpServer::Answer{200, "{}"};
        },
        QHostAddress(QString::fromLatin1(kRoutedAddress)));
    // Names port 7890 for both requests, even after the proxy has stopped, so the second request
    // still tries the proxy first and has to recover from the failure.
    ControlCentreTransport transport({}, [] { return std::optional<int>(7890); });

    // Through the proxy while it runs: the proxy's own request reaches the centre.
    ApiResult result = perform(transport, bearerRequest(centre.base() + "/api/devices"));
    ASSERT_TRUE(std::holds_alternative<ApiReply>(result));
    EXPECT_EQ(std::get<ApiReply>(result).status, 200);
    // A direct request would give 200 as well; only the proxy's log shows that this one took the
    // detour.
    EXPECT_TRUE(proxy.log().contains("GET"));

    proxy.stop();
    result = perform(transport, bearerRequest(centre.base() + "/api/devices"));
    // The streamed text is evaluated only when the assertion fails, and then the variant does hold
    // an AppError, so std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<ApiReply>(result))
        << std::get<AppError>(result).code << " "
        << std::get<AppError>(result).message.toStdString();
    EXPECT_EQ(std::get<ApiReply>(result).status, 200);
    // One request came through the proxy and one directly. This has to be an ASSERT because the
    // next line reads the second entry.
    ASSERT_EQ(centre.seen().size(), 2);
    // The retry has to carry the same headers as the first attempt, or the centre would get it
    // without its bearer value.
    EXPECT_EQ(centre.seen()[1].headers.value("authorization"), "Bearer " + kPassphrase);
}

TEST(ControlCentreTransport, AProxyRefusingTheTunnelGetsOneDirectRetryOverTls) {
    NEEDS_OWN_NETWORK();
    support::ScratchFolder scratch;
    // Tunnels to 443 only; the centre answers on 8443.
    Tinyproxy proxy(scratch, "ConnectPort 443\n");
    HttpsRecorder centre(scratch, kRoutedAddress, 8443, "centre.quorix.test");
    ASSERT_TRUE(centre.ready());
    // The CA file is read at this moment, so the recorder has to have reported ready first.
    trustForQt(centre.caFile());
    ControlCentreTransport transport({}, [] { return std::optional<int>(7890); });

    const ApiResult result =
        perform(transport,
                bearerRequest(QStringLiteral("https://%1:8443/api/devices").arg(kRoutedAddress)));
    ASSERT_TRUE(std::holds_alternative<ApiReply>(result))
        << std::get<AppError>(result).code << " "
        << std::get<AppError>(result).message.toStdString();
    EXPECT_EQ(std::get<ApiReply>(result).status, 200);
    EXPECT_EQ(std::get<ApiReply>(result).body, R"({"devices":[]})");
    // Shows that the tunnel was asked for and the reply is not simply that of a request sent
    // directly from the start.
    EXPECT_TRUE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
    EXPECT_EQ(centre.nextRequest().value("path").toString(), "/api/devices");
}

TEST(ControlCentreTransport, ATimeOutThroughTheProxyIsRetriedDirectlyOnceAndThenReported) {
    NEEDS_OWN_NETWORK();
    support::ScratchFolder scratch;
    Tinyproxy proxy(scratch);
    // Takes every connection and never answers.
    QTcpServer silent;
    // Keeps the listening socket off any application-wide proxy, which QTcpServer would otherwise
    // use.
    silent.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(silent.listen(QHostAddress(QString::fromLatin1(kRoutedAddress))));
    int connections = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // gives null. The sockets are children of the server and stay open, which leaves the
        // client waiting for its time-out.
        while (silent.nextPendingConnection())
            ++connections;
    });
    ControlCentreTransport transport({}, [] { return std::optional<int>(7890); });
    ApiRequest request = bearerRequest(
        QStringLiteral("http://%1:%2/api/devices").arg(kRoutedAddress).arg(silent.serverPort()));
    // Short enough for both attempts to run out well inside the 30 s that perform waits.
    request.timeout = 400ms;
    const ApiResult result = perform(transport, request);
    ASSERT_TRUE(std::holds_alternative<AppError>(result));
    EXPECT_EQ(std::get<AppError>(result).code, model::UrlError::kTimedOut);
    // The error is already here; pumping on gives a wrong third attempt the time to show up in the
    // count.
    support::runMainQueueFor(300ms);
    EXPECT_EQ(connections, 2);  // the proxy's, then the direct one
}

TEST(ControlCentreTransport, WithoutAProxyAConnectionFailureIsReportedAtOnce) {
    NEEDS_OWN_NETWORK();
    CannedHttpServer closedLater([](const auto&) { return CannedHttpServer::Answer{}; });
    const quint16 unused = closedLater.port() + 1;  // nothing listens next to it
    // With no proxy port there is no second route to try. The host is an address literal, so no
    // name lookup can fail either and the resolvers stay out of it.
    ControlCentreTransport transport({}, [] { return std::nullopt; });
    const ApiResult result = perform(
        transport, bearerRequest(QStringLiteral("http://127.0.0.1:%1/api/devices").arg(unused)));
    ASSERT_TRUE(std::holds_alternative<AppError>(result));
    EXPECT_EQ(std::get<AppError>(result).code, model::UrlError::kCannotConnectToHost);
}

// The resolvers answer on loopback: the first with no A record, the second with the pin.
class Resolvers {
public:
    // The first resolver has only a CNAME (type 5), which forces a move to the second. That one
    // gives a CNAME, then an A record (type 1) with the given data, then 127.0.0.9. The data is
    // pasted into the JSON as it is, so it must hold no quotes or backslashes.
    explicit Resolvers(QByteArray secondAnswerData)
        : first_([](const auto&) {
              return CannedHttpServer::Answer{
                  200, R"({"Status":0,"Answer":[{"name":"x","type":5,"data":"y."}]})"};
          }),
          second_([data = std::move(secondAnswerData)](const auto&) {
              return CannedHttpServer::Answer{
                  200, R"({"Status":0,"Answer":[{"type":5,"data":"c."},{"type":1,"data":")" + data +
                           R"("},{"type":1,"data":"127.0.0.9"}]})"};
          }) {}
    model::ControlCentreEndpoints endpoints() const {
        model::ControlCentreEndpoints endpoints;
        // The order counts: the resolver without an A record has to be asked first for the move to
        // the second to be tested.
        endpoints.dohResolvers = {first_.base() + "/dns-query", second_.base() + "/resolve"};
        return endpoints;
    }
    // Counts both servers together, so an unchanged total shows that an address came from the
    // cache.
    int queries() const { return int(first_.seen().size() + second_.seen().size()); }
    const CannedHttpServer& first() const { return first_; }

private:
    CannedHttpServer first_;
    CannedHttpServer second_;
};

TEST(ControlCentreTransport, AFailedLookupFallsBackToDohAndPinnedCurlWithoutThePassphraseInArgv) {
    NEEDS_OWN_NETWORK();
    support::ScratchFolder scratch;
    // The URL under test names no port, hence 443. The delay of one second keeps curl alive long
    // enough to be seen, and the status 201 differs from the 200 that splitCurlOutput falls back
    // on.
    HttpsRecorder centre(scratch, "127.0.0.5", 443, "quorix.unresolvable.test", 1.0, 201,
                         R"({"devices":[1]})");
    ASSERT_TRUE(centre.ready());
    // The curl tool takes its CA file from this variable, so it has to be set before the transport
    // starts curl.
    setenv("CURL_CA_BUNDLE", centre.caFile().c_str(), 1);
    Resolvers resolvers("127.0.0.5");
    ControlCentreTransport transport(resolvers.endpoints(), [] { return std::nullopt; });

    // perform would hide the wait, and the running processes have to be looked at during it.
    std::optional<ApiResult> result;
    transport.performApiRequest(
        bearerRequest("https://quorix.unresolvable.test/api/devices/register", "POST",
                      R"({"slug":"studio"})"),
        [&](ApiResult r) { result = std::move(r); });
    // While curl waits for the slow answer, its command line is there to read.
    bool sawCurl = false;
    bool sawPassphrase = false;
    ASSERT_TRUE(runMainQueueUntil(20s, [&] {
        for (const QByteArray& line : commandLines()) {
            // Looks at every process listed, not just curl, so a helper or shell in between would
            // be caught too.
            sawPassphrase = sawPassphrase || line.contains(kPassphrase);
            if (line.contains("--resolve")) {
                sawCurl = true;
                EXPECT_TRUE(line.contains(QByteArray("quorix.unresolvable.test:443:127.0.0.5")));
                // The length 3 keeps the NUL in the pattern, so "-k" counts only at the end of an
                // argument. An option such as --keepalive-time also contains "-k" but does not
                // match.
                EXPECT_FALSE(line.contains(QByteArray("-k\0", 3)));
                EXPECT_FALSE(line.contains("--insecure"));
            }
        }
        return result.has_value();
    }));
    // Without this the next check would prove nothing, as it also holds when curl was never caught
    // running.
    EXPECT_TRUE(sawCurl);
    EXPECT_FALSE(sawPassphrase);
    ASSERT_TRUE(std::holds_alternative<ApiReply>(*result))
        << std::get<AppError>(*result).message.toStdString();
    EXPECT_EQ(std::get<ApiReply>(*result).status, 201);
    EXPECT_EQ(std::get<ApiReply>(*result).body, R"({"devices":[1]})");
    const QJsonObject seen = centre.nextRequest();
    EXPECT_EQ(seen.value("method").toString(), "POST");
    EXPECT_EQ(seen.value("path").toString(), "/api/devices/register");
    EXPECT_EQ(seen.value("body").toString(), R"({"slug":"studio"})");
    // The passphrase did reach the centre, although it was in none of the command lines seen.
    EXPECT_EQ(seen.value("headers").toObject().value("authorization").toString(),
              "Bearer " + kPassphrase);
    EXPECT_EQ(resolvers.queries(), 2);
    EXPECT_EQ(resolvers.first().seen().value(0).headers.value("accept"), "application/dns-json");
    EXPECT_EQ(transport.cachedDoHResolvedIP().value("quorix.unresolvable.test"), "127.0.0.5");

    // The learnt address serves the next failed lookup without asking again.
    const ApiResult again =
        perform(transport, bearerRequest("https://quorix.unresolvable.test/api/devices"));
    ASSERT_TRUE(std::holds_alternative<ApiReply>(again));
    EXPECT_EQ(resolvers.queries(), 2);
    // Comes after the second request because that one runs curl as well and needs the CA file.
    unsetenv("CURL_CA_BUNDLE");
}

TEST(ControlCentreTransport, ResolversWithoutAUsableAddressGiveTheDohError) {
    NEEDS_OWN_NETWORK();
    // The first A answer is not an address, although a later one is.
    Resolvers resolvers("not-an-address");
    ControlCentreTransport transport(resolvers.endpoints(), [] { return std::nullopt; });
    const ApiResult result =
        perform(transport, bearerRequest("https://quorix.unresolvable.test/api/devices"));
    ASSERT_TRUE(std::holds_alternative<AppError>(result));
    EXPECT_EQ(std::get<AppError>(result),
              (AppError{"QuorDoH", -1003, QStringLiteral("DNS 尚未生效，请稍后重试")}));
    EXPECT_EQ(resolvers.queries(), 2);
    // A failed search leaves nothing in the cache that a later request could be pinned to.
    EXPECT_TRUE(transport.cachedDoHResolvedIP().isEmpty());
}

TEST(ControlCentreTransport, CurlFailingGivesItsExitStatusAndMessage) {
    NEEDS_OWN_NETWORK();
    ControlCentreTransport transport({}, [] { return std::nullopt; });
    // Calls the curl step directly with a ready address, so neither the name lookup nor the
    // resolvers take part and the error can only be curl's.
    std::optional<ApiResult> result;
    // Nothing listens on 127.0.0.6:443.
    transport.performCurlWithResolve(bearerRequest("https://quorix.unresolvable.test/api/devices"),
                                     "quorix.unresolvable.test", "127.0.0.6",
                                     [&](ApiResult r) { result = std::move(r); });
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<AppError>(*result));
    const AppError& error = std::get<AppError>(*result);
    EXPECT_EQ(error.domain, "QuorCurl");
    EXPECT_EQ(error.code, 7);  // could not connect
    EXPECT_FALSE(error.message.isEmpty());
    // The message has to come without blanks or line feeds at its ends.
    EXPECT_EQ(error.message, error.message.trimmed());
}

}  // namespace
