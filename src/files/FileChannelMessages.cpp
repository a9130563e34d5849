/*
 * Translates between the file channel's byte messages and the values the host works with. The
 * first byte of a message tells its type: JSON follows it directly, while a chunk carries a
 * length-prefixed transfer id, a sequence number and raw payload. Reading refuses malformed input
 * by returning none, and chunk building refuses an id that its single length byte cannot describe.
 */
#include "files/FileChannelMessages.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <cstring>

namespace files {

std::optional<ClientRequest> readClientRequest(const QByteArray& message) {
    if (message.isEmpty() ||
        static_cast<uint8_t>(message[0]) != rawValue(FileTransferPacketType::clientJSON))
        return std::nullopt;
    QJsonParseError error;
    // The body after the type byte is viewed in place and not copied, so the message must stay
    // alive during the parse.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(message.constData() + 1, message.size() - 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    ClientRequest request{{}, document.object()};
    const QJsonValue op = request.object.value(QLatin1String("op"));
    if (!op.isString())
        return std::nullopt;
    request.op = op.toString();
    return request;
}

}  // namespace files

namespace files::FileTransferUtils {

QByteArray encodeJSONMessage(uint8_t tag, const QJsonObject& object) {
    QByteArray message = QJsonDocument(object).toJson(QJsonDocument::Compact);
    message.prepend(static_cast<char>(tag));
    return message;
}

std::optional<QByteArray> chunkIdBytes(const QString& transferId) {
    // Counted in code points, so a character outside the basic plane is never cut in two.
    qsizetype end = 0;
    // 249 letters followed by one emoji give 250 characters but 251 UTF-16 units, so end stops at
    // 251 with the surrogate pair whole. A lone surrogate counts as one character.
    for (qsizetype characters = 0; end < transferId.size() && characters < kMaxChunkIdCharacters;
         ++characters) {
        const bool pair = transferId[end].isHighSurrogate() && end + 1 < transferId.size() &&
                          transferId[end + 1].isLowSurrogate();
        end += pair ? 2 : 1;
    }
    QByteArray id = transferId.left(end).toUtf8();
    // The character limit alone is not enough: 100 characters of three bytes each take 300 bytes,
    // more than the length byte can hold.
    if (id.isEmpty() || id.size() > kMaxChunkIdBytes)
        return std::nullopt;
    return id;
}

std::optional<QByteArray> encodeChunkPacket(uint8_t tag, const QString& transferId, uint32_t seq,
                                            std::span<const uint8_t> payload) {
    const std::optional<QByteArray> id = chunkIdBytes(transferId);
    if (!id)
        return std::nullopt;
    QByteArray message(
        static_cast<qsizetype>(kChunkHeaderBase + static_cast<std::size_t>(id->size()) +
                               payload.size()),
        Qt::Uninitialized);
    char* out = message.data();
    out[0] = static_cast<char>(tag);
    out[1] = static_cast<char>(id->size());
    std::memcpy(out + 2, id->constData(), static_cast<std::size_t>(id->size()));
    char* seqAt = out + 2 + id->size();
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so 0x01020304 is written as 01
    // 02 03 04.
    for (int i = 0; i < 4; ++i)
        seqAt[i] = static_cast<char>(seq >> (24 - 8 * i));
    if (!payload.empty())
        std::memcpy(seqAt + 4, payload.data(), payload.size());
    return message;
}

std::optional<DecodedChunk> decodeChunkPacket(std::span<const uint8_t> message) {
    if (message.size() < kChunkHeaderBase)
        return std::nullopt;
    const std::size_t idLength = message[1];
    // The base of 6 is the type byte, the length byte and four sequence bytes. An id of 10 bytes
    // thus needs 16 in all, and a message of exactly 16 is valid with an empty payload.
    if (idLength == 0 || message.size() < kChunkHeaderBase + idLength)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error, and ConvertInitialBom keeps a
    // leading byte order mark as part of the id.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    DecodedChunk chunk;
    chunk.transferId =
        decoder.decode(QByteArrayView(message.data() + 2, static_cast<qsizetype>(idLength)));
    if (decoder.hasError() || chunk.transferId.isEmpty())
        return std::nullopt;
    const uint8_t* seqAt = message.data() + 2 + idLength;
    chunk.seq = (uint32_t{seqAt[0]} << 24) | (uint32_t{seqAt[1]} << 16) |
                (uint32_t{seqAt[2]} << 8) | uint32_t{seqAt[3]};
    const std::size_t payloadAt = kChunkHeaderBase + idLength;
    chunk.payload = QByteArray(reinterpret_cast<const char*>(message.data() + payloadAt),
                               static_cast<qsizetype>(message.size() - payloadAt));
    return chunk;
}

}  // namespace files::FileTransferUtils
