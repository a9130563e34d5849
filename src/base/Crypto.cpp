/*
 * Wraps OpenSSL for digests, HMAC, AES and triple DES in ECB mode, authenticated boxes with
 * AES-256-GCM, random bytes and Ed25519 checks. Algorithms are fetched once and kept in function
 * statics, while each operation gets its own context, so calls share no cipher state. A box is
 * laid out as nonce, ciphertext, tag; the sealing functions all end in sealWithNonce, and openBox
 * takes the same layout apart. Failures of the library itself mostly throw, whereas unsuitable or
 * unauthentic input to the ECB functions and openBox gives an empty optional.
 */
#include "base/Crypto.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace base {
namespace {

// Without OpenSSL's own clean-up at exit: it would take its state away from threads that are
// still ending then (a pool lets idle threads go on their own), and such a thread would leave
// its error state behind. The process's exit frees everything anyway. Every use of OpenSSL here
// comes through this first, so that the choice is made before anything else starts OpenSSL.
void ensureOpenSsl() {
    // A function-local static is initialised once even when several threads arrive together; later
    // calls only pass the check.
    [[maybe_unused]] static const bool ready =
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

// Callers keep what these fetch in a static: an implicit fetch on every call would cost a
// lookup in the provider tables.
const EVP_MD* digest(const char* name) {
    ensureOpenSsl();
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        fail(name);
    }
    return md;
}

const EVP_CIPHER* cipher(const char* name) {
    ensureOpenSsl();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        fail(name);
    }
    return c;
}

// N has to match the digest's real length. A mismatch throws instead of returning a value padded
// with zeros.
template <size_t N>
std::array<uint8_t, N> hash(const EVP_MD* md, std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 ||
        length != N) {
        fail("digest");
    }
    return out;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext newCipherContext() {
    ensureOpenSsl();
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        fail("EVP_CIPHER_CTX_new");
    }
    return ctx;
}

// EVP counts lengths in int; larger inputs go through in pieces.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
    // 2^30 fits in an int and is a multiple of both block sizes used here, 16 and 8, so a cut
    // never splits a block. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one
    // makes no call at all.
    constexpr size_t kPiece = size_t{1} << 30;
    while (!in.empty()) {
        const size_t take = std::min(in.size(), kPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(take)) != 1) {
            return false;
        }
        // Advances by what was written, not by what was read, since the cipher reports its own
        // output length.
        out += written;
        in = in.subspan(take);
    }
    return true;
}

// Handles both directions: encrypt is 1 to encrypt and 0 to decrypt. The key must have 16 bytes
// and the data must be whole blocks, or the result is empty; empty data is accepted and gives an
// empty vector.
std::optional<std::vector<uint8_t>> aes128Ecb(std::span<const uint8_t> key,
                                              std::span<const uint8_t> data, int encrypt) {
    static const EVP_CIPHER* const ecb = cipher("AES-128-ECB");
    constexpr size_t kBlock = 16;
    if (key.size() != 16 || data.size() % kBlock != 0) {
        return std::nullopt;
    }
    auto ctx = newCipherContext();
    std::vector<uint8_t> out(data.size());
    uint8_t tail[kBlock];
    int tailLength = 0;
    // Padding must be off before any data goes in. With it on, encrypting 32 bytes would produce
    // 48, more than the output buffer holds. Without it the final step has nothing left to write,
    // which the check on tailLength confirms.
    if (EVP_CipherInit_ex2(ctx.get(), ecb, key.data(), nullptr, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        !cipherUpdate(ctx.get(), out.data(), data) ||
        EVP_CipherFinal_ex(ctx.get(), tail, &tailLength) != 1 || tailLength != 0) {
        fail("AES-128-ECB");
    }
    return out;
}

// Encrypts only. The 24 key bytes are three DES keys of 8 bytes each, and the data must be whole
// blocks of 8 bytes. Padding is off for the same reason as in aes128Ecb.
std::optional<std::vector<uint8_t>> desEde3Ecb(std::span<const uint8_t> key,
                                               std::span<const uint8_t> data) {
    static const EVP_CIPHER* const ecb = cipher("DES-EDE3-ECB");
    constexpr size_t kBlock = 8;
    if (key.size() != 24 || data.size() % kBlock != 0) {
        return std::nullopt;
    }
    auto ctx = newCipherContext();
    std::vector<uint8_t> out(data.size());
    uint8_t tail[kBlock];
    int tailLength = 0;
    if (EVP_CipherInit_ex2(ctx.get(), ecb, key.data(), nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        !cipherUpdate(ctx.get(), out.data(), data) ||
        EVP_CipherFinal_ex(ctx.get(), tail, &tailLength) != 1 || tailLength != 0) {
        fail("DES-EDE3-ECB");
    }
    return out;
}

// One fetched cipher shared by sealing and opening.
const EVP_CIPHER* gcm() {
    static const EVP_CIPHER* const c = cipher("AES-256-GCM");
    return c;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
    static const EVP_MD* const md = digest("SHA2-256");
    return hash<32>(md, data);
}

Sha1Digest sha1(std::span<const uint8_t> data) {
    static const EVP_MD* const md = digest("SHA1");
    return hash<20>(md, data);
}

Md5Digest md5(std::span<const uint8_t> data) {
    static const EVP_MD* const md = digest("MD5");
    return hash<16>(md, data);
}

Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    // The fetched algorithm is kept for the life of the process; if the fetch throws, the static
    // stays unset and the next call tries again.
    static EVP_MAC* const mac = [] {
        ensureOpenSsl();
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m == nullptr) {
            fail("HMAC");
        }
        return m;
    }();
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac),
                                                                  &EVP_MAC_CTX_free);
    // A writable array because the parameter constructor takes a non-const pointer. The length 0
    // given with it makes OpenSSL measure the string itself.
    char digestName[] = "SHA2-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key pointer asks HMAC to reuse an earlier key, which a new context lacks.
    static const uint8_t kNoKey = 0;
    // Only the pointer is replaced; the length passed on is still 0, so the result is the HMAC for
    // an empty key.
    const uint8_t* keyData = key.empty() ? &kNoKey : key.data();
    Sha256Digest out{};
    size_t length = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
        fail("HMAC-SHA256");
    }
    return out;
}

