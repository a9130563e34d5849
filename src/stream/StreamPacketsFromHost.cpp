/*
 * Builds the packets a host sends and parses them again on the viewer's side. Builders append
 * fields in wire order after the type byte, with multi-byte numbers big-endian; the matching
 * reader checks type and minimum length, then reads the same offsets. Display lists, diagnostics
 * and punch replies carry a JSON body instead of fixed offsets. Pictures, parameter sets, frames
 * and audio come back as slices of the packet, so its bytes must outlive the result. A packet that
 * does not fit yields none.
 */
#include "stream/StreamPacketsFromHost.h"

#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonObject>

#include "base/Bytes.h"
#include "stream/StreamPacketFields.h"

namespace stream {

namespace {

// The host's datagram port, which a punch reply without usable ports stands for.
constexpr uint16_t kDatagramPort = 6089;

// The largest length a two-byte prefix can state. The config builders refuse longer sets, because
// the cast in appendLengthPrefixed would turn a length of 65536 into 0 and the reader would lose
// its place.
constexpr size_t kMaxParameterSetLength = std::numeric_limits<uint16_t>::max();

void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> set) {
    base::appendU16BE(out, static_cast<uint16_t>(set.size()));
    base::appendBytes(out, set);
}

// Writes 16 bytes of floats and then the PNG. The PNG has no length of its own, so it must be the
// last thing in a packet.
void appendCursorPicture(std::vector<uint8_t>& out, const CursorPicture& picture) {
    appendF32BE(out, picture.hotX);
    appendF32BE(out, picture.hotY);
    appendF32BE(out, picture.width);
    appendF32BE(out, picture.height);
    base::appendBytes(out, picture.png);
}

// The four floats at `at`, the PNG after them to the end; none when the hot spot is not a
// finite number, which names no point of any picture.
std::optional<CursorPicture> readCursorPicture(std::span<const uint8_t> packet, size_t at) {
    // The caller must have checked that the packet reaches at least to at + 16. With `at` 7, the
    // floats lie at 7, 11, 15 and 19, and the PNG starts at 23.
    const CursorPicture picture{.hotX = readF32BE(packet, at),
                                .hotY = readF32BE(packet, at + 4),
                                .width = readF32BE(packet, at + 8),
                                .height = readF32BE(packet, at + 12),
                                .png = packet.subspan(at + 16)};
    if (!std::isfinite(picture.hotX) || !std::isfinite(picture.hotY))
        return std::nullopt;
    return picture;
}

// Seven bytes in all: type, kind, four bytes of sequence and the id. That is why readCursorUpdate
// finds the sequence at offset 2 and the id at 6.
std::vector<uint8_t> buildSequencedCursorRef(CursorUpdateKind kind, uint32_t sequence, uint8_t id) {
    auto out = startPacket(StreamPacketType::cursorUpdate, 7);
    out.push_back(static_cast<uint8_t>(kind));
    base::appendU32BE(out, sequence);
    out.push_back(id);
    return out;
}

double roundedToTenths(double value) {
    // 3.14159 becomes 31.4159, is rounded to 31 and ends as 3.1. Infinity and NaN pass through
    // unchanged, so the caller tests the result.
    return std::round(value * 10) / 10;
}

std::optional<RemoteDisplayInfo> readDisplay(const QJsonObject& object) {
    const auto id = jsonInteger(object.value("id"));
    const QJsonValue name = object.value("name");
    const auto width = jsonInteger(object.value("width"));
    const auto height = jsonInteger(object.value("height"));
    // Only the upper bound of the id is tested here; a negative id is accepted and becomes 0
    // below.
    if (!id || *id > std::numeric_limits<uint32_t>::max() || !name.isString() || !width || !height)
        return std::nullopt;
    constexpr int64_t kIntMin = std::numeric_limits<int>::min();
    constexpr int64_t kIntMax = std::numeric_limits<int>::max();
    // Sizes arrive as 64-bit integers, so the range is tested before the casts; otherwise a width
    // of 4294967297 could turn into 1. Zero and negative sizes pass.
    if (*width < kIntMin || *width > kIntMax || *height < kIntMin || *height > kIntMax)
        return std::nullopt;
    return RemoteDisplayInfo{.id = *id < 0 ? 0 : static_cast<uint32_t>(*id),
                             .name = name.toString(),
                             .width = static_cast<int>(*width),
                             .height = static_cast<int>(*height),
                             .isMain = object.value("isMain").toBool(false)};
}

// Each key of a report is taken only when it has the type the report expects.
void readJsonField(const QJsonObject& object, const char* key, std::optional<bool>& field) {
    // A missing key or a value of another type leaves the field as it was, which in a fresh report
    // means unset.
    if (const QJsonValue v = object.value(key); v.isBool())
        field = v.toBool();
}

void readJsonField(const QJsonObject& object, const char* key, std::optional<QString>& field) {
    if (const QJsonValue v = object.value(key); v.isString())
        field = v.toString();
}

void readJsonField(const QJsonObject& object, const char* key, std::optional<double>& field) {
    if (const QJsonValue v = object.value(key); v.isDouble())
        field = v.toDouble();
}

void readJsonField(const QJsonObject& object, const char* key, std::optional<int64_t>& field) {
    // Unlike the other overloads, this one assigns in every case, so a missing key or a fraction
    // such as 59.5 clears the field.
    field = jsonInteger(object.value(key));
}

}  // namespace

