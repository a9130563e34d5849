/*
 * Checks digests, HMAC, AES-GCM boxes, single-block-mode AES and the helpers around them, mostly
 * against published vectors. Vectors are written as hex text, turned into bytes for the call and
 * back into hex for the comparison, so that a failure prints readable values. A box is laid out as
 * nonce, ciphertext and tag; the tests seal one, open it again, and then damage the box or the key
 * to see that nothing opens. Wrong lengths are reported differently by the two sides: sealing
 * throws, while opening and the ECB calls return an empty optional.
 */
#include "base/Crypto.h"

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>

#include <gtest/gtest.h>

#include "base/Bytes.h"

namespace base {
namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typing mistake in a vector
// shows up as a mismatch in the test and not as an error here.
std::vector<uint8_t> hex(const char* text) {
    return toVector(QByteArray::fromHex(text));
}

// Takes the characters alone, without a terminating zero, which would otherwise change each
// digest.
std::vector<uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> repeated(uint8_t byte, size_t count) {
    return std::vector<uint8_t>(count, byte);
}

// QByteArray::toHex writes lower-case digits, so the expected values in the tables must be lower
// case too.
std::string toHex(std::span<const uint8_t> bytes) {
    return toByteArray(bytes).toHex().toStdString();
}

// These are 56 bytes, or 448 bits. SHA padding adds at least one byte and an 8-byte length, and 56
// + 9 = 65 no longer fits a 64-byte block, so the padding spills into a second one.
const std::string kMessage448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Names the cases of the tables below in test output instead of dumping their bytes.
template <typename Case>
requires requires(const Case& c) {
    // Limits the template to types with a name member; other types keep GoogleTest's own printing.
    c.name;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the case types.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The message is a std::string, unlike the digests, so that a case can build a long input at run
// time.
struct DigestCase {
    const char* name;
    std::string message;
    const char* sha256;
    const char* sha1;
};

// FIPS 180-4 examples.
class CryptoDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(CryptoDigestTest, MatchesPublishedDigests) {
    const auto message = text(GetParam().message);
    EXPECT_EQ(toHex(sha256(message)), GetParam().sha256);
    EXPECT_EQ(toHex(sha1(message)), GetParam().sha1);
}

// The million-byte message is exactly 15625 blocks of 64 bytes, so its padding takes a block of
// its own. The last argument turns each case name into part of the test name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Fips180, CryptoDigestTest,
    ::testing::Values(DigestCase{"Empty", "",
                                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                                 "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                      DigestCase{"Abc", "abc",
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                                 "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      DigestCase{"Message448Bits", kMessage448,
                                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
                                 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                      DigestCase{"MillionA", std::string(1000000, 'a'),
                                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
                                 "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}),
    [](const auto& info) { return std::string(info.param.name); });

// The inputs of 62 and 80 bytes both need a second 64-byte block, the first only because of its
// padding.
TEST(CryptoTest, Md5MatchesRfc1321Suite) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, digest] : cases) {
        // The quotes in the failure message keep the empty input visible.
        EXPECT_EQ(toHex(md5(text(message))), digest) << '"' << message << '"';
    }
}

// Key and data are held as bytes, since several cases are one byte repeated and are shorter to
// build than to spell out.
struct HmacCase {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    // Case 5 publishes only the first 128 bits.
    const char* macPrefix;
};

// RFC 4231 test cases 1 to 7.
class CryptoHmacTest : public ::testing::TestWithParam<HmacCase> {};

TEST_P(CryptoHmacTest, MatchesRfc4231) {
    const std::string mac = toHex(hmacSha256(GetParam().key, GetParam().data));
    // Compares only as many digits as the case gives: 32 hex digits, or 16 bytes, for the
    // truncated case and all 64 for the others.
    EXPECT_EQ(mac.substr(0, std::strlen(GetParam().macPrefix)), GetParam().macPrefix);
}

// HMAC-SHA256 works on 64-byte blocks. Keys of 4, 20 and 25 bytes are padded with zeros to that
// size, while the 131-byte keys are hashed first, so the table takes both paths.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, CryptoHmacTest,
    ::testing::Values(
        HmacCase{"ShortKey", repeated(0x0b, 20), text("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"KeyShorterThanMac", text("Jefe"), text("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"CombinedKeyAndData", repeated(0xaa, 20), repeated(0xdd, 50),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"CountingKey", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
                 repeated(0xcd, 50),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"Truncation", repeated(0x0c, 20), text("Test With Truncation"),
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"KeyLongerThanBlock", repeated(0xaa, 131),
                 text("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"KeyAndDataLongerThanBlock", repeated(0xaa, 131),
                 text("This is a test using a larger than block-size key and a larger than "
                      "block-size data. The key needs to be hashed before being used by the "
                      "HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const auto& info) { return std::string(info.param.name); });

// HMAC pads a short key with zeros, so a key of no bytes is valid input and must give a result,
// not an error.
TEST(CryptoTest, HmacAcceptsAnEmptyKey) {
    EXPECT_EQ(toHex(hmacSha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// All values are hex text: a 32-byte key, a 12-byte nonce and a 16-byte tag. Plaintext and
// ciphertext have equal lengths, as GCM adds no padding.
struct GcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// AES-256, 96-bit IV, no AAD: test cases 13 to 15 of the original GCM paper and the first
// cases of NIST's gcmEncryptExtIV256 set.
class CryptoGcmTest : public ::testing::TestWithParam<GcmCase> {};

TEST_P(CryptoGcmTest, SealsAndOpensKnownVector) {
    const GcmCase& c = GetParam();
    const auto key = hex(c.key);
    // The expected box is the three parts joined in storage order. The first is made a std::string
    // because two C strings cannot be added.
    const std::string box = std::string(c.nonce) + c.ciphertext + c.tag;
    // This overload takes the nonce from the caller, which makes the output repeatable and
    // comparable with a fixed vector.
    EXPECT_EQ(toHex(sealBox(key, hex(c.nonce), hex(c.plaintext))), box);

    // Opening is given no nonce; it has to read it from the front of the box.
    const auto opened = openBox(key, hex(box.c_str()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(toHex(*opened), c.plaintext);
}

// With an empty plaintext the box is just nonce and tag, 12 + 16 = 28 bytes, and must still open,
// to an empty result.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CryptoGcmTest,
    ::testing::Values(
        GcmCase{"Spec13EmptyPlaintext",
                "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmCase{"Spec14OneZeroBlock",
                "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "00000000000000000000000000000000",
                "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        GcmCase{"Spec15FourBlocks",
                "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
                "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
                "b094dac5d93471bdec1a502270e3cc6c"},
        GcmCase{"NistEmptyPlaintext",
                "b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4",
                "516c33929df5a3284ff463d7", "", "", "bdc1ac884d332457a1d2664f168c76f0"},
        GcmCase{"NistOneBlock", "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22",
                "0d18e06c7c725ac9e362e1ce", "2db5168e932556f8089a0622981d017d",
                "fa4362189661d163fcd6a56d8bf0405a", "d636ac1bbedd5cc3ee727dc2ab4a9489"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sizes cover no data, part of a block, exactly one 16-byte block and many blocks.
TEST(CryptoTest, SealBoxRoundTripsWithAFreshNonceEachTime) {
    const auto key = randomBytes(kBoxKeySize);
    for (const size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{100000}}) {
        const auto plaintext = randomBytes(size);
        const auto first = sealBox(key, plaintext);
        const auto second = sealBox(key, plaintext);
        ASSERT_EQ(first.size(), size + kBoxOverhead);
        // Under one key a GCM nonce must not repeat: two boxes sharing one would reveal the XOR of
        // their plaintexts and weaken the tag.
        EXPECT_NE(std::vector(first.begin(), first.begin() + kBoxNonceSize),
                  std::vector(second.begin(), second.begin() + kBoxNonceSize));
        // An empty optional never equals a vector, so a box that fails to open also fails this
        // comparison, even for size 0.
        EXPECT_EQ(openBox(key, first), plaintext);
        EXPECT_EQ(openBox(key, second), plaintext);
    }
}

// What the datagram sender seals: the plain text laid where the box will hold it.
TEST(CryptoTest, SealBoxInPlaceMakesABoxThatOpensToTheTextItHeld) {
    const auto key = randomBytes(kBoxKeySize);
    for (const size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{100000}}) {
        const auto plaintext = randomBytes(size);
        // The buffer starts out random, so the nonce and tag areas hold junk that sealing has to
        // replace for the box to open.
        std::vector<uint8_t> box = randomBytes(size + kBoxOverhead);
        // The text goes right after the nonce area, which leaves the space for the tag free at the
        // end.
        std::copy(plaintext.begin(), plaintext.end(), box.begin() + kBoxNonceSize);
        sealBoxInPlace(key, box);
        EXPECT_EQ(openBox(key, box), plaintext) << size;
    }
    // One byte less than nonce and tag need, so not even an empty text would fit.
    std::vector<uint8_t> short27(kBoxOverhead - 1);
    EXPECT_THROW(sealBoxInPlace(key, short27), std::invalid_argument);
    // This size is valid for an empty text, which leaves the 31-byte key as the only reason to
    // throw.
    std::vector<uint8_t> empty28(kBoxOverhead);
    EXPECT_THROW(sealBoxInPlace(repeated(1, 31), empty28), std::invalid_argument);
}

TEST(CryptoTest, SealBoxRefusesKeyOrNonceOfWrongLength) {
    const auto plaintext = text("secret");
    EXPECT_THROW(sealBox(repeated(1, 31), plaintext), std::invalid_argument);
    EXPECT_THROW(sealBox(repeated(1, 33), plaintext), std::invalid_argument);
    // The key is valid here, so the exception must come from the 16-byte nonce, where 12 bytes are
    // required.
    EXPECT_THROW(sealBox(repeated(1, 32), repeated(0, 16), plaintext), std::invalid_argument);
}

// The edit receives both key and box and changes one of them, so damaged boxes and wrong keys
// share a single test body.
struct Tamper {
    const char* name;
    std::function<void(std::vector<uint8_t>& key, std::vector<uint8_t>& box)> apply;
};

class CryptoOpenBoxTamperTest : public ::testing::TestWithParam<Tamper> {};

TEST_P(CryptoOpenBoxTamperTest, OpensNothing) {
    auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto box = sealBox(key, text("the quick brown fox jumps over the lazy dog"));
    // Proves that the untouched box opens; otherwise the refusal below could have a cause other
    // than the edit.
    ASSERT_TRUE(openBox(key, box).has_value());
    GetParam().apply(key, box);
    EXPECT_FALSE(openBox(key, box).has_value());
}

// The text is 43 bytes long, so the box has 43 + 28 = 71 and the byte at nonce size + 5 lies
// inside the ciphertext. The cases touch each part of the box, its length and the key, including
// keys of 31 and 33 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CryptoOpenBoxTamperTest,
    ::testing::Values(
        Tamper{"FlippedNonceByte", [](auto&, auto& box) { box[0] ^= 0x01; }},
        Tamper{"FlippedLastNonceByte", [](auto&, auto& box) { box[kBoxNonceSize - 1] ^= 0x80; }},
        Tamper{"FlippedCiphertextByte", [](auto&, auto& box) { box[kBoxNonceSize + 5] ^= 0x01; }},
        Tamper{"FlippedTagByte", [](auto&, auto& box) { box.back() ^= 0x01; }},
        Tamper{"TruncatedByOne", [](auto&, auto& box) { box.pop_back(); }},
        Tamper{"ExtendedByOne", [](auto&, auto& box) { box.push_back(0); }},
        Tamper{"ShorterThanNonceAndTag", [](auto&, auto& box) { box.resize(kBoxOverhead - 1); }},
        Tamper{"Empty", [](auto&, auto& box) { box.clear(); }},
        Tamper{"WrongKey", [](auto& key, auto&) { key[31] ^= 0x01; }},
        Tamper{"ShortKey", [](auto& key, auto&) { key.pop_back(); }},
        Tamper{"LongKey", [](auto& key, auto&) { key.push_back(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// With no ciphertext, the tag is the only thing that can give a forgery away.
TEST(CryptoTest, OpenBoxRejectsEmptyPlaintextBoxWithForgedTag) {
    const auto key = repeated(7, kBoxKeySize);
    auto box = sealBox(key, {});
    // Tells an opened empty text from a refusal: the first is an optional holding an empty vector,
    // the second holds nothing.
    ASSERT_EQ(openBox(key, box), std::vector<uint8_t>{});
    // With an empty text the tag follows the nonce directly, so this flips a bit in its first
    // byte.
    box[kBoxNonceSize] ^= 0x01;
    EXPECT_FALSE(openBox(key, box).has_value());
}

struct EcbCase {
    const char* name;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// FIPS-197 appendices B and C.1; SP 800-38A F.1.1 for several blocks in one call.
class CryptoEcbTest : public ::testing::TestWithParam<EcbCase> {};

// Each direction starts from the published values, not from the other's output, so two errors that
// cancel out cannot pass.
TEST_P(CryptoEcbTest, EncryptsAndDecryptsKnownVector) {
    const EcbCase& c = GetParam();
    const auto encrypted = aes128EcbEncrypt(hex(c.key), hex(c.plaintext));
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(toHex(*encrypted), c.ciphertext);
    const auto decrypted = aes128EcbDecrypt(hex(c.key), hex(c.ciphertext));
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(toHex(*decrypted), c.plaintext);
}

// ECB adds no padding or header, so output and input have the same length. Zero blocks count as
// whole blocks: the last case must give an empty result, not a refusal.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CryptoEcbTest,
    ::testing::Values(EcbCase{"Fips197AppendixB", "2b7e151628aed2a6abf7158809cf4f3c",
                              "3243f6a8885a308d313198a2e0370734",
                              "3925841d02dc09fbdc118597196a0b32"},
                      EcbCase{"Fips197AppendixC1", "000102030405060708090a0b0c0d0e0f",
                              "00112233445566778899aabbccddeeff",
                              "69c4e0d86a7b0430d8cdb78070b4c55a"},
                      EcbCase{"Sp80038aFourBlocks", "2b7e151628aed2a6abf7158809cf4f3c",
                              "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
                              "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                              "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
                      EcbCase{"NoBlocks", "2b7e151628aed2a6abf7158809cf4f3c", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoTest, EcbRefusesPartialBlocksAndWrongKeyLength) {
    const auto key = repeated(0, 16);
    // Sizes on either side of a multiple of 16; 16 itself is accepted, as the vectors above show.
    for (const size_t size : {size_t{1}, size_t{15}, size_t{17}, size_t{31}}) {
        EXPECT_FALSE(aes128EcbEncrypt(key, repeated(0, size)).has_value()) << size;
        EXPECT_FALSE(aes128EcbDecrypt(key, repeated(0, size)).has_value()) << size;
    }
    // 24 and 32 bytes are valid AES key lengths, but not for AES-128, so they must be refused and
    // not select another variant.
    for (const size_t keySize : {size_t{0}, size_t{15}, size_t{24}, size_t{32}}) {
        EXPECT_FALSE(aes128EcbEncrypt(repeated(0, keySize), repeated(0, 16)).has_value());
        EXPECT_FALSE(aes128EcbDecrypt(repeated(0, keySize), repeated(0, 16)).has_value());
    }
}

TEST(CryptoTest, RandomBytesHaveRequestedLengthAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws are equal with a chance of 1 in 2^256, so a match means a
    // broken generator.
    EXPECT_NE(a, b);
}

TEST(CryptoTest, ConstantTimeEqualsComparesLengthAndEveryByte) {
    const auto reference = hex("00112233445566778899");
    // The unequal values differ in the first byte, in the last byte, or in length while sharing a
    // prefix, so stopping early or comparing only the common part would be caught.
    const std::pair<const char*, bool> cases[] = {
        {"00112233445566778899", true},    {"01112233445566778899", false},
        {"00112233445566778898", false},   {"001122334455667788", false},
        {"0011223344556677889900", false}, {"", false},
    };
    for (const auto& [other, equal] : cases) {
        EXPECT_EQ(constantTimeEquals(reference, hex(other)), equal) << other;
        // Swapping the arguments puts the shorter value on each side in turn.
        EXPECT_EQ(constantTimeEquals(hex(other), reference), equal) << other;
    }
    EXPECT_TRUE(constantTimeEquals({}, {}));
}

TEST(CryptoTest, ScopedWipeZeroesItsBufferAsItGoes) {
    // What a vector held before it shrank is wiped too.
    std::vector<uint8_t> vector = hex("0123456789");
    // Shrinking keeps the allocation, so the three bytes cut off still lie in memory beyond the
    // new end.
    vector.resize(2);
    const std::size_t capacity = vector.capacity();
    std::array<uint8_t, 16> array;
    array.fill(0xab);
    QByteArray bytes("secret");
    {
        // The buffers are declared outside this block because each wipe runs at its end and needs
        // its buffer still alive.
        const ScopedWipe wipeVector(vector);
        const ScopedWipe wipeArray(array);
        const ScopedWipe wipeBytes(bytes);
        // Creating the wipers must leave the contents alone; only their destruction clears them.
        EXPECT_EQ(vector, hex("0123"));
        EXPECT_EQ(bytes, QByteArray("secret"));
    }
    // Expects as many zeros as the old capacity: the vector ends up grown to its full allocation,
    // which makes the bytes past its former end visible to the comparison.
    EXPECT_EQ(vector, repeated(0, capacity));
    EXPECT_EQ(std::vector<uint8_t>(array.begin(), array.end()), repeated(0, 16));
    // The array may come back longer than its six characters, so this asks for at least six bytes,
    // all of them zero.
    EXPECT_TRUE(bytes.size() >= 6 && bytes.count('\0') == bytes.size()) << bytes.toHex().data();
}

}  // namespace
}  // namespace base
