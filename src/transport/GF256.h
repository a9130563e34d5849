#pragma once

// The field GF(2^8) of the erasure code: reducing polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D),
// generator 2, addition is XOR. Each table is built once, on first use, by whichever thread
// reaches it first.

#include <array>
#include <cstdint>

namespace transport::GF256 {

// exp[i] = 2^(i mod 255); twice as long as a period so exp[log a + log b] needs no reduction.
const std::array<uint8_t, 512>& expTable();
// log[exp[i]] = i for i < 255; log[0] is 0 and never a logarithm.
const std::array<uint8_t, 256>& logTable();
// Multiplicative inverses; inv[0] is 0.
const std::array<uint8_t, 256>& invTable();
// Row a (16 entries at a·16) holds a·n for the low nibble n.
const std::array<uint8_t, 4096>& lowMulTable();
// Row a holds a·(16·n) for the high nibble n, so a·b = low[a][b & 15] ^ high[a][b >> 4].
const std::array<uint8_t, 4096>& highMulTable();
// Entry a·256 + b is a·b.
const std::array<uint8_t, 65536>& mulTable();

}  // namespace transport::GF256