std::optional<std::vector<uint8_t>> buildH264Config(const H264Config& config) {
    if (config.sps.size() > kMaxParameterSetLength || config.pps.size() > kMaxParameterSetLength)
        return std::nullopt;
    // The 9 fixed bytes are the type, two bytes each for width and height, and two length prefixes
    // of two bytes.
    auto out = startPacket(StreamPacketType::h264Config, 9 + config.sps.size() + config.pps.size());
    base::appendU16BE(out, config.width);
    base::appendU16BE(out, config.height);
    appendLengthPrefixed(out, config.sps);
    appendLengthPrefixed(out, config.pps);
    return out;
}

std::optional<H264Config> readH264Config(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::h264Config, 9))
        return std::nullopt;
    const size_t spsLength = base::readU16BE(packet, 5);
    // The second length sits behind the first set, so the packet must be known to reach it before
    // it is read. With an SPS of 10 bytes, the PPS length is at 17 and 18, which takes 19 bytes,
    // and the PPS starts at 19.
    if (packet.size() < 9 + spsLength)
        return std::nullopt;
    const size_t ppsLength = base::readU16BE(packet, 7 + spsLength);
    if (packet.size() < 9 + spsLength + ppsLength)
        return std::nullopt;
    // Bytes after the PPS are ignored.
    return H264Config{.width = base::readU16BE(packet, 1),
                      .height = base::readU16BE(packet, 3),
                      .sps = packet.subspan(7, spsLength),
                      .pps = packet.subspan(9 + spsLength, ppsLength)};
}

std::optional<std::vector<uint8_t>> buildHevcConfig(const HevcConfig& config) {
    if (config.vps.size() > kMaxParameterSetLength || config.sps.size() > kMaxParameterSetLength ||
        config.pps.size() > kMaxParameterSetLength)
        return std::nullopt;
    // One more length prefix than in the H.264 form makes 11 fixed bytes.
    auto out = startPacket(StreamPacketType::hevcConfig,
                           11 + config.vps.size() + config.sps.size() + config.pps.size());
    base::appendU16BE(out, config.width);
    base::appendU16BE(out, config.height);
    appendLengthPrefixed(out, config.vps);
    appendLengthPrefixed(out, config.sps);
    appendLengthPrefixed(out, config.pps);
    return out;
}

