#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <span>

namespace transport::websocket {

// Opcodes of the frames the bridge reads and writes.
inline constexpr uint8_t kOpcodeContinuation = 0;
inline constexpr uint8_t kOpcodeText = 1;
inline constexpr uint8_t kOpcodeBinary = 2;
inline constexpr uint8_t kOpcodeClose = 8;
inline constexpr uint8_t kOpcodePing = 9;
inline constexpr uint8_t kOpcodePong = 10;

// The largest payload a stream, control or relay session accepts in one frame. Without a bound
// one client could announce a length that makes the session buffer without end.
inline constexpr uint64_t kMaxSessionFramePayload = 16ull * 1024 * 1024;
// The protocol's bound for close, ping and pong frames. A ping is answered with its payload, so
// a longer one ends the session rather than have the host copy it back.
inline constexpr uint64_t kMaxControlFramePayload = 125;

// One frame as the server sends it: FIN set, no mask, the shortest length form.
QByteArray encodeServerFrame(uint8_t opcode, std::span<const uint8_t> payload);

// The header of such a frame for a payload of `length` bytes, written into `out`; returns its
// size (2, 4 or 10).
inline constexpr std::size_t kMaxServerFrameHeader = 10;
std::size_t encodeServerFrameHeader(uint8_t opcode, uint64_t length,
                                    uint8_t (&out)[kMaxServerFrameHeader]);

struct ParsedFrame {
    enum class Status {
        incomplete,  // header or payload not all here yet; nothing is consumed
        frame,       // a whole frame: opcode, unmasked payload and its length in the buffer
        tooLarge,    // the announced payload exceeds the limit, or a control frame's: the
                     // session must end
    };
    Status status = Status::incomplete;
    bool fin = false;  // the last frame of its message
    uint8_t opcode = 0;
    QByteArray payload;
    std::size_t frameLength = 0;
};

// Reads the frame at the start of `data`. FIN is reported and the reserved bits are ignored;
// fragments are not joined, and unmasked frames are accepted as they are.
ParsedFrame parseFrame(const char* data, std::size_t size, uint64_t maxPayload);

}  // namespace transport::websocket
