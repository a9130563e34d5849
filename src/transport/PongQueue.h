#pragma once

#include <optional>
#include <utility>

#include <QByteArray>

namespace transport {

// Answers a WebSocket peer's pings without letting one that never reads pile pongs up: while a
// pong is unsent, a newer ping only replaces the answer waiting behind it (a peer may answer
// only the most recent ping), so a session holds at most two. Not locked: the session guards it.
class PongQueue {
public:
    // The payload to answer with now; none while a pong is on its way.
    std::optional<QByteArray> ping(QByteArray payload) {
        if (inFlight_) {
            waiting_ = std::move(payload);
            return std::nullopt;
        }
        inFlight_ = true;
        return payload;
    }

    // The pong on its way went, or failed: the waiting answer, if any, is to go now.
    std::optional<QByteArray> sent() {
        inFlight_ = false;
        if (!waiting_)
            return std::nullopt;
        inFlight_ = true;
        return std::exchange(waiting_, std::nullopt);
    }

private:
    bool inFlight_ = false;
    std::optional<QByteArray> waiting_;
};

}  // namespace transport
