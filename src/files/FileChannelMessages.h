#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace files {

// The first byte of every message on the file channel.
enum class FileTransferPacketType : uint8_t {
    clientJSON = 1,     // client to host: one JSON object
    hostJSON = 2,       // host to client: one JSON object
    uploadChunk = 3,    // client to host: a chunk of an upload
    downloadChunk = 4,  // host to client: a chunk of a download
};

inline constexpr uint8_t rawValue(FileTransferPacketType type) {
    return static_cast<uint8_t>(type);
}

// What the host offers every transfer: the payload of a full chunk and how many chunks may run
// ahead of the last acknowledged one.
inline constexpr int kFileChunkSize = 262144;
inline constexpr int kFileTransferWindow = 16;
inline constexpr int kFileChannelVersion = 1;

// A chunk message: type, id length, the transfer id, a big-endian sequence number, payload.
inline constexpr std::size_t kChunkHeaderBase = 6;
// How many characters of a transfer id a chunk carries, and the bytes they may take.
inline constexpr qsizetype kMaxChunkIdCharacters = 250;
inline constexpr qsizetype kMaxChunkIdBytes = 255;

struct DecodedChunk {
    QString transferId;
    uint32_t seq = 0;
    QByteArray payload;
};

// A JSON request of the client: its operation and the whole object.
struct ClientRequest {
    QString op;
    QJsonObject object;
};

// The request in a clientJSON message, or none for any other type, a body that is not one JSON
// object, or an object without a string "op".
std::optional<ClientRequest> readClientRequest(const QByteArray& message);

namespace FileTransferUtils {

// The type byte followed by the object as compact JSON.
QByteArray encodeJSONMessage(uint8_t tag, const QJsonObject& object);

// The UTF-8 of the id's first 250 characters (whole code points), or none when that takes more
// than 255 bytes or the id is empty: the length byte could not say it.
std::optional<QByteArray> chunkIdBytes(const QString& transferId);

// One chunk message built in one buffer, or none when chunkIdBytes refuses the id.
std::optional<QByteArray> encodeChunkPacket(uint8_t tag, const QString& transferId, uint32_t seq,
                                            std::span<const uint8_t> payload);

// The fields of a whole chunk message, or none when it is shorter than its header, its id is
// empty or not valid UTF-8. The type byte is not looked at: the caller dispatched on it.
std::optional<DecodedChunk> decodeChunkPacket(std::span<const uint8_t> message);

}  // namespace FileTransferUtils

}  // namespace files
