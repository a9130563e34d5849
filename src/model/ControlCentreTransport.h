#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "base/ConcurrentQueue.h"
#include "model/AppError.h"

namespace model {

// The URL-loading codes that the transport tells apart; every other failure is kUnknown.
namespace UrlError {
constexpr int kUnknown = -1;
constexpr int kTimedOut = -1001;
constexpr int kCannotFindHost = -1003;
constexpr int kCannotConnectToHost = -1004;
constexpr int kNetworkConnectionLost = -1005;
constexpr int kDnsLookupFailed = -1006;
constexpr int kSecureConnectionFailed = -1200;
constexpr int kServerCertificateUntrusted = -1202;
}  // namespace UrlError

// The domain of a failure of the network itself.
inline const QString kUrlErrorDomain = QStringLiteral("QuorURL");

struct ApiRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds timeout{60'000};
};

struct ApiReply {
    QByteArray body;
    // 0 when the answer was not an HTTP reply.
    int status = 0;
};

using ApiResult = std::variant<ApiReply, AppError>;

class NetworkSession;

// Sends the request once through the session, which the call keeps alive until the answer.
// Any HTTP reply is a reply, whatever its status; `done` runs on the calling thread unless
// `context` is gone first.
void sendApiRequest(std::shared_ptr<NetworkSession> session, const ApiRequest& request,
                    bool throughProxy, QObject* context, std::function<void(ApiResult)> done);

// Every public address the transport may reach besides the control centre, replaceable.
struct ControlCentreEndpoints {
    // DNS-over-HTTPS resolvers that answer "application/dns-json", each the whole address up to
    // the query ("?name=…&type=A" is appended), tried in this order.
    QStringList dohResolvers{QStringLiteral("https://1.1.1.1/dns-query"),
                             QStringLiteral("https://8.8.8.8/resolve")};
    QString curlProgram = QStringLiteral("/usr/bin/curl");
};

// Carries one request of the device registry to the control centre and brings back its body
// and status, falling back before it reports: after a failed name lookup it asks the DoH
// resolvers for the host's IPv4 address and repeats the request with curl pinned to it; after a
// connection failure through the local proxy it repeats the request once directly. The status
// is never judged here.
//
// Main thread only; callbacks run there, never after the transport is gone.
class ControlCentreTransport final : public QObject {
public:
    // `apiProxyPort`: the local HTTP proxy port to use now (read afresh at every use), if any.
    ControlCentreTransport(ControlCentreEndpoints endpoints,
                           std::function<std::optional<int>()> apiProxyPort,
                           QObject* parent = nullptr);
    ~ControlCentreTransport() override;

    // The control-centre address trimmed of blanks, then of "/" at both ends, followed by the
    // path; none when nothing is left or the text does not parse.
    static std::optional<QUrl> apiURL(const QString& controlPlaneURL, const QString& path);

    void performApiRequest(ApiRequest request, std::function<void(ApiResult)> done);
    void resolveHostViaDoH(const QString& host,
                           std::function<void(std::variant<QString, AppError>)> done);
    void performCurlWithResolve(ApiRequest request, const QString& host, const QString& ip,
                                std::function<void(ApiResult)> done);

    const QMap<QString, QString>& cachedDoHResolvedIP() const { return cachedDoHResolvedIP_; }

    // curl's standard output split into the body and the status written after its last line
    // feed.
    static ApiReply splitCurlOutput(const QByteArray& output);

private:
    // Sends once through a session of the given proxy choice.
    void send(const ApiRequest& request, std::optional<int> proxyPort, bool direct,
              std::function<void(ApiResult)> done);
    void tryResolver(const QString& host, int index,
                     std::function<void(std::variant<QString, AppError>)> done);

    ControlCentreEndpoints endpoints_;
    std::function<std::optional<int>()> apiProxyPort_;
    QMap<QString, QString> cachedDoHResolvedIP_;
    base::ConcurrentQueue curlQueue_;
};

}  // namespace model
