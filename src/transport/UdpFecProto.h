#pragma once

// The byte layouts of the media datagrams on UDP port 6089 and the session crypto: the session
// key and the hello check value derived from the team passphrase, and the sealed box
// (AES-256-GCM, nonce ‖ ciphertext ‖ tag) that protects every payload but shards' own headers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QString>

namespace transport {

using SessionKey = std::array<uint8_t, 32>;
using CheckValue = std::array<uint8_t, 8>;

namespace UdpFecProto {

inline constexpr uint8_t kMagic = 0x51;

enum Kind : uint8_t {
    kHello = 1,
    kAck = 2,
    kBye = 3,
    kPunchAck = 4,
    kShard = 16,
    kControl = 17,
    kFeedback = 18,
    kNack = 19,
    kDiscreteBatch = 20,
};

// Shard flags.
inline constexpr uint8_t kFlagKeyFrame = 0x01;
inline constexpr uint8_t kFlagConfig = 0x02;
inline constexpr uint8_t kFlagAudio = 0x04;
inline constexpr uint8_t kFlagSealed = 0x08;
inline constexpr uint8_t kFlagDroppable = 0x10;
inline constexpr uint8_t kFlagBlock = 0x20;

inline constexpr size_t kHelloLength = 14;
inline constexpr size_t kAckLength = 6;
inline constexpr size_t kShardHeaderLength = 16;
inline constexpr size_t kControlHeaderLength = 10;  // magic, kind, session id, seq
inline constexpr size_t kSealedHeaderLength = 6;    // magic, kind, session id
inline constexpr size_t kBlockHeaderLength = 7;
inline constexpr size_t kBlockSliceLength = 100'000;
inline constexpr size_t kMaxNackIndices = 8;

// The header of a shard datagram; every shard of a frame has the same one but for the index.
struct ShardHeader {
    uint32_t frameId = 0;
    uint8_t flags = 0;
    uint8_t dataShards = 0;
    uint8_t parityShards = 0;
    uint8_t index = 0;
    uint16_t shardLen = 0;
    uint32_t totalLen = 0;

    void writeTo(std::span<uint8_t> datagram) const;  // the first 16 bytes
    // None when the datagram is shorter than the header or not a shard.
    static std::optional<ShardHeader> parse(std::span<const uint8_t> datagram);
};

// The header in front of each slice of a large frame.
struct BlockHeader {
    uint32_t origFrameId = 0;
    uint8_t blockIndex = 0;
    uint8_t blockCount = 0;
    uint8_t origFlags = 0;

    void appendTo(std::vector<uint8_t>& out) const;
    static std::optional<BlockHeader> parse(std::span<const uint8_t> payload);
};

SessionKey deriveAesKey(const QString& secret);
CheckValue computeAuthTag(const QString& secret, const QString& slug, uint32_t sessionId);

// The hello (kind 1) or, with kind 3, the bye.
std::vector<uint8_t> buildHello(uint32_t sessionId, const QString& secret, const QString& slug,
                                uint8_t kind = kHello);
// The ack (kind 2) or, with kind 4, the punch-ack.
std::vector<uint8_t> buildAck(uint32_t sessionId, uint8_t kind = kAck);

std::optional<std::vector<uint8_t>> buildFeedback(uint32_t sessionId, uint16_t lossPermille,
                                                  uint8_t maxBurst, const SessionKey& key);
// Only the first 8 indices are taken; none for an empty list.
std::optional<std::vector<uint8_t>> buildNack(uint32_t sessionId, uint32_t frameId,
                                              std::span<const uint8_t> missingIndices,
                                              const SessionKey& key);
// One stream packet as a control datagram with the sender's sequence number.
std::optional<std::vector<uint8_t>> buildControl(uint32_t sessionId, uint32_t seq,
                                                 std::span<const uint8_t> packet,
                                                 const SessionKey& key);
// A plain discrete batch (count, then seq, len and packet per entry) as a datagram.
std::optional<std::vector<uint8_t>> buildDiscreteBatch(uint32_t sessionId,
                                                       std::span<const uint8_t> plainBatch,
                                                       const SessionKey& key);

// One entry of a discrete batch; the packet points into the batch it was read from.
struct DiscreteEntry {
    uint32_t seq = 0;
    std::span<const uint8_t> packet;
};
// The entries of a plain batch, oldest first. None unless its count is 1 … 16; reading stops
// at an entry of length 0 or one that would run past the end.
std::optional<std::vector<DiscreteEntry>> parseDiscreteBatch(std::span<const uint8_t> plain);

// A sealed box of the plain text with a fresh nonce; none when sealing fails.
std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> plain, const SessionKey& key);
// The box sealed where its plain text lies, after base::kBoxNonceSize bytes and before
// base::kBoxTagSize more; false when sealing fails, which leaves the plain text as it was.
bool sealInPlace(const SessionKey& key, std::span<uint8_t> box);
// The plain text of a sealed box; none for a box shorter than 28 bytes or a failed tag.
std::optional<std::vector<uint8_t>> decrypt(std::span<const uint8_t> box, const SessionKey& key);

// Sequence numbers run 1 … 0xFFFFFFFF and wrap to 1; 0 means "unordered".
inline bool isNewer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline uint32_t nextSeq(uint32_t seq) { return seq == 0xFFFFFFFFu ? 1 : seq + 1; }

}  // namespace UdpFecProto
}  // namespace transport
