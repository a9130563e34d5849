/*
 * Tests up to three direct paths to each device and collects the slugs that answered. probe()
 * queues run() and posts its result to the main queue. The paths are independent, so one device
 * can appear in all three results.
 */
#include "network/ReachabilityProbe.h"

#include <utility>

#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/LocalAddresses.h"

namespace network {

namespace {

constexpr uint16_t kVncPort = 5900;
constexpr uint16_t kBridgePort = 6088;
constexpr uint16_t kNodeSocksPort = 16089;
constexpr int kLanTimeoutMs = 250;
constexpr int kBuiltInTimeoutMs = 700;
constexpr int kMeshTimeoutMs = 450;

}  // namespace

ReachabilityProbe::ReachabilityProbe(PortTest isHostPortOpen, SocksTest socksConnects)
    : isHostPortOpen_(std::move(isHostPortOpen)),
      socksConnects_(std::move(socksConnects)),
      queue_(QStringLiteral("com.quorix.reachability")) {}

ReachabilityProbe::~ReachabilityProbe() = default;

void ReachabilityProbe::probe(Inputs inputs, Completion completion) {
    // `this` is used on the queue's thread, while the closure posted to the main queue owns all it
    // needs and does not touch the probe object.
    queue_.async([this, inputs = std::move(inputs), completion = std::move(completion)] {
        Results results = run(inputs);
        base::mainQueue().async([completion, results = std::move(results)]() mutable {
            completion(std::move(results));
        });
    });
}

ReachabilityProbe::Results ReachabilityProbe::run(const Inputs& inputs) const {
    Results results;
    const QString ownPrefix = lanPrefix24(inputs.ownLanIp);
    for (const model::DeviceInfo& device : inputs.devices) {
        // Skipping devices outside this machine's /24 network keeps a run short on foreign
        // networks, where their LAN addresses cannot answer anyway.
        if (!device.lanIp.isEmpty() && device.lanIp != inputs.ownLanIp && !ownPrefix.isEmpty() &&
            lanPrefix24(device.lanIp) == ownPrefix) {
            // Either port is enough, and the second is tried only when the first fails. A silent
            // device can therefore cost 2 × 250 ms here, 700 ms on the built-in mesh and 2 × 450
            // ms below, 2100 ms in all.
            if (isHostPortOpen_(device.lanIp, kVncPort, kLanTimeoutMs) ||
                isHostPortOpen_(device.lanIp, kBridgePort, kLanTimeoutMs))
                results.lanReachable.insert(device.slug);
        }
        if (inputs.builtInNodeRunning && device.slug != inputs.hostSlug) {
            const QString target = BuiltInEasyTierManager::mappedProxyIP(device.slug);
            if (socksConnects_(kNodeSocksPort, target, kBridgePort, kBuiltInTimeoutMs))
                results.builtInP2PReachable.insert(device.slug);
        }
        // A meshIp equal to our own is skipped, since the test would reach this machine instead of
        // the device.
        if (device.meshIp && !device.meshIp->isEmpty() && *device.meshIp != inputs.ownMeshIp) {
            if (isHostPortOpen_(*device.meshIp, kBridgePort, kMeshTimeoutMs) ||
                isHostPortOpen_(*device.meshIp, kVncPort, kMeshTimeoutMs))
                results.meshReachable.insert(device.slug, *device.meshIp);
        }
    }
    return results;
}

}  // namespace network
