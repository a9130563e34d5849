/*
 * Converts what a viewer sends its host, from pointer, key and gesture input to quality,
 * clipboard, unlock and path-finding messages, between structs and byte packets. Byte 0 is the
 * type and the body starts at byte 1; integers of two or four bytes go out high byte first, and
 * only the punch request carries JSON. Each reader calls isPacketOf with its minimum length before
 * it touches a field, which is what keeps the fixed indices after it in range. The functions share
 * no state and need no order of calls, but a builder and its reader hold the same layout
 * separately, so an offset or length must change in both.
 */
#include "stream/StreamPacketsFromViewer.h"

#include <QJsonArray>
#include <QJsonObject>

#include "base/Bytes.h"
#include "stream/StreamPacketFields.h"

namespace stream {

namespace {

// The cast keeps the two's complement bits, so a delta of -2 becomes 0xFFFE and goes out as FF FE;
// readI16BE turns the same bits back into -2.
void appendI16BE(std::vector<uint8_t>& out, int16_t value) {
    base::appendU16BE(out, static_cast<uint16_t>(value));
}

// Does no length check of its own: the caller must already know that the bytes at and at + 1
// exist.
int16_t readI16BE(std::span<const uint8_t> p, size_t at) {
    return static_cast<int16_t>(base::readU16BE(p, at));
}

// Stricter than the ports of the request itself: an endpoint that cannot be used is refused as a
// whole, not repaired. readPunchRequest then leaves out just that element.
std::optional<PunchEndpoint> readEndpoint(const QJsonValue& element) {
    if (!element.isObject())
        return std::nullopt;
    const QJsonObject object = element.toObject();
    const QJsonValue ip = object.value("ip");
    const auto port = jsonInteger(object.value("port"));
    // The range is tested on the wide integer before the cast to 16 bits; without that, 65616
    // would wrap to port 80. The test of !port has to come before the port is dereferenced.
    if (!ip.isString() || ip.toString().isEmpty() || !port || *port < 1 || *port > 65535)
        return std::nullopt;
    return PunchEndpoint{.ip = ip.toString(), .port = static_cast<uint16_t>(*port)};
}

}  // namespace

// The short form is 5 bytes: type, x and y. The full form adds 4 bytes of delta and 3 single
// bytes, which makes 12.
std::vector<uint8_t> buildPointerMove(const PointerMove& move) {
    auto out = startPacket(StreamPacketType::pointerMove, 12);
    base::appendU16BE(out, move.x);
    base::appendU16BE(out, move.y);
    // One set field is enough for the full form, because the reader tells fields apart by position
    // alone. A move with only buttons set therefore comes back with a zero delta, modifiers 0 and
    // epoch 0, all present instead of none.
    if (!move.delta && !move.buttons && !move.modifiers && !move.buttonEpoch)
        return out;
    const PointerDelta delta = move.delta.value_or(PointerDelta{});
    appendI16BE(out, delta.dx);
    appendI16BE(out, delta.dy);
    out.push_back(move.buttons.value_or(0));
    out.push_back(move.modifiers.value_or(0));
    out.push_back(move.buttonEpoch.value_or(0));
    return out;
}

std::optional<PointerMove> readPointerMove(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::pointerMove, 5))
        return std::nullopt;
    PointerMove move{.x = base::readU16BE(packet, 1), .y = base::readU16BE(packet, 3)};
    // The optional fields are tested by growing length, so a packet that stops early keeps the
    // ones it reached. At 10 bytes, delta and buttons are set while modifiers and buttonEpoch stay
    // none; a delta cut off at 8 bytes is ignored.
    if (packet.size() >= 9)
        move.delta = PointerDelta{.dx = readI16BE(packet, 5), .dy = readI16BE(packet, 7)};
    if (packet.size() >= 10)
        move.buttons = packet[9];
    if (packet.size() >= 11)
        move.modifiers = packet[10];
    if (packet.size() >= 12)
        move.buttonEpoch = packet[11];
    return move;
}

