#pragma once

#include <vector>

#include <QString>

namespace base {

// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress {
    QString interfaceName;
    QString ipv4;  // dotted decimal
    bool upAndRunning = false;
    bool loopback = false;
};

// The IPv4 addresses of this machine's interfaces in the system's order, as getifaddrs lists them
// for the calling thread's network namespace; empty when the list cannot be read.
std::vector<InterfaceAddress> systemInterfaceAddresses();

// This machine's address on its local network, dotted decimal; empty when it has none. Reads
// the interfaces and the default route of the calling thread's network namespace. Never fails.
QString getPrimaryLanIPv4();

// The choice behind it: the first address on the default route's interface, else the first one
// outside 169.254.0.0/16. Only interfaces that are up and running count, and never loopback,
// container, bridge, virtual-machine, tunnel or overlay-network ones (lo, docker*, br-*, veth*,
// virbr*, tun*, wg*, tailscale*, zt*): their addresses are not the local network's.
QString pickPrimaryLanIPv4(const std::vector<InterfaceAddress>& addresses,
                           const QString& defaultRouteInterface);

// The interface of the IPv4 default route with the lowest metric in a routing table written
// as /proc/net/route writes it; empty when there is none.
QString defaultRouteInterface(const QString& procNetRoute);

}  // namespace base
