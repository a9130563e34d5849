#pragma once

// Hashes, MACs, ciphers and random bytes over OpenSSL's EVP interface. QByteArray callers pass
// base::asBytes(...) from Bytes.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha1Digest sha1(std::span<const uint8_t> data);
Md5Digest md5(std::span<const uint8_t> data);
Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Sealed box: AES-256-GCM without associated data, laid out as nonce ‖ ciphertext ‖ tag.
inline constexpr size_t kBoxKeySize = 32;
inline constexpr size_t kBoxNonceSize = 12;
inline constexpr size_t kBoxTagSize = 16;
inline constexpr size_t kBoxOverhead = kBoxNonceSize + kBoxTagSize;

// Throws std::invalid_argument when the key is not kBoxKeySize bytes long.
std::vector<uint8_t> sealBox(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// The same box written into `box`, which must be kBoxOverhead + plaintext.size() bytes long:
// a caller that keeps its buffers seals without an allocation. Throws std::invalid_argument
// when the key or the box has the wrong length.
void sealBoxInto(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                 std::span<uint8_t> box);
// The box sealed where its plain text lies: `box` holds it after kBoxNonceSize bytes and before
// kBoxTagSize more, whatever those hold, so that nothing is copied. Throws
// std::invalid_argument when the key has the wrong length or the box is shorter than
// kBoxOverhead.
void sealBoxInPlace(std::span<const uint8_t> key, std::span<uint8_t> box);
// A repeated nonce under one key gives the key away: this form is for fixed test vectors only.
// Throws std::invalid_argument when the key or the nonce has the wrong length.
std::vector<uint8_t> sealBox(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> plaintext);
// Empty when the key has the wrong length, the box is too short or it fails authentication.
std::optional<std::vector<uint8_t>> openBox(std::span<const uint8_t> key,
                                            std::span<const uint8_t> box);

// Single AES-128 blocks, no padding. Empty when the key is not 16 bytes long or the data is
// not a whole number of 16-byte blocks.
std::optional<std::vector<uint8_t>> aes128EcbEncrypt(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> aes128EcbDecrypt(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> data);

// Triple-DES blocks (three 8-byte keys), no padding. Empty when the key is not 24 bytes long or
// the data is not a whole number of 8-byte blocks.
std::optional<std::vector<uint8_t>> desEde3EcbEncrypt(std::span<const uint8_t> key,
                                                      std::span<const uint8_t> data);

// Throws std::runtime_error when the generator cannot deliver, rather than hand out weak bytes.
std::vector<uint8_t> randomBytes(size_t count);

// Time independent of where the inputs differ; inputs of different lengths are unequal.
bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites the bytes with zeros in a way the compiler cannot leave out as a dead store.
void cleanse(void* data, size_t size);

// Whether `signature` is an Ed25519 signature of `message` by one of the PEM public keys in
// `publicKeysPem` (keys of other types are passed over); none when it holds no Ed25519 key.
std::optional<bool> ed25519SignedByAny(std::span<const uint8_t> publicKeysPem,
                                       std::span<const uint8_t> message,
                                       std::span<const uint8_t> signature);

// Cleanses a buffer of secrets (a vector, an array, a QByteArray) as it goes out of scope:
// declared right after the buffer, it wipes it before the buffer's memory is let go. A buffer
// with a capacity is wiped up to it, since what it held before it shrank is still there; it is
// left that long. The buffer must keep its storage meanwhile (no growth past its capacity), and
// a QByteArray must not share its data, or the wipe would fall on a copy of its own.
template <typename Buffer>
class ScopedWipe {
public:
    explicit ScopedWipe(Buffer& buffer) : buffer_(buffer) {}
    ~ScopedWipe() {
        if constexpr (requires { buffer_.resize(buffer_.capacity()); })
            buffer_.resize(buffer_.capacity());
        cleanse(buffer_.data(), buffer_.size() * sizeof(*buffer_.data()));
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    Buffer& buffer_;
};

}  // namespace base
