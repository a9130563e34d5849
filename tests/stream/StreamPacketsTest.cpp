/*
 * Checks the stream protocol's packet builders and readers against each other, against literal
 * bytes and against malformed input, then the routing rules and the flag conversions. One table
 * drives the general checks: packetCase wraps a packet, its minimum length, its reader and a
 * comparison, so packets with unlike result types can go through a single loop. That loop covers
 * round trips, shortened packets and foreign type bytes, and a second test uses the same table to
 * show that no type with a body was left out. The remaining tests feed hand-written bytes or JSON
 * to one builder or reader at a time. The tests share constants only, so they can run in any
 * order.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketRouting.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"

namespace stream {
namespace {

using Bytes = std::vector<uint8_t>;
using model::VirtualDisplayPreset;

// Copies the first `length` bytes. The caller must keep `length` within the packet, since the end
// iterator is computed without a check. A length of 0 gives an empty packet, which is what the
// table test passes to readers whose minimum is the bare type byte.
Bytes prefix(const Bytes& packet, size_t length) {
    return Bytes(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(length));
}

// std::span has no equality operator, so contents are copied into a vector before they are
// compared with the expected bytes.
Bytes bytesOf(std::span<const uint8_t> span) {
    return Bytes(span.begin(), span.end());
}

// Puts a type byte in front of a body of arbitrary bytes, which lets a test hand a reader input
// that the builders would not write. An empty body gives the bare type byte.
Bytes withBody(uint8_t type, std::span<const uint8_t> body) {
    Bytes packet(1 + body.size());
    packet[0] = type;
    std::copy(body.begin(), body.end(), packet.begin() + 1);
    return packet;
}

// String literals passed as a body land here, because they convert to QByteArray and not to a span
// of uint8_t. The size leaves out the terminating zero, so the packet ends with the last character
// of the JSON text.
Bytes withBody(uint8_t type, const QByteArray& body) {
    return withBody(type, std::span(reinterpret_cast<const uint8_t*>(body.constData()),
                                    static_cast<size_t>(body.size())));
}

// Needs a packet with at least the type byte: with an empty one, size() - 1 would wrap around. A
// body that does not parse, or is not an object, comes back as an empty object and so fails the
// comparison with the expected keys.
QJsonObject jsonBodyOf(const Bytes& packet) {
    const QByteArray body(reinterpret_cast<const char*>(packet.data()) + 1,
                          static_cast<qsizetype>(packet.size() - 1));
    return QJsonDocument::fromJson(body).object();
}

// Parses the expected text the same way as the built body, so the comparison does not depend on
// the order of the keys. A typing error in the expected text gives an empty object here, not a
// parse failure in the test output.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// One packet of the table: built by its builder, read by its reader.
struct PacketCase {
    std::string name;
    StreamPacketType type;
    Bytes packet;
    // Counted with the type byte: the shortest packet the reader accepts. One byte less must be
    // refused, so the number has to be exact and not merely large enough.
    size_t minimumLength;
    bool jsonBody;  // the shortest packet that reads is a whole JSON object, not a prefix
    // None when the bytes do not read; otherwise whether they read back as built.
    std::function<std::optional<bool>(std::span<const uint8_t>)> readsBack;
};

// Hides the reader's own result type behind one std::function, which is what allows a single
// vector to hold all the cases. The reader and the comparison are captured by value because the
// closure outlives this call.
template <typename Reader, typename Same>
PacketCase packetCase(std::string name, StreamPacketType type, Bytes packet, size_t minimumLength,
                      Reader read, Same same, bool jsonBody = false) {
    return PacketCase{std::move(name),
                      type,
                      std::move(packet),
                      minimumLength,
                      jsonBody,
                      [read, same](std::span<const uint8_t> bytes) -> std::optional<bool> {
                          const auto value = read(bytes);
                          // A refusal stays apart from a wrong value: nullopt means the reader
                          // took nothing, false means it read something other than what was built.
                          // The table test relies on this when it expects nullopt for short
                          // packets.
                          if (!value)
                              return std::nullopt;
                          // The comparison runs while the bytes passed in still exist, so it also
                          // holds for a result that merely points into them.
                          return same(*value);
                      }};
}

// Builds the comparison for results that can be compared whole with ==. The expected value is
// copied into the closure, so a temporary may be passed.
template <typename T>
auto equalTo(T expected) {
    return [expected](const T& value) { return value == expected; };
}

// The three parameter sets have different contents and different lengths, 4, 2 and 3 bytes, so a
// reader that swaps them or starts one at the wrong offset cannot pass.
const Bytes kSps{0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps{0x68, 0xCE};
const Bytes kVps{0x40, 0x01, 0x0C};
const Bytes kNalUnits{0x00, 0x00, 0x00, 0x02, 0x26, 0x01};
const Bytes kOpus{0xFC, 0xFF, 0xFE};
// These are just the first bytes of a PNG file and no picture could be decoded from them. The
// round trip therefore holds only if the readers hand the data on without looking inside.
const Bytes kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A};
// Must come after kPng, because constants in one source file are initialised from top to bottom.
// 1.5 and 2.25 have exact binary forms, so the hot spot can be compared with == after its trip
// through the packet.
const CursorPicture kPicture{.hotX = 1.5f, .hotY = 2.25f, .width = 32, .height = 24, .png = kPng};

// Compares with kPicture only, so the cases that use it must be built from that picture. Width
// differs from height and hotX from hotY, which shows up exchanged fields.
bool samePicture(const CursorPicture& a) {
    return a.hotX == kPicture.hotX && a.hotY == kPicture.hotY && a.width == kPicture.width &&
           a.height == kPicture.height && bytesOf(a.png) == kPng;
}

// Host cases do not always read back exactly what went in. The diagnostics are built with encMs
// 4.25 and read as 4.3, since times are written with one decimal, and the report gains four
// support flags that the builder's input has no field for. A pong reads without droppedPackets
// because its builder does not write that byte.
std::vector<PacketCase> hostPacketCases() {
    // Used both to build the display list and as the expected result. The id 69733248 needs more
    // than 16 bits, so a shortened id would not match.
    const std::vector<RemoteDisplayInfo> displays{
        {.id = 1, .name = "Built-in Retina", .width = 1512, .height = 982, .isMain = true},
        {.id = 69733248, .name = "DELL U2720Q", .width = 2560, .height = 1440, .isMain = false}};
    // The session id is above the largest signed 32-bit number, so it survives only as an unsigned
    // value. The LAN port differs from 6089, the port that readPunchReply fills in when none is
    // given, which proves that it was read.
    const PunchReply reply{.sessionId = 0xFFFFFFFE,
                           .ip = "203.0.113.7",
                           .port = 6089,
                           .lanIp = "192.168.1.20",
                           .lanPort = 6090};
    // The vector is filled by copying from an initializer list, so PacketCase has to stay
    // copyable. The text of the hostClipboard case starts with a one-byte letter, because its
    // two-byte minimum prefix must still be valid UTF-8; starting with "ü" would cut that
    // character in half.
    return {
        packetCase("h264Config", StreamPacketType::h264Config,
                   *buildH264Config({.width = 1920, .height = 1080, .sps = kSps, .pps = kPps}), 15,
                   readH264Config,
                   [](const H264Config& c) {
                       // The minimum of 15 is the whole packet: 1 type byte, 4 for width and
                       // height, 2 + 4 for the SPS with its length and 2 + 2 for the PPS. One byte
                       // less leaves the PPS shorter than its length says.
                       return c.width == 1920 && c.height == 1080 && bytesOf(c.sps) == kSps &&
                              bytesOf(c.pps) == kPps;
                   }),
        packetCase("hevcConfig", StreamPacketType::hevcConfig,
                   *buildHevcConfig(
                       {.width = 3840, .height = 2160, .vps = kVps, .sps = kSps, .pps = kPps}),
                   20, readHevcConfig,
                   [](const HevcConfig& c) {
                       // Here the sets are stored as VPS, SPS, PPS: 1 + 4 + (2 + 3) + (2 + 4) + (2
                       // + 2) = 20 bytes, again the whole packet.
                       return c.width == 3840 && c.height == 2160 && bytesOf(c.vps) == kVps &&
                              bytesOf(c.sps) == kSps && bytesOf(c.pps) == kPps;
                   }),
        packetCase("videoFrame", StreamPacketType::videoFrame,
                   buildVideoFrame(kVideoFlagKeyFrame | kVideoFlagHevc, 0xDEADBEEF, kNalUnits), 7,
                   readVideoFrame,
                   [](const VideoFrame& f) {
                       // Two flags are set and the third is not, so a flag test that is true for
                       // any non-zero byte would fail. The time stamp has its top bit set to show
                       // that it is read unsigned. The minimum of 7 is type, flags and four time
                       // bytes plus one byte of frame.
                       return f.isKeyFrame() && f.isHevc() && !f.isDroppable() &&
                              f.ptsMs == 0xDEADBEEF && bytesOf(f.frame) == kNalUnits;
                   }),
        packetCase(
            "pong", StreamPacketType::pong, buildPong(0x01020304, 60, 5500), 8, readPong,
            equalTo(Pong{
                .pingStamp = 0x01020304, .fps = 60, .kbps = 5500, .droppedPackets = std::nullopt})),
        packetCase("cursorImage", StreamPacketType::cursorImage, buildCursorImage(kPicture), 18,
                   readCursorImage, samePicture),
        packetCase("audioPacket", StreamPacketType::audioPacket, buildAudioPacket(kOpus), 2,
                   readAudioPacket, [](const AudioPacket& a) { return bytesOf(a.opus) == kOpus; }),
        packetCase(
            "virtualDisplayState", StreamPacketType::virtualDisplayState,
            buildVirtualDisplayState(true, false, VirtualDisplayPreset::qhd1440), 4,
            readVirtualDisplayState,
            equalTo(VirtualDisplayState{
                .supported = true, .enabled = false, .preset = VirtualDisplayPreset::qhd1440})),
        packetCase("lockState", StreamPacketType::lockState,
                   buildLockState({.locked = true,
                                   .hasHostCredential = true,
                                   .status = UnlockStatus::keystrokesBlocked}),
                   3, readLockState,
                   equalTo(LockState{.locked = true,
                                     .hasHostCredential = true,
                                     .status = UnlockStatus::keystrokesBlocked})),
        packetCase("displayList", StreamPacketType::displayList,
                   buildDisplayList(69733248, displays), 2, readDisplayList,
                   equalTo(DisplayListUpdate{.selectedId = 69733248, .displays = displays}), true),
        packetCase("cursorUpdate standardCursor", StreamPacketType::cursorUpdate,
                   buildStandardCursor(0xFFFFFFFF, 18), 7, readCursorUpdate,
                   [](const CursorUpdate& u) {
                       // The highest sequence number must not be taken for a negative or missing
                       // one. Kinds that only refer to a cursor have to leave the picture unset.
                       return u.kind == CursorUpdateKind::standardCursor &&
                              u.sequence == 0xFFFFFFFF && u.id == 18 && !u.picture;
                   }),
        packetCase("cursorUpdate cachedCursorRef", StreamPacketType::cursorUpdate,
                   buildCachedCursorRef(1, 64), 7, readCursorUpdate,
                   [](const CursorUpdate& u) {
                       return u.kind == CursorUpdateKind::cachedCursorRef && u.sequence == 1 &&
                              u.id == 64 && !u.picture;
                   }),
        packetCase("cursorUpdate cursorDefinition", StreamPacketType::cursorUpdate,
                   buildCursorDefinition(77, 5, kPicture), 24, readCursorUpdate,
                   [](const CursorUpdate& u) {
                       // The picture is tested for presence before it is dereferenced. The minimum
                       // of 24 is type, kind, 4 sequence bytes, id, 16 bytes of hot spot and size,
                       // and one byte of image.
                       return u.kind == CursorUpdateKind::cursorDefinition && u.sequence == 77 &&
                              u.id == 5 && u.picture && samePicture(*u.picture);
                   }),
        packetCase("cursorUpdate legacyCursorDefinition", StreamPacketType::cursorUpdate,
                   buildLegacyCursorDefinition(255, kPicture), 20, readCursorUpdate,
                   [](const CursorUpdate& u) {
                       // The legacy layouts carry no sequence number, so the reader reports 0.
                       // Without those 4 bytes the minimum falls from 24 to 20.
                       return u.kind == CursorUpdateKind::legacyCursorDefinition &&
                              u.sequence == 0 && u.id == 255 && u.picture &&
                              samePicture(*u.picture);
                   }),
        packetCase("cursorUpdate legacyCachedCursorRef", StreamPacketType::cursorUpdate,
                   buildLegacyCachedCursorRef(9), 3, readCursorUpdate,
                   [](const CursorUpdate& u) {
                       // Type, kind and id are the whole packet, three bytes, and the sequence is
                       // again reported as 0.
                       return u.kind == CursorUpdateKind::legacyCachedCursorRef &&
                              u.sequence == 0 && u.id == 9 && !u.picture;
                   }),
        packetCase("hostDiagnostics", StreamPacketType::hostDiagnostics,
                   buildHostDiagnostics({.codecIsHevc = true,
                                         .is444 = true,
                                         .isHW = false,
                                         .encoderID = "x265",
                                         .encMs = 4.25,
                                         .p99Ms = 17.0,
                                         .fps = 120,
                                         .kbps = 40000,
                                         .vtDrop = 3}),
                   2, readHostDiagnostics,
                   equalTo(HostDiagnosticsReport{.inputV2 = true,
                                                 .udpBatch = true,
                                                 .cursorV3 = true,
                                                 .fps120 = true,
                                                 .codec = "HEVC",
                                                 .is444 = true,
                                                 .isHW = false,
                                                 .encoderID = "x265",
                                                 .encMs = 4.3,
                                                 .p99Ms = 17.0,
                                                 .fps = 120,
                                                 .kbps = 40000,
                                                 .vtDrop = 3}),
                   true),
        packetCase("hostClipboard", StreamPacketType::hostClipboard,
                   buildHostClipboard("Grüße, 世界 😀"), 2, readHostClipboard,
                   equalTo(QString("Grüße, 世界 😀"))),
        packetCase("punchReply", StreamPacketType::punchReply, buildPunchReply(reply), 2,
                   readPunchReply, equalTo(reply), true),
    };
}

// The same kind of table for the other direction. For packets with an optional tail the minimum
// counts the mandatory part alone, so the prefix check also proves that the tail may be missing.
std::vector<PacketCase> viewerPacketCases() {
    // The coordinates 32768 and 65535 fit only an unsigned 16-bit field, while the deltas of
    // -32000 and 32000 need a signed one. Reading either with the wrong sign would change the
    // values.
    const PointerMove move{.x = 32768,
                           .y = 65535,
                           .delta = PointerDelta{.dx = -32000, .dy = 32000},
                           .buttons = 0x05,
                           .modifiers = CompactModifierFlags::command,
                           .buttonEpoch = 200};
    // The epoch of 0 is a value that was sent and must not be read back as an absent field.
    const MouseButton button{.button = 4,
                             .down = true,
                             .clickCount = 3,
                             .x = 1,
                             .y = 2,
                             .modifiers = CompactModifierFlags::shift,
                             .buttons = 0x10,
                             .buttonEpoch = 0};
    // The flags must include 0x02: the reader takes the phase bytes only with that bit set, and
    // without it this case would come back with no phases and compare unequal.
    const ScrollWheel scroll{.dx = -30000,
                             .dy = 30000,
                             .x = 100,
                             .y = 200,
                             .flags = 0x07,
                             .phases = ScrollPhases{.phase = 128, .momentum = 3},
                             .modifiers = CompactModifierFlags::option};
    // The four port values and the LAN port all differ, so no two fields can be exchanged
    // unnoticed. The first endpoint repeats the main address with another port, which must not be
    // merged or dropped.
    const PunchRequest request{
        .sessionId = 7,
        .ip = "198.51.100.4",
        .port1 = 40001,
        .port2 = 40002,
        .endpoints = {{.ip = "198.51.100.4", .port = 40003}, {.ip = "10.144.0.9", .port = 6089}},
        .lanIp = "192.168.0.12",
        .lanPort = 50000};
    // A value and a phase of 0 are valid for this gesture and have to come through as they are.
    const Gesture gesture{.kind = GestureKind::smartMagnify,
                          .value = 0,
                          .phase = 0,
                          .x = 10,
                          .y = 20,
                          .modifiers = CompactModifierFlags::control};
    // clientClipboard and unlockRequest have a minimum of 1, since their bare type byte already
    // has a meaning: an empty text and no password. textInput needs 2, because an empty input is
    // refused. The pointerMove minimum of 5 is the type byte plus two 16-bit coordinates.
    return {
        packetCase("pointerMove", StreamPacketType::pointerMove, buildPointerMove(move), 5,
                   readPointerMove, equalTo(move)),
        packetCase("mouseButton", StreamPacketType::mouseButton, buildMouseButton(button), 8,
                   readMouseButton, equalTo(button)),
        packetCase("scrollWheel", StreamPacketType::scrollWheel, buildScrollWheel(scroll), 9,
                   readScrollWheel, equalTo(scroll)),
        packetCase("keyEvent", StreamPacketType::keyEvent,
                   buildKeyEvent({.keyCode = 123, .down = false, .flags = 0xA00000}), 8,
                   readKeyEvent,
                   equalTo(KeyEvent{.keyCode = 123, .down = false, .flags = 0xA00000})),
        packetCase("qualityCoarse", StreamPacketType::qualityCoarse,
                   buildQualityCoarse({.bitrateMbps = 8, .fps = 30, .scalePercent = 75}), 4,
                   readQualityCoarse,
                   equalTo(QualityCoarse{.bitrateMbps = 8, .fps = 30, .scalePercent = 75})),
        packetCase("ping", StreamPacketType::ping, buildPing(0xFFFFFFFF), 5, readPing,
                   equalTo(Ping{.stamp = 0xFFFFFFFF})),
        packetCase("clientClipboard", StreamPacketType::clientClipboard,
                   buildClientClipboard("línea 1\nlínea 2"), 1, readClientClipboard,
                   equalTo(QString("línea 1\nlínea 2"))),
        packetCase("audioToggle", StreamPacketType::audioToggle, buildAudioToggle(true), 2,
                   readAudioToggle, equalTo(AudioToggle{.enabled = true})),
        packetCase("textInput", StreamPacketType::textInput, buildTextInput("hello"), 2,
                   readTextInput, equalTo(QString("hello"))),
        packetCase("micPacket", StreamPacketType::micPacket, buildMicPacket(kOpus), 2,
                   readMicPacket, [](const MicPacket& m) { return bytesOf(m.opus) == kOpus; }),
        packetCase("qualitySettings", StreamPacketType::qualitySettings,
                   buildQualitySettings({.bitrateKbps = 65535, .fps = 120, .scalePercent = 100}), 5,
                   readQualitySettings,
                   equalTo(QualitySettings{.bitrateKbps = 65535, .fps = 120, .scalePercent = 100})),
        packetCase(
            "virtualDisplayChange", StreamPacketType::virtualDisplayChange,
            buildVirtualDisplayChange({.enabled = true, .preset = VirtualDisplayPreset::hd900}), 3,
            readVirtualDisplayChange,
            equalTo(VirtualDisplayChange{.enabled = true, .preset = VirtualDisplayPreset::hd900})),
        packetCase("unlockRequest", StreamPacketType::unlockRequest,
                   buildUnlockRequest("correct horse"), 1, readUnlockRequest,
                   equalTo(UnlockRequest{.password = QString("correct horse")})),
        packetCase("selectDisplay", StreamPacketType::selectDisplay, buildSelectDisplay(69733248),
                   5, readSelectDisplay, equalTo(SelectDisplay{.displayId = 69733248})),
        packetCase("videoAck", StreamPacketType::videoAck,
                   buildVideoAck({.ptsMs = 123456, .rttMs = 65535}), 7, readVideoAck,
                   equalTo(VideoAck{.ptsMs = 123456, .rttMs = 65535})),
        packetCase("punchRequest", StreamPacketType::punchRequest, buildPunchRequest(request), 2,
                   readPunchRequest, equalTo(request), true),
        packetCase("clientCapabilities", StreamPacketType::clientCapabilities,
                   buildClientCapabilities(0x3F), 2, readClientCapabilities,
                   equalTo(ClientCapabilities{.bits = 0x3F})),
        packetCase("relativeMove", StreamPacketType::relativeMove,
                   buildRelativeMove({.dx = -5, .dy = 7, .buttons = 1, .modifiers = 0x21}), 7,
                   readRelativeMove,
                   equalTo(RelativeMove{.dx = -5, .dy = 7, .buttons = 1, .modifiers = 0x21})),
        packetCase("gesture", StreamPacketType::gesture, buildGesture(gesture), 9, readGesture,
                   equalTo(gesture)),
        packetCase("cursorRequest", StreamPacketType::cursorRequest, buildCursorRequest(42), 2,
                   readCursorRequest, equalTo(CursorRequest{.cacheId = 42})),
        packetCase(
            "matchWindow", StreamPacketType::matchWindow,
            buildMatchWindow({.width = 3840, .height = 2400, .hiDpi = true, .refreshHz = 120}), 7,
            readMatchWindow,
            equalTo(MatchWindow{.width = 3840, .height = 2400, .hiDpi = true, .refreshHz = 120})),
    };
}

std::vector<PacketCase> allPacketCases() {
    auto cases = hostPacketCases();
    // The loop keeps the temporary vector alive until it ends, so its elements can be moved out
    // instead of copied.
    for (auto& c : viewerPacketCases())
        cases.push_back(std::move(c));
    return cases;
}

// Applies the same checks to each case: the type byte, the full round trip, a packet one byte too
// short, a packet of exactly the minimum, a foreign type byte and a trailing byte.
TEST(StreamPackets, EveryPacketReadsBackAsBuiltAndNotWhenShorterThanItsMinimum) {
    for (const auto& c : allPacketCases()) {
        SCOPED_TRACE(c.name);
        // An ASSERT, because the next line reads the first byte and must not run on an empty
        // packet.
        ASSERT_FALSE(c.packet.empty());
        EXPECT_EQ(c.packet[0], rawValue(c.type));
        // Comparing with optional(true) rejects both a refusal and a wrong value, where testing
        // for presence would let a wrong value through.
        EXPECT_EQ(c.readsBack(c.packet), std::optional<bool>(true));
        EXPECT_EQ(c.readsBack(prefix(c.packet, c.minimumLength - 1)), std::nullopt);
        // A JSON body cut at its minimum length is a broken object and would be refused, so this
        // check is limited to the binary and text layouts.
        if (!c.jsonBody) {
            EXPECT_TRUE(c.readsBack(prefix(c.packet, c.minimumLength)).has_value());
        }
        // Changes nothing but the type byte, which shows that the reader checks the type itself
        // and does not rely on being called for the right packet.
        Bytes foreign = c.packet;
        foreign[0] = 13;  // not assigned
        EXPECT_EQ(c.readsBack(foreign), std::nullopt);
        Bytes longer = c.packet;
        longer.push_back(0x00);
        // Only presence is checked, because the extra byte may legitimately change the result: on
        // a pong it becomes droppedPackets 0, and on a clipboard text it is one more character.
        // JSON cases are left out since their body has to be a single object.
        if (!c.jsonBody) {
            EXPECT_TRUE(c.readsBack(longer).has_value()) << "trailing bytes are ignored";
        }
    }
}

// Guards the table itself. A new type with a body that gets no case fails here, and so does a case
// whose type is assigned to neither direction.
TEST(StreamPackets, TheTableCoversEveryTypeWithABody) {
    // A set, because several cases may share a type: the five cursorUpdate cases count once, and
    // so do punchReply and punchRequest, which both use 32.
    std::set<uint8_t> covered;
    for (const auto& c : allPacketCases())
        covered.insert(rawValue(c.type));
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int type = 0; type <= 255; ++type) {
        const auto t = static_cast<uint8_t>(type);
        // These two packets are just their type byte. There is nothing to read from them, so they
        // have no place in the table.
        const bool bodiless = t == rawValue(StreamPacketType::keyFrameRequest) ||
                              t == rawValue(StreamPacketType::releaseAllInputs);
        const bool assigned = isHostPacketType(t) || isViewerPacketType(t);
        // The two sides must agree in both directions, so an unassigned number that turns up in
        // the table fails as well as an assigned one that is missing.
        EXPECT_EQ(covered.count(t) == 1, assigned && !bodiless) << type;
    }
}

TEST(StreamPackets, TypeRangesOfEachDirection) {
    struct Case {
        uint8_t type;
        bool fromHost;
        bool fromViewer;
    };
    // Picks the numbers on either side of each border: host types run from 1 to 12, viewer types
    // from 16 to 38, and 32 belongs to both. 13 and 15 lie in the gap between the ranges.
    const Case cases[] = {{0, false, false},  {1, true, false},   {12, true, false},
                          {13, false, false}, {15, false, false}, {16, false, true},
                          {31, false, true},  {32, true, true},   {38, false, true},
                          {39, false, false}, {255, false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isHostPacketType(c.type), c.fromHost) << int(c.type);
        EXPECT_EQ(isViewerPacketType(c.type), c.fromViewer) << int(c.type);
    }
}

// Pins the exact bytes, which a round trip cannot do: a builder and a reader that agreed on the
// wrong byte order would still read each other's packets. The packets with JSON bodies are checked
// in the next test instead.
TEST(StreamPackets, BuildersWriteTheWireBytes) {
    // A single recognisable byte is enough, as the payload is copied as it is. The two audio rows
    // use it as their payload too.
    const Bytes png{0xAA};
    const CursorPicture picture{.hotX = 1.0f, .hotY = -0.5f, .width = 32, .height = 16, .png = png};
    // Four 32-bit floats with the high byte first, in the order hotX, hotY, width, height: 1.0 is
    // 3F800000, -0.5 is BF000000, 32 is 42000000 and 16 is 41800000. Width and height travel as
    // floats although they are whole numbers.
    const Bytes floats{0x3F, 0x80, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x00,
                       0x42, 0x00, 0x00, 0x00, 0x41, 0x80, 0x00, 0x00};
    // Joins byte runs so that the expected packets can reuse the float block between a header and
    // the image byte.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes sps{0x67, 0x64};
    const Bytes pps{0x68};
    const Bytes vps{0x40};
    const Bytes nal{0x00, 0x00, 0x00, 0x01, 0x40};
    struct Case {
        const char* name;
        Bytes built;
        Bytes wire;
    };
    // Numbers of more than one byte are written with the high byte first, and signed ones in two's
    // complement. The width 1920 is 07 80, the rate 5500 is 15 7C, a delta of -32000 is 83 00 and
    // the gesture value -1500 is FA 24. Optional fields that are not set take no bytes, so a
    // pointer move without them ends after 5.
    const Case cases[] = {
        {"h264Config",
         *buildH264Config({.width = 1920, .height = 1080, .sps = sps, .pps = pps}),
         {0x01, 0x07, 0x80, 0x04, 0x38, 0x00, 0x02, 0x67, 0x64, 0x00, 0x01, 0x68}},
        {"hevcConfig",
         *buildHevcConfig({.width = 2, .height = 3, .vps = vps, .sps = sps, .pps = pps}),
         {0x09, 0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x40, 0x00, 0x02, 0x67, 0x64, 0x00, 0x01,
          0x68}},
        {"videoFrame",
         buildVideoFrame(kVideoFlagKeyFrame | kVideoFlagHevc, 0x00010203, nal),
         {0x02, 0x03, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x40}},
        // The ping 00 00 01 00 answered at 60 fps and 5500 kbit/s.
        {"pong", buildPong(0x00000100, 60, 5500), {0x03, 0x00, 0x00, 0x01, 0x00, 0x3C, 0x15, 0x7C}},
        {"cursorImage", buildCursorImage(picture), join({{0x04}, floats, {0xAA}})},
        {"audioPacket", buildAudioPacket(png), {0x05, 0xAA}},
        {"virtualDisplayState",
         buildVirtualDisplayState(true, true, VirtualDisplayPreset::fhd1080HiDPI),
         {0x06, 0x01, 0x01, 0x02}},
        {"lockState",
         buildLockState(
             {.locked = true, .hasHostCredential = false, .status = UnlockStatus::wrongPassword}),
         {0x07, 0x01, 0x00, 0x01}},
        {"standardCursor",
         buildStandardCursor(0xFFFFFFFF, 1),
         {0x0A, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"cachedCursorRef",
         buildCachedCursorRef(0x0A0B0C0D, 3),
         {0x0A, 0x10, 0x0A, 0x0B, 0x0C, 0x0D, 0x03}},
        {"cursorDefinition", buildCursorDefinition(0x01020304, 5, picture),
         join({{0x0A, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05}, floats, {0xAA}})},
        {"legacyCursorDefinition", buildLegacyCursorDefinition(6, picture),
         join({{0x0A, 0x01, 0x06}, floats, {0xAA}})},
        {"legacyCachedCursorRef", buildLegacyCachedCursorRef(9), {0x0A, 0x00, 0x09}},
        {"hostClipboard", buildHostClipboard("é"), {0x0C, 0xC3, 0xA9}},
        {"pointerMove",
         buildPointerMove({.x = 0x8000,
                           .y = 0xFFFF,
                           .delta = PointerDelta{.dx = -2, .dy = 300},
                           .buttons = 0x01,
                           .modifiers = 0x09,
                           .buttonEpoch = 7}),
         {0x10, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x2C, 0x01, 0x09, 0x07}},
        {"pointerMove without optional fields",
         buildPointerMove({.x = 1, .y = 2}),
         {0x10, 0x00, 0x01, 0x00, 0x02}},
        {"mouseButton",
         buildMouseButton({.button = 1,
                           .down = true,
                           .clickCount = 2,
                           .x = 0x0102,
                           .y = 0x0304,
                           .modifiers = 0x02,
                           .buttons = 0x02,
                           .buttonEpoch = 255}),
         {0x11, 0x01, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x02, 0x02, 0xFF}},
        {"scrollWheel",
         buildScrollWheel({.dx = -16,
                           .dy = 480,
                           .x = 1,
                           .y = 2,
                           .flags = 0x07,
                           .phases = ScrollPhases{.phase = 2, .momentum = 0},
                           .modifiers = 0x01}),
         {0x12, 0xFF, 0xF0, 0x01, 0xE0, 0x00, 0x01, 0x00, 0x02, 0x07, 0x02, 0x00, 0x01}},
        {"keyEvent",
         buildKeyEvent({.keyCode = 8, .down = true, .flags = 0x100000}),
         {0x13, 0x00, 0x08, 0x01, 0x00, 0x10, 0x00, 0x00}},
        {"qualityCoarse",
         buildQualityCoarse({.bitrateMbps = 8, .fps = 30, .scalePercent = 50}),
         {0x14, 0x08, 0x1E, 0x32}},
        {"keyFrameRequest", buildKeyFrameRequest(), {0x15}},
        {"ping", buildPing(0x00000100), {0x16, 0x00, 0x00, 0x01, 0x00}},
        {"clientClipboard", buildClientClipboard("€"), {0x17, 0xE2, 0x82, 0xAC}},
        {"audioToggle off", buildAudioToggle(false), {0x18, 0x00}},
        {"textInput", buildTextInput("ok"), {0x19, 'o', 'k'}},
        {"micPacket", buildMicPacket(png), {0x1A, 0xAA}},
        {"qualitySettings",
         buildQualitySettings({.bitrateKbps = 12000, .fps = 60, .scalePercent = 100}),
         {0x1B, 0x2E, 0xE0, 0x3C, 0x64}},
        {"virtualDisplayChange",
         buildVirtualDisplayChange({.enabled = true, .preset = VirtualDisplayPreset::qhd1440}),
         {0x1C, 0x01, 0x03}},
        {"unlockRequest", buildUnlockRequest("pw"), {0x1D, 'p', 'w'}},
        {"unlockRequest without password", buildUnlockRequest(""), {0x1D}},
        {"selectDisplay", buildSelectDisplay(0x01020304), {0x1E, 0x01, 0x02, 0x03, 0x04}},
        {"videoAck",
         buildVideoAck({.ptsMs = 0xFFFFFFFF, .rttMs = 150}),
         {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x96}},
        {"clientCapabilities", buildClientCapabilities(0x3B), {0x21, 0x3B}},
        {"relativeMove",
         buildRelativeMove({.dx = -32000, .dy = 32000, .buttons = 2, .modifiers = 0x10}),
         {0x22, 0x83, 0x00, 0x7D, 0x00, 0x02, 0x10}},
        {"gesture",
         buildGesture({.kind = GestureKind::magnify,
                       .value = -1500,
                       .phase = 2,
                       .x = 0x1000,
                       .y = 0x2000,
                       .modifiers = 0x08}),
         {0x23, 0x01, 0xFA, 0x24, 0x02, 0x10, 0x00, 0x20, 0x00, 0x08}},
        {"cursorRequest", buildCursorRequest(7), {0x24, 0x07}},
        {"releaseAllInputs", buildReleaseAllInputs(), {0x25}},
        {"matchWindow",
         buildMatchWindow({.width = 1280, .height = 800, .hiDpi = true, .refreshHz = 120}),
         {0x26, 0x05, 0x00, 0x03, 0x20, 0x01, 0x78}},
    };
    // EXPECT and not ASSERT, so one wrong layout does not hide the others; the name tells which
    // row failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.wire) << c.name;
}

// Compares parsed objects, so the keys may be written in any order but none may be missing, added
// or misspelt. The spelling of the text is checked separately at the end.
TEST(StreamPackets, JsonBodiesAreCompactObjectsWithTheGivenKeys) {
    const auto displayList = buildDisplayList(
        5, {{.id = 1, .name = "Built-in", .width = 1512, .height = 982, .isMain = true}});
    EXPECT_EQ(jsonBodyOf(displayList),
              json(R"({"selectedId":5,"displays":[{"id":1,"name":"Built-in","width":1512,)"
                   R"("height":982,"isMain":true}]})"));

    // The values are chosen to show the rounding to one decimal in both directions: 12.345 becomes
    // 12.3 and 16.66 becomes 16.7. The codec flag turns into the text H.264 or HEVC.
    const auto diagnostics = buildHostDiagnostics({.codecIsHevc = false,
                                                   .is444 = false,
                                                   .isHW = true,
                                                   .encoderID = "",
                                                   .encMs = 12.345,
                                                   .p99Ms = 16.66,
                                                   .fps = 60,
                                                   .kbps = 2500,
                                                   .vtDrop = 0});
    EXPECT_EQ(jsonBodyOf(diagnostics),
              json(R"({"inputV2":true,"udpBatch":true,"cursorV3":true,"fps120":true,)"
                   R"("codec":"H.264","is444":false,"isHW":true,"encoderID":"",)"
                   R"("encMs":12.3,"p99Ms":16.7,"fps":60,"kbps":2500,"vtDrop":0})"));

    const auto reply = buildPunchReply(
        {.sessionId = 7, .ip = "203.0.113.7", .port = 6089, .lanIp = "10.0.0.2", .lanPort = 6089});
    EXPECT_EQ(jsonBodyOf(reply),
              json(R"({"sessionId":7,"ip":"203.0.113.7","port":6089,"lanIp":"10.0.0.2",)"
                   R"("lanPort":6089})"));

    // The largest unsigned 32-bit session id has to appear as a positive number. The empty address
    // is still written as a key with an empty string.
    const auto request = buildPunchRequest({.sessionId = 4294967295,
                                            .ip = "",
                                            .port1 = 1,
                                            .port2 = 2,
                                            .endpoints = {{.ip = "10.0.0.3", .port = 3}},
                                            .lanIp = "10.0.0.3",
                                            .lanPort = 4});
    EXPECT_EQ(jsonBodyOf(request),
              json(R"({"sessionId":4294967295,"ip":"","port1":1,"port2":2,)"
                   R"("endpoints":[{"ip":"10.0.0.3","port":3}],"lanIp":"10.0.0.3","lanPort":4})"));

    // Finding no space or line break shows that the JSON is compact. This works because no value
    // used here contains a space, so a name such as "Built-in Retina" would break the check.
    for (const auto* packet : {&displayList, &diagnostics, &reply, &request}) {
        const std::string body(packet->begin() + 1, packet->end());
        EXPECT_EQ(body.find_first_of(" \n"), std::string::npos) << body;
    }
    // Integers stay integers on the wire.
    const std::string diagnosticsBody(diagnostics.begin() + 1, diagnostics.end());
    // Looks at the text because the parsed comparison says nothing about how a number is spelt.
    // The comma after 2500 rules out forms such as 2500.0, and it needs another key to follow this
    // one in the output.
    EXPECT_NE(diagnosticsBody.find("\"kbps\":2500,"), std::string::npos) << diagnosticsBody;
}

TEST(StreamPackets, DiagnosticsThatCannotBeWrittenAsJsonAreTheBareTypeByte) {
    // JSON has no form for NaN or infinity, so one of them in a single field is enough to leave
    // the whole body out.
    for (const double bad : {std::nan(""), HUGE_VAL}) {
        const auto packet = buildHostDiagnostics({.codecIsHevc = false,
                                                  .is444 = false,
                                                  .isHW = false,
                                                  .encoderID = "",
                                                  .encMs = bad,
                                                  .p99Ms = 1,
                                                  .fps = 0,
                                                  .kbps = 0,
                                                  .vtDrop = 0});
        EXPECT_EQ(packet, Bytes{0x0B});
        // The one-byte result is below the reader's minimum of 2, so the receiver drops it and
        // does not see an empty report.
        EXPECT_FALSE(readHostDiagnostics(packet));
    }
}

// Optional fields sit at the end of a packet and are recognised by its length alone. The test cuts
// one full packet at each length of interest and checks which fields appear.
TEST(StreamPackets, OptionalViewerFieldsAreReadOnlyFromTheirLength) {
    const auto move = buildPointerMove({.x = 1,
                                        .y = 2,
                                        .delta = PointerDelta{.dx = 3, .dy = 4},
                                        .buttons = 5,
                                        .modifiers = 6,
                                        .buttonEpoch = 7});
    // length, then which of delta, buttons, modifiers and epoch are read
    const std::tuple<size_t, bool, bool, bool, bool> moves[] = {
        {5, false, false, false, false}, {8, false, false, false, false},
        {9, true, false, false, false},  {10, true, true, false, false},
        {11, true, true, true, false},   {12, true, true, true, true}};
    // A field counts only when all its bytes are there. The delta occupies the bytes after the
    // first 5, so a packet of 8 holds three of its four bytes and must read without it, while 9 is
    // enough. Buttons, modifiers and epoch then add one byte each, up to 12.
    for (const auto& [length, delta, buttons, modifiers, epoch] : moves) {
        const auto read = readPointerMove(prefix(move, length));
        // Stops the test on a refusal, because the lines below dereference the result.
        ASSERT_TRUE(read) << length;
        EXPECT_EQ(read->x, 1);
        EXPECT_EQ(read->y, 2);
        EXPECT_EQ(read->delta.has_value(), delta) << length;
        EXPECT_EQ(read->buttons.has_value(), buttons) << length;
        EXPECT_EQ(read->modifiers.has_value(), modifiers) << length;
        EXPECT_EQ(read->buttonEpoch.has_value(), epoch) << length;
    }

    // The mandatory part is 8 bytes, followed by modifiers, buttons and epoch. The order differs
    // from a pointer move, where the buttons come before the modifiers.
    const auto button = buildMouseButton({.button = 0,
                                          .down = true,
                                          .clickCount = 1,
                                          .x = 0,
                                          .y = 0,
                                          .modifiers = 1,
                                          .buttons = 1,
                                          .buttonEpoch = 1});
    const std::tuple<size_t, bool, bool, bool> buttons[] = {{8, false, false, false},
                                                            {9, true, false, false},
                                                            {10, true, true, false},
                                                            {11, true, true, true}};
    for (const auto& [length, modifiers, mask, epoch] : buttons) {
        const auto read = readMouseButton(prefix(button, length));
        ASSERT_TRUE(read) << length;
        EXPECT_EQ(read->modifiers.has_value(), modifiers) << length;
        EXPECT_EQ(read->buttons.has_value(), mask) << length;
        EXPECT_EQ(read->buttonEpoch.has_value(), epoch) << length;
    }

    const auto pong = buildPong(1, 2, 3);
    EXPECT_FALSE(readPong(pong)->droppedPackets);
    // The builder writes 8 bytes, so the ninth is added by hand to show that the reader takes it
    // as the number of dropped packets.
    Bytes bridged = pong;
    bridged.push_back(17);
    EXPECT_EQ(readPong(bridged)->droppedPackets, std::optional<uint8_t>(17));

    const auto lock = buildLockState(
        {.locked = false, .hasHostCredential = true, .status = UnlockStatus::localVncUnavailable});
    // The status is the fourth byte. Without it the reader reports `none`, although the packet was
    // built with another status.
    EXPECT_EQ(readLockState(prefix(lock, 3))->status, UnlockStatus::none);
    EXPECT_EQ(readLockState(lock)->status, UnlockStatus::localVncUnavailable);

    const auto gesture = buildGesture(
        {.kind = GestureKind::magnify, .value = 1, .phase = 1, .x = 0, .y = 0, .modifiers = 3});
    // The modifiers are the tenth byte, so a gesture of 9 bytes reads without them.
    EXPECT_FALSE(readGesture(prefix(gesture, 9))->modifiers);
    EXPECT_EQ(readGesture(gesture)->modifiers, std::optional<uint8_t>(3));
}

TEST(StreamPackets, ScrollFlagsDecideContinuityUnitsAndPhases) {
    // Gives a scroll packet of 13 bytes whatever the flags are: type, four 16-bit numbers, the
    // flags at byte 10, two phase bytes and the modifiers. Cutting it or changing the flags then
    // isolates one rule at a time.
    const auto full = [](uint8_t flags) {
        return buildScrollWheel({.dx = 16,
                                 .dy = -32,
                                 .x = 0,
                                 .y = 0,
                                 .flags = flags,
                                 .phases = ScrollPhases{.phase = 1, .momentum = 2},
                                 .modifiers = 0x04});
    };
    struct Case {
        const char* name;
        Bytes packet;
        bool continuous;
        bool sixteenths;
        bool phases;
        bool modifiers;
    };
    // Bit 0x01 means continuous, 0x02 that the phase bytes count, and 0x04 sixteenths. A 9-byte
    // packet has no flags byte and is taken as continuous whole points. Phases need both their bit
    // and both bytes, so flags 0x03 give none at 11 bytes and some at 12. The modifiers stay at
    // byte 13 even when the phase bytes before them are ignored.
    const Case cases[] = {
        {"9 bytes: continuous points without phases", prefix(full(0x07), 9), true, false, false,
         false},
        {"flags 0: lines", prefix(full(0x00), 10), false, false, false, false},
        {"10 bytes with the phase bit but no phase bytes", prefix(full(0x03), 10), true, false,
         false, false},
        {"11 bytes: still no phases", prefix(full(0x03), 11), true, false, false, false},
        {"12 bytes with the phase bit", prefix(full(0x03), 12), true, false, true, false},
        {"13 bytes of a line scroll: phase bytes ignored", full(0x00), false, false, false, true},
        {"13 bytes of a precise scroll", full(0x07), true, true, true, true},
        {"continuous in sixteenths without the phase bit", full(0x05), true, true, false, true},
        {"lines with phases", full(0x02), false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readScrollWheel(c.packet);
        ASSERT_TRUE(read);
        // The deltas come back as sent in every case, including those in sixteenths. Scaling them
        // is left to the caller, who has to ask inSixteenths().
        EXPECT_EQ(read->dx, 16);
        EXPECT_EQ(read->dy, -32);
        EXPECT_EQ(read->isContinuous(), c.continuous);
        EXPECT_EQ(read->inSixteenths(), c.sixteenths);
        EXPECT_EQ(read->phases.has_value(), c.phases);
        EXPECT_EQ(read->modifiers.has_value(), c.modifiers);
    }
    // The table checks only that phases are present; this checks that the two bytes are not
    // exchanged.
    EXPECT_EQ(readScrollWheel(full(0x07))->phases, (ScrollPhases{.phase = 1, .momentum = 2}));
}

TEST(StreamPackets, ReadersGiveTheMeaningOfLooseValues) {
    // A click count of 0 is a single click.
    EXPECT_EQ(readMouseButton(Bytes{0x11, 0, 1, 0, 0, 0, 0, 0})->clickCount, 1);
    // A preset index the host does not know selects the 1080p preset; the viewer keeps its own.
    EXPECT_EQ(readVirtualDisplayChange(Bytes{0x1C, 1, 7})->preset, VirtualDisplayPreset::fhd1080);
    // The viewer's reader accepts the packet and leaves just the preset unset, so the supported
    // and enabled bytes next to it are not lost.
    EXPECT_EQ(readVirtualDisplayState(Bytes{0x06, 1, 1, 9})->preset, std::nullopt);
    // Any non-zero byte is true.
    EXPECT_TRUE(readAudioToggle(Bytes{0x18, 0x80})->enabled);
    // Width, height and refresh rate are 0 here, and the packet still reads: the reader sets no
    // lower bound on them.
    EXPECT_TRUE(readMatchWindow(Bytes{0x26, 0, 0, 0, 0, 2, 0})->hiDpi);
    EXPECT_TRUE(readKeyEvent(Bytes{0x13, 0, 0, 9, 0, 0, 0, 0})->down);
    // A ping longer than 5 bytes still reads its first four.
    EXPECT_EQ(readPing(Bytes{0x16, 0, 0, 1, 0, 0xEE})->stamp, 0x100u);
}

TEST(StreamPackets, ParameterSetsAreReadOnlyWhenTheirLengthsFit) {
    // Type, width and height take 5 bytes and the SPS length 2, which leaves one byte where the
    // PPS length needs two.
    EXPECT_FALSE(readH264Config(Bytes{0x01, 0, 1, 0, 1, 0, 0, 0}));  // 8 bytes
    // With one more byte both lengths are complete and both are 0. Empty parameter sets are
    // accepted.
    EXPECT_TRUE(readH264Config(Bytes{0x01, 0, 1, 0, 1, 0, 0, 0, 0}));
    // SPS length 10 with only two bytes after it.
    EXPECT_FALSE(readH264Config(Bytes{0x01, 0, 1, 0, 1, 0, 10, 0x67, 0x64, 0, 0}));
    // An SPS that reaches the end, leaving no room for the PPS length.
    EXPECT_FALSE(readH264Config(Bytes{0x01, 0, 1, 0, 1, 0, 2, 0x67, 0x64}));
    // After the two SPS bytes a single byte is left, half of the PPS length, so the packet is
    // refused.
    EXPECT_FALSE(readH264Config(Bytes{0x01, 0, 1, 0, 1, 0, 2, 0x67, 0x64, 0}));
    // Three lengths of 2 bytes after the first 5 need 11 bytes even when all the sets are empty.
    EXPECT_FALSE(readHevcConfig(Bytes{0x09, 0, 1, 0, 1, 0, 0, 0, 0, 0}));  // 10 bytes
    // VPS 1 byte, SPS claims 4 with one there.
    EXPECT_FALSE(readHevcConfig(Bytes{0x09, 0, 1, 0, 1, 0, 1, 0x40, 0, 4, 0x42, 0, 0}));
    // A VPS, then an SPS, that reach the end.
    EXPECT_FALSE(readHevcConfig(Bytes{0x09, 0, 1, 0, 1, 0, 4, 0x40, 0x01, 0x0C, 0x01, 0}));
    // The VPS is empty and the SPS takes its two bytes, after which one byte remains for the PPS
    // length.
    EXPECT_FALSE(readHevcConfig(Bytes{0x09, 0, 1, 0, 1, 0, 0, 0, 2, 0x42, 0x01, 0}));

    // A set's length is written in 16 bits, so 65535 bytes is the most it can describe. At 65536
    // the length would wrap to 0, and the builder returns nothing instead; callers must therefore
    // check its result before using it.
    const Bytes largest(65535, 0x42);
    const Bytes tooLarge(65536, 0x42);
    EXPECT_TRUE(buildH264Config({.width = 1, .height = 1, .sps = largest, .pps = kPps}));
    EXPECT_FALSE(buildH264Config({.width = 1, .height = 1, .sps = tooLarge, .pps = kPps}));
    EXPECT_FALSE(
        buildHevcConfig({.width = 1, .height = 1, .vps = kVps, .sps = kSps, .pps = tooLarge}));
}

TEST(StreamPackets, CursorUpdatesOfAnUnassignedKindDoNotRead) {
    Bytes packet = buildCursorDefinition(1, 1, kPicture);
    // Overwrites the kind byte with 2, which none of the five kinds uses. The rest of the packet
    // is a complete definition, so the kind is the sole reason for the refusal.
    packet[1] = 2;
    EXPECT_FALSE(readCursorUpdate(packet));
    // A legacy cached reference without its id byte, one short of the minimum of 3.
    EXPECT_FALSE(readCursorUpdate(Bytes{0x0A, 0x00}));
}

TEST(StreamPackets, CursorPicturesWhoseHotSpotIsNotAFiniteNumberDoNotRead) {
    const float nan = std::nanf("");
    const float inf = HUGE_VALF;
    // Puts the bad number in one coordinate at a time with a plain 1 in the other, so a check on
    // hotX or hotY alone would not pass.
    const std::pair<float, float> spots[] = {{nan, 1}, {1, nan}, {inf, 1}, {1, -inf}};
    for (const auto& [x, y] : spots) {
        CursorPicture picture = kPicture;
        picture.hotX = x;
        picture.hotY = y;
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        // These are the three packets that carry a picture, and all of them must apply the same
        // rule.
        EXPECT_FALSE(readCursorImage(buildCursorImage(picture)));
        EXPECT_FALSE(readCursorUpdate(buildCursorDefinition(1, 1, picture)));
        EXPECT_FALSE(readCursorUpdate(buildLegacyCursorDefinition(1, picture)));
    }
    // A spot off the picture is still a point; the viewer keeps it within what it draws.
    CursorPicture outside = kPicture;
    // Both values are finite and lie far outside the 32 by 24 picture, one of them negative. The
    // reader checks for finite numbers, not for a range, so whoever draws the cursor must do the
    // limiting.
    outside.hotX = -40;
    outside.hotY = 1e30f;
    EXPECT_TRUE(readCursorImage(buildCursorImage(outside)));
    EXPECT_TRUE(readCursorUpdate(buildCursorDefinition(1, 1, outside)));
}

// Separates three outcomes: nullopt when the body is not a JSON object, an update with unset
// members when a key is missing or unusable, and a list without the entries that could not be
// used.
TEST(StreamPackets, DisplayListReadsUsableEntriesAndLeavesTheRest) {
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<DisplayListUpdate> expected;
    };
    // A selection of -3 becomes 0, but 4294967296, one more than 32 bits hold, leaves it unset. A
    // number among the displays discards the whole list, while an object with a missing name, a
    // text as its width or a width of 10.5 loses just itself. The entry with id -1 is kept with id
    // 0, its width 1.0 counts as whole, and isMain 1 is not a boolean and reads as false.
    const Case cases[] = {
        {"not JSON", "{\"selectedId\":", std::nullopt},
        {"not an object", "[1,2]", std::nullopt},
        {"empty object", "{}", DisplayListUpdate{}},
        {"negative selection", R"({"selectedId":-3})",
         DisplayListUpdate{.selectedId = 0, .displays = std::nullopt}},
        {"selection beyond 32 bits", R"({"selectedId":4294967296})", DisplayListUpdate{}},
        {"wrong types", R"({"selectedId":"1","displays":{"id":1}})", DisplayListUpdate{}},
        {"an array holding a non-object",
         R"({"displays":[{"id":1,"name":"A","width":1,"height":1},7]})", DisplayListUpdate{}},
        {"entries",
         R"({"displays":[{"id":1,"name":"A","width":10,"height":20},)"
         R"({"id":2,"name":"B","width":"wide","height":20},)"
         R"({"id":3,"width":10,"height":20},)"
         R"({"id":-1,"name":"C","width":1.0,"height":2,"isMain":1},)"
         R"({"id":4,"name":"D","width":10.5,"height":20},)"
         R"({"id":5,"name":"E","width":3,"height":4,"isMain":true}]})",
         DisplayListUpdate{
             .selectedId = std::nullopt,
             .displays =
                 std::vector<RemoteDisplayInfo>{
                     {.id = 1, .name = "A", .width = 10, .height = 20, .isMain = false},
                     {.id = 0, .name = "C", .width = 1, .height = 2, .isMain = false},
                     {.id = 5, .name = "E", .width = 3, .height = 4, .isMain = true}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readDisplayList(withBody(0x08, c.body)), c.expected) << c.name;
}

TEST(StreamPackets, HostDiagnosticsReadsOnlyKeysOfTheirType) {
    const auto report = readHostDiagnostics(withBody(
        0x0B, R"({"udpBatch":"yes","encMs":3,"p99Ms":"9","vtDrop":2.5,"codec":"HEVC","isHW":0,)"
              R"("fps":59})"));
    ASSERT_TRUE(report);
    // A whole 3 is accepted where a decimal is expected, but 2.5 is not accepted for vtDrop, nor 0
    // for a boolean. Such keys keep their default and do not make the report unreadable.
    EXPECT_EQ(*report, (HostDiagnosticsReport{.codec = "HEVC", .encMs = 3.0, .fps = 59}));
    EXPECT_FALSE(readHostDiagnostics(withBody(0x0B, "\"text\"")));
}

// A request needs a usable session id and nothing else. Other values are limited, defaulted or
// dropped one by one.
TEST(StreamPackets, PunchRequestTakesUsableValuesAndDropsTheRest) {
    const auto request = readPunchRequest(withBody(
        0x20,
        R"({"sessionId":7,"ip":5,"port1":70000,"port2":-4,"lanIp":"192.168.1.5","lanPort":1.5,)"
        R"("endpoints":[{"ip":"1.2.3.4","port":9},{"ip":"","port":9},{"ip":"5.6.7.8","port":0},)"
        R"({"ip":"5.6.7.8","port":65536},"x",{"ip":"9.9.9.9","port":"9"},)"
        R"({"ip":"10.0.0.1","port":65535}]})"));
    ASSERT_TRUE(request);
    // Whole ports out of range are limited, 70000 to 65535 and -4 to 0, while 1.5 is not whole and
    // gives 0. An endpoint needs an address and a whole port from 1 to 65535, so just the first
    // and the last remain, in their order. Unlike in the display list, a text among the endpoints
    // does not discard the others.
    EXPECT_EQ(*request, (PunchRequest{.sessionId = 7,
                                      .ip = "",
                                      .port1 = 65535,
                                      .port2 = 0,
                                      .endpoints = {{.ip = "1.2.3.4", .port = 9},
                                                    {.ip = "10.0.0.1", .port = 65535}},
                                      .lanIp = "192.168.1.5",
                                      .lanPort = 0}));

    EXPECT_EQ(readPunchRequest(withBody(0x20, R"({"sessionId":9})")),
              (PunchRequest{.sessionId = 9}));
    // These have no session id, one of the wrong type, or a body that is not a JSON object; the
    // last is not JSON at all, since its key has no quotes.
    for (const char* dropped : {R"({"ip":"1.2.3.4"})", R"({"sessionId":"7"})",
                                R"({"sessionId":null})", "[7]", "{sessionId:7}"})
        EXPECT_FALSE(readPunchRequest(withBody(0x20, dropped))) << dropped;
}

TEST(StreamPackets, PunchReplyWithoutPortsPointsAtTheDatagramPort) {
    EXPECT_EQ(
        readPunchReply(withBody(0x20, R"({"sessionId":3,"ip":"203.0.113.9"})")),
        (PunchReply{
            .sessionId = 3, .ip = "203.0.113.9", .port = 6089, .lanIp = "", .lanPort = 6089}));
    // The default of 6089 is for missing ports. A port that is present but out of range is limited
    // instead, so -1 gives 0 and 99999 gives 65535.
    EXPECT_EQ(readPunchReply(withBody(0x20, R"({"sessionId":3,"port":-1,"lanPort":99999})")),
              (PunchReply{.sessionId = 3, .ip = "", .port = 0, .lanIp = "", .lanPort = 65535}));
    // The default ports do not make up for a missing session id.
    EXPECT_FALSE(readPunchReply(withBody(0x20, "{}")));
}

// Texts of `count` ASCII letters followed by one character whose UTF-8 form straddles or ends
// at the 65,536-byte limit.
QString lettersThen(int count, const QString& character) {
    // The UTF-8 length is `count` plus the bytes of the character: 65534 letters and a 3-byte one
    // make 65537, one more than the limit.
    return QString(count, QChar('a')) + character;
}

TEST(StreamPackets, ClipboardTextIsCutAtTheLastWholeCharacterWithinTheLimit) {
    const QString euro = "€";  // 3 bytes
    const QString grin = "😀";  // 4 bytes
    struct Case {
        const char* name;
        QString text;
        size_t bodyLength;
    };
    // Walks the limit through each position inside a 3-byte and a 4-byte character. With 65534
    // letters and the euro sign, two of its three bytes would fit; the cut goes back to 65534 so
    // that no partial character is sent, which the reader would refuse as invalid UTF-8.
    const Case cases[] = {
        {"70,000 ASCII characters", QString(70000, QChar('x')), 65536},
        {"3-byte character ending at the limit", lettersThen(65533, euro), 65536},
        {"limit after 2 bytes of a 3-byte character", lettersThen(65534, euro), 65534},
        {"limit after 1 byte of a 3-byte character", lettersThen(65535, euro), 65535},
        {"4-byte character ending at the limit", lettersThen(65532, grin), 65536},
        {"limit after 3 bytes of a 4-byte character", lettersThen(65533, grin), 65533},
        {"limit after 2 bytes of a 4-byte character", lettersThen(65534, grin), 65534},
        {"limit after 1 byte of a 4-byte character", lettersThen(65535, grin), 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray utf8 = c.text.toUtf8();
        // Derived from the original text and not from the builder. It needs a bodyLength that
        // falls between two characters, otherwise the decoded text would end in a replacement
        // character.
        const QString expected =
            QString::fromUtf8(utf8.first(static_cast<qsizetype>(c.bodyLength)));
        const auto fromHost = buildHostClipboard(c.text);
        const auto fromViewer = buildClientClipboard(c.text);
        // The limit applies to the body, so the type byte comes on top. Both directions use the
        // same limit.
        EXPECT_EQ(fromHost.size(), 1 + c.bodyLength);
        EXPECT_EQ(fromViewer.size(), 1 + c.bodyLength);
        EXPECT_EQ(readHostClipboard(fromHost), expected);
        EXPECT_EQ(readClientClipboard(fromViewer), expected);
    }
}

TEST(StreamPackets, UnlockPasswordIsCutAtAWholeCharacterSoTheHostStillReadsIt) {
    // 127 letters and a 3-byte character make 130 bytes against a limit of 128. Cutting at 128
    // would leave one byte of the character, and the host would then read no password at all, so
    // the cut falls at 127.
    EXPECT_EQ(readUnlockRequest(buildUnlockRequest(lettersThen(127, "€")))->password,
              QString(127, QChar('a')));
    EXPECT_EQ(buildUnlockRequest(QString(200, QChar('p'))).size(), 1u + 128u);
    // A packet without a body is still a request, with the password unset. It is not the same as a
    // packet that does not read.
    EXPECT_EQ(readUnlockRequest(Bytes{0x1D}), (UnlockRequest{.password = std::nullopt}));
}

TEST(StreamPackets, TextsThatAreNotUtf8AreRefused) {
    const Bytes invalidBodies[] = {
        {0x80},                    // a lone continuation byte
        {'a', 0xE2, 0x82},         // a character cut short
        {0xED, 0xA0, 0x80},        // a surrogate
        {0xC0, 0xAF},              // an overlong '/'
        {0xF4, 0x90, 0x80, 0x80},  // beyond U+10FFFF
        {'a', 0xFF},
    };
    for (const auto& body : invalidBodies) {
        // Captures the body by reference, which is fine because it is called only within this pass
        // of the loop.
        auto packet = [&body](uint8_t type) { return withBody(type, body); };
        EXPECT_FALSE(readHostClipboard(packet(0x0C)));
        EXPECT_FALSE(readClientClipboard(packet(0x17)));
        EXPECT_FALSE(readTextInput(packet(0x19)));
        // An unreadable password asks the host to use its own.
        EXPECT_EQ(readUnlockRequest(packet(0x1D)), (UnlockRequest{.password = std::nullopt}));
    }
}

TEST(StreamPackets, EmptyAndMarkedTexts) {
    // An empty text from the viewer is a valid message, while an empty one from the host, checked
    // below, is refused.
    EXPECT_EQ(readClientClipboard(Bytes{0x17}), QString());  // empties the host clipboard
    EXPECT_FALSE(readTextInput(Bytes{0x19}));
    EXPECT_FALSE(readHostClipboard(Bytes{0x0C}));
    // U+FEFF at the start is part of the copied text. A decoder that took it for a byte order mark
    // would drop it and return just "x".
    const QString marked = QString(QChar(0xFEFF)) + "x";
    EXPECT_EQ(readClientClipboard(buildClientClipboard(marked)), marked);
}

// Turns the two flags into a word so that a failure names the recipients. The result is a C
// string, so callers have to compare it with EXPECT_STREQ; EXPECT_EQ would compare addresses.
const char* recipientsName(BroadcastRecipients r) {
    // Both flags have to be tested first, since the single checks below would also match.
    if (r.streamSubscribers && r.controlSubscribers)
        return "stream+control";
    if (r.streamSubscribers)
        return "stream";
    if (r.controlSubscribers)
        return "control";
    return "none";
}

TEST(StreamPackets, RoutingClassOfEveryType) {
    // Lists the types that do not go with the stream. Everything else, including viewer types and
    // unassigned numbers, is expected to fall back to the stream class.
    const std::map<int, StreamRoutingClass> exceptions{
        {6, StreamRoutingClass::state},      {7, StreamRoutingClass::state},
        {8, StreamRoutingClass::state},      {11, StreamRoutingClass::state},
        {12, StreamRoutingClass::clipboard}, {4, StreamRoutingClass::cursor},
        {10, StreamRoutingClass::cursor}};
    for (int type = 0; type <= 255; ++type) {
        const auto it = exceptions.find(type);
        const auto expected = it == exceptions.end() ? StreamRoutingClass::stream : it->second;
        EXPECT_EQ(routingClassOf(Bytes{static_cast<uint8_t>(type), 0}), expected) << type;
    }
    // An empty packet has no type byte to look at and must give the default class rather than read
    // past its end.
    EXPECT_EQ(routingClassOf(Bytes{}), StreamRoutingClass::stream);
}

TEST(StreamPackets, BroadcastRecipientsForEachMixOfSubscribers) {
    struct Case {
        const char* name;
        // Datagram subscribers are counted within `stream` as well: one datagram viewer is stream
        // 1 and datagram 1, and a WebSocket viewer beside it makes stream 2.
        SubscriberCounts counts;
        const char* cursor;
        const char* clipboard;
        bool cursorOnlyToStream;  // also keeps the cached cursor from a joining control channel
    };
    // Clipboard packets go to the control subscribers if there are some, otherwise to the stream.
    // Cursor packets follow the same rule, except when all stream subscribers use datagrams: then
    // they go to the stream even with a control channel present. One WebSocket among them, as in
    // stream 2 and datagram 1, brings the cursor back to control.
    const Case cases[] = {
        {"WebSocket stream and control",
         {.stream = 1, .datagram = 0, .control = 1},
         "control",
         "control",
         false},
        {"WebSocket stream only",
         {.stream = 1, .datagram = 0, .control = 0},
         "stream",
         "stream",
         false},
        {"datagram and control",
         {.stream = 1, .datagram = 1, .control = 1},
         "stream",
         "control",
         true},
        {"datagram only", {.stream = 1, .datagram = 1, .control = 0}, "stream", "stream", true},
        {"datagram, WebSocket and control",
         {.stream = 2, .datagram = 1, .control = 1},
         "control",
         "control",
         false},
        {"datagram and WebSocket",
         {.stream = 2, .datagram = 1, .control = 0},
         "stream",
         "stream",
         false},
        {"two datagrams and control",
         {.stream = 2, .datagram = 2, .control = 1},
         "stream",
         "control",
         true},
        {"control only", {.stream = 0, .datagram = 0, .control = 2}, "control", "control", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packets here are a lone type byte, which shows that the recipients depend on the
        // type and the counts and not on the body.
        for (const uint8_t cursorType : {uint8_t{4}, uint8_t{10}})
            EXPECT_STREQ(recipientsName(broadcastRecipients(Bytes{cursorType}, c.counts)),
                         c.cursor);
        EXPECT_STREQ(recipientsName(broadcastRecipients(Bytes{12}, c.counts)), c.clipboard);
        // State packets address both groups whatever the counts are, even when one group is empty.
        for (const uint8_t stateType : {uint8_t{6}, uint8_t{7}, uint8_t{8}, uint8_t{11}})
            EXPECT_STREQ(recipientsName(broadcastRecipients(Bytes{stateType}, c.counts)),
                         "stream+control");
        // Stream packets stay addressed to the stream subscribers even when only control channels
        // are connected. The empty packet follows its default class.
        for (const Bytes& streamPacket : {Bytes{1}, Bytes{2}, Bytes{5}, Bytes{9}, Bytes{}})
            EXPECT_STREQ(recipientsName(broadcastRecipients(streamPacket, c.counts)), "stream");
        EXPECT_EQ(cursorGoesOnlyToStreamSubscribers(c.counts), c.cursorOnlyToStream);
    }
}

TEST(StreamPackets, CompactModifiersMapToKeyboardFlags) {
    const std::pair<uint8_t, uint32_t> pairs[] = {
        {0x01, 0x20000},   // shift
        {0x02, 0x40000},   // control
        {0x04, 0x80000},   // option
        {0x08, 0x100000},  // command
        {0x10, 0x10000},   // caps lock
        {0x20, 0x800000},  // function
    };
    // Each flag is checked alone in both directions, so an exchanged pair shows up here; the round
    // trip below would not notice it.
    for (const auto& [compact, keyboard] : pairs) {
        EXPECT_EQ(expandCompactModFlags(compact), keyboard) << int(compact);
        EXPECT_EQ(encodeCompactModFlags(keyboard), compact) << keyboard;
    }
    // The 64 values are all the combinations of the six compact bits, so no flag may disturb
    // another.
    for (int compact = 0; compact < 64; ++compact)
        EXPECT_EQ(encodeCompactModFlags(expandCompactModFlags(static_cast<uint8_t>(compact))),
                  compact);
    // The top two bits have no meaning and are dropped, not refused.
    EXPECT_EQ(expandCompactModFlags(0xC0), 0u);
    // Keyboard flags without a compact bit disappear, so encoding and expanding again can lose
    // some of what was there.
    EXPECT_EQ(encodeCompactModFlags(KeyboardEventFlags::numericPad | 0x1 | 0x400000), 0);
    // 0xBF0000 is the six mapped flags plus 0x200000, which has no compact bit. The six give 0x3F
    // and the seventh is lost.
    EXPECT_EQ(encodeCompactModFlags(0xBF0000), 0x3F);  // the seven bits a viewer sends
    // The mask equals the six keyboard flags of the table added up: 0x1F0000 for the first five
    // and 0x800000 for function.
    EXPECT_EQ(KeyboardEventFlags::modifiers, 0x9F0000u);
}

TEST(StreamPackets, CapabilityBitsGiveTheHostsSupportFlags) {
    struct Case {
        uint8_t bits;
        ClientSupport support;
    };
    // The bits are independent except for one: 0x04 counts only together with 0x01. Alone it gives
    // no support at all, and 0x05 gives both HEVC flags. The value 0x3B is 0x3F without that bit,
    // and just hevc444 goes with it. The top two bits, 0xC0, are ignored, so a viewer that sets
    // them is still understood.
    const Case cases[] = {
        {0x3F,
         {.hevc = true,
          .hevc444 = true,
          .cursorCache = true,
          .inputV2 = true,
          .cursorV3 = true,
          .fps120 = true}},
        {0x3B,
         {.hevc = true,
          .hevc444 = false,
          .cursorCache = true,
          .inputV2 = true,
          .cursorV3 = true,
          .fps120 = true}},
        {0x04, {}},  // 4:4:4 without HEVC
        {0x05, {.hevc = true, .hevc444 = true}},
        {0x02, {.cursorCache = true}},
        {0x10, {.cursorV3 = true}},
        {0xC0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clientSupportFromBits(c.bits), c.support) << int(c.bits);
}

}  // namespace
}  // namespace stream
