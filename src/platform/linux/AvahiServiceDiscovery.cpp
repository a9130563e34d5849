#include "platform/linux/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <netinet/in.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

constexpr unsigned kReconnectDelayMs = 1000;
constexpr unsigned kRetryDelayMs = 5000;

// Avahi writes names without the root's trailing dot.
QByteArray dnsName(const QString& name) {
    QByteArray bytes = name.toUtf8();
    if (bytes.endsWith('.'))
        bytes.chop(1);
    return bytes;
}

AvahiStringList* encodeTxt(const ServiceDiscovery::TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair_arbitrary(
            list, key.toUtf8().constData(), reinterpret_cast<const uint8_t*>(value.constData()),
            static_cast<size_t>(value.size()));
    // Entries are prepended; the record keeps the map's order.
    return avahi_string_list_reverse(list);
}

ServiceDiscovery::TxtRecord decodeTxt(AvahiStringList* list) {
    ServiceDiscovery::TxtRecord txt;
    for (AvahiStringList* entry = list; entry; entry = avahi_string_list_get_next(entry)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0)
            continue;
        txt.emplace(QString::fromUtf8(key),
                    value ? QByteArray(value, static_cast<qsizetype>(size)) : QByteArray());
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

}  // namespace

// Everything here is touched with the poll's lock held: by the poll thread, which holds it
// while it runs callbacks, or by a caller thread through Lock.
class AvahiServiceDiscovery::Core {
public:
    class Lock {
    public:
        explicit Lock(Core& core) : poll_(core.poll_) { avahi_threaded_poll_lock(poll_); }
        ~Lock() { avahi_threaded_poll_unlock(poll_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    // Something that lives on the daemon while the client runs and has to be made again when
    // the client comes back.
    class Attachment {
    public:
        virtual ~Attachment() = default;
        virtual void attach(AvahiClient* client) = 0;
        // Drops what attach made: the client cannot keep it (the daemon went or renames the
        // host).
        virtual void detach() = 0;
    };

    Core() : poll_(avahi_threaded_poll_new()) {
        if (!poll_)
            throw std::runtime_error("avahi_threaded_poll_new failed");
        api_ = avahi_threaded_poll_get(poll_);
        Lock lock(*this);
        if (avahi_threaded_poll_start(poll_) != 0)
            throw std::runtime_error("avahi_threaded_poll_start failed");
        connect();
    }

    ~Core() {
        avahi_threaded_poll_stop(poll_);
        if (reconnect_)
            api_->timeout_free(reconnect_);
        if (client_)
            avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const AvahiPoll* api() const { return api_; }

    void add(Attachment* attachment) {
        attachments_.insert(attachment);
        if (running_)
            attachment->attach(client_);
    }
    void remove(Attachment* attachment) { attachments_.erase(attachment); }

private:
    void connect() {
        int error = 0;
        // With NO_FAIL the client waits for a daemon that is not there yet rather than failing.
        AvahiClient* client =
            avahi_client_new(api_, AVAHI_CLIENT_NO_FAIL, &Core::onClientState, this, &error);
        if (client)
            client_ = client;
        else
            later(kRetryDelayMs);
    }

    void later(unsigned delayMs) {
        timeval due{};
        avahi_elapse_time(&due, delayMs, 0);
        if (reconnect_)
            api_->timeout_update(reconnect_, &due);
        else
            reconnect_ = api_->timeout_new(api_, &due, &Core::onReconnect, this);
    }

    static void onReconnect(AvahiTimeout*, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        core->api_->timeout_update(core->reconnect_, nullptr);
        if (core->client_) {
            avahi_client_free(core->client_);
            core->client_ = nullptr;
        }
        core->connect();
    }

    // Also called from within avahi_client_new, before it has returned the client.
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        core->client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (core->running_)
                    return;
                core->running_ = true;
                for (Attachment* attachment : core->attachments_)
                    attachment->attach(client);
                return;
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_CONNECTING:
                // The daemon renames the host or is not there yet: records are made again once it
                // runs.
                core->stopAll(false);
                return;
            case AVAHI_CLIENT_FAILURE:
                // Mostly the daemon went away; the client cannot recover and is replaced.
                core->stopAll(true);
                core->later(kReconnectDelayMs);
                return;
        }
    }

    void stopAll(bool clientGone) {
        const bool wasRunning = std::exchange(running_, false);
        if (!wasRunning && !clientGone)
            return;
        for (Attachment* attachment : attachments_)
            attachment->detach();
    }

    AvahiThreadedPoll* poll_;
    const AvahiPoll* api_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    bool running_ = false;
    std::set<Attachment*> attachments_;
};

namespace {

using Core = AvahiServiceDiscovery::Core;

class Publication final : public ServiceDiscovery::Handle, Core::Attachment {
public:
    Publication(std::shared_ptr<Core> core, ServiceDiscovery::Service service)
        : core_(std::move(core)), service_(std::move(service)) {
        Core::Lock lock(*core_);
        core_->add(this);
    }
    ~Publication() override {
        Core::Lock lock(*core_);
        core_->remove(this);
        if (group_)
            avahi_entry_group_free(group_);
    }

