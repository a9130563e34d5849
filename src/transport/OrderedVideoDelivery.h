#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/Clock.h"

namespace transport {

// Hands decoded video frames to the decoder in the order it needs them. Reference frames go
// out strictly one after another; one that arrives early waits for the frames before it.
// Droppable frames go out right behind the reference frame they depend on. When reference video
// is lost for good, everything up to the next key frame is dropped and a key frame asked for.
// Single-threaded: the receive loop owns it.
class OrderedVideoDelivery {
public:
    using Deliver = std::function<void(std::span<const uint8_t> payload)>;
    // firstTime: a new loss; otherwise the key frame asked for earlier has not come yet.
    using NeedKeyFrame = std::function<void(bool firstTime)>;

    OrderedVideoDelivery(Deliver deliver, NeedKeyFrame needKeyFrame, base::Clock::TimePoint now);

    // nearLink: a round trip of 1 … 25 ms, where a shorter run of early frames already means
    // that the one in front is lost.
    void referenceFrame(uint32_t frameId, bool isKey, std::vector<uint8_t> payload,
                        base::Clock::TimePoint now, bool nearLink);
    void droppableFrame(uint32_t frameId, std::vector<uint8_t> payload, base::Clock::TimePoint now);

    void startRecovery(base::Clock::TimePoint now);
    // Forgets droppable frames whose reference frame has passed or is overdue.
    void pruneDroppables(base::Clock::TimePoint now, bool nearLink);
    // Asks for the key frame again while it is awaited; otherwise starts recovery when reference
    // video was given up or an early frame has waited too long for the ones before it.
    void maintainRecovery(base::Clock::TimePoint now, int rttMs, bool referenceLost);

    bool waitingForKeyFrame() const { return waitingForCleanKeyframe_; }
    // Whether the decoder still needs this reference frame: not when a newer one, typically a key
    // frame, has already gone out.
    bool stillNeeds(uint32_t referenceId) const;
    bool hasBufferedFrames() const { return !readyVideo_.empty() || !readyDroppables_.empty(); }

private:
    struct Ready {
        std::vector<uint8_t> payload;
        base::Clock::TimePoint arrival;
    };
    struct ReadyDroppable {
        uint32_t subIdx = 0;
        std::vector<uint8_t> payload;
        base::Clock::TimePoint arrival;
    };

    void deliverReference(uint32_t frameId, std::span<const uint8_t> payload);
    void drain();
    void flushDroppables(uint32_t referenceId);

    Deliver deliver_;
    NeedKeyFrame needKeyFrame_;
    uint32_t lastDeliveredVideoId_ = 0;
    bool waitingForCleanKeyframe_ = true;
    base::Clock::TimePoint waitingKeySince_;
    std::map<uint32_t, Ready> readyVideo_;
    std::map<uint32_t, std::vector<ReadyDroppable>> readyDroppables_;
};

}  // namespace transport