// Short form 1 + 3 + 4 = 8 bytes, full form 11. The modifiers come before the buttons mask here,
// the reverse of a pointer move, so the tails of the two packets cannot share code as they stand.
std::vector<uint8_t> buildMouseButton(const MouseButton& button) {
    auto out = startPacket(StreamPacketType::mouseButton, 11);
    out.push_back(button.button);
    out.push_back(button.down ? 1 : 0);
    out.push_back(button.clickCount);
    base::appendU16BE(out, button.x);
    base::appendU16BE(out, button.y);
    if (!button.modifiers && !button.buttons && !button.buttonEpoch)
        return out;
    out.push_back(button.modifiers.value_or(0));
    out.push_back(button.buttons.value_or(0));
    out.push_back(button.buttonEpoch.value_or(0));
    return out;
}

std::optional<MouseButton> readMouseButton(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::mouseButton, 8))
        return std::nullopt;
    // Any non-zero byte counts as down. A click count of 0 is raised to 1, so callers can rely on
    // at least one click.
    MouseButton button{.button = packet[1],
                       .down = packet[2] != 0,
                       .clickCount = packet[3] == 0 ? uint8_t{1} : packet[3],
                       .x = base::readU16BE(packet, 4),
                       .y = base::readU16BE(packet, 6)};
    if (packet.size() >= 9)
        button.modifiers = packet[8];
    if (packet.size() >= 10)
        button.buttons = packet[9];
    if (packet.size() >= 11)
        button.buttonEpoch = packet[10];
    return button;
}

// The phase bytes do not set their own flag: the caller must put kScrollFlagPhases into flags, or
// readScrollWheel gives no phases even though they were written. The short form has 9 bytes, the
// full form 13.
std::vector<uint8_t> buildScrollWheel(const ScrollWheel& scroll) {
    auto out = startPacket(StreamPacketType::scrollWheel, 13);
    appendI16BE(out, scroll.dx);
    appendI16BE(out, scroll.dy);
    base::appendU16BE(out, scroll.x);
    base::appendU16BE(out, scroll.y);
    if (!scroll.flags && !scroll.phases && !scroll.modifiers)
        return out;
    const ScrollPhases phases = scroll.phases.value_or(ScrollPhases{});
    out.push_back(scroll.flags.value_or(0));
    out.push_back(phases.phase);
    out.push_back(phases.momentum);
    out.push_back(scroll.modifiers.value_or(0));
    return out;
}

std::optional<ScrollWheel> readScrollWheel(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::scrollWheel, 9))
        return std::nullopt;
    ScrollWheel scroll{.dx = readI16BE(packet, 1),
                       .dy = readI16BE(packet, 3),
                       .x = base::readU16BE(packet, 5),
                       .y = base::readU16BE(packet, 7)};
    // A packet of 10 or 11 bytes gives flags but no phases, even with the phase flag set, as the
    // two phase bytes count only as a pair. The modifiers at byte 12 do not depend on that flag.
    if (packet.size() >= 10)
        scroll.flags = packet[9];
    // The phase bytes are there in every 12-byte scroll but mean something only with the flag.
    if (packet.size() >= 12 && (packet[9] & kScrollFlagPhases))
        scroll.phases = ScrollPhases{.phase = packet[10], .momentum = packet[11]};
    if (packet.size() >= 13)
        scroll.modifiers = packet[12];
    return scroll;
}

// One fixed form of 1 + 2 + 1 + 4 = 8 bytes with no optional tail, so the reader refuses anything
// shorter.
std::vector<uint8_t> buildKeyEvent(const KeyEvent& key) {
    auto out = startPacket(StreamPacketType::keyEvent, 8);
    base::appendU16BE(out, key.keyCode);
    out.push_back(key.down ? 1 : 0);
    base::appendU32BE(out, key.flags);
    return out;
}

std::optional<KeyEvent> readKeyEvent(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::keyEvent, 8))
        return std::nullopt;
    return KeyEvent{.keyCode = base::readU16BE(packet, 1),
                    .down = packet[3] != 0,
                    .flags = base::readU32BE(packet, 4)};
}

std::vector<uint8_t> buildQualityCoarse(const QualityCoarse& quality) {
    auto out = startPacket(StreamPacketType::qualityCoarse, 4);
    out.push_back(quality.bitrateMbps);
    out.push_back(quality.fps);
    out.push_back(quality.scalePercent);
    return out;
}