namespace {

// Fills the box as 12 bytes of nonce, the ciphertext, then 16 bytes of tag. For a 5-byte text the
// box has 33 bytes, with the ciphertext at 12 and the tag at 17. Nothing is checked here: the
// callers must already have verified the sizes of key, nonce and box.
void sealWithNonce(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> plaintext, std::span<uint8_t> box) {
    // When sealing in place, the text starts right behind these 12 bytes, so writing the nonce
    // does not overwrite any of it.
    std::copy(nonce.begin(), nonce.end(), box.begin());
    uint8_t* const ciphertext = box.data() + kBoxNonceSize;
    uint8_t* const tag = ciphertext + plaintext.size();

    auto ctx = newCipherContext();
    uint8_t tail[16];
    int tailLength = 0;
    // The parameter points into the box, so reading it from the context puts the tag in its final
    // place. That works only after the final step, which computes the tag.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kBoxTagSize),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CipherInit_ex2(ctx.get(), gcm(), key.data(), nonce.data(), 1, nullptr) != 1 ||
        !cipherUpdate(ctx.get(), ciphertext, plaintext) ||
        EVP_CipherFinal_ex(ctx.get(), tail, &tailLength) != 1 || tailLength != 0 ||
        EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) {
        fail("AES-256-GCM seal");
    }
}

}  // namespace

std::vector<uint8_t> sealBox(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> box(kBoxOverhead + plaintext.size());
    sealBoxInto(key, plaintext, box);
    return box;
}

void sealBoxInto(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                 std::span<uint8_t> box) {
    if (key.size() != kBoxKeySize) {
        throw std::invalid_argument("sealBox: the key must be 32 bytes long");
    }
    // The size must match exactly, because the tag's position follows from the length of the text
    // and the box has no length field.
    if (box.size() != kBoxOverhead + plaintext.size()) {
        throw std::invalid_argument("sealBox: the box must be 28 bytes longer than the text");
    }
    // A new random nonce for every box: GCM loses its protection when two texts are sealed with
    // the same key and nonce.
    std::array<uint8_t, kBoxNonceSize> nonce;
    ensureOpenSsl();
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        fail("RAND_bytes");
    }
    sealWithNonce(key, nonce, plaintext, box);
}

// The caller puts the text at offset 12 and leaves 12 bytes free before it and 16 after it. In a
// box of 33 bytes the text is bytes 12 to 16.
void sealBoxInPlace(std::span<const uint8_t> key, std::span<uint8_t> box) {
    // Checked before the subtraction below, which is unsigned and would wrap around for a shorter
    // box.
    if (box.size() < kBoxOverhead) {
        throw std::invalid_argument("sealBox: the box must be at least 28 bytes long");
    }
    // The cipher writes each block over the one it read.
    sealBoxInto(key, box.subspan(kBoxNonceSize, box.size() - kBoxOverhead), box);
}

