/*
 * Encodes and decodes the fields that packet builders and readers have in common. Builders start a
 * byte vector with the type and append to it; readers check type and length first, then decode,
 * and report unusable input as none or a fallback. The functions keep no state between calls.
 */
#include "stream/StreamPacketFields.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include "base/Bytes.h"

namespace stream {

namespace {

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

bool isUtf8Continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::vector<uint8_t> startPacket(StreamPacketType type, size_t expectedLength) {
    std::vector<uint8_t> out;
    out.reserve(expectedLength);
    out.push_back(rawValue(type));
    return out;
}

bool isPacketOf(std::span<const uint8_t> packet, StreamPacketType type, size_t minimumLength) {
    // The emptiness test keeps packet[0] valid even for a minimum length of 0.
    return !packet.empty() && packet.size() >= minimumLength && packet[0] == rawValue(type);
}

void appendF32BE(std::vector<uint8_t>& out, float value) {
    base::appendU32BE(out, std::bit_cast<uint32_t>(value));
}

float readF32BE(std::span<const uint8_t> p, size_t at) {
    return std::bit_cast<float>(base::readU32BE(p, at));
}

size_t utf8PrefixLength(std::span<const uint8_t> utf8, size_t limit) {
    if (utf8.size() <= limit)
        return utf8.size();
    // The byte just past the limit starts the first character left out; while it is a
    // continuation byte, the character it belongs to began earlier and is left out too.
    size_t end = limit;
    // Reading utf8[end] stays in bounds because the text is longer than the limit here. With "abc"
    // followed by E2 82 AC and a limit of 4, byte 4 is 82, so the cut moves back to 3.
    while (end > 0 && isUtf8Continuation(utf8[end]))
        --end;
    return end;
}

void appendUtf8Prefix(std::vector<uint8_t>& out, const QString& text, size_t limit) {
    const QByteArray utf8 = text.toUtf8();
    const auto bytes = base::asBytes(utf8);
    base::appendBytes(out, bytes.first(utf8PrefixLength(bytes, limit)));
}

std::optional<QString> decodeUtf8(std::span<const uint8_t> bytes) {
    // Stateless makes a sequence cut short at the end an error instead of leaving it pending for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // Decoding happens on the conversion to QString, so it must come before hasError() is asked.
    QString text =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void appendJsonObject(std::vector<uint8_t>& out, const QJsonObject& object) {
    base::appendBytes(out, base::asBytes(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

std::optional<QJsonObject> readJsonObject(std::span<const uint8_t> bytes) {
    // The array borrows the packet's bytes without copying them; parsing ends before this call
    // returns.
    const QByteArray json = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<int64_t> jsonInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (std::trunc(d) != d || d < -kInt64Limit || d >= kInt64Limit)
        return std::nullopt;
    // The parser keeps integers exactly; the double above only decided that it is one.
    return value.toInteger();
}

std::optional<uint32_t> jsonUInt32(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    // Whole numbers take this path to stay exact; -1 wraps to 4294967295.
    if (const auto integer = jsonInteger(value))
        return static_cast<uint32_t>(*integer);
    const double d = std::trunc(value.toDouble());
    if (d < -kInt64Limit || d >= kInt64Limit)
        return std::nullopt;
    // The step through int64_t gives negatives a defined wrap: -1.5 is cut to -1 and becomes
    // 4294967295. Converting a negative double straight to unsigned would be undefined.
    return static_cast<uint32_t>(static_cast<int64_t>(d));
}

uint16_t jsonPort(const QJsonValue& value, uint16_t fallback) {
    const auto integer = jsonInteger(value);
    if (!integer)
        return fallback;
    // 70000 becomes 65535 and -5 becomes 0, while 80.5 has already taken the fallback.
    return static_cast<uint16_t>(std::clamp<int64_t>(*integer, 0, 65535));
}

QString jsonString(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

}  // namespace stream
