/*
 * Feeds hand-built WebSocket frames to a frame reader and checks the events that come out. Bytes
 * enter through the constructor or append() and leave one event at a time through next(), which is
 * empty while a frame is still incomplete. The helpers take the raw first byte, so a test chooses
 * both the opcode and whether a fragment is the last of its message.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "WebSocketTestPeer.h"
#include "files/FileChannelFrameReader.h"

namespace {

using files::FileChannelFrameReader;
using Kind = FileChannelFrameReader::Event::Kind;
using transport::test::WebSocketTestPeer;

// The peer's helper gets only the opcode; overwriting byte 0 afterwards puts the final-fragment
// bit under the test's control. 0x02 thus starts a binary message that goes on, while 0x82 is a
// whole one.
QByteArray frame(uint8_t first, const QByteArray& payload) {
    QByteArray wire = WebSocketTestPeer::clientFrame(first & 0x0F, payload);
    wire[0] = static_cast<char>(first);
    return wire;
}

// A frame header announcing `length` in the 64-bit form, unmasked.
QByteArray longHeader(uint8_t first, uint64_t length) {
    QByteArray header;
    header.append(static_cast<char>(first));
    header.append(static_cast<char>(127));
    // Most significant byte first, as WebSocket lengths go: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i)
        header.append(static_cast<char>(length >> (56 - 8 * i)));
    return header;
}

std::vector<std::pair<Kind, QByteArray>> drain(FileChannelFrameReader& reader) {
    std::vector<std::pair<Kind, QByteArray>> events;
    while (auto event = reader.next())
        events.emplace_back(event->kind, event->payload);
    return events;
}

TEST(FileChannelFrameReader, JoinsFragmentsAndAnswersPingsBetweenThem) {
    // The upgrade's leftover already holds a whole frame; the rest arrives byte by byte.
    FileChannelFrameReader reader(frame(0x82, "one"));
    const QByteArray rest = frame(0x02, "tw") + frame(0x89, "abc") + frame(0x00, "o-") +
                            frame(0x8a, "pong") + frame(0x80, "three") + frame(0x81, "\x01text");
    std::vector<std::pair<Kind, QByteArray>> events = drain(reader);
    for (char byte : rest) {
        reader.append(QByteArray(1, byte));
        for (auto& event : drain(reader))
            events.push_back(std::move(event));
    }
    // The pong yields no event, and the ping comes before the message whose fragments surround it.
    const std::vector<std::pair<Kind, QByteArray>> expected = {
        {Kind::message, "one"},
        {Kind::ping, "abc"},
        {Kind::message, "two-three"},
        {Kind::message, "\x01text"},
    };
    EXPECT_EQ(events, expected);
}

TEST(FileChannelFrameReader, ANewFirstFragmentReplacesAnUnfinishedOne) {
    FileChannelFrameReader reader;
    reader.append(frame(0x02, "lost") + frame(0x01, "kept ") + frame(0x80, "whole") +
                  WebSocketTestPeer::clientFrame(8, {}) + frame(0x82, "after the close"));
    // "lost" is dropped without an event, and nothing is read past the close.
    const std::vector<std::pair<Kind, QByteArray>> expected = {
        {Kind::message, "kept whole"},
        {Kind::close, {}},
    };
    EXPECT_EQ(drain(reader), expected);
}

TEST(FileChannelFrameReader, MessagesOfUpTo32MiB) {
    constexpr uint64_t kLimit = FileChannelFrameReader::kMaxMessage;
    {
        // Announced and not yet here: only waiting.
        FileChannelFrameReader reader(longHeader(0x82, kLimit));
        EXPECT_FALSE(reader.next());
        reader.append(QByteArray(static_cast<qsizetype>(kLimit), 'x'));
        const auto event = reader.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::message);
        EXPECT_EQ(static_cast<uint64_t>(event->payload.size()), kLimit);
    }
    {
        // The header alone is enough for the refusal: no payload byte has been supplied.
        FileChannelFrameReader reader(longHeader(0x82, kLimit + 1));
        const auto event = reader.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::tooLarge);
        EXPECT_FALSE(reader.next());
    }
    {
        // Joined fragments: exactly the limit is one message, a byte more ends the reading.
        const QByteArray half(static_cast<qsizetype>(kLimit / 2), 'y');
        FileChannelFrameReader exact(longHeader(0x02, half.size()) + half +
                                     longHeader(0x80, half.size()) + half);
        const auto whole = exact.next();
        ASSERT_TRUE(whole);
        EXPECT_EQ(static_cast<uint64_t>(whole->payload.size()), kLimit);

        // Two halves fill the limit exactly, so the single byte of the last fragment is what tips
        // the sum over it.
        FileChannelFrameReader over(longHeader(0x02, half.size()) + half +
                                    longHeader(0x00, half.size()) + half + frame(0x80, "z"));
        const auto event = over.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::tooLarge);
    }
    {
        // A ping may carry at most 125 bytes.
        FileChannelFrameReader reader(frame(0x89, QByteArray(126, 'p')));
        EXPECT_EQ(reader.next()->kind, Kind::tooLarge);
    }
}

}  // namespace
