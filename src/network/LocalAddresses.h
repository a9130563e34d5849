#pragma once

#include <functional>
#include <vector>

#include <QString>

#include "base/LanAddress.h"

namespace network {

// The first three dot-separated parts of an IPv4 text (empty parts dropped), joined with ".":
// "192.168.1" for 192.168.1.20, empty for an empty text.
QString lanPrefix24(const QString& ipv4);

// This machine's address on a mesh network the user runs, dotted decimal; empty when it has
// none. A non-empty `customOverride` (trimmed) wins without reading any interface. Otherwise,
// among up, running, non-loopback interfaces in the system's order: the first 10.126.x.x or
// 100.64.0.0/10 address on any interface, else the first 10.*, 172.* or 100.* address of a mesh
// interface (tun*, wg*, tailscale*, zt*). Never fails; callable from any thread.
QString getMeshIPv4(const QString& customOverride,
                    const std::function<std::vector<base::InterfaceAddress>()>& interfaceAddresses =
                        base::systemInterfaceAddresses);

}  // namespace network
