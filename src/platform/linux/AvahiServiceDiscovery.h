#pragma once

#include <memory>

#include "platform/ServiceDiscovery.h"

namespace platform {

// DNS-SD through the system's Avahi daemon, reached over the system bus (DBUS_SYSTEM_BUS_ADDRESS
// is honoured). One thread of Avahi's own runs every callback. While the daemon is absent the
// facility keeps trying to reach it; when it goes away, every browse reports its instances
// removed, and publications, browses and unfinished resolves start again once it is back.
class AvahiServiceDiscovery final : public ServiceDiscovery {
public:
    AvahiServiceDiscovery();
    ~AvahiServiceDiscovery() override;

    std::unique_ptr<Handle> publish(const Service& service) override;
    std::unique_ptr<Handle> browse(const QString& type, const QString& domain,
                                   InstanceCallback found, InstanceCallback removed) override;
    std::unique_ptr<Handle> resolve(const Instance& instance, std::chrono::milliseconds timeout,
                                    ResolveCallback done) override;

    class Core;

private:
    // Shared with the handles, which may outlive this object.
    std::shared_ptr<Core> core_;
};

std::shared_ptr<ServiceDiscovery> makeAvahiServiceDiscovery();

}  // namespace platform