std::optional<HevcConfig> readHevcConfig(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::hevcConfig, 11))
        return std::nullopt;
    const size_t vpsLength = base::readU16BE(packet, 5);
    // Each test covers just the next length field, so no length is read past the end. With sets of
    // 20, 30 and 8 bytes, the lengths stand at 5, 27 and 59, and the packet needs 69 bytes.
    if (packet.size() < 9 + vpsLength)
        return std::nullopt;
    const size_t spsLength = base::readU16BE(packet, 7 + vpsLength);
    if (packet.size() < 11 + vpsLength + spsLength)
        return std::nullopt;
    const size_t ppsLength = base::readU16BE(packet, 9 + vpsLength + spsLength);
    if (packet.size() < 11 + vpsLength + spsLength + ppsLength)
        return std::nullopt;
    return HevcConfig{.width = base::readU16BE(packet, 1),
                      .height = base::readU16BE(packet, 3),
                      .vps = packet.subspan(7, vpsLength),
                      .sps = packet.subspan(9 + vpsLength, spsLength),
                      .pps = packet.subspan(11 + vpsLength + spsLength, ppsLength)};
}

std::vector<uint8_t> buildVideoFrame(uint8_t flags, uint32_t ptsMs,
                                     std::span<const uint8_t> frame) {
    auto out = startPacket(StreamPacketType::videoFrame, 6 + frame.size());
    out.push_back(flags);
    base::appendU32BE(out, ptsMs);
    base::appendBytes(out, frame);
    return out;
}

std::optional<VideoFrame> readVideoFrame(std::span<const uint8_t> packet) {
    // Six header bytes and at least one byte of frame data; a header alone gives none.
    if (!isPacketOf(packet, StreamPacketType::videoFrame, 7))
        return std::nullopt;
    // The flags byte is passed on whole, including bits without a name.
    return VideoFrame{
        .flags = packet[1], .ptsMs = base::readU32BE(packet, 2), .frame = packet.subspan(6)};
}

std::vector<uint8_t> buildPong(uint32_t pingStamp, uint8_t fps, uint16_t kbps) {
    auto out = startPacket(StreamPacketType::pong, 8);
    base::appendU32BE(out, pingStamp);
    out.push_back(fps);
    base::appendU16BE(out, kbps);
    return out;
}

std::optional<Pong> readPong(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::pong, 8))
        return std::nullopt;
    // The stamp is handed back as raw bits; matching it to a ping is left to the caller.
    Pong pong{.pingStamp = base::readU32BE(packet, 1),
              .fps = packet[5],
              .kbps = base::readU16BE(packet, 6)};
    // The drop count is an optional ninth byte, which buildPong does not write. Without it,
    // droppedPackets keeps its default.
    if (packet.size() >= 9)
        pong.droppedPackets = packet[8];
    return pong;
}

std::vector<uint8_t> buildCursorImage(const CursorPicture& picture) {
    auto out = startPacket(StreamPacketType::cursorImage, 17 + picture.png.size());
    appendCursorPicture(out, picture);
    return out;
}

std::optional<CursorPicture> readCursorImage(std::span<const uint8_t> packet) {
    // The minimum is the type, 16 bytes of floats and one byte of PNG.
    if (!isPacketOf(packet, StreamPacketType::cursorImage, 18))
        return std::nullopt;
    return readCursorPicture(packet, 1);
}

std::vector<uint8_t> buildAudioPacket(std::span<const uint8_t> opus) {
    auto out = startPacket(StreamPacketType::audioPacket, 1 + opus.size());
    base::appendBytes(out, opus);
    return out;
}

std::optional<AudioPacket> readAudioPacket(std::span<const uint8_t> packet) {
    // A packet with the type byte alone holds no audio and gives none.
    if (!isPacketOf(packet, StreamPacketType::audioPacket, 2))
        return std::nullopt;
    return AudioPacket{.opus = packet.subspan(1)};
}

