/*
 * Chooses the subscriber groups for a broadcast packet from its type byte and the current counts.
 * The type byte gives a routing class, and the class then decides between stream channels, control
 * channels or both. Nothing is remembered, so callers pass fresh counts with each packet.
 */
#include "stream/StreamPacketRouting.h"

#include "stream/StreamPacketType.h"

namespace stream {

StreamRoutingClass routingClassOf(std::span<const uint8_t> packet) {
    if (packet.empty())
        return StreamRoutingClass::stream;
    switch (packet[0]) {
        case rawValue(StreamPacketType::virtualDisplayState):
        case rawValue(StreamPacketType::lockState):
        case rawValue(StreamPacketType::displayList):
        case rawValue(StreamPacketType::hostDiagnostics):
            return StreamRoutingClass::state;
        case rawValue(StreamPacketType::hostClipboard):
            return StreamRoutingClass::clipboard;
        case rawValue(StreamPacketType::cursorImage):
        case rawValue(StreamPacketType::cursorUpdate):
            return StreamRoutingClass::cursor;
        default:
            return StreamRoutingClass::stream;
    }
}

bool cursorGoesOnlyToStreamSubscribers(SubscriberCounts counts) {
    // Two stream subscribers that are both datagram sessions give true; a bridge socket beside
    // them makes it 3 against 2, hence false. The first test keeps 0 == 0 from counting as a
    // match.
    return counts.datagram > 0 && counts.datagram == counts.stream;
}

BroadcastRecipients broadcastRecipients(std::span<const uint8_t> packet, SubscriberCounts counts) {
    // Control channels take the place of the stream channels when there are any.
    const BroadcastRecipients controlElseStream{.streamSubscribers = counts.control == 0,
                                                .controlSubscribers = counts.control > 0};
    switch (routingClassOf(packet)) {
        case StreamRoutingClass::state:
            return {.streamSubscribers = true, .controlSubscribers = true};
        case StreamRoutingClass::clipboard:
            return controlElseStream;
        case StreamRoutingClass::cursor:
            // This comes before the control rule, so it wins even when control channels exist.
            if (cursorGoesOnlyToStreamSubscribers(counts))
                return {.streamSubscribers = true, .controlSubscribers = false};
            return controlElseStream;
        case StreamRoutingClass::stream:
            break;
    }
    return {.streamSubscribers = true, .controlSubscribers = false};
}

}  // namespace stream
