/*
 * Reads, writes and appends fixed-width integers with the most significant byte first, and
 * converts between Qt byte arrays, spans and vectors. The 64-bit forms are built from two 32-bit
 * halves, high half first. Reads and in-place writes do not check bounds, so the caller makes sure
 * that the whole integer fits from the given offset; the append forms grow the vector instead.
 */
#pragma once

// Big-endian integers: every integer on the wire is big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <QByteArray>

namespace base {

// The bytes 0x12 0x34 give 0x1234.
inline uint16_t readU16BE(std::span<const uint8_t> p, size_t at = 0) {
    return static_cast<uint16_t>((uint16_t{p[at]} << 8) | p[at + 1]);
}

inline uint32_t readU32BE(std::span<const uint8_t> p, size_t at = 0) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
           uint32_t{p[at + 3]};
}

inline uint64_t readU64BE(std::span<const uint8_t> p, size_t at = 0) {
    return (uint64_t{readU32BE(p, at)} << 32) | readU32BE(p, at + 4);
}

inline void writeU16BE(std::span<uint8_t> p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

inline void writeU32BE(std::span<uint8_t> p, size_t at, uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void writeU64BE(std::span<uint8_t> p, size_t at, uint64_t v) {
    writeU32BE(p, at, static_cast<uint32_t>(v >> 32));
    writeU32BE(p, at + 4, static_cast<uint32_t>(v));
}

inline void appendU8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}

inline void appendU16BE(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void appendU32BE(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

inline void appendU64BE(std::vector<uint8_t>& out, uint64_t v) {
    appendU32BE(out, static_cast<uint32_t>(v >> 32));
    appendU32BE(out, static_cast<uint32_t>(v));
}

inline void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Views and copies between Qt's byte arrays and the byte spans of the hot paths.
inline std::span<const uint8_t> asBytes(const QByteArray& a) {
    // The span only borrows: it is valid while the array lives and is not changed.
    return {reinterpret_cast<const uint8_t*>(a.constData()), static_cast<size_t>(a.size())};
}

inline QByteArray toByteArray(std::span<const uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

inline std::vector<uint8_t> toVector(const QByteArray& a) {
    auto s = asBytes(a);
    return {s.begin(), s.end()};
}

}  // namespace base
