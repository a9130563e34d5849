/*
 * Writes unmasked server frames and reads frames from the start of a byte buffer, keeping no state
 * between calls. Encoding puts the header in a fixed array first and then appends the payload
 * behind it. Parsing takes the length field, the size limits, the completeness check and the
 * unmasking in that order, so the payload is copied once the whole frame is known to be here.
 */
#include "transport/WebSocketFrame.h"

#include <cstring>

namespace transport::websocket {

std::size_t encodeServerFrameHeader(uint8_t opcode, uint64_t length,
                                    uint8_t (&out)[kMaxServerFrameHeader]) {
    out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    // The length picks the form: 125 fits into the second byte, 126 becomes 7E 00 7E (marker, then
    // two bytes, high one first), and 65536 needs the eight-byte form.
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    }
    return 10;
}

QByteArray encodeServerFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    uint8_t header[kMaxServerFrameHeader];
    const std::size_t headerLength = encodeServerFrameHeader(opcode, payload.size(), header);
    QByteArray frame;
    frame.reserve(static_cast<qsizetype>(headerLength + payload.size()));
    frame.append(reinterpret_cast<const char*>(header), static_cast<qsizetype>(headerLength));
    frame.append(reinterpret_cast<const char*>(payload.data()),
                 static_cast<qsizetype>(payload.size()));
    return frame;
}

ParsedFrame parseFrame(const char* data, std::size_t size, uint64_t maxPayload) {
    ParsedFrame result;
    // Returning early leaves the default status, incomplete, so the same bytes can be parsed again
    // once more have arrived.
    if (size < 2)
        return result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const uint8_t opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    const uint8_t code = bytes[1] & 0x7F;

    std::size_t offset = 2;
    uint64_t length = code;
    if (code == 126) {
        if (size < 4)
            return result;
        length = (uint64_t{bytes[2]} << 8) | bytes[3];
        offset = 4;
    } else if (code == 127) {
        if (size < 10)
            return result;
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | bytes[2 + i];
        }
        offset = 10;
    }
    // Checked before the length is added to anything, so no announced length can overflow.
    const bool isControl = (opcode & 0x08) != 0;
    if (length > maxPayload || (isControl && length > kMaxControlFramePayload)) {
        result.status = ParsedFrame::Status::tooLarge;
        return result;
    }
    const std::size_t maskOffset = offset;
    if (masked)
        offset += 4;
    // Subtracting after the first test keeps the comparison from wrapping. A masked payload of 5
    // bytes has offset 6, so 11 bytes must be here.
    if (size < offset || size - offset < length)
        return result;

    result.status = ParsedFrame::Status::frame;
    result.fin = (bytes[0] & 0x80) != 0;
    result.opcode = opcode;
    result.payload = QByteArray(data + offset, static_cast<qsizetype>(length));
    if (masked) {
        const uint8_t* key = bytes + maskOffset;
        char* out = result.payload.data();
        // Eight bytes at a time with the key twice over, then the tail byte by byte.
        uint8_t doubledKey[8];
        // The key repeats every four bytes and the word loop stops at a multiple of 8, so the tail
        // can go on with key[i & 3]. Of 13 bytes, one word covers 0 to 7 and the tail 8 to 12.
        // Copying through memcpy allows for unaligned data and makes byte order irrelevant.
        for (int i = 0; i < 8; ++i)
            doubledKey[i] = key[i & 3];
        uint64_t wideKey;
        std::memcpy(&wideKey, doubledKey, sizeof wideKey);
        std::size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t word;
            std::memcpy(&word, out + i, sizeof word);
            word ^= wideKey;
            std::memcpy(out + i, &word, sizeof word);
        }
        for (; i < length; ++i) {
            out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^ key[i & 3]);
        }
    }
    result.frameLength = offset + static_cast<std::size_t>(length);
    return result;
}

}  // namespace transport::websocket
