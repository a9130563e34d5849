/*
 * Each publish, browse or resolve appends a shared record and returns a handle whose destruction
 * clears the record's live flag. Records are not erased here, so the lists keep the whole history
 * in order of the calls. The reporting methods look for a live record, throw std::logic_error when
 * there is none, and otherwise run its callback on a new thread that they join before returning.
 * The lists themselves have no lock.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ServiceDiscovery.h"

// DNS-SD in memory. Records every publication, browse and resolve with whether its handle still
// exists; the test plays the network and reports instances, resolutions and failures, each from
// a thread of its own as a real daemon's thread would.
class FakeServiceDiscovery final : public platform::ServiceDiscovery {
public:
    struct Publication {
        Service service;
        PublicationCallback outcome;
        bool live = true;
    };
    struct Browse {
        QString type;
        QString domain;
        InstanceCallback found;
        InstanceCallback removed;
        bool live = true;
    };
    struct Resolve {
        Instance instance;
        std::chrono::milliseconds timeout{};
        ResolveCallback done;
        bool live = true;
    };

    std::unique_ptr<Handle> publish(const Service& service, PublicationCallback outcome) override {
        publications.push_back(
            std::make_shared<Publication>(Publication{service, std::move(outcome)}));
        // The handle and the list share the record, so it stays readable after the caller has
        // dropped the handle.
        return std::make_unique<Ends<Publication>>(publications.back());
    }
    std::unique_ptr<Handle> browse(const QString& type, const QString& domain,
                                   InstanceCallback found, InstanceCallback removed) override {
        browses.push_back(
            std::make_shared<Browse>(Browse{type, domain, std::move(found), std::move(removed)}));
        return std::make_unique<Ends<Browse>>(browses.back());
    }
    std::unique_ptr<Handle> resolve(const Instance& instance, std::chrono::milliseconds timeout,
                                    ResolveCallback done) override {
        resolves.push_back(std::make_shared<Resolve>(Resolve{instance, timeout, std::move(done)}));
        return std::make_unique<Ends<Resolve>>(resolves.back());
    }

    // The one publication in force, if any.
    const Publication* published() const {
        const Publication* found = nullptr;
        // The scan goes on after a match, because a second live publication has to be noticed and
        // thrown on rather than hidden by the first.
        for (const auto& publication : publications)
            if (publication->live) {
                if (found)
                    throw std::logic_error("two publications at once");
                found = publication.get();
            }
        return found;
    }
    std::shared_ptr<Browse> browsing() const {
        std::shared_ptr<Browse> found;
        for (const auto& browse : browses)
            if (browse->live) {
                if (found)
                    throw std::logic_error("two browses at once");
                found = browse;
            }
        return found;
    }

    // The daemon's reports; each goes to what is live at the time.
    void tell(const PublicationOutcome& outcome) {
        const Publication* publication = published();
        if (!publication)
            throw std::logic_error("nothing is published");
        // The callback may drop its own handle while it runs: that only clears live, and the list
        // keeps the record and the callback in it alive.
        onThread(publication->outcome, outcome);
    }
    void find(const Instance& instance) { onThread(liveBrowse().found, instance); }
    void remove(const Instance& instance) { onThread(liveBrowse().removed, instance); }
    void resolveAs(const Instance& instance, const Resolution& resolution) {
        // Success and failure reach the same callback: a filled optional here, an empty one from
        // failToResolve.
        onThread(latestResolve(instance)->done, std::optional(resolution));
    }
    void failToResolve(const Instance& instance) {
        onThread(latestResolve(instance)->done, std::optional<Resolution>());
    }

    std::shared_ptr<Resolve> latestResolve(const Instance& instance) const {
        // Searches from the newest back, so when the same instance is resolved again while an
        // earlier resolve is still live, the later one gets the answer.
        for (auto it = resolves.rbegin(); it != resolves.rend(); ++it)
            if ((*it)->live && (*it)->instance == instance)
                return *it;
        throw std::logic_error("no resolve of " + instance.name.toStdString());
    }

    Browse& liveBrowse() const {
        const std::shared_ptr<Browse> browse = browsing();
        if (!browse)
            throw std::logic_error("nothing browses");
        // The reference outlives the local pointer because browses still owns the record. It is
        // good only until that list is cleared.
        return *browse;
    }

    std::vector<std::shared_ptr<Publication>> publications;
    std::vector<std::shared_ptr<Browse>> browses;
    std::vector<std::shared_ptr<Resolve>> resolves;

private:
    template <typename Record>
    class Ends final : public Handle {
    public:
        explicit Ends(std::shared_ptr<Record> record) : record_(std::move(record)) {}
        ~Ends() override { record_->live = false; }

    private:
        std::shared_ptr<Record> record_;
    };

    template <typename Callback, typename Argument>
    static void onThread(const Callback& callback, const Argument& argument) {
        // Joining at once is what allows the lambda to capture by reference. The calling thread is
        // blocked meanwhile, so a callback that waits for work on that thread would never finish.
        std::thread([&] { callback(argument); }).join();
    }
};