// The three bytes are passed on as they came, without a range check; limits on rate or scale are
// up to the caller.
std::optional<QualityCoarse> readQualityCoarse(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::qualityCoarse, 4))
        return std::nullopt;
    return QualityCoarse{.bitrateMbps = packet[1], .fps = packet[2], .scalePercent = packet[3]};
}

std::vector<uint8_t> buildKeyFrameRequest() {
    return {rawValue(StreamPacketType::keyFrameRequest)};
}

std::vector<uint8_t> buildPing(uint32_t stamp) {
    auto out = startPacket(StreamPacketType::ping, 5);
    base::appendU32BE(out, stamp);
    return out;
}

std::optional<Ping> readPing(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::ping, 5))
        return std::nullopt;
    return Ping{.stamp = base::readU32BE(packet, 1)};
}

// The limit counts UTF-8 bytes, not characters, so text outside ASCII reaches it with fewer
// characters.
std::vector<uint8_t> buildClientClipboard(const QString& text) {
    auto out = startPacket(StreamPacketType::clientClipboard, 1);
    appendUtf8Prefix(out, text, kClipboardTextLimit);
    return out;
}

// The minimum is the type byte alone, so that an empty body gets through as an empty text. Raising
// it to 2, as in readTextInput, would lose the request to empty the clipboard.
std::optional<QString> readClientClipboard(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::clientClipboard, 1))
        return std::nullopt;
    return decodeUtf8(packet.subspan(1));
}

std::vector<uint8_t> buildAudioToggle(bool enabled) {
    // The braces make a vector of two bytes, the type and the value. The conditional has type int,
    // and braces do not allow it to narrow to uint8_t without the cast.
    return {rawValue(StreamPacketType::audioToggle), static_cast<uint8_t>(enabled ? 1 : 0)};
}

std::optional<AudioToggle> readAudioToggle(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::audioToggle, 2))
        return std::nullopt;
    return AudioToggle{.enabled = packet[1] != 0};
}

// Unlike the clipboard, the text is sent whole, with no length limit. An empty text gives a bare
// type byte, which readTextInput refuses.
std::vector<uint8_t> buildTextInput(const QString& text) {
    auto out = startPacket(StreamPacketType::textInput, 1);
    base::appendBytes(out, base::asBytes(text.toUtf8()));
    return out;
}

std::optional<QString> readTextInput(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::textInput, 2))
        return std::nullopt;
    return decodeUtf8(packet.subspan(1));
}

// An empty opus span gives a packet of one byte, which readMicPacket refuses because it wants at
// least one byte of sound.
std::vector<uint8_t> buildMicPacket(std::span<const uint8_t> opus) {
    auto out = startPacket(StreamPacketType::micPacket, 1 + opus.size());
    base::appendBytes(out, opus);
    return out;
}

std::optional<MicPacket> readMicPacket(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::micPacket, 2))
        return std::nullopt;
    return MicPacket{.opus = packet.subspan(1)};
}

// The rate takes 16 bits, so 8000 kbps goes out as 1F 40 and 65535 is the highest that fits. This
// allows finer steps than the whole megabits of the coarse packet.
std::vector<uint8_t> buildQualitySettings(const QualitySettings& quality) {
    auto out = startPacket(StreamPacketType::qualitySettings, 5);
    base::appendU16BE(out, quality.bitrateKbps);
    out.push_back(quality.fps);
    out.push_back(quality.scalePercent);
    return out;
}

std::optional<QualitySettings> readQualitySettings(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::qualitySettings, 5))
        return std::nullopt;
    return QualitySettings{
        .bitrateKbps = base::readU16BE(packet, 1), .fps = packet[3], .scalePercent = packet[4]};
}

std::vector<uint8_t> buildVirtualDisplayChange(const VirtualDisplayChange& change) {
    auto out = startPacket(StreamPacketType::virtualDisplayChange, 3);
    out.push_back(change.enabled ? 1 : 0);
    out.push_back(static_cast<uint8_t>(model::indexOf(change.preset)));
    return out;
}