std::vector<uint8_t> buildVirtualDisplayState(bool supported, bool enabled,
                                              model::VirtualDisplayPreset preset) {
    auto out = startPacket(StreamPacketType::virtualDisplayState, 4);
    out.push_back(supported ? 1 : 0);
    out.push_back(enabled ? 1 : 0);
    // The preset travels as its index, and readVirtualDisplayState maps it back with
    // virtualDisplayPresetAt, so both sides must agree on the order of the presets.
    out.push_back(static_cast<uint8_t>(model::indexOf(preset)));
    return out;
}

std::optional<VirtualDisplayState> readVirtualDisplayState(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::virtualDisplayState, 4))
        return std::nullopt;
    // Any non-zero byte counts as true, although the builder writes only 0 or 1.
    return VirtualDisplayState{.supported = packet[1] != 0,
                               .enabled = packet[2] != 0,
                               .preset = model::virtualDisplayPresetAt(packet[3])};
}

std::vector<uint8_t> buildLockState(const LockState& state) {
    auto out = startPacket(StreamPacketType::lockState, 4);
    out.push_back(state.locked ? 1 : 0);
    out.push_back(state.hasHostCredential ? 1 : 0);
    out.push_back(static_cast<uint8_t>(state.status));
    return out;
}

std::optional<LockState> readLockState(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::lockState, 3))
        return std::nullopt;
    // The status byte is optional: three bytes are enough and mean no status. The cast does not
    // check the value, so a number without a name in UnlockStatus reaches the caller as it is.
    return LockState{
        .locked = packet[1] != 0,
        .hasHostCredential = packet[2] != 0,
        .status = packet.size() >= 4 ? static_cast<UnlockStatus>(packet[3]) : UnlockStatus::none};
}

std::vector<uint8_t> buildDisplayList(uint32_t selectedId,
                                      const std::vector<RemoteDisplayInfo>& displays) {
    QJsonArray entries;
    for (const auto& display : displays) {
        // The id is widened to a signed 64-bit value, which keeps ids above 2147483647 positive in
        // the JSON.
        entries.append(QJsonObject{{"id", qint64{display.id}},
                                   {"name", display.name},
                                   {"width", display.width},
                                   {"height", display.height},
                                   {"isMain", display.isMain}});
    }
    // The length of the JSON is not known yet, so room is reserved for the type byte alone and the
    // vector grows as needed.
    auto out = startPacket(StreamPacketType::displayList, 1);
    appendJsonObject(out, QJsonObject{{"selectedId", qint64{selectedId}}, {"displays", entries}});
    return out;
}

std::optional<DisplayListUpdate> readDisplayList(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::displayList, 2))
        return std::nullopt;
    const auto object = readJsonObject(packet.subspan(1));
    if (!object)
        return std::nullopt;
    DisplayListUpdate update;
    // A missing or oversized selection leaves the default in place and does not spoil the rest; a
    // negative one becomes 0.
    if (const auto selected = jsonInteger(object->value("selectedId"));
        selected && *selected <= std::numeric_limits<uint32_t>::max())
        update.selectedId = *selected < 0 ? 0 : static_cast<uint32_t>(*selected);
    // An array with anything but objects in it is not a display list at all.
    const QJsonValue displays = object->value("displays");
    if (displays.isArray()) {
        std::vector<RemoteDisplayInfo> list;
        bool allObjects = true;
        for (const QJsonValue& element : displays.toArray()) {
            if (!element.isObject()) {
                allObjects = false;
                break;
            }
            // An object with missing or unusable fields is skipped while its neighbours stay. Two
            // objects, one without a name, give a list of one; an object followed by the number 5
            // leaves update.displays unassigned.
            if (auto display = readDisplay(element.toObject()))
                list.push_back(std::move(*display));
        }
        if (allObjects)
            update.displays = std::move(list);
    }
    return update;
}

std::vector<uint8_t> buildStandardCursor(uint32_t sequence, uint8_t standardId) {
    return buildSequencedCursorRef(CursorUpdateKind::standardCursor, sequence, standardId);
}

