#pragma once

#include <cstdint>

namespace stream {

// The first byte of every stream packet. 32 is used in both directions with different bodies.
enum class StreamPacketType : uint8_t {
    // host to viewer
    h264Config = 1,
    videoFrame = 2,
    pong = 3,
    cursorImage = 4,
    audioPacket = 5,
    virtualDisplayState = 6,
    lockState = 7,
    displayList = 8,
    hevcConfig = 9,
    cursorUpdate = 10,
    hostDiagnostics = 11,
    hostClipboard = 12,
    punchReply = 32,
    // viewer to host
    pointerMove = 16,
    mouseButton = 17,
    scrollWheel = 18,
    keyEvent = 19,
    qualityCoarse = 20,
    keyFrameRequest = 21,
    ping = 22,
    clientClipboard = 23,
    audioToggle = 24,
    textInput = 25,
    micPacket = 26,
    qualitySettings = 27,
    virtualDisplayChange = 28,
    unlockRequest = 29,
    selectDisplay = 30,
    videoAck = 31,
    punchRequest = 32,
    clientCapabilities = 33,
    relativeMove = 34,
    gesture = 35,
    cursorRequest = 36,
    releaseAllInputs = 37,
    matchWindow = 38,
};

constexpr uint8_t rawValue(StreamPacketType type) {
    return static_cast<uint8_t>(type);
}

// The types a host sends (1 to 12 and 32); a viewer ignores every other host packet.
constexpr bool isHostPacketType(uint8_t type) {
    return (type >= 1 && type <= 12) || type == 32;
}

// The types a viewer sends (16 to 38); a host ignores every other viewer packet.
constexpr bool isViewerPacketType(uint8_t type) {
    return type >= 16 && type <= 38;
}

// Bits of a videoFrame's flags byte (offset 1).
inline constexpr uint8_t kVideoFlagKeyFrame = 0x01;
inline constexpr uint8_t kVideoFlagHevc = 0x02;
inline constexpr uint8_t kVideoFlagDroppable = 0x04;

}  // namespace stream
