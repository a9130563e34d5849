#pragma once

// The packets a host sends to its viewers: the host's builder and the viewer's reader of each.
// A reader gives none for a packet of another type and for one shorter than its type needs;
// the byte spans it returns point into the packet and live as long as the packet does.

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

// Parameter sets for the decoder, sent right before every key frame.
struct H264Config {
    uint16_t width = 0;  // encoded picture, in pixels
    uint16_t height = 0;
    std::span<const uint8_t> sps{};
    std::span<const uint8_t> pps{};
};

// None when a parameter set is longer than its 16-bit length field can say.
std::optional<std::vector<uint8_t>> buildH264Config(const H264Config& config);
std::optional<H264Config> readH264Config(std::span<const uint8_t> packet);

struct HevcConfig {
    uint16_t width = 0;
    uint16_t height = 0;
    std::span<const uint8_t> vps{};
    std::span<const uint8_t> sps{};
    std::span<const uint8_t> pps{};
};

std::optional<std::vector<uint8_t>> buildHevcConfig(const HevcConfig& config);
std::optional<HevcConfig> readHevcConfig(std::span<const uint8_t> packet);

struct VideoFrame {
    uint8_t flags = 0;                 // kVideoFlag… bits
    uint32_t ptsMs = 0;                // echoed by the viewer's videoAck
    std::span<const uint8_t> frame{};  // NAL units, each after its 4-byte big-endian length

    bool isKeyFrame() const { return flags & kVideoFlagKeyFrame; }
    bool isHevc() const { return flags & kVideoFlagHevc; }
    bool isDroppable() const { return flags & kVideoFlagDroppable; }
};

std::vector<uint8_t> buildVideoFrame(uint8_t flags, uint32_t ptsMs, std::span<const uint8_t> frame);
// At least one byte of frame.
std::optional<VideoFrame> readVideoFrame(std::span<const uint8_t> packet);

struct Pong {
    uint32_t pingStamp = 0;  // the ping's four bytes, unchanged
    uint8_t fps = 0;         // the host's output rates
    uint16_t kbps = 0;
    // The ninth byte that the bridge's stream channel appends: packets it dropped under
    // back-pressure since the previous pong.
    std::optional<uint8_t> droppedPackets{};

    bool operator==(const Pong&) const = default;
};

// The engine's 8-byte form.
std::vector<uint8_t> buildPong(uint32_t pingStamp, uint8_t fps, uint16_t kbps);
std::optional<Pong> readPong(std::span<const uint8_t> packet);

// A cursor picture: hot spot and size in points, then the PNG.
struct CursorPicture {
    float hotX = 0;
    float hotY = 0;
    float width = 0;
    float height = 0;
    std::span<const uint8_t> png{};
};

// For viewers without a cursor cache.
std::vector<uint8_t> buildCursorImage(const CursorPicture& picture);
// At least one byte of PNG. None as well when the hot spot is not a finite number; this reader
// and readCursorUpdate are the only check of it.
std::optional<CursorPicture> readCursorImage(std::span<const uint8_t> packet);

struct AudioPacket {
    std::span<const uint8_t> opus{};  // 20 ms of 48 kHz stereo
};

std::vector<uint8_t> buildAudioPacket(std::span<const uint8_t> opus);
std::optional<AudioPacket> readAudioPacket(std::span<const uint8_t> packet);

struct VirtualDisplayState {
    bool supported = false;
    bool enabled = false;
    std::optional<model::VirtualDisplayPreset> preset{};  // none for an index the viewer lacks

    bool operator==(const VirtualDisplayState&) const = default;
};

std::vector<uint8_t> buildVirtualDisplayState(bool supported, bool enabled,
                                              model::VirtualDisplayPreset preset);
std::optional<VirtualDisplayState> readVirtualDisplayState(std::span<const uint8_t> packet);

struct LockState {
    bool locked = false;
    bool hasHostCredential = false;            // the host keeps its own login for unlocking
    UnlockStatus status = UnlockStatus::none;  // none too when the packet stops before it

    bool operator==(const LockState&) const = default;
};

std::vector<uint8_t> buildLockState(const LockState& state);
std::optional<LockState> readLockState(std::span<const uint8_t> packet);

// One host display as the display list names it.
struct RemoteDisplayInfo {
    uint32_t id = 0;
    QString name{};
    int width = 0;  // points
    int height = 0;
    bool isMain = false;

    bool operator==(const RemoteDisplayInfo&) const = default;
};

