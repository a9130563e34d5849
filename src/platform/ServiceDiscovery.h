#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <QByteArray>
#include <QString>

namespace platform {

// DNS-SD on the local network: publishing one service, browsing a service type and resolving
// the instances found. Types and domains are written as in DNS-SD ("_quorix._tcp.", "local.").
// Every call returns at once, however slow the daemon behind it is.
//
// Callbacks come on the facility's own threads, one at a time. They must return quickly and must
// neither call into the facility nor drop a handle; a callback that has work to do hands it to
// another thread. Once a handle is gone, its callbacks have returned and none begins.
class ServiceDiscovery {
public:
    // Ends what it was returned for when it goes: withdraws a publication, stops a browse or a
    // resolve.
    class Handle {
    public:
        virtual ~Handle() = default;
    };

    using TxtRecord = std::map<QString, QByteArray>;

    struct Service {
        QString domain;
        QString type;
        QString name;
        uint16_t port = 0;
        TxtRecord txt;  // encoded as DNS-SD key=value strings
    };

    // One instance a browse found; handed back unchanged to resolve it.
    struct Instance {
        QString name;
        QString type;
        QString domain;
        int interfaceIndex = -1;  // where it was seen first; -1 for any

        bool operator==(const Instance&) const = default;
        auto operator<=>(const Instance& other) const {
            return std::tie(name, type, domain, interfaceIndex) <=>
                   std::tie(other.name, other.type, other.domain, other.interfaceIndex);
        }
    };

    struct Resolution {
        TxtRecord txt;                      // empty when the instance has no TXT record
        std::vector<QByteArray> addresses;  // each a whole socket address (sockaddr_in, ...)
        int port = 0;
        QString name;  // the instance name
    };

    // What became of a publication: in force under `name`, which is the asked-for name or the
    // one alternative taken when another machine or program held it, or not in force, with
    // `problem` saying why.
    struct PublicationOutcome {
        bool published = false;
        QString name;
        QString problem;

        bool operator==(const PublicationOutcome&) const = default;
    };

    using PublicationCallback = std::function<void(const PublicationOutcome&)>;
    using InstanceCallback = std::function<void(const Instance&)>;
    // A resolution each time the instance's records are learnt (possibly more than once), or one
    // std::nullopt when it could not be resolved.
    using ResolveCallback = std::function<void(const std::optional<Resolution>&)>;

    virtual ~ServiceDiscovery() = default;

    // `outcome` is told each time the publication comes into force (again, after the daemon was
    // away) and when it fails.
    virtual std::unique_ptr<Handle> publish(const Service& service,
                                            PublicationCallback outcome) = 0;

    // `found` for every instance that appears, `removed` when it goes.
    virtual std::unique_ptr<Handle> browse(const QString& type, const QString& domain,
                                           InstanceCallback found, InstanceCallback removed) = 0;

    // IPv4 addresses only. Reports come until `timeout` has passed; a resolve that learnt
    // nothing by then fails.
    virtual std::unique_ptr<Handle> resolve(const Instance& instance,
                                            std::chrono::milliseconds timeout,
                                            ResolveCallback done) = 0;
};

}  // namespace platform
