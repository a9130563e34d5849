#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <QString>

#include "base/MainQueue.h"
#include "platform/KeepAwake.h"

// A keep-awake in memory that records every acquire and release. The test plays the desktop
// and answers each request, oldest first; or it lets every request from then on be answered on
// its own, from the main queue as the real ones come from the main thread's event loop.
class FakeKeepAwake final : public platform::KeepAwake {
public:
    enum class Answer { ByTheTest, Grant, Refuse };

    void answerRequests(Answer answer) {
        std::lock_guard guard(mutex_);
        answer_ = answer;
    }

    // The reasons of every acquire, in order.
    std::vector<QString> reasons() const {
        std::lock_guard guard(mutex_);
        return reasons_;
    }
    // Every id given to release, in order, unknown ones included.
    std::vector<uint32_t> releases() const {
        std::lock_guard guard(mutex_);
        return releases_;
    }
    // The ids granted and not released since.
    std::set<uint32_t> held() const {
        std::lock_guard guard(mutex_);
        return held_;
    }
    size_t unanswered() const {
        std::lock_guard guard(mutex_);
        return unanswered_.size();
    }

    // Answer the oldest unanswered request on the caller's thread; grantNext returns the id.
    uint32_t grantNext() {
        const auto [done, id] = answerNext(true);
        done(id);
        return *id;
    }
    void refuseNext() {
        const auto [done, id] = answerNext(false);
        done(id);
    }

    void acquire(const QString& reason,
                 std::function<void(std::optional<uint32_t> id)> done) override {
        std::lock_guard guard(mutex_);
        reasons_.push_back(reason);
        if (answer_ == Answer::ByTheTest) {
            unanswered_.push_back(std::move(done));
            return;
        }
        const auto id = answer_ == Answer::Grant ? std::optional(grant()) : std::nullopt;
        base::mainQueue().async([done = std::move(done), id] { done(id); });
    }
    void release(uint32_t id) override {
        std::lock_guard guard(mutex_);
        releases_.push_back(id);
        held_.erase(id);
    }

private:
    using Done = std::function<void(std::optional<uint32_t>)>;

    uint32_t grant() {
        held_.insert(++lastId_);
        return lastId_;
    }

    std::pair<Done, std::optional<uint32_t>> answerNext(bool granted) {
        std::lock_guard guard(mutex_);
        if (unanswered_.empty())
            throw std::logic_error("no request waits for an answer");
        Done done = std::move(unanswered_.front());
        unanswered_.pop_front();
        return {std::move(done), granted ? std::optional(grant()) : std::nullopt};
    }

    mutable std::mutex mutex_;
    Answer answer_ = Answer::ByTheTest;
    std::vector<QString> reasons_;
    std::deque<Done> unanswered_;
    std::vector<uint32_t> releases_;
    std::set<uint32_t> held_;
    uint32_t lastId_ = 0;
};
