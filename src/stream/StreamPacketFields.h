#pragma once

// Field encodings shared by the packet builders and readers of both directions: floats as their
// bits, UTF-8 texts that fill a packet to its end, and JSON bodies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "stream/StreamPacketType.h"

namespace stream {

// A packet holding only its type byte, with room for `expectedLength` bytes in all.
std::vector<uint8_t> startPacket(StreamPacketType type, size_t expectedLength);

// True when the packet has the type and at least `minimumLength` bytes.
bool isPacketOf(std::span<const uint8_t> packet, StreamPacketType type, size_t minimumLength);

// A float travels as its IEEE-754 single-precision bits, big-endian.
void appendF32BE(std::vector<uint8_t>& out, float value);
float readF32BE(std::span<const uint8_t> p, size_t at);

// The most bytes of clipboard text one packet carries, in either direction.
inline constexpr size_t kClipboardTextLimit = 65536;

// Length of the longest prefix of the valid UTF-8 `utf8` that has at most `limit` bytes and
// ends between two characters. A receiver that checks UTF-8 drops a text cut inside a
// character whole, so texts are only ever cut here.
size_t utf8PrefixLength(std::span<const uint8_t> utf8, size_t limit);

// Appends the UTF-8 form of `text`, cut to at most `limit` bytes at a character boundary.
void appendUtf8Prefix(std::vector<uint8_t>& out, const QString& text, size_t limit);

// Strict UTF-8: none for an overlong form, a surrogate, a value above U+10FFFF or a sequence
// cut short. A leading byte-order mark is part of the text and is kept.
std::optional<QString> decodeUtf8(std::span<const uint8_t> bytes);

// Appends the object as compact JSON.
void appendJsonObject(std::vector<uint8_t>& out, const QJsonObject& object);

// None unless the bytes are one JSON document whose top level is an object.
std::optional<QJsonObject> readJsonObject(std::span<const uint8_t> bytes);

// A JSON number without a fraction that fits 64 bits; none for anything else.
std::optional<int64_t> jsonInteger(const QJsonValue& value);

// A JSON number's integer part (towards zero) as an unsigned 32-bit value, wrapping like an
// unsigned conversion; none when the value is not a number or lies beyond 64 bits.
std::optional<uint32_t> jsonUInt32(const QJsonValue& value);

// A JSON integer clamped to 0 … 65535; `fallback` when the value is missing or not an integer.
uint16_t jsonPort(const QJsonValue& value, uint16_t fallback);

// The string, or an empty text when the value is missing or not a string.
QString jsonString(const QJsonValue& value);

}  // namespace stream
