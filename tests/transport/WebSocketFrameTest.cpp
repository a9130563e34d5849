/*
 * Feeds literal byte sequences to the WebSocket frame parser and checks the fields or the refusal
 * that comes back. Each parse gets one buffer and keeps nothing between calls, so the tests are
 * independent of each other. The server's encoder is checked against literal headers and then
 * against the parser. The cases move from well-formed frames through the three length forms to
 * cut-off input, oversized lengths and control frames.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "base/Bytes.h"
#include "transport/BridgeHttp.h"
#include "transport/WebSocketFrame.h"

using namespace transport::websocket;
using transport::bridgehttp::websocketAccept;
using Status = ParsedFrame::Status;

namespace {

// Takes ints because a value such as 0x81 in a braced list of char would be a narrowing error
// where char is signed. The cast keeps the low eight bits, so 0x81 becomes that one byte.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

ParsedFrame parse(const QByteArray& data, uint64_t limit = kMaxSessionFramePayload) {
    return parseFrame(data.constData(), static_cast<std::size_t>(data.size()), limit);
}

}  // namespace

TEST(WebSocketFrame, AcceptKeyOfTheProtocolsOwnExample) {
    EXPECT_EQ(websocketAccept(QStringLiteral("dGhlIHNhbXBsZSBub25jZQ==")),
              QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

TEST(WebSocketFrame, ReadsTheProtocolsExampleFrames) {
    struct Case {
        const char* name;
        QByteArray wire;
        uint8_t opcode;
        QByteArray payload;
        // Rows that leave this out describe a final frame; only the two fragments that expect more
        // to follow set it to false.
        bool fin = true;
    };
    const Case cases[] = {
        {"unmasked text", bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), kOpcodeText, "Hello"},
        {"masked text", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         kOpcodeText, "Hello"},
        {"first fragment", bytes({0x01, 0x03, 'H', 'e', 'l'}), kOpcodeText, "Hel", false},
        {"continuation", bytes({0x80, 0x02, 'l', 'o'}), kOpcodeContinuation, "lo"},
        {"middle continuation", bytes({0x00, 0x01, 'l'}), kOpcodeContinuation, "l", false},
        {"unmasked ping", bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), kOpcodePing, "Hello"},
        {"masked pong", bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         kOpcodePong, "Hello"},
        // Eight bytes unmasked at once, then a tail of five.
        {"masked 13 bytes",
         bytes({0x82, 0x8d, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58, 0x9f, 0x4d, 0x51,
                0x58, 0x9f, 0x4d, 0x51, 0x58}),
         kOpcodeBinary, "Helloelloello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedFrame frame = parse(c.wire);
        // Ends the whole test, not just this row, because the fields below are worth comparing
        // only for a complete frame.
        ASSERT_EQ(frame.status, Status::frame);
        EXPECT_EQ(frame.fin, c.fin);
        EXPECT_EQ(frame.opcode, c.opcode);
        EXPECT_EQ(frame.payload, c.payload);
        // The length covers header, key and payload, which is what a reader must drop to reach the
        // next frame: 2 + 4 + 5 = 11 for the masked text.
        EXPECT_EQ(frame.frameLength, static_cast<std::size_t>(c.wire.size()));
    }
}

TEST(WebSocketFrame, ServerFramesUseTheShortestLengthForm) {
    struct Case {
        int length;
        QByteArray header;
    };
    // Both sides of each switch are here: 125 still fits the second byte, 126 to 65535 use the
    // marker 126 and two bytes, and 65536 needs 127 and eight. The row for 256 (0x01, 0x00) also
    // pins the byte order.
    const Case cases[] = {
        {0, bytes({0x82, 0x00})},
        {125, bytes({0x82, 125})},
        {126, bytes({0x82, 126, 0x00, 126})},
        {256, bytes({0x82, 0x7E, 0x01, 0x00})},
        {65535, bytes({0x82, 126, 0xFF, 0xFF})},
        {65536, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const QByteArray payload(c.length, 'x');
        const QByteArray frame = encodeServerFrame(kOpcodeBinary, base::asBytes(payload));
        EXPECT_EQ(frame.left(c.header.size()), c.header);
        EXPECT_EQ(frame.mid(c.header.size()), payload);
        // What the server writes, it reads back.
        const ParsedFrame back = parse(frame);
        ASSERT_EQ(back.status, Status::frame);
        EXPECT_EQ(back.payload, payload);
    }
}

TEST(WebSocketFrame, MaskedLongFormsAndLengthsNotInShortestForm) {
    // Four different bytes, so a payload unmasked from the wrong key position cannot come out
    // right by chance.
    const uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    auto masked = [&](const QByteArray& header, const QByteArray& payload) {
        QByteArray wire = header;
        wire.append(reinterpret_cast<const char*>(key), 4);
        for (qsizetype i = 0; i < payload.size(); ++i) {
            wire.append(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ key[i % 4]));
        }
        return wire;
    };
    QByteArray payload126(126, '\0');
    // Filled below with i * 7 cut to a byte. As 7 is odd, each run of 256 positions holds every
    // byte value once.
    QByteArray payload65536(65536, '\0');
    for (int i = 0; i < 65536; ++i)
        payload65536[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 126; ++i)
        payload126[i] = static_cast<char>(i);

    EXPECT_EQ(parse(masked(bytes({0x82, 0x80 | 126, 0x00, 126}), payload126)).payload, payload126);
    EXPECT_EQ(
        parse(masked(bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}), payload65536)).payload,
        payload65536);
    // A 3-byte payload announced in the 64-bit form is still read.
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'})).payload,
              QByteArray("abc"));
}

TEST(WebSocketFrame, WaitsForEveryByteOfAFrame) {
    const QByteArray wire =
        bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    // Cuts of 0 and 1 stop inside the header, 2 to 5 inside the key and 6 to 10 inside the
    // payload. Empty input is thus incomplete too, not an error.
    for (qsizetype cut = 0; cut < wire.size(); ++cut) {
        EXPECT_EQ(parse(wire.left(cut)).status, Status::incomplete) << cut;
    }
    // Here the length field itself is cut: one of its two bytes is present, and in the next line
    // three of eight.
    EXPECT_EQ(parse(bytes({0x82, 126, 0x01})).status, Status::incomplete);
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0})).status, Status::incomplete);
}

TEST(WebSocketFrame, RefusesLengthsBeyondTheLimitWithoutWaitingForThem) {
    // The limit has to be compared before any header size is added. For the all-ones length below,
    // such a sum would wrap round to a small number and pass.
    EXPECT_EQ(parse(bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})).status, Status::tooLarge);
    EXPECT_EQ(parse(bytes({0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).status,
              Status::tooLarge);
    // 16 MiB + 1 announced; exactly 16 MiB is only incomplete.
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0x01})).status, Status::tooLarge);
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0x00})).status, Status::incomplete);
}

TEST(WebSocketFrame, ControlFramesCarryAtMost125Bytes) {
    struct Case {
        uint8_t opcode;
        int length;
        Status status;
    };
    const Case cases[] = {
        {kOpcodePing, 125, Status::frame},      {kOpcodePing, 126, Status::tooLarge},
        {kOpcodePong, 126, Status::tooLarge},   {kOpcodeClose, 126, Status::tooLarge},
        {kOpcodePing, 65536, Status::tooLarge}, {kOpcodeBinary, 126, Status::frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.opcode} << " of " << c.length);
        // The encoder does not enforce the control frame limit, which is what lets it build the
        // overlong pings and closes needed here.
        const QByteArray frame =
            encodeServerFrame(c.opcode, base::asBytes(QByteArray(c.length, 'p')));
        // The binary row of 126 bytes passes, so the refusal depends on the opcode. Headers are 2
        // + 2 = 4 bytes for a length of 126 and 2 + 8 = 10 for 65536, so the cut below leaves no
        // payload.
        EXPECT_EQ(parse(frame).status, c.status);
        // A control frame that is too long is refused on its header alone.
        if (c.status == Status::tooLarge)
            EXPECT_EQ(parse(frame.left(c.length > 0xFFFF ? 10 : 4)).status, Status::tooLarge);
    }
}
