#include "platform/linux/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/DispatchQueue.h"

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
// while it runs callbacks, or by the queue, whose tasks take it.
//
// A caller's thread never takes the lock: an Avahi call waits for the daemon's answer, and a
// daemon that is slow or stopped would hold up the caller with it. Everything a caller asks for
// becomes a task on the queue instead.
class AvahiServiceDiscovery::Core : public std::enable_shared_from_this<Core> {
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

    static std::shared_ptr<Core> make() {
        auto core = std::shared_ptr<Core>(new Core);
        core->run([raw = core.get()] { raw->connect(); });
        return core;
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

    // `work` runs on the queue with the lock held, after everything asked for before it. What it
    // captured is released after the lock.
    void run(std::function<void()> work) {
        queue_->async([self = shared_from_this(), work = std::move(work)] {
            Lock lock(*self);
            work();
        });
    }

    void add(Attachment* attachment) {
        attachments_.insert(attachment);
        if (running_)
            attachment->attach(client_);
    }
    void remove(Attachment* attachment) { attachments_.erase(attachment); }

private:
    Core()
        : poll_(avahi_threaded_poll_new()),
          queue_(std::make_unique<base::DispatchQueue>(QStringLiteral("avahi"))) {
        if (!poll_)
            throw std::runtime_error("avahi_threaded_poll_new failed");
        api_ = avahi_threaded_poll_get(poll_);
        if (avahi_threaded_poll_start(poll_) != 0) {
            avahi_threaded_poll_free(poll_);
            throw std::runtime_error("avahi_threaded_poll_start failed");
        }
    }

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
    // Its tasks hold the core, so none is left when the core goes. The task that released the
    // last hold ends the queue from within, which the queue allows.
    std::unique_ptr<base::DispatchQueue> queue_;
    const AvahiPoll* api_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    bool running_ = false;
    std::set<Attachment*> attachments_;
};

namespace {

using Core = AvahiServiceDiscovery::Core;

// Stands between a handle's callbacks and their caller: once closed, no callback begins, and
// closing waits for one that runs.
class Gate {
public:
    template <typename F>
    void pass(F&& f) {
        std::lock_guard guard(mutex_);
        if (open_)
            f();
    }
    void close() {
        std::lock_guard guard(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
};

// What a handle stands for, living on the queue from start() to end() and on the daemon while
// the client runs in between.
class Work : public Core::Attachment {
public:
    explicit Work(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    Core& core() const { return *core_; }
    Gate& gate() { return gate_; }

    virtual void start() { core_->add(this); }
    virtual void end() {
        core_->remove(this);
        detach();
    }

protected:
    std::shared_ptr<Core> core_;
    Gate gate_;
};

// The handle: it hands the start and the end of its work to the queue and returns, and it
// silences the work's callbacks as it goes.
class Ending final : public ServiceDiscovery::Handle {
public:
    explicit Ending(std::shared_ptr<Work> work) : work_(std::move(work)) {
        work_->core().run([work = work_] { work->start(); });
    }
    ~Ending() override {
        work_->gate().close();
        Core& core = work_->core();
        core.run([work = std::move(work_)] { work->end(); });
    }

private:
    std::shared_ptr<Work> work_;
};

class Publication final : public Work, public std::enable_shared_from_this<Publication> {
public:
    Publication(std::shared_ptr<Core> core, ServiceDiscovery::Service service,
                ServiceDiscovery::PublicationCallback outcome)
        : Work(std::move(core)), service_(std::move(service)), outcome_(std::move(outcome)) {}

    void attach(AvahiClient* client) override {
        // Each time the daemon is there, the asked-for name has its chance again.
        ++attachment_;
        name_ = service_.name.toUtf8();
        renamed_ = false;
        group_ = avahi_entry_group_new(client, &Publication::onGroupState, this);
        if (!group_) {
            fail(QStringLiteral("the daemon made no entry group: ") +
                 QString::fromUtf8(avahi_strerror(avahi_client_errno(client))));
            return;
        }
        addAndCommit();
    }
    void detach() override {
        ++attachment_;
        if (group_)
            avahi_entry_group_free(group_);
        group_ = nullptr;
    }

private:
    void addAndCommit() {
        AvahiStringList* txt = encodeTxt(service_.txt);
        const QByteArray domain = dnsName(service_.domain);
        int error = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.constData(),
            dnsName(service_.type).constData(), domain.isEmpty() ? nullptr : domain.constData(),
            nullptr, service_.port, txt);
        avahi_string_list_free(txt);
        // Another program on this machine holds the name already.
        if (error == AVAHI_ERR_COLLISION) {
            collided();
            return;
        }
        if (error == AVAHI_OK)
            error = avahi_entry_group_commit(group_);
        if (error != AVAHI_OK)
            fail(QStringLiteral("the daemon refused \"%1\": %2")
                     .arg(QString::fromUtf8(name_), QString::fromUtf8(avahi_strerror(error))));
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Publication*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->tell({true, QString::fromUtf8(self->name_), {}});
                return;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another machine on the network holds the name.
                self->collided();
                return;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail(QStringLiteral("the daemon gave up \"%1\": %2")
                               .arg(QString::fromUtf8(self->name_),
                                    QString::fromUtf8(avahi_strerror(
                                        avahi_client_errno(avahi_entry_group_get_client(group))))));
                return;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                return;
        }
    }

    // The alternative name is taken once; when that is held too, the record stays out and the
    // owner is told, rather than trying one name after another.
    void collided() {
        if (renamed_) {
            fail(QStringLiteral("the name \"%1\" is taken on the local network, and so is \"%2\"")
                     .arg(service_.name, QString::fromUtf8(name_)));
            return;
        }
        renamed_ = true;
        char* alternative = avahi_alternative_service_name(name_.constData());
        name_ = alternative;
        avahi_free(alternative);
        // Asked again from the queue rather than from within the daemon's report.
        core_->run([self = shared_from_this(), attachment = attachment_] {
            if (self->attachment_ != attachment || !self->group_)
                return;
            avahi_entry_group_reset(self->group_);
            self->addAndCommit();
        });
    }

    void fail(const QString& problem) { tell({false, QString::fromUtf8(name_), problem}); }

    void tell(const ServiceDiscovery::PublicationOutcome& outcome) {
        gate_.pass([&] {
            if (outcome_)
                outcome_(outcome);
        });
    }

    ServiceDiscovery::Service service_;
    ServiceDiscovery::PublicationCallback outcome_;
    AvahiEntryGroup* group_ = nullptr;
    QByteArray name_;  // the name asked of the daemon now
    bool renamed_ = false;
    // Counts attaches and detaches, so that a task queued for one entry group leaves the next
    // alone.
    uint64_t attachment_ = 0;
};

class Browse final : public Work {
public:
    Browse(std::shared_ptr<Core> core, QString type, QString domain,
           ServiceDiscovery::InstanceCallback found, ServiceDiscovery::InstanceCallback removed)
        : Work(std::move(core)),
          type_(dnsName(type)),
          domain_(dnsName(domain)),
          found_(std::move(found)),
          removed_(std::move(removed)) {}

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
        for (const auto& entry : instances_)
            gate_.pass([&] { removed_(entry.second.instance); });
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
                self->gate_.pass([&] { self->found_(it->second.instance); });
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
            self->gate_.pass([&] { self->removed_(gone); });
        }
    }

