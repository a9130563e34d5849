/*
 * Checks the two message forms carried in a file channel's frames: binary chunks and JSON
 * requests. Chunks are encoded and decoded in both directions and compared byte by byte, including
 * ids at the edge of what their length byte can hold. JSON messages are a type byte followed by
 * one compact object, and anything else must be ignored when read as a client request.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "QtPrinters.h"
#include "files/FileChannelMessages.h"

namespace {

using namespace files;
using files::FileTransferUtils::decodeChunkPacket;
using files::FileTransferUtils::encodeChunkPacket;

// Takes ints so that values above 127, such as 0xc3, can be listed without a narrowing error where
// char is signed.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// The span borrows the array's memory. A temporary passed here lives until the end of the full
// expression, which is long enough for a decode call but not for keeping the span.
std::span<const uint8_t> view(const QByteArray& data) {
    return {reinterpret_cast<const uint8_t*>(data.constData()),
            static_cast<std::size_t>(data.size())};
}

TEST(FileChannelMessages, ChunkMessagesThatDoNotDecode) {
    struct Case {
        const char* name;
        QByteArray message;
    };
    // The layout is a type byte, an id length, the id and four bytes of sequence number. An id of
    // 10 therefore needs 2 + 10 + 4 = 16 bytes, and the third case is one short.
    const Case cases[] = {
        {"five bytes", bytes({3, 1, 'a', 0, 0})},
        {"six bytes with an empty id", bytes({3, 0, 0, 0, 0, 0})},
        {"id of 10 in 15 bytes",
         bytes({3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, 0, 0})},
        {"id not UTF-8", bytes({3, 2, 0xc3, 0x28, 0, 0, 0, 1})},
        {"id a lone continuation byte", bytes({3, 1, 0x80, 0, 0, 0, 1})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(decodeChunkPacket(view(c.message))) << c.name;
}

TEST(FileChannelMessages, ChunkFieldsAndTheirByteOrder) {
    // Seven bytes: a one-character id and an empty payload.
    const auto smallest = decodeChunkPacket(view(bytes({3, 1, 'x', 0, 0, 0, 9})));
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->transferId, QStringLiteral("x"));
    EXPECT_EQ(smallest->seq, 9u);
    EXPECT_TRUE(smallest->payload.isEmpty());

    const auto encoded = encodeChunkPacket(4, QStringLiteral("id-1"), 0x01020304, view("payload"));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, bytes({4, 4, 'i', 'd', '-', '1', 1, 2, 3, 4}) + "payload");

    // Read out of a larger buffer, offsets count from the message's own start.
    const QByteArray larger = "leading" + *encoded + "trailing";
    // 7 is the length of "leading"; the span ends before "trailing", which must not leak into the
    // payload.
    const auto slice = decodeChunkPacket(view(larger).subspan(7, encoded->size()));
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->transferId, QStringLiteral("id-1"));
    EXPECT_EQ(slice->seq, 0x01020304u);
    EXPECT_EQ(slice->payload, QByteArray("payload"));

    const auto empty = encodeChunkPacket(3, QStringLiteral("e"), 0, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 7);
}

TEST(FileChannelMessages, TransferIdsAreCutAtWholeCharactersAndRefusedPast255Bytes) {
    // 300 ASCII characters: the first 250.
    const auto ascii = encodeChunkPacket(4, QString(300, QLatin1Char('a')), 1, {});
    ASSERT_TRUE(ascii);
    EXPECT_EQ(static_cast<uint8_t>((*ascii)[1]), 250);
    // The 6 bytes besides the id are the type, the id length and the four of the sequence number.
    EXPECT_EQ(ascii->size(), 6 + 250);

    // A character outside the basic plane is two UTF-16 units but one character; 63 of them
    // take 252 bytes and stay whole.
    QString astral;
    for (int i = 0; i < 63; ++i)
        astral += QString::fromUcs4(U"\U0001F600");
    const auto kept = encodeChunkPacket(4, astral, 0, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(static_cast<uint8_t>((*kept)[1]), 252);
    EXPECT_EQ(decodeChunkPacket(view(*kept))->transferId, astral);

    // 250 two-byte characters would need 500 bytes: no length byte can say that.
    EXPECT_FALSE(encodeChunkPacket(4, QString(250, QChar(0x00e9)), 0, {}));
    // Two bytes each: 128 characters make 256, one more than a length byte holds, while 127 make
    // 254.
    EXPECT_FALSE(FileTransferUtils::chunkIdBytes(QString(128, QChar(0x00e9))));
    EXPECT_TRUE(FileTransferUtils::chunkIdBytes(QString(127, QChar(0x00e9))));
    EXPECT_FALSE(encodeChunkPacket(4, QString(), 0, {}));
}

TEST(FileChannelMessages, JsonMessagesAndTheRequestsReadFromThem) {
    const QByteArray message = FileTransferUtils::encodeJSONMessage(
        2, {{QStringLiteral("op"), QStringLiteral("hello")}, {QStringLiteral("version"), 1}});
    EXPECT_EQ(message[0], '\x02');
    EXPECT_EQ(QJsonDocument::fromJson(message.mid(1)).object().value("version").toInt(), 1);
    EXPECT_FALSE(message.contains('\n'));

    const auto request = readClientRequest("\x01{\"op\":\"list\",\"path\":\"/\"}");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, QStringLiteral("list"));
    EXPECT_EQ(request->object.value("path").toString(), QStringLiteral("/"));

    // In turn: no type byte, no body, no JSON, an array, an op that is not a string, and no op at
    // all.
    const QByteArray ignored[] = {
        "",
        "\x01",
        "\x01not json",
        "\x01[1,2]",
        "\x01{\"op\":5}",
        "\x01{\"path\":\"/\"}",
        // The host's own type, and a chunk.
        "\x02{\"op\":\"list\"}",
        "\x03{\"op\":\"list\"}",
        // Nothing may follow the object.
        "\x01{\"op\":\"list\"}x",
    };
    for (const QByteArray& body : ignored)
        EXPECT_FALSE(readClientRequest(body)) << body.toHex().toStdString();
}

}  // namespace
