// What the host's file session reads from a viewer, fed arbitrary bytes: WebSocket frames with
// fragments joined up to the message limit, and the messages in them, JSON requests and upload
// chunks. None may crash, read out of bounds or make more of the input than it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "files/FileChannelFrameReader.h"
#include "files/FileChannelMessages.h"

namespace {

void readMessage(const QByteArray& message) {
    files::readClientRequest(message);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()),
                                                static_cast<std::size_t>(message.size()));
    const auto chunk = files::FileTransferUtils::decodeChunkPacket(bytes);
    if (!chunk)
        return;
    if (static_cast<std::size_t>(chunk->payload.size()) + files::kChunkHeaderBase > bytes.size())
        std::abort();
    // A chunk written again from what was read is the same message, unless its id is longer
    // than a chunk carries.
    const auto again = files::FileTransferUtils::encodeChunkPacket(
        bytes[0], chunk->transferId, chunk->seq,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk->payload.constData()),
                                 static_cast<std::size_t>(chunk->payload.size())));
    if (chunk->transferId.toUcs4().size() <= files::kMaxChunkIdCharacters &&
        (!again || *again != message))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets how the rest arrives: in reads of 1 to 256 bytes.
    const std::size_t step = std::size_t{data[0]} + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    files::FileChannelFrameReader reader;
    std::size_t given = 0;
    std::size_t yielded = 0;
    bool ended = false;
    while (given < length && !ended) {
        const std::size_t piece = std::min(step, length - given);
        reader.append(QByteArray(stream + given, static_cast<qsizetype>(piece)));
        given += piece;
        while (auto event = reader.next()) {
            using Kind = files::FileChannelFrameReader::Event::Kind;
            yielded += static_cast<std::size_t>(event->payload.size());
            if (yielded > given)
                std::abort();
            if (event->kind == Kind::message)
                readMessage(event->payload);
            if (event->kind == Kind::close || event->kind == Kind::tooLarge)
                ended = true;
        }
        reader.compact();
        if (reader.buffered() > given)
            std::abort();
    }
    return 0;
}
