#pragma once

// The packets a viewer sends to its host: the viewer's builder and the host's reader of each.
// A reader gives none for a packet of another type and for one shorter than its type's
// minimum, which the host drops without any effect. Optional trailing fields are none when the
// packet stops before them; bytes after the last known field are ignored. Byte spans in what
// a reader returns point into the packet. keyFrameRequest and releaseAllInputs carry nothing
// but their type and need no reader.
//
// The builders of packets with optional fields write the short form when none of them is set
// and otherwise the full form, with any field left unset written as 0; the viewer always sets
// them all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "model/VirtualDisplayPreset.h"
#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketFields.h"
#include "stream/StreamPacketType.h"

namespace stream {

// The most bytes of an unlock password the viewer sends.
inline constexpr size_t kUnlockPasswordLimit = 128;

// Positions are normalised to the captured display: 0 is the left (top) edge, 65535 the right
// (bottom) edge. Deltas are in points.

struct PointerDelta {
    int16_t dx = 0;
    int16_t dy = 0;

    bool operator==(const PointerDelta&) const = default;
};

struct PointerMove {
    uint16_t x = 0;
    uint16_t y = 0;
    std::optional<PointerDelta> delta{};   // from 9 bytes
    std::optional<uint8_t> buttons{};      // from 10 bytes: bit n while button n is held
    std::optional<uint8_t> modifiers{};    // from 11 bytes: CompactModifierFlags
    std::optional<uint8_t> buttonEpoch{};  // from 12 bytes

    bool operator==(const PointerMove&) const = default;
};

std::vector<uint8_t> buildPointerMove(const PointerMove& move);
std::optional<PointerMove> readPointerMove(std::span<const uint8_t> packet);

struct MouseButton {
    uint8_t button = 0;  // 0 left, 1 right, 2 to 4 other buttons
    bool down = false;
    uint8_t clickCount = 1;  // a 0 on the wire reads as 1
    uint16_t x = 0;
    uint16_t y = 0;
    std::optional<uint8_t> modifiers{};    // from 9 bytes
    std::optional<uint8_t> buttons{};      // from 10 bytes: the mask after this event
    std::optional<uint8_t> buttonEpoch{};  // from 11 bytes

    bool operator==(const MouseButton&) const = default;
};

std::vector<uint8_t> buildMouseButton(const MouseButton& button);
std::optional<MouseButton> readMouseButton(std::span<const uint8_t> packet);

// Bits of a scroll's flags byte.
inline constexpr uint8_t kScrollFlagContinuous = 0x01;  // pixel-precise; otherwise lines
inline constexpr uint8_t kScrollFlagPhases = 0x02;
inline constexpr uint8_t kScrollFlagSixteenths = 0x04;  // continuous deltas in 1/16 point

// Scroll phase: 1 began, 2 changed, 4 ended, 8 cancelled, 128 may begin, 0 none. Momentum
// phase: 0 none, 1 begin, 2 continue, 3 end.
inline constexpr uint8_t kPhaseBegan = 1;
inline constexpr uint8_t kPhaseChanged = 2;
inline constexpr uint8_t kPhaseEnded = 4;
inline constexpr uint8_t kPhaseCancelled = 8;
inline constexpr uint8_t kPhaseMayBegin = 128;
inline constexpr uint8_t kMomentumBegan = 1;
inline constexpr uint8_t kMomentumChanged = 2;
inline constexpr uint8_t kMomentumEnded = 3;

struct ScrollPhases {
    uint8_t phase = 0;
    uint8_t momentum = 0;

    bool operator==(const ScrollPhases&) const = default;
};

struct ScrollWheel {
    int16_t dx = 0;
    int16_t dy = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    std::optional<uint8_t> flags{};        // from 10 bytes
    std::optional<ScrollPhases> phases{};  // from 12 bytes, and only with kScrollFlagPhases
    std::optional<uint8_t> modifiers{};    // from 13 bytes

