#pragma once

#include <memory>

#include "platform/ServiceDiscovery.h"

namespace platform {

// DNS-SD through the system's Avahi daemon, reached over the system bus (DBUS_SYSTEM_BUS_ADDRESS
// is honoured). What a caller asks for is done on a queue of the facility's own, so that a slow
// or stopped daemon holds up nobody else; callbacks come from that queue or from Avahi's own
// thread, one at a time. A publication whose name is taken is made again once under Avahi's
// alternative name ("name #2"); when that is taken too it stays out and its owner is told.
// While the daemon is absent the facility keeps trying to reach it; when it goes away, every
// browse reports its instances removed, and publications, browses and unfinished resolves start
// again once it is back.
class AvahiServiceDiscovery final : public ServiceDiscovery {
public:
    AvahiServiceDiscovery();
    ~AvahiServiceDiscovery() override;

    std::unique_ptr<Handle> publish(const Service& service, PublicationCallback outcome) override;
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
