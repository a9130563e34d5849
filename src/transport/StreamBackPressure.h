#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/Clock.h"

namespace transport {

// How a stream packet on its way to a WebSocket viewer may be dropped when the connection lags.
enum class OutgoingPacketClass {
    neverDropped,    // parameter sets, key frames, pong, cursor, state and clipboard packets
    droppableVideo,  // video frames the host marked droppable
    otherVideo,      // every other video frame
    otherPacket,     // sound, diagnostics and the rest
};

OutgoingPacketClass classifyOutgoingPacket(std::span<const uint8_t> packet);

// The count of frames handed to a connection and not yet sent, and the drops it causes; and the
// bytes of those frames, which end the session when too many wait. Not locked: the session owns
// one and guards it with its own lock.
class StreamBackPressure {
public:
    enum class Verdict { send, drop, dropAndRequestKeyFrame };

    // Frames marked droppable go once this many sends are in flight; other droppable kinds only
    // above kOuterLimit.
    static constexpr int kDroppableLimit = 9;
    static constexpr int kOuterLimit = 18;
    static constexpr base::Clock::Duration kKeyFrameRequestInterval = std::chrono::seconds(3);

    // For a packet about to be sent. `send` counts the send as in flight.
    Verdict admit(OutgoingPacketClass packetClass, base::Clock::TimePoint now);
    // A frame that must go whatever the count (a pong answering a ping) is in flight too.
    void noteSendStarted() { ++inFlightSends_; }
    void noteSendCompleted();
    // Packets dropped at the outer limit since the last call, at most 255; starts a new count.
    uint8_t takeDroppedCount();

    int inFlightSends() const { return inFlightSends_; }

    // Key frames are never dropped and pings are always answered, so a viewer that reads nothing
    // would have the host hold them without end. A slow but live viewer may hold a few large key
    // frames for a while; one with more than kSustainedBacklog waiting for longer than
    // kSustainedBacklogTime, or with more than kBacklogLimit, is given up.
    static constexpr std::size_t kBacklogLimit = 64 * 1024 * 1024;
    static constexpr std::size_t kSustainedBacklog = 8 * 1024 * 1024;
    static constexpr base::Clock::Duration kSustainedBacklogTime = std::chrono::seconds(10);

    // Bytes handed to the connection, counted before the send so that its completion, which may
    // come first, never takes the count below zero.
    void noteBytesQueued(std::size_t bytes, base::Clock::TimePoint now);
    // Bytes the kernel took, or that failed.
    void noteBytesSent(std::size_t bytes);
    bool backlogExceeded(base::Clock::TimePoint now) const;
    std::size_t backlogBytes() const { return backlogBytes_; }

private:
    int inFlightSends_ = 0;
    std::size_t backlogBytes_ = 0;
    // Since when the backlog has been above kSustainedBacklog.
    std::optional<base::Clock::TimePoint> sustainedSince_;
    uint8_t droppedSinceLastPong_ = 0;
    std::optional<base::Clock::TimePoint> lastKeyFrameRequest_;
};

}  // namespace transport
