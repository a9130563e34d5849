/*
 * Decides whether a packet bound for a lagging viewer is sent or dropped, and when the viewer is
 * given up. The packet's type and flag bytes pick its class, admit() weighs that class against the
 * sends in flight, and each admitted send must later be matched by one noteSendCompleted(). Bytes
 * are tallied separately as frames are queued and sent, with the time passed in by the caller.
 */
#include "transport/StreamBackPressure.h"

#include <algorithm>

#include "stream/StreamPacketType.h"

namespace transport {

OutgoingPacketClass classifyOutgoingPacket(std::span<const uint8_t> packet) {
    if (packet.empty())
        return OutgoingPacketClass::otherPacket;
    using stream::StreamPacketType;
    switch (static_cast<StreamPacketType>(packet[0])) {
        case StreamPacketType::h264Config:
        case StreamPacketType::pong:
        case StreamPacketType::cursorImage:
        case StreamPacketType::virtualDisplayState:
        case StreamPacketType::lockState:
        case StreamPacketType::displayList:
        case StreamPacketType::hevcConfig:
        case StreamPacketType::cursorUpdate:
        case StreamPacketType::hostClipboard:
            return OutgoingPacketClass::neverDropped;
        case StreamPacketType::videoFrame:
            if (packet.size() >= 2) {
                // The key-frame bit is tested first, so a frame with both bits set is kept.
                if (packet[1] & stream::kVideoFlagKeyFrame)
                    return OutgoingPacketClass::neverDropped;
                if (packet[1] & stream::kVideoFlagDroppable) {
                    return OutgoingPacketClass::droppableVideo;
                }
            }
            return OutgoingPacketClass::otherVideo;
        default:
            return OutgoingPacketClass::otherPacket;
    }
}

StreamBackPressure::Verdict StreamBackPressure::admit(OutgoingPacketClass packetClass,
                                                      base::Clock::TimePoint now) {
    if (packetClass == OutgoingPacketClass::droppableVideo && inFlightSends_ >= kDroppableLimit) {
        return Verdict::drop;
    }
    // With 18 in flight a packet still passes and makes 19; the next one is dropped here.
    if ((packetClass == OutgoingPacketClass::otherVideo ||
         packetClass == OutgoingPacketClass::otherPacket) &&
        inFlightSends_ > kOuterLimit) {
        // The count saturates, since a wrap from 255 to 0 would report no drops.
        if (droppedSinceLastPong_ < 255)
            ++droppedSinceLastPong_;
        // A burst of lost frames asks for one key frame at once, then at most one every three
        // seconds.
        if (packetClass == OutgoingPacketClass::otherVideo &&
            (!lastKeyFrameRequest_ || now - *lastKeyFrameRequest_ >= kKeyFrameRequestInterval)) {
            lastKeyFrameRequest_ = now;
            return Verdict::dropAndRequestKeyFrame;
        }
        return Verdict::drop;
    }
    ++inFlightSends_;
    return Verdict::send;
}

void StreamBackPressure::noteSendCompleted() {
    if (inFlightSends_ > 0)
        --inFlightSends_;
}

void StreamBackPressure::noteBytesQueued(std::size_t bytes, base::Clock::TimePoint now) {
    backlogBytes_ += bytes;
    // Only the crossing sets the time; if later bytes moved it, a growing backlog would never look
    // old.
    if (backlogBytes_ > kSustainedBacklog && !sustainedSince_)
        sustainedSince_ = now;
}

void StreamBackPressure::noteBytesSent(std::size_t bytes) {
    backlogBytes_ -= std::min(bytes, backlogBytes_);
    if (backlogBytes_ <= kSustainedBacklog)
        sustainedSince_.reset();
}

bool StreamBackPressure::backlogExceeded(base::Clock::TimePoint now) const {
    return backlogBytes_ > kBacklogLimit ||
           (sustainedSince_ && now - *sustainedSince_ > kSustainedBacklogTime);
}

uint8_t StreamBackPressure::takeDroppedCount() {
    const uint8_t count = droppedSinceLastPong_;
    droppedSinceLastPong_ = 0;
    return count;
}

}  // namespace transport
