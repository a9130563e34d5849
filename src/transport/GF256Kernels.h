#pragma once

// Shard arithmetic of the erasure code: several destination shards each take a sum of field
// products of the same source shards. One scalar table path, kept as the reference, and
// nibble-table kernels for the vector units, picked at run time.

#include <cstddef>
#include <cstdint>
#include <span>

namespace transport::GF256Kernels {

enum class Isa { scalar, ssse3, avx2, avx512bw };

// Whether this processor runs `isa`; scalar always.
bool supported(Isa isa);
// The widest supported kernel, looked up once per process.
Isa fastest();

// For every destination r: dst[r][0…len) ^= Σ_j coefficients[r·src.size() + j] · src[j][0…len).
// Destinations must not overlap the sources or each other; `isa` must be supported.
void mulAddRows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
                std::span<uint8_t* const> dst, size_t len);

// The same sums written over the destinations, whatever they held: dst[r][0…len) = Σ_j ….
void mulRows(Isa isa, std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
             std::span<uint8_t* const> dst, size_t len);

inline void mulRows(std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
                    std::span<uint8_t* const> dst, size_t len) {
    mulRows(fastest(), coefficients, src, dst, len);
}

inline void mulAddRows(std::span<const uint8_t> coefficients, std::span<const uint8_t* const> src,
                       std::span<uint8_t* const> dst, size_t len) {
    mulAddRows(fastest(), coefficients, src, dst, len);
}

}  // namespace transport::GF256Kernels