std::vector<uint8_t> buildCachedCursorRef(uint32_t sequence, uint8_t cacheId) {
    return buildSequencedCursorRef(CursorUpdateKind::cachedCursorRef, sequence, cacheId);
}

std::vector<uint8_t> buildCursorDefinition(uint32_t sequence, uint8_t cacheId,
                                           const CursorPicture& picture) {
    // The 23 bytes before the PNG are the 7 of a sequenced reference and 16 of floats.
    auto out = startPacket(StreamPacketType::cursorUpdate, 23 + picture.png.size());
    out.push_back(static_cast<uint8_t>(CursorUpdateKind::cursorDefinition));
    base::appendU32BE(out, sequence);
    out.push_back(cacheId);
    appendCursorPicture(out, picture);
    return out;
}

std::vector<uint8_t> buildLegacyCursorDefinition(uint8_t cacheId, const CursorPicture& picture) {
    // Without a sequence the header is 3 bytes, so the floats start at 3 and the PNG at 19.
    auto out = startPacket(StreamPacketType::cursorUpdate, 19 + picture.png.size());
    out.push_back(static_cast<uint8_t>(CursorUpdateKind::legacyCursorDefinition));
    out.push_back(cacheId);
    appendCursorPicture(out, picture);
    return out;
}

std::vector<uint8_t> buildLegacyCachedCursorRef(uint8_t cacheId) {
    auto out = startPacket(StreamPacketType::cursorUpdate, 3);
    out.push_back(static_cast<uint8_t>(CursorUpdateKind::legacyCachedCursorRef));
    out.push_back(cacheId);
    return out;
}

std::optional<CursorUpdate> readCursorUpdate(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::cursorUpdate, 3))
        return std::nullopt;
    // The cast can give a value outside the enumeration. No case matches it then, and the function
    // ends in the final return.
    const auto kind = static_cast<CursorUpdateKind>(packet[1]);
    switch (kind) {
        case CursorUpdateKind::standardCursor:
        case CursorUpdateKind::cachedCursorRef:
            if (packet.size() < 7)
                return std::nullopt;
            return CursorUpdate{
                .kind = kind, .sequence = base::readU32BE(packet, 2), .id = packet[6]};
        case CursorUpdateKind::cursorDefinition: {
            // The length test must come before readCursorPicture, which does not check it: 7
            // header bytes, 16 of floats and at least one of PNG.
            if (packet.size() < 24)
                return std::nullopt;
            std::optional<CursorPicture> picture = readCursorPicture(packet, 7);
            if (!picture)
                return std::nullopt;
            return CursorUpdate{.kind = kind,
                                .sequence = base::readU32BE(packet, 2),
                                .id = packet[6],
                                .picture = picture};
        }
        case CursorUpdateKind::legacyCursorDefinition: {
            if (packet.size() < 20)
                return std::nullopt;
            std::optional<CursorPicture> picture = readCursorPicture(packet, 3);
            if (!picture)
                return std::nullopt;
            // The legacy forms carry no sequence, so 0 is reported; it says nothing about order.
            return CursorUpdate{.kind = kind, .sequence = 0, .id = packet[2], .picture = picture};
        }
        case CursorUpdateKind::legacyCachedCursorRef:
            return CursorUpdate{.kind = kind, .sequence = 0, .id = packet[2]};
    }
    return std::nullopt;
}

