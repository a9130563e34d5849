#pragma once

#include <cstdint>
#include <functional>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include "base/ConcurrentQueue.h"
#include "model/DeviceInfo.h"

namespace network {

// Finds which direct paths to each device answer right now: the local network (only for
// devices on this machine's /24 network), the built-in mesh (the node's SOCKS5 port to the
// device's proxy address) and a mesh network the user runs (the device's meshIp).
//
// Each run copies its inputs, tests the devices one after another on a thread of its own and
// hands its whole result to the completion on the main thread. Runs are not serialised: when two
// overlap, each completes on its own. Destruction waits for runs still under way; their
// completions are still delivered.
class ReachabilityProbe {
public:
    using PortTest = std::function<bool(const QString& host, uint16_t port, int timeoutMs)>;
    // True when the SOCKS5 server on the loopback port reached the target; the connection is
    // closed again before it returns.
    using SocksTest = std::function<bool(uint16_t socksPort, const QString& targetIP,
                                         uint16_t targetPort, int timeoutMs)>;

    struct Inputs {
        QString ownLanIp;
        QString ownMeshIp;
        QList<model::DeviceInfo> devices;
        bool builtInNodeRunning = false;
        QString hostSlug;
    };

    // Slugs of the devices that answered; every run replaces all three.
    struct Results {
        QSet<QString> lanReachable;
        QSet<QString> builtInP2PReachable;
        QMap<QString, QString> meshReachable;  // slug to the meshIp that answered

        bool operator==(const Results&) const = default;
    };

    using Completion = std::function<void(Results)>;

    ReachabilityProbe(PortTest isHostPortOpen, SocksTest socksConnects);
    ~ReachabilityProbe();
    ReachabilityProbe(const ReachabilityProbe&) = delete;
    ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

    // Returns at once; `completion` runs later on the main thread.
    void probe(Inputs inputs, Completion completion);

private:
    Results run(const Inputs& inputs) const;

    PortTest isHostPortOpen_;
    SocksTest socksConnects_;
    // Last, so that it drains while the tests it calls are still alive.
    base::ConcurrentQueue queue_;
};

}  // namespace network