// An index without a preset falls back to fhd1080 instead of failing the packet, so the enabled
// switch still reaches the caller.
std::optional<VirtualDisplayChange> readVirtualDisplayChange(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::virtualDisplayChange, 3))
        return std::nullopt;
    return VirtualDisplayChange{.enabled = packet[1] != 0,
                                .preset = model::virtualDisplayPresetAt(packet[2]).value_or(
                                    model::VirtualDisplayPreset::fhd1080)};
}

std::vector<uint8_t> buildUnlockRequest(const QString& password) {
    auto out = startPacket(StreamPacketType::unlockRequest, 1 + kUnlockPasswordLimit);
    appendUtf8Prefix(out, password, kUnlockPasswordLimit);
    return out;
}

// Two levels of none: the outer one means that this is no unlock request at all, the inner one
// that it is a request without a usable password. Callers have to test both.
std::optional<UnlockRequest> readUnlockRequest(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::unlockRequest, 1))
        return std::nullopt;
    // A bare request is caught before decoding, since decodeUtf8 reads an empty body as an empty
    // text. Without this branch the host would get an empty password instead of none.
    if (packet.size() < 2)
        return UnlockRequest{.password = std::nullopt};
    return UnlockRequest{.password = decodeUtf8(packet.subspan(1))};
}

std::vector<uint8_t> buildSelectDisplay(uint32_t displayId) {
    auto out = startPacket(StreamPacketType::selectDisplay, 5);
    base::appendU32BE(out, displayId);
    return out;
}

std::optional<SelectDisplay> readSelectDisplay(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::selectDisplay, 5))
        return std::nullopt;
    return SelectDisplay{.displayId = base::readU32BE(packet, 1)};
}

std::vector<uint8_t> buildVideoAck(const VideoAck& ack) {
    auto out = startPacket(StreamPacketType::videoAck, 7);
    base::appendU32BE(out, ack.ptsMs);
    base::appendU16BE(out, ack.rttMs);
    return out;
}

// Bytes 1 to 4 hold the frame's time stamp and bytes 5 and 6 the round trip, 7 bytes in all; both
// are required.
std::optional<VideoAck> readVideoAck(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::videoAck, 7))
        return std::nullopt;
    return VideoAck{.ptsMs = base::readU32BE(packet, 1), .rttMs = base::readU16BE(packet, 5)};
}

// The body is a JSON object right after the type byte. Its key names are repeated in
// readPunchRequest and readEndpoint and must stay the same there.
std::vector<uint8_t> buildPunchRequest(const PunchRequest& request) {
    QJsonArray endpoints;
    for (const auto& endpoint : request.endpoints)
        endpoints.append(QJsonObject{{"ip", endpoint.ip}, {"port", endpoint.port}});
    auto out = startPacket(StreamPacketType::punchRequest, 1);
    // The session id is widened to qint64 because a value such as 3000000000 fits uint32_t but not
    // int. The ports are 16 bits wide and fit int as they are.
    appendJsonObject(out, QJsonObject{{"sessionId", qint64{request.sessionId}},
                                      {"ip", request.ip},
                                      {"port1", request.port1},
                                      {"port2", request.port2},
                                      {"endpoints", endpoints},
                                      {"lanIp", request.lanIp},
                                      {"lanPort", request.lanPort}});
    return out;
}

std::optional<PunchRequest> readPunchRequest(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::punchRequest, 2))
        return std::nullopt;
    const auto object = readJsonObject(packet.subspan(1));
    if (!object)
        return std::nullopt;
    // The session id is the only required key; without it the whole request fails, while the other
    // keys fall back to empty or 0.
    const auto sessionId = jsonUInt32(object->value("sessionId"));
    if (!sessionId)
        return std::nullopt;
    std::vector<PunchEndpoint> endpoints;
    // A missing "endpoints", or one that is not an array, gives an empty array and so no
    // endpoints. The elements that pass keep their order.
    for (const QJsonValue& element : object->value("endpoints").toArray()) {
        if (auto endpoint = readEndpoint(element))
            endpoints.push_back(std::move(*endpoint));
    }
    // Ports here are clamped where an endpoint's would be refused: 70000 in "port1" reads as
    // 65535, but in an endpoint it drops that element. A port of 0 therefore has to be expected
    // here.
    return PunchRequest{.sessionId = *sessionId,
                        .ip = jsonString(object->value("ip")),
                        .port1 = jsonPort(object->value("port1"), 0),
                        .port2 = jsonPort(object->value("port2"), 0),
                        .endpoints = std::move(endpoints),
                        .lanIp = jsonString(object->value("lanIp")),
                        .lanPort = jsonPort(object->value("lanPort"), 0)};
}