std::vector<uint8_t> buildHostDiagnostics(const HostDiagnostics& diagnostics) {
    auto out = startPacket(StreamPacketType::hostDiagnostics, 1);
    const double encMs = roundedToTenths(diagnostics.encMs);
    const double p99Ms = roundedToTenths(diagnostics.p99Ms);
    // JSON has no infinity or NaN, so the whole body is left out. The packet is then one byte
    // long, and readHostDiagnostics answers none for it. Testing after the rounding also catches a
    // value that overflows when multiplied by 10.
    if (!std::isfinite(encMs) || !std::isfinite(p99Ms))
        return out;
    // The first four keys are the host's feature set, which this build always has.
    appendJsonObject(out, QJsonObject{{"inputV2", true},
                                      {"udpBatch", true},
                                      {"cursorV3", true},
                                      {"fps120", true},
                                      {"codec", diagnostics.codecIsHevc ? "HEVC" : "H.264"},
                                      {"is444", diagnostics.is444},
                                      {"isHW", diagnostics.isHW},
                                      {"encoderID", diagnostics.encoderID},
                                      {"encMs", encMs},
                                      {"p99Ms", p99Ms},
                                      {"fps", diagnostics.fps},
                                      {"kbps", diagnostics.kbps},
                                      {"vtDrop", diagnostics.vtDrop}});
    return out;
}

std::optional<HostDiagnosticsReport> readHostDiagnostics(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::hostDiagnostics, 2))
        return std::nullopt;
    const auto object = readJsonObject(packet.subspan(1));
    if (!object)
        return std::nullopt;
    // The keys are read independently, so one that is missing or of the wrong type does not cost
    // the others. Only a body that is not a JSON object rejects the report.
    HostDiagnosticsReport report;
    readJsonField(*object, "inputV2", report.inputV2);
    readJsonField(*object, "udpBatch", report.udpBatch);
    readJsonField(*object, "cursorV3", report.cursorV3);
    readJsonField(*object, "fps120", report.fps120);
    readJsonField(*object, "codec", report.codec);
    readJsonField(*object, "is444", report.is444);
    readJsonField(*object, "isHW", report.isHW);
    readJsonField(*object, "encoderID", report.encoderID);
    readJsonField(*object, "encMs", report.encMs);
    readJsonField(*object, "p99Ms", report.p99Ms);
    readJsonField(*object, "fps", report.fps);
    readJsonField(*object, "kbps", report.kbps);
    readJsonField(*object, "vtDrop", report.vtDrop);
    return report;
}

std::vector<uint8_t> buildHostClipboard(const QString& text) {
    auto out = startPacket(StreamPacketType::hostClipboard, 1);
    appendUtf8Prefix(out, text, kClipboardTextLimit);
    return out;
}

std::optional<QString> readHostClipboard(std::span<const uint8_t> packet) {
    // An empty text is built as the type byte alone, so it is read as none and not as an empty
    // string.
    if (!isPacketOf(packet, StreamPacketType::hostClipboard, 2))
        return std::nullopt;
    return decodeUtf8(packet.subspan(1));
}

std::vector<uint8_t> buildPunchReply(const PunchReply& reply) {
    auto out = startPacket(StreamPacketType::punchReply, 1);
    // The session id is widened to a signed 64-bit value so that it is written as a positive
    // number.
    appendJsonObject(out, QJsonObject{{"sessionId", qint64{reply.sessionId}},
                                      {"ip", reply.ip},
                                      {"port", reply.port},
                                      {"lanIp", reply.lanIp},
                                      {"lanPort", reply.lanPort}});
    return out;
}

std::optional<PunchReply> readPunchReply(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::punchReply, 2))
        return std::nullopt;
    const auto object = readJsonObject(packet.subspan(1));
    if (!object)
        return std::nullopt;
    // The session id is the one field a reply cannot do without. A negative number wraps to 32
    // bits, so -1 reads as 4294967295.
    const auto sessionId = jsonUInt32(object->value("sessionId"));
    if (!sessionId)
        return std::nullopt;
    // The other fields have substitutes: a missing address becomes an empty text and a missing
    // port 6089. A port that is an integer out of range is clamped instead, so 70000 gives 65535.
    return PunchReply{.sessionId = *sessionId,
                      .ip = jsonString(object->value("ip")),
                      .port = jsonPort(object->value("port"), kDatagramPort),
                      .lanIp = jsonString(object->value("lanIp")),
                      .lanPort = jsonPort(object->value("lanPort"), kDatagramPort)};
}

}  // namespace stream
