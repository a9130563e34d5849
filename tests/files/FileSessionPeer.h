#pragma once

// The viewer's end of a file channel in tests: masked client frames out, the host's messages
// back as JSON objects or download chunks, every read bounded in time.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <optional>
#include <string>

#include "WebSocketTestPeer.h"
#include "files/FileChannelMessages.h"

namespace files::test {

class FileSessionPeer {
public:
    explicit FileSessionPeer(int fd) : socket(fd) {}

    struct Incoming {
        std::optional<QJsonObject> json;
        std::optional<DecodedChunk> chunk;
        uint8_t opcode = 0;
        QByteArray payload;
    };

    bool send(const QJsonObject& request) {
        return socket.write(transport::test::WebSocketTestPeer::clientFrame(
            2, FileTransferUtils::encodeJSONMessage(1, request)));
    }

    bool sendChunk(const QString& transferId, uint32_t seq, const QByteArray& payload) {
        const auto message = FileTransferUtils::encodeChunkPacket(
            3, transferId, seq,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.constData()),
                                     static_cast<std::size_t>(payload.size())));
        return message &&
               socket.write(transport::test::WebSocketTestPeer::clientFrame(2, *message));
    }

    // The next frame of the host, none when nothing came within the limit.
    std::optional<Incoming> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto frame = socket.readFrame(limit);
        if (!frame)
            return std::nullopt;
        Incoming incoming{.opcode = frame->opcode, .payload = frame->payload};
        const QByteArray& message = frame->payload;
        if (frame->opcode == 2 && message.startsWith('\x02'))
            incoming.json = QJsonDocument::fromJson(message.mid(1)).object();
        if (frame->opcode == 2 && message.startsWith('\x04')) {
            incoming.chunk = FileTransferUtils::decodeChunkPacket(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.constData()),
                                         static_cast<std::size_t>(message.size())));
        }
        return incoming;
    }

    // The next message, which must be JSON.
    QJsonObject nextJSON(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto incoming = next(limit);
        if (!incoming || !incoming->json) {
            ADD_FAILURE() << "no JSON message from the host";
            return {};
        }
        return *incoming->json;
    }

    // A request and its one reply.
    QJsonObject ask(const QJsonObject& request) {
        EXPECT_TRUE(send(request));
        return nextJSON();
    }

    // True when nothing arrives for a while.
    bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
        return !socket.readFrame(wait);
    }

    transport::test::WebSocketTestPeer socket;
};

inline std::string str(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace files::test
