/*
 * Keeps, under one mutex, what was asked of the engine: callbacks by subscriber id, removed ids,
 * commands and counters. Each recording method makes its change and raises changes_ in the same
 * locked scope, then notifies changed_ after unlocking. That count lets waitFor notice a change
 * that lands while its predicate runs unlocked. sendTo works the other way and calls a stored
 * callback.
 */
#include "FakeHostStreamEngine.h"

void FakeHostStreamEngine::addSubscriber(const QUuid& id, bool, SendFn send) {
    // Runs before the lock is taken, so while the caller is held here a test can still use the
    // accessors, which don't show this add yet.
    if (beforeAddSubscriber)
        beforeAddSubscriber();
    {
        std::lock_guard lock(mutex_);
        // Adding an id again replaces its callback but still counts: two adds of one id leave one
        // entry and adds_ at 2.
        subscribers_[id] = std::move(send);
        ++adds_;
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::removeSubscriber(const QUuid& id) {
    {
        std::lock_guard lock(mutex_);
        subscribers_.erase(id);
        // Recorded even if the id was unknown. removeControlSubscriber appends to the same list,
        // so an id removed through both appears twice.
        removed_.push_back(id);
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::handleClientCommand(std::span<const uint8_t> packet,
                                               const QString& remotePublicIP, SendFn reply) {
    {
        std::lock_guard lock(mutex_);
        // The span only views the caller's bytes, so they are copied to stay readable after this
        // call.
        commands_.push_back({{packet.begin(), packet.end()}, remotePublicIP, std::move(reply)});
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::requestKeyFrame() {
    {
        std::lock_guard lock(mutex_);
        ++keyFrames_;
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::addControlSubscriber(const QUuid& id, SendFn send) {
    {
        std::lock_guard lock(mutex_);
        controlSubscribers_[id] = std::move(send);
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::removeControlSubscriber(const QUuid& id) {
    {
        std::lock_guard lock(mutex_);
        controlSubscribers_.erase(id);
        removed_.push_back(id);
        ++changes_;
    }
    changed_.notify_all();
}

void FakeHostStreamEngine::resetPacingDrops() {
    {
        std::lock_guard lock(mutex_);
        ++pacingDropResets_;
        ++changes_;
    }
    changed_.notify_all();
}

std::vector<QUuid> FakeHostStreamEngine::controlSubscriberIds() const {
    std::lock_guard lock(mutex_);
    std::vector<QUuid> ids;
    for (const auto& [id, send] : controlSubscribers_)
        ids.push_back(id);
    return ids;
}

int FakeHostStreamEngine::pacingDropResets() const {
    std::lock_guard lock(mutex_);
    return pacingDropResets_;
}

std::vector<QUuid> FakeHostStreamEngine::subscriberIds() const {
    std::lock_guard lock(mutex_);
    std::vector<QUuid> ids;
    for (const auto& [id, send] : subscribers_)
        ids.push_back(id);
    return ids;
}

std::vector<QUuid> FakeHostStreamEngine::removedIds() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

int FakeHostStreamEngine::addCount() const {
    std::lock_guard lock(mutex_);
    return adds_;
}

int FakeHostStreamEngine::keyFrameRequests() const {
    std::lock_guard lock(mutex_);
    return keyFrames_;
}

std::vector<FakeHostStreamEngine::Command> FakeHostStreamEngine::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

bool FakeHostStreamEngine::sendTo(const QUuid& id, std::span<const uint8_t> packet) {
    SendFn send;
    {
        std::lock_guard lock(mutex_);
        auto it = subscribers_.find(id);
        if (it != subscribers_.end()) {
            // Copied so that it can run unlocked; a callback that called removeSubscriber under
            // the lock would deadlock. An id in both maps gets the packet through its stream
            // callback.
            send = it->second;
        } else if (auto control = controlSubscribers_.find(id);
                   control != controlSubscribers_.end()) {
            send = control->second;
        } else {
            return false;
        }
    }
    send(packet);
    return true;
}
