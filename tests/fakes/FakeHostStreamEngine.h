#pragma once

#include <condition_variable>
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

    std::vector<QUuid> subscriberIds() const;
    std::vector<QUuid> removedIds() const;
    int addCount() const;
    int keyFrameRequests() const;
    std::vector<Command> commands() const;
    // Sends one packet to the subscriber (as the engine's fan-out would); false when none.
    bool sendTo(const QUuid& id, std::span<const uint8_t> packet);

    // Waits (bounded) until the predicate over this engine holds.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            lock.unlock();
            const bool ok = pred();
            lock.lock();
            return ok;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<QUuid, SendFn> subscribers_;
    std::vector<QUuid> removed_;
    std::vector<Command> commands_;
    int adds_ = 0;
    int keyFrames_ = 0;
};
