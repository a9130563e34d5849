#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include "model/AppError.h"
#include "model/NetworkSession.h"

// Static operations only; there are no instances.
namespace model::CloudflareBootstrap {

// The one factory of network sessions: every HTTP and WebSocket client takes its session
// here. A local proxy port sends everything through the HTTP proxy at 127.0.0.1:port, and
// then bypassSystemProxy is not looked at. Without a port, bypassSystemProxy gives direct
// connections, otherwise the application's proxy settings apply. Request time-out 30 s,
// resource time-out 60 s. Callable from any thread; the session belongs to the calling one.
// A port outside 1...65535 throws std::invalid_argument.
std::unique_ptr<NetworkSession> makeSession(std::optional<int> proxyPort, bool bypassSystemProxy);

struct BootstrapResult {
    QString controlPlaneURL;  // "https://quorix." + the domain
    QString accountId;
    QString zoneId;
    QString kvNamespaceId;

    bool operator==(const BootstrapResult&) const = default;
};

// The provider's public addresses and the deployment's pause, replaceable.
struct BootstrapEndpoints {
    QString apiBase = QStringLiteral("https://api.cloudflare.com/client/v4");
    // Given to the new host names before the control centre is used.
    std::chrono::milliseconds settleWait{5000};
};

using BootstrapOutcome = std::variant<BootstrapResult, AppError>;

// Deploys the control centre into the user's Cloudflare account: finds the zone of the domain
// and its account, finds (or makes) the device namespace, uploads the worker script with its six
// bindings, binds "quorix." and "quor." of the domain to it and waits `settleWait`. Requests go
// one after another; `onProgress` gets the four step texts, `done` the result or the first
// failure. Main thread; nothing is sent when an input check fails.
void bootstrap(const QString& cfToken, const QString& baseDomain, const QString& teamSecret,
               const QByteArray& workerScriptData, std::optional<int> proxyPort,
               std::function<void(const QString&)> onProgress,
               std::function<void(BootstrapOutcome)> done, BootstrapEndpoints endpoints = {});

// The message of a refused API request: the "message" texts of the reply's "errors" joined by
// "; ", else "HTTP " and the status.
QString apiFailureMessage(int status, const QJsonValue& reply);

}  // namespace model::CloudflareBootstrap
