#pragma once

// The inputs of the fuzz targets that take several packets: packets one after another, each
// after its two-byte big-endian length, so that state one packet leaves meets the next. A length
// past the end takes what is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

inline std::vector<std::span<const uint8_t>> packetsOf(std::span<const uint8_t> input) {
    std::vector<std::span<const uint8_t>> packets;
    while (input.size() >= 2) {
        const size_t length = std::min<size_t>(size_t{input[0]} << 8 | input[1], input.size() - 2);
        packets.push_back(input.subspan(2, length));
        input = input.subspan(2 + length);
    }
    return packets;
}

}  // namespace fuzz
