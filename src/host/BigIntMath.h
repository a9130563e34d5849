#pragma once

// Unsigned big integers for the Diffie-Hellman steps of the type-30 VNC login: just what
// modular exponentiation of big-endian byte strings needs. Like base/Crypto.h, byte strings
// come in as spans and leave as vectors; QByteArray callers pass base::asBytes(...).
// Every function is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host::BigIntMath {

struct BigUInt {
    // 32-bit limbs, least significant first. Always normalised: the last limb is never 0 and
    // zero is the empty vector.
    std::vector<uint32_t> limbs;

    BigUInt() = default;
    // Big-endian bytes, first byte most significant; leading zero bytes do not change the
    // value and the empty string is zero.
    explicit BigUInt(std::span<const uint8_t> bigEndian);

    bool isZero() const { return limbs.empty(); }
    bool operator==(const BigUInt&) const = default;

    static BigUInt multiply(const BigUInt& a, const BigUInt& b);
    // a mod m. No caller divides by zero; a zero m gives a back.
    static BigUInt modulo(const BigUInt& a, const BigUInt& m);
};

// base^exponent mod modulus as exactly outputLength big-endian bytes: a shorter result is
// padded with zero bytes on the left, a longer one keeps its low-order bytes. A zero exponent
// gives 1 whatever the modulus (even 1); a zero modulus gives outputLength zero bytes.
std::vector<uint8_t> modPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
                            std::span<const uint8_t> modulus, size_t outputLength);

}  // namespace host::BigIntMath
