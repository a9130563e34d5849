#pragma once

#include <memory>
#include <optional>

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

}  // namespace model::CloudflareBootstrap