std::vector<uint8_t> buildClientCapabilities(uint8_t bits) {
    return {rawValue(StreamPacketType::clientCapabilities), bits};
}

std::optional<ClientCapabilities> readClientCapabilities(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::clientCapabilities, 2))
        return std::nullopt;
    return ClientCapabilities{.bits = packet[1]};
}

// Buttons and modifiers are always written, so there is no short form: 1 + 4 + 2 = 7 bytes.
std::vector<uint8_t> buildRelativeMove(const RelativeMove& move) {
    auto out = startPacket(StreamPacketType::relativeMove, 7);
    appendI16BE(out, move.dx);
    appendI16BE(out, move.dy);
    out.push_back(move.buttons);
    out.push_back(move.modifiers);
    return out;
}

std::optional<RelativeMove> readRelativeMove(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::relativeMove, 7))
        return std::nullopt;
    return RelativeMove{.dx = readI16BE(packet, 1),
                        .dy = readI16BE(packet, 3),
                        .buttons = packet[5],
                        .modifiers = packet[6]};
}

// With a single optional field nothing needs filling with zeros: 9 bytes without modifiers, 10
// with them. The value must already be scaled by the caller; a change of -0.025 is passed as -25
// and goes out as FF E7.
std::vector<uint8_t> buildGesture(const Gesture& gesture) {
    auto out = startPacket(StreamPacketType::gesture, 10);
    out.push_back(static_cast<uint8_t>(gesture.kind));
    appendI16BE(out, gesture.value);
    out.push_back(gesture.phase);
    base::appendU16BE(out, gesture.x);
    base::appendU16BE(out, gesture.y);
    if (gesture.modifiers)
        out.push_back(*gesture.modifiers);
    return out;
}

std::optional<Gesture> readGesture(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::gesture, 9))
        return std::nullopt;
    // The kind byte is cast without a check. GestureKind has uint8_t as its fixed type and can
    // hold any byte, so a caller must expect kinds other than the two named ones.
    Gesture gesture{.kind = static_cast<GestureKind>(packet[1]),
                    .value = readI16BE(packet, 2),
                    .phase = packet[4],
                    .x = base::readU16BE(packet, 5),
                    .y = base::readU16BE(packet, 7)};
    if (packet.size() >= 10)
        gesture.modifiers = packet[9];
    return gesture;
}

std::vector<uint8_t> buildCursorRequest(uint8_t cacheId) {
    return {rawValue(StreamPacketType::cursorRequest), cacheId};
}

std::optional<CursorRequest> readCursorRequest(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::cursorRequest, 2))
        return std::nullopt;
    return CursorRequest{.cacheId = packet[1]};
}

std::vector<uint8_t> buildReleaseAllInputs() {
    return {rawValue(StreamPacketType::releaseAllInputs)};
}

// A 1440 by 900 area goes out as 05 A0 03 84 after the type, followed by the hiDpi byte and the
// refresh rate, 7 bytes in all.
std::vector<uint8_t> buildMatchWindow(const MatchWindow& match) {
    auto out = startPacket(StreamPacketType::matchWindow, 7);
    base::appendU16BE(out, match.width);
    base::appendU16BE(out, match.height);
    out.push_back(match.hiDpi ? 1 : 0);
    out.push_back(match.refreshHz);
    return out;
}

// Sizes and refresh rate are returned as received, zeros included, so the caller has to decide
// which of them it can use.
std::optional<MatchWindow> readMatchWindow(std::span<const uint8_t> packet) {
    if (!isPacketOf(packet, StreamPacketType::matchWindow, 7))
        return std::nullopt;
    return MatchWindow{.width = base::readU16BE(packet, 1),
                       .height = base::readU16BE(packet, 3),
                       .hiDpi = packet[5] != 0,
                       .refreshHz = packet[6]};
}

}  // namespace stream