    void attach(AvahiClient* client) override {
        // A refused publication is not reported: it is simply not there.
        group_ = avahi_entry_group_new(client, nullptr, nullptr);
        if (!group_)
            return;
        AvahiStringList* txt = encodeTxt(service_.txt);
        const QByteArray domain = dnsName(service_.domain);
        avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            service_.name.toUtf8().constData(), dnsName(service_.type).constData(),
            domain.isEmpty() ? nullptr : domain.constData(), nullptr, service_.port, txt);
        avahi_string_list_free(txt);
        avahi_entry_group_commit(group_);
    }
    void detach() override {
        if (group_)
            avahi_entry_group_free(group_);
        group_ = nullptr;
    }

private:
    std::shared_ptr<Core> core_;
    ServiceDiscovery::Service service_;
    AvahiEntryGroup* group_ = nullptr;
};

class Browse final : public ServiceDiscovery::Handle, Core::Attachment {
public:
    Browse(std::shared_ptr<Core> core, QString type, QString domain,
           ServiceDiscovery::InstanceCallback found, ServiceDiscovery::InstanceCallback removed)
        : core_(std::move(core)),
          type_(dnsName(type)),
          domain_(dnsName(domain)),
          found_(std::move(found)),
          removed_(std::move(removed)) {
        Core::Lock lock(*core_);
        core_->add(this);
    }
    ~Browse() override {
        Core::Lock lock(*core_);
        core_->remove(this);
        if (browser_)
            avahi_service_browser_free(browser_);
    }

    void attach(AvahiClient* client) override {
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             type_.constData(),
                                             domain_.isEmpty() ? nullptr : domain_.constData(),
                                             AvahiLookupFlags(0), &Browse::onEvent, this);
    }
    void detach() override {
        if (browser_)
            avahi_service_browser_free(browser_);
        browser_ = nullptr;
        // What the daemon told is void without it; it tells again once it is back.
        for (const auto& [key, seen] : instances_)
            removed_(seen.instance);
        instances_.clear();
    }

private:
    using Key = std::tuple<QString, QString, QString>;
    struct Seen {
        ServiceDiscovery::Instance instance;
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> where;
    };

    // The daemon reports an instance once for every interface and protocol it was seen on;
    // callers hear of it once.
    static void onEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const Key key{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
        auto it = self->instances_.find(key);
        if (event == AVAHI_BROWSER_NEW) {
            if (it == self->instances_.end()) {
                it = self->instances_
                         .emplace(key, Seen{{std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                             interface},
                                            {}})
                         .first;
                it->second.where.emplace(interface, protocol);
                self->found_(it->second.instance);
            } else {
                it->second.where.emplace(interface, protocol);
            }
            return;
        }
        if (it == self->instances_.end())
            return;
        it->second.where.erase({interface, protocol});
        if (it->second.where.empty()) {
            const ServiceDiscovery::Instance gone = it->second.instance;
            self->instances_.erase(it);
            self->removed_(gone);
        }
    }

