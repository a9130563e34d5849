#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "base/LanAddress.h"
#include "model/DeviceInfo.h"
#include "model/StreamTransportMode.h"
#include "network/LocalAddresses.h"
#include "network/PortTest.h"
#include "network/ResolvedStreamRoute.h"
#include "network/Socks5LocalForwarder.h"
#include "network/UniqueFd.h"
#include "transport/UdpReachabilityProbe.h"

namespace network {

// The probes of a resolution, replaceable in tests. Every one of them may block; none runs on
// the main thread.
struct RouteResolverProbes {
    using PortTest = HostPortTest;
    using DatagramProbe =
        std::function<bool(const QString& host, uint16_t port, const QString& secret,
                           const QString& slug, int timeoutMs)>;
    using LanAddress = std::function<QString()>;
    using MeshAddress = std::function<QString(const QString& customOverride)>;
    using SocksConnect = Socks5LocalForwarder::Connect;
    using ForwarderFactory = Socks5LocalForwarder::Factory;

    PortTest isHostPortOpen = network::isHostPortOpen;
    DatagramProbe datagramProbe = transport::UdpReachabilityProbe::probe;
    LanAddress primaryLanIPv4 = base::getPrimaryLanIPv4;
    MeshAddress meshIPv4 = [](const QString& customOverride) {
        return network::getMeshIPv4(customOverride);
    };
    SocksConnect connectViaSocks5 = Socks5LocalForwarder::connectViaSocks5;
    ForwarderFactory makeForwarder = Socks5LocalForwarder::create;
};

// Finds how to reach a device's bridge for one connection attempt, within what the transport
// mode allows: the local network, a mesh network the user runs (the device's mesh address), the
// built-in mesh node (through a local forwarder) or the Cloudflare tunnel. Each way is tried
// with short TCP and datagram probes; the answer is one route, or an error route whose message
// says in the user's language why none worked.
class RouteResolver {
public:
    using Probes = RouteResolverProbes;

    // What the application knows when the attempt starts; copied for the whole resolution.
    struct Inputs {
        QString passphrase;
        QString customMeshIp;
        bool preferLanDirect = false;
        // The address at which the reachability probes last reached the device's mesh address;
        // empty when they did not.
        QString meshReachable;
        bool builtInMeshRunning = false;
        // The local proxy in use, if any.
        std::optional<int> desiredProxyPort;
    };

    using Completion = std::function<void(ResolvedStreamRoute)>;

    explicit RouteResolver(Probes probes = {});

    // Returns at once; `completion` runs exactly once, later, on the main thread. The probes run
    // on a shared pool, so a resolution still under way finishes even when this object is gone;
    // the completion must guard whatever it touches.
    void resolveStreamRoute(const model::DeviceInfo& device, model::StreamTransportMode mode,
                            Inputs inputs, Completion completion) const;

private:
    std::shared_ptr<const Probes> probes_;
};

}  // namespace network
