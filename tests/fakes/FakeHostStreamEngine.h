#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host/HostStreamEngineInterface.h"

// An engine that records what the transports ask of it, and lets a test play the engine's
// part by sending packets to its subscribers.
class FakeHostStreamEngine final : public host::HostStreamEngineInterface {
public:
    struct Command {
        std::vector<uint8_t> packet;
        QString remotePublicIP;
        SendFn reply;
    };

    void addSubscriber(const QUuid& id, bool isUdp, SendFn send) override;
    void removeSubscriber(const QUuid& id) override;
    void handleClientCommand(std::span<const uint8_t> packet, const QString& remotePublicIP,
                             SendFn reply) override;
    void requestKeyFrame() override;
    void addControlSubscriber(const QUuid& id, SendFn send) override;
    void removeControlSubscriber(const QUuid& id) override;
    void resetPacingDrops() override;

    // Runs first in every addSubscriber, on the caller's thread: a test may hold the caller there.
    std::function<void()> beforeAddSubscriber;

    std::vector<QUuid> subscriberIds() const;
    std::vector<QUuid> controlSubscriberIds() const;
    int pacingDropResets() const;
    std::vector<QUuid> removedIds() const;
    int addCount() const;
    int keyFrameRequests() const;
    std::vector<Command> commands() const;
    // Sends one packet to the stream or control subscriber (as the engine's fan-out would);
    // false when there is none of that id.
    bool sendTo(const QUuid& id, std::span<const uint8_t> packet);

    // Waits (bounded) until the predicate over this engine holds. The predicate runs without
    // the lock (it calls the accessors); a change made meanwhile is seen through the counter.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            const uint64_t seen = changes_;
            lock.unlock();
            const bool ok = pred();
            lock.lock();
            if (ok)
                return true;
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
                return false;
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<QUuid, SendFn> subscribers_;
    std::map<QUuid, SendFn> controlSubscribers_;
    int pacingDropResets_ = 0;
    std::vector<QUuid> removed_;
    std::vector<Command> commands_;
    int adds_ = 0;
    int keyFrames_ = 0;
    uint64_t changes_ = 0;
};