    // A scroll without flags is continuous, in whole points, without phases.
    bool isContinuous() const { return !flags || (*flags & kScrollFlagContinuous); }
    bool inSixteenths() const { return flags && (*flags & kScrollFlagSixteenths); }

    bool operator==(const ScrollWheel&) const = default;
};

std::vector<uint8_t> buildScrollWheel(const ScrollWheel& scroll);
std::optional<ScrollWheel> readScrollWheel(std::span<const uint8_t> packet);

struct KeyEvent {
    uint16_t keyCode = 0;
    bool down = false;
    uint32_t flags = 0;  // KeyboardEventFlags

    bool operator==(const KeyEvent&) const = default;
};

std::vector<uint8_t> buildKeyEvent(const KeyEvent& key);
std::optional<KeyEvent> readKeyEvent(std::span<const uint8_t> packet);

struct QualityCoarse {
    uint8_t bitrateMbps = 0;
    uint8_t fps = 0;
    uint8_t scalePercent = 0;

    bool operator==(const QualityCoarse&) const = default;
};

std::vector<uint8_t> buildQualityCoarse(const QualityCoarse& quality);
std::optional<QualityCoarse> readQualityCoarse(std::span<const uint8_t> packet);

std::vector<uint8_t> buildKeyFrameRequest();

struct Ping {
    uint32_t stamp = 0;  // opaque to the host, returned in the pong

    bool operator==(const Ping&) const = default;
};

std::vector<uint8_t> buildPing(uint32_t stamp);
std::optional<Ping> readPing(std::span<const uint8_t> packet);

// The text cut at the last whole character within kClipboardTextLimit bytes; an empty text
// empties the host's clipboard.
std::vector<uint8_t> buildClientClipboard(const QString& text);
// None for a body that is not UTF-8; an empty body reads as an empty text.
std::optional<QString> readClientClipboard(std::span<const uint8_t> packet);

struct AudioToggle {
    bool enabled = false;

    bool operator==(const AudioToggle&) const = default;
};

std::vector<uint8_t> buildAudioToggle(bool enabled);
std::optional<AudioToggle> readAudioToggle(std::span<const uint8_t> packet);

std::vector<uint8_t> buildTextInput(const QString& text);
// None for an empty body or one that is not UTF-8.
std::optional<QString> readTextInput(std::span<const uint8_t> packet);

struct MicPacket {
    std::span<const uint8_t> opus{};
};

std::vector<uint8_t> buildMicPacket(std::span<const uint8_t> opus);
std::optional<MicPacket> readMicPacket(std::span<const uint8_t> packet);

struct QualitySettings {
    uint16_t bitrateKbps = 0;
    uint8_t fps = 0;
    uint8_t scalePercent = 0;

    bool operator==(const QualitySettings&) const = default;
};

std::vector<uint8_t> buildQualitySettings(const QualitySettings& quality);
std::optional<QualitySettings> readQualitySettings(std::span<const uint8_t> packet);

struct VirtualDisplayChange {
    bool enabled = false;
    model::VirtualDisplayPreset preset = model::VirtualDisplayPreset::fhd1080;  // unknown index

    bool operator==(const VirtualDisplayChange&) const = default;
};

std::vector<uint8_t> buildVirtualDisplayChange(const VirtualDisplayChange& change);
std::optional<VirtualDisplayChange> readVirtualDisplayChange(std::span<const uint8_t> packet);

struct UnlockRequest {
    // None asks the host to use its own saved password: a bare request, or a body that is not
    // UTF-8.
    std::optional<QString> password{};

    bool operator==(const UnlockRequest&) const = default;
};

// The password cut at the last whole character within kUnlockPasswordLimit bytes, so that the
// host still reads it as text; an empty password gives the bare request.
std::vector<uint8_t> buildUnlockRequest(const QString& password);
std::optional<UnlockRequest> readUnlockRequest(std::span<const uint8_t> packet);

struct SelectDisplay {
    uint32_t displayId = 0;

