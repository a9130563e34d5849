#pragma once

// Which of a host's subscribers receive a broadcast packet. Stream subscribers receive the
// stream (bridge WebSockets on "/stream" and datagram sessions); control subscribers are the
// viewers' separate control WebSockets.

#include <cstddef>
#include <cstdint>
#include <span>

namespace stream {

enum class StreamRoutingClass {
    state,      // virtualDisplayState, lockState, displayList, hostDiagnostics
    clipboard,  // hostClipboard
    cursor,     // cursorImage, cursorUpdate
    stream,     // everything else, and an empty packet
};

// Decided by the type byte alone.
StreamRoutingClass routingClassOf(std::span<const uint8_t> packet);

struct SubscriberCounts {
    size_t stream = 0;    // all stream subscribers, datagram sessions included
    size_t datagram = 0;  // the stream subscribers that are datagram sessions
    size_t control = 0;
};

// The groups to send to; when both are set, the stream subscribers come first.
struct BroadcastRecipients {
    bool streamSubscribers = false;
    bool controlSubscribers = false;

    bool operator==(const BroadcastRecipients&) const = default;
};

BroadcastRecipients broadcastRecipients(std::span<const uint8_t> packet, SubscriberCounts counts);

// True while every stream subscriber is a datagram session (and there is one): cursor packets
// then travel with the stream and skip the control channels.
bool cursorGoesOnlyToStreamSubscribers(SubscriberCounts counts);

}  // namespace stream