    QByteArray type_;
    QByteArray domain_;
    ServiceDiscovery::InstanceCallback found_;
    ServiceDiscovery::InstanceCallback removed_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Seen> instances_;
};

class Resolve final : public Work {
public:
    Resolve(std::shared_ptr<Core> core, ServiceDiscovery::Instance instance,
            std::chrono::milliseconds timeout, ServiceDiscovery::ResolveCallback done)
        : Work(std::move(core)),
          instance_(std::move(instance)),
          timeout_(timeout),
          done_(std::move(done)) {}

    void start() override {
        timeval due{};
        avahi_elapse_time(&due, static_cast<unsigned>(timeout_.count()), 0);
        timer_ = core_->api()->timeout_new(core_->api(), &due, &Resolve::onTimeout, this);
        Work::start();
    }
    void end() override {
        Work::end();
        if (timer_)
            core_->api()->timeout_free(timer_);
        timer_ = nullptr;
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
            self->finish();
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
        self->gate_.pass([&] { self->done_(resolution); });
    }

    static void onTimeout(AvahiTimeout*, void* userdata) {
        static_cast<Resolve*>(userdata)->finish();
    }

    void finish() {
        detach();
        if (timer_)
            core_->api()->timeout_free(timer_);
        timer_ = nullptr;
        if (std::exchange(ended_, true) || learnt_)
            return;
        gate_.pass([&] { done_(std::nullopt); });
    }

    ServiceDiscovery::Instance instance_;
    std::chrono::milliseconds timeout_;
    ServiceDiscovery::ResolveCallback done_;
    AvahiServiceResolver* resolver_ = nullptr;
    AvahiTimeout* timer_ = nullptr;
    bool learnt_ = false;
    bool ended_ = false;
};

}  // namespace

AvahiServiceDiscovery::AvahiServiceDiscovery() : core_(Core::make()) {}

AvahiServiceDiscovery::~AvahiServiceDiscovery() = default;

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::publish(
    const Service& service, PublicationCallback outcome) {
    return std::make_unique<Ending>(
        std::make_shared<Publication>(core_, service, std::move(outcome)));
}

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::browse(const QString& type,
                                                                        const QString& domain,
                                                                        InstanceCallback found,
                                                                        InstanceCallback removed) {
    return std::make_unique<Ending>(
        std::make_shared<Browse>(core_, type, domain, std::move(found), std::move(removed)));
}

std::unique_ptr<ServiceDiscovery::Handle> AvahiServiceDiscovery::resolve(
    const Instance& instance, std::chrono::milliseconds timeout, ResolveCallback done) {
    return std::make_unique<Ending>(
        std::make_shared<Resolve>(core_, instance, timeout, std::move(done)));
}

std::shared_ptr<ServiceDiscovery> makeAvahiServiceDiscovery() {
    return std::make_shared<AvahiServiceDiscovery>();
}

}  // namespace platform