std::vector<uint8_t> buildDisplayList(uint32_t selectedId,
                                      const std::vector<RemoteDisplayInfo>& displays);

// What a display list changes on the viewer: each part is none when the body lacks it in a
// usable form, and the viewer then keeps what it had.
struct DisplayListUpdate {
    std::optional<uint32_t> selectedId{};  // negative ids read as 0
    // Elements without an integer "id", a string "name" and integer "width" and "height" are
    // left out; "isMain" is false unless it is true.
    std::optional<std::vector<RemoteDisplayInfo>> displays{};

    bool operator==(const DisplayListUpdate&) const = default;
};

// None when the body is not a JSON object.
std::optional<DisplayListUpdate> readDisplayList(std::span<const uint8_t> packet);

// Cursor channel messages (cursorUpdate); sequence numbers run from 1 and skip 0 on wrapping.
std::vector<uint8_t> buildStandardCursor(uint32_t sequence, uint8_t standardId);
std::vector<uint8_t> buildCachedCursorRef(uint32_t sequence, uint8_t cacheId);
std::vector<uint8_t> buildCursorDefinition(uint32_t sequence, uint8_t cacheId,
                                           const CursorPicture& picture);
std::vector<uint8_t> buildLegacyCursorDefinition(uint8_t cacheId, const CursorPicture& picture);
std::vector<uint8_t> buildLegacyCachedCursorRef(uint8_t cacheId);

struct CursorUpdate {
    CursorUpdateKind kind = CursorUpdateKind::legacyCachedCursorRef;
    uint32_t sequence = 0;  // 0 for the legacy kinds, which carry none
    uint8_t id = 0;         // the standard cursor id for standardCursor, else the cache id
    std::optional<CursorPicture> picture{};  // the two definition kinds
};

// None as well for a kind that is not assigned, and for a definition whose hot spot is not a
// finite number.
std::optional<CursorUpdate> readCursorUpdate(std::span<const uint8_t> packet);

// What the host reports of itself and its encoder.
struct HostDiagnostics {
    bool codecIsHevc = false;
    bool is444 = false;
    bool isHW = false;
    QString encoderID{};
    double encMs = 0;  // average encode time
    double p99Ms = 0;  // 99th percentile of the frame interval
    int fps = 0;
    int kbps = 0;
    int vtDrop = 0;  // frames the encoder dropped
};

// The two times are rounded to one decimal. A time that is not finite cannot be written as
// JSON; the packet is then the bare type byte.
std::vector<uint8_t> buildHostDiagnostics(const HostDiagnostics& diagnostics);

// Each key as the viewer finds it; none where the key is missing or of another type.
struct HostDiagnosticsReport {
    std::optional<bool> inputV2{};
    std::optional<bool> udpBatch{};
    std::optional<bool> cursorV3{};
    std::optional<bool> fps120{};
    std::optional<QString> codec{};
    std::optional<bool> is444{};
    std::optional<bool> isHW{};
    std::optional<QString> encoderID{};
    std::optional<double> encMs{};
    std::optional<double> p99Ms{};
    std::optional<int64_t> fps{};
    std::optional<int64_t> kbps{};
    std::optional<int64_t> vtDrop{};

    bool operator==(const HostDiagnosticsReport&) const = default;
};

// None when the body is not a JSON object.
std::optional<HostDiagnosticsReport> readHostDiagnostics(std::span<const uint8_t> packet);

// The text cut at the last whole character within kClipboardTextLimit bytes. The host sends
// no packet for an empty text.
std::vector<uint8_t> buildHostClipboard(const QString& text);
// None for an empty body or one that is not UTF-8.
std::optional<QString> readHostClipboard(std::span<const uint8_t> packet);

// The host's endpoints for a direct datagram path, answering a punchRequest.
struct PunchReply {
    uint32_t sessionId = 0;  // the request's
    QString ip{};            // public address
    uint16_t port = 0;       // public datagram port
    QString lanIp{};
    uint16_t lanPort = 0;

    bool operator==(const PunchReply&) const = default;
};

std::vector<uint8_t> buildPunchReply(const PunchReply& reply);
// None when the body is not a JSON object or has no numeric "sessionId". Missing addresses read
// as empty; ports are clamped to 0 … 65535 and read as the datagram port 6089 when missing or
// not integers.
std::optional<PunchReply> readPunchReply(std::span<const uint8_t> packet);

}  // namespace stream
