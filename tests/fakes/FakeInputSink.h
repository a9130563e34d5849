#pragma once

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/InputSink.h"

// Records every posted event, in order, for the test to read from its own thread.
class FakeInputSink final : public platform::InputSink {
public:
    using Event =
        std::variant<platform::MouseEvent, platform::ScrollEvent, platform::KeyboardEvent>;

    void postMouse(const platform::MouseEvent& event) override { record(event); }
    void postScroll(const platform::ScrollEvent& event) override { record(event); }
    void postKey(const platform::KeyboardEvent& event) override { record(event); }

    // The events posted since the last call.
    std::vector<Event> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(events_, {});
    }

private:
    void record(Event event) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
    }

    std::mutex mutex_;
    std::vector<Event> events_;
};