// Here the caller picks the nonce and must never use it twice with the same key. The same inputs
// always give the same box.
std::vector<uint8_t> sealBox(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> plaintext) {
    if (key.size() != kBoxKeySize) {
        throw std::invalid_argument("sealBox: the key must be 32 bytes long");
    }
    if (nonce.size() != kBoxNonceSize) {
        throw std::invalid_argument("sealBox: the nonce must be 12 bytes long");
    }
    std::vector<uint8_t> box(kBoxOverhead + plaintext.size());
    ensureOpenSsl();
    sealWithNonce(key, nonce, plaintext, box);
    return box;
}

// Returns the text only if the tag matches. A box of exactly 28 bytes is valid and holds an empty
// text, so an empty vector and an empty optional mean different things.
std::optional<std::vector<uint8_t>> openBox(std::span<const uint8_t> key,
                                            std::span<const uint8_t> box) {
    if (key.size() != kBoxKeySize || box.size() < kBoxOverhead) {
        return std::nullopt;
    }
    const auto nonce = box.first(kBoxNonceSize);
    const auto ciphertext = box.subspan(kBoxNonceSize, box.size() - kBoxOverhead);
    std::array<uint8_t, kBoxTagSize> tag;
    // Copied out because the box is read-only, while the parameter wants a pointer to writable
    // bytes.
    std::copy_n(box.end() - kBoxTagSize, kBoxTagSize, tag.begin());

    auto ctx = newCipherContext();
    std::vector<uint8_t> plaintext(ciphertext.size());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
        OSSL_PARAM_construct_end(),
    };
    // The expected tag has to be set before the final step, which does the comparison. Until then
    // the decrypted bytes are unverified and must not leave this function.
    if (EVP_CipherInit_ex2(ctx.get(), gcm(), key.data(), nonce.data(), 0, nullptr) != 1 ||
        !cipherUpdate(ctx.get(), plaintext.data(), ciphertext) ||
        EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
        fail("AES-256-GCM open");
    }
    uint8_t tail[16];
    int tailLength = 0;
    if (EVP_CipherFinal_ex(ctx.get(), tail, &tailLength) != 1) {
        // Forged or damaged: the unauthenticated plaintext must not linger in freed memory.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

std::optional<std::vector<uint8_t>> aes128EcbEncrypt(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> data) {
    return aes128Ecb(key, data, 1);
}

std::optional<std::vector<uint8_t>> aes128EcbDecrypt(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> data) {
    return aes128Ecb(key, data, 0);
}

std::optional<std::vector<uint8_t>> desEde3EcbEncrypt(std::span<const uint8_t> key,
                                                      std::span<const uint8_t> data) {
    return desEde3Ecb(key, data);
}

// RAND_bytes takes its length as an int, so a larger count is filled in several pieces. A count of
// 0 returns an empty vector without asking for any.
std::vector<uint8_t> randomBytes(size_t count) {
    ensureOpenSsl();
    std::vector<uint8_t> out(count);
    for (size_t at = 0; at < count;) {
        const size_t take = std::min<size_t>(count - at, INT_MAX);
        if (RAND_bytes(out.data() + at, static_cast<int>(take)) != 1) {
            fail("RAND_bytes");
        }
        at += take;
    }
    return out;
}

bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Different lengths are told apart at once. For equal lengths the time taken does not depend
    // on where the bytes differ, unlike with memcmp.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unlike a plain memset before a free, this is not dropped by the optimiser.
void cleanse(void* data, size_t size) {
    OPENSSL_cleanse(data, size);
}

// There are three answers: true when one of the Ed25519 keys verifies the signature, false when
// there are such keys but none does, and an empty optional when the text holds no Ed25519 key.
// Callers can thus tell a missing key from a bad signature.
std::optional<bool> ed25519SignedByAny(std::span<const uint8_t> publicKeysPem,
                                       std::span<const uint8_t> message,
                                       std::span<const uint8_t> signature) {
    using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    // Reads straight from the caller's bytes without copying them. Each PEM read goes on where the
    // last one stopped, so the loop passes through several keys placed one after another.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeysPem.data(), int(publicKeysPem.size())), &BIO_free);
    bool anyKey = false;
    while (bio) {
        PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // Null means that no further key could be read, whether the text has ended or a block
        // cannot be parsed; keys behind such a block are not tried.
        if (!key)
            break;
        // A key of another type is passed over and does not count as a key found.
        if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
            continue;
        anyKey = true;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        // No digest is named, because Ed25519 hashes the message as part of the scheme. For the
        // same reason the whole message goes in with one call instead of in updates.
        if (context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1)
            return true;
    }
    if (!anyKey)
        return std::nullopt;
    return false;
}

}  // namespace base