    bool operator==(const SelectDisplay&) const = default;
};

std::vector<uint8_t> buildSelectDisplay(uint32_t displayId);
std::optional<SelectDisplay> readSelectDisplay(std::span<const uint8_t> packet);

struct VideoAck {
    uint32_t ptsMs = 0;  // of a displayed frame
    uint16_t rttMs = 0;

    bool operator==(const VideoAck&) const = default;
};

std::vector<uint8_t> buildVideoAck(const VideoAck& ack);
std::optional<VideoAck> readVideoAck(std::span<const uint8_t> packet);

struct PunchEndpoint {
    QString ip{};
    uint16_t port = 0;

    bool operator==(const PunchEndpoint&) const = default;
};

// The viewer's endpoints for a direct datagram path.
struct PunchRequest {
    uint32_t sessionId = 0;
    QString ip{};  // the viewer's public address as it saw it; may be empty
    uint16_t port1 = 0;
    uint16_t port2 = 0;
    std::vector<PunchEndpoint> endpoints{};
    QString lanIp{};
    uint16_t lanPort = 0;

    bool operator==(const PunchRequest&) const = default;
};

std::vector<uint8_t> buildPunchRequest(const PunchRequest& request);
// None when the body is not a JSON object or has no numeric "sessionId". Addresses that are not
// strings read as empty; ports are clamped to 0 … 65535 and read as 0 when missing or not
// integers; only endpoints with a non-empty address and a port of 1 … 65535 are kept.
std::optional<PunchRequest> readPunchRequest(std::span<const uint8_t> packet);

struct ClientCapabilities {
    uint8_t bits = 0;  // ClientCapabilityBits

    bool operator==(const ClientCapabilities&) const = default;
};

std::vector<uint8_t> buildClientCapabilities(uint8_t bits);
std::optional<ClientCapabilities> readClientCapabilities(std::span<const uint8_t> packet);

// Sent while the viewer holds the pointer locked.
struct RelativeMove {
    int16_t dx = 0;
    int16_t dy = 0;
    uint8_t buttons = 0;
    uint8_t modifiers = 0;

    bool operator==(const RelativeMove&) const = default;
};

std::vector<uint8_t> buildRelativeMove(const RelativeMove& move);
std::optional<RelativeMove> readRelativeMove(std::span<const uint8_t> packet);

enum class GestureKind : uint8_t {
    magnify = 1,
    smartMagnify = 2,
};

struct Gesture {
    GestureKind kind = GestureKind::magnify;
    int16_t value = 0;  // magnification change × 1000; 0 for smart magnify
    uint8_t phase = 0;  // a scroll phase; 0 for smart magnify
    uint16_t x = 0;
    uint16_t y = 0;
    std::optional<uint8_t> modifiers{};  // from 10 bytes; the host does not use them

    bool operator==(const Gesture&) const = default;
};

std::vector<uint8_t> buildGesture(const Gesture& gesture);
std::optional<Gesture> readGesture(std::span<const uint8_t> packet);

struct CursorRequest {
    uint8_t cacheId = 0;  // of a cursor definition the viewer lacks

    bool operator==(const CursorRequest&) const = default;
};

std::vector<uint8_t> buildCursorRequest(uint8_t cacheId);
std::optional<CursorRequest> readCursorRequest(std::span<const uint8_t> packet);

std::vector<uint8_t> buildReleaseAllInputs();

// Asks for a virtual display the size of the viewer's video area.
struct MatchWindow {
    uint16_t width = 0;  // points
    uint16_t height = 0;
    bool hiDpi = false;
    uint8_t refreshHz = 0;

    bool operator==(const MatchWindow&) const = default;
};

std::vector<uint8_t> buildMatchWindow(const MatchWindow& match);
std::optional<MatchWindow> readMatchWindow(std::span<const uint8_t> packet);

}  // namespace stream
