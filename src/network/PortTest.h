#pragma once

#include <functional>

#include <QString>

namespace network {

// Whether a TCP connection to `host` (an IPv4 literal) on `port` completes within `timeoutMs`.
// Blocks its caller up to the time-out; never resolves a name and never sends a byte, so a host
// name, an IPv6 address or a port outside 0..65535 is simply false.
bool isHostPortOpen(const QString& host, int port, int timeoutMs);

// isHostPortOpen, or a test's stand-in for it.
using HostPortTest = std::function<bool(const QString& host, int port, int timeoutMs)>;

}  // namespace network