    std::shared_ptr<Core> core_;
    QByteArray type_;
    QByteArray domain_;
    ServiceDiscovery::InstanceCallback found_;
    ServiceDiscovery::InstanceCallback removed_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Seen> instances_;
};

class Resolve final : public ServiceDiscovery::Handle, Core::Attachment {
public:
    Resolve(std::shared_ptr<Core> core, ServiceDiscovery::Instance instance,
            std::chrono::milliseconds timeout, ServiceDiscovery::ResolveCallback done)
        : core_(std::move(core)), instance_(std::move(instance)), done_(std::move(done)) {
        Core::Lock lock(*core_);
        timeval due{};
        avahi_elapse_time(&due, static_cast<unsigned>(timeout.count()), 0);
        timeout_ = core_->api()->timeout_new(core_->api(), &due, &Resolve::onTimeout, this);
        core_->add(this);
    }
    ~Resolve() override {
        Core::Lock lock(*core_);
        core_->remove(this);
        if (resolver_)
            avahi_service_resolver_free(resolver_);
        if (timeout_)
            core_->api()->timeout_free(timeout_);
    }

    void attach(AvahiClient* client) override {
        if (ended_)
            return;
        // Queries over IPv4 for an IPv4 address: a resolver left to pick the protocol of its
        // queries was seen to stay silent past the time-out on a link that also carries IPv6.
        resolver_ = avahi_service_resolver_new(
            client, instance_.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : instance_.interfaceIndex,
            AVAHI_PROTO_INET, instance_.name.toUtf8().constData(),
            dnsName(instance_.type).constData(), dnsName(instance_.domain).constData(),
            AVAHI_PROTO_INET, AvahiLookupFlags(0), &Resolve::onEvent, this);
    }
    void detach() override {
        if (resolver_)
            avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }

private:
    static void onEvent(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const char*, const char*,
                        const char*, const AvahiAddress* address, uint16_t port,
                        AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Resolve*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND) {
            self->end();
            return;
        }
        self->learnt_ = true;
        ServiceDiscovery::Resolution resolution;
        resolution.txt = decodeTxt(txt);
        if (address && address->proto == AVAHI_PROTO_INET) {
            sockaddr_in socketAddress{};
            socketAddress.sin_family = AF_INET;
            socketAddress.sin_port = htons(port);
            socketAddress.sin_addr.s_addr = address->data.ipv4.address;
            resolution.addresses.emplace_back(reinterpret_cast<const char*>(&socketAddress),
                                              qsizetype(sizeof socketAddress));
        }
        resolution.port = port;
        resolution.name = QString::fromUtf8(name);
        self->done_(resolution);
    }

    static void onTimeout(AvahiTimeout*, void* userdata) { static_cast<Resolve*>(userdata)->end(); }

    void end() {
        detach();
        if (timeout_)
            core_->api()->timeout_free(timeout_);
        timeout_ = nullptr;
        if (std::exchange(ended_, true) || learnt_)
            return;
        done_(std::nullopt);
    }

    std::shared_ptr<Core> core_;
    ServiceDiscovery::Instance instance_;
    ServiceDiscovery::ResolveCallback done_;
    AvahiServiceResolver* resolver_ = nullptr;
    AvahiTimeout* timeout_ = nullptr;
    bool learnt_ = false;
    bool ended_ = false;
};

}  // namespace

AvahiServiceDiscovery::AvahiServiceDiscovery() : core_(std::make_shared<Core>()) {}

AvahiServiceDiscovery::~AvahiServiceDiscovery() = default;

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::publish(const Service& service) {
    return std::make_unique<Publication>(core_, service);
}

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::browse(const QString& type,
                                                                        const QString& domain,
                                                                        InstanceCallback found,
                                                                        InstanceCallback removed) {
    return std::make_unique<Browse>(core_, type, domain, std::move(found), std::move(removed));
}

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::resolve(
    const Instance& instance, std::chrono::milliseconds timeout, ResolveCallback done) {
    return std::make_unique<Resolve>(core_, instance, timeout, std::move(done));
}

std::shared_ptr<ServiceDiscovery> makeAvahiServiceDiscovery() {
    return std::make_shared<AvahiServiceDiscovery>();
}

}  // namespace platform
