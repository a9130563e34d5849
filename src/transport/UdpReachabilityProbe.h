#pragma once

#include <cstdint>

#include <QString>

namespace transport::UdpReachabilityProbe {

// Whether the host answers hellos on its media port within timeoutMs: route resolution asks
// this before it moves a stream onto direct datagrams. Blocks the caller for up to timeoutMs.
// A hello opens a session on the host, so the probe always ends with a bye, also when it gave
// up waiting: a late ack must not leave a session and a running capture behind.
bool probe(const QString& host, uint16_t port, const QString& secret, const QString& slug,
           int timeoutMs);

}  // namespace transport::UdpReachabilityProbe
