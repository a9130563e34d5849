/*
 * Builds and reads the datagrams exchanged between viewer and host, with numbers in big-endian
 * order. Hellos and acks go out unsealed, a hello carrying a check value made from the secret.
 * Feedback, nack, control and batch datagrams keep a readable head and pass their body through
 * seal() with the key from deriveAesKey(). The functions share no state, and failures come back as
 * none or false.
 */
#include "transport/UdpFecProto.h"

#include <algorithm>
#include <exception>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "transport/MediaDatagramConstants.h"

namespace transport::UdpFecProto {

namespace {

std::span<const uint8_t> utf8Bytes(const QByteArray& bytes) { return base::asBytes(bytes); }

// Six bytes: magic, kind, then the session id in bytes 2 to 5.
std::vector<uint8_t> header(uint8_t kind, uint32_t sessionId) {
    std::vector<uint8_t> out{kMagic, kind};
    base::appendU32BE(out, sessionId);
    return out;
}

// The head stays readable, so a receiver can tell kind and session before it opens the box. If
// sealing fails, no datagram is produced at all.
std::optional<std::vector<uint8_t>> sealedDatagram(std::vector<uint8_t> head,
                                                   std::span<const uint8_t> plain,
                                                   const SessionKey& key) {
    auto box = seal(plain, key);
    if (!box) return std::nullopt;
    base::appendBytes(head, *box);
    return head;
}

}  // namespace

// Fills 16 bytes in place without a size check, so the caller must provide that room. Bytes 2 to 5
// hold the frame id, where the datagrams made by header() have the session id.
void ShardHeader::writeTo(std::span<uint8_t> d) const {
    d[0] = kMagic;
    d[1] = kShard;
    base::writeU32BE(d, 2, frameId);
    d[6] = flags;
    d[7] = dataShards;
    d[8] = parityShards;
    d[9] = index;
    base::writeU16BE(d, 10, shardLen);
    base::writeU32BE(d, 12, totalLen);
}

std::optional<ShardHeader> ShardHeader::parse(std::span<const uint8_t> d) {
    // Checks only length, magic and kind. Whether index, shard counts and lengths fit together is
    // not tested here.
    if (d.size() < kShardHeaderLength || d[0] != kMagic || d[1] != kShard) return std::nullopt;
    return ShardHeader{base::readU32BE(d, 2), d[6], d[7], d[8], d[9], base::readU16BE(d, 10),
                       base::readU32BE(d, 12)};
}

// Adds seven bytes; parse() must read them back in the same order.
void BlockHeader::appendTo(std::vector<uint8_t>& out) const {
    base::appendU32BE(out, origFrameId);
    out.push_back(blockIndex);
    out.push_back(blockCount);
    out.push_back(origFlags);
}

std::optional<BlockHeader> BlockHeader::parse(std::span<const uint8_t> p) {
    if (p.size() < kBlockHeaderLength) return std::nullopt;
    return BlockHeader{base::readU32BE(p, 0), p[4], p[5], p[6]};
}

SessionKey deriveAesKey(const QString& secret) {
    const QByteArray text = QByteArray(kDatagramKeyLabel.data(),
                                       static_cast<qsizetype>(kDatagramKeyLabel.size())) +
                            secret.toUtf8();
    return base::sha256(utf8Bytes(text));
}

CheckValue computeAuthTag(const QString& secret, const QString& slug, uint32_t sessionId) {
    const QByteArray key = secret.toUtf8();
    // For slug "cam" and session 42 the signed text is the prefix followed by "cam:42", the id
    // being in decimal. Both sides must build it identically.
    const QByteArray message =
        QByteArray(kHelloCheckPrefix.data(), static_cast<qsizetype>(kHelloCheckPrefix.size())) +
        slug.toUtf8() + ':' + QByteArray::number(sessionId);
    const auto code = base::hmacSha256(utf8Bytes(key), utf8Bytes(message));
    CheckValue value;
    // Keeps only the leading bytes of the code, as many as a CheckValue holds.
    std::copy_n(code.begin(), value.size(), value.begin());
    return value;
}

// The same arguments give the same bytes, so a sender may build a hello once and repeat it.
std::vector<uint8_t> buildHello(uint32_t sessionId, const QString& secret, const QString& slug,
                                uint8_t kind) {
    std::vector<uint8_t> out = header(kind, sessionId);
    base::appendBytes(out, computeAuthTag(secret, slug, sessionId));
    return out;
}

std::vector<uint8_t> buildAck(uint32_t sessionId, uint8_t kind) { return header(kind, sessionId); }

std::optional<std::vector<uint8_t>> buildFeedback(uint32_t sessionId, uint16_t lossPermille,
                                                  uint8_t maxBurst, const SessionKey& key) {
    std::vector<uint8_t> plain;
    base::appendU16BE(plain, lossPermille);
    plain.push_back(maxBurst);
    return sealedDatagram(header(kFeedback, sessionId), plain, key);
}

std::optional<std::vector<uint8_t>> buildNack(uint32_t sessionId, uint32_t frameId,
                                              std::span<const uint8_t> missingIndices,
                                              const SessionKey& key) {
    // Indices beyond the limit are dropped, not sent in a second datagram. The count goes out as
    // one byte, so the limit must not exceed 255.
    const size_t n = std::min(missingIndices.size(), kMaxNackIndices);
    if (n == 0) return std::nullopt;
    std::vector<uint8_t> plain;
    base::appendU32BE(plain, frameId);
    plain.push_back(static_cast<uint8_t>(n));
    base::appendBytes(plain, missingIndices.first(n));
    return sealedDatagram(header(kNack, sessionId), plain, key);
}

std::optional<std::vector<uint8_t>> buildControl(uint32_t sessionId, uint32_t seq,
                                                 std::span<const uint8_t> packet,
                                                 const SessionKey& key) {
    std::vector<uint8_t> head = header(kControl, sessionId);
    // The sequence number belongs to the readable head; only the packet is sealed.
    base::appendU32BE(head, seq);
    return sealedDatagram(std::move(head), packet, key);
}

std::optional<std::vector<uint8_t>> buildDiscreteBatch(uint32_t sessionId,
                                                       std::span<const uint8_t> plainBatch,
                                                       const SessionKey& key) {
    return sealedDatagram(header(kDiscreteBatch, sessionId), plainBatch, key);
}

// The entries point into `plain`, which must outlive them. Each takes four bytes of sequence
// number, two of length, then its data.
std::optional<std::vector<DiscreteEntry>> parseDiscreteBatch(std::span<const uint8_t> plain) {
    if (plain.empty()) return std::nullopt;
    const uint8_t count = plain[0];
    if (count < 1 || count > 16) return std::nullopt;
    std::vector<DiscreteEntry> entries;
    size_t at = 1;
    while (entries.size() < count && at + 6 <= plain.size()) {
        const uint32_t seq = base::readU32BE(plain, at);
        const uint16_t len = base::readU16BE(plain, at + 4);
        // A broken entry ends the parse but keeps those before it, so the result may hold fewer
        // than `count`, even none. With count 2 and 12 bytes, a first entry of length 5 ends at 12
        // and is the only one returned.
        if (len == 0 || at + 6 + len > plain.size()) break;
        entries.push_back({seq, plain.subspan(at + 6, len)});
        at += 6 + len;
    }
    return entries;
}

// Turns an exception from the crypto layer into none, so builders need no handling of their own.
std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> plain, const SessionKey& key) {
    try {
        return base::sealBox(key, plain);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// After false the buffer must not be sent as a sealed box.
bool sealInPlace(const SessionKey& key, std::span<uint8_t> box) {
    try {
        base::sealBoxInPlace(key, box);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::vector<uint8_t>> decrypt(std::span<const uint8_t> box, const SessionKey& key) {
    // A box of exactly the overhead passes this test, since it can stand for an empty plain text.
    if (box.size() < base::kBoxOverhead) return std::nullopt;
    return base::openBox(key, box);
}

}  // namespace transport::UdpFecProto
