#include "transport/GF256.h"

namespace transport::GF256 {

namespace {

uint8_t multiply(unsigned a, unsigned b) {
    if (a == 0 || b == 0)
        return 0;
    return expTable()[logTable()[a] + logTable()[b]];
}

// 256 rows of 16: row a holds a·(n << shift) for n = 0…15.
std::array<uint8_t, 4096> nibbleTable(unsigned shift) {
    std::array<uint8_t, 4096> table{};
    for (unsigned a = 1; a < 256; ++a)
        for (unsigned n = 0; n < 16; ++n)
            table[a * 16 + n] = multiply(a, n << shift);
    return table;
}

}  // namespace

const std::array<uint8_t, 512>& expTable() {
    static const std::array<uint8_t, 512> table = [] {
        std::array<uint8_t, 512> t{};
        unsigned a = 1;
        for (unsigned i = 0; i < 255; ++i) {
            t[i] = static_cast<uint8_t>(a);
            a <<= 1;
            if (a & 0x100)
                a ^= 0x11D;
        }
        for (unsigned i = 255; i < 512; ++i)
            t[i] = t[i - 255];
        return t;
    }();
    return table;
}

const std::array<uint8_t, 256>& logTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned i = 0; i < 255; ++i)
            t[expTable()[i]] = static_cast<uint8_t>(i);
        return t;
    }();
    return table;
}

const std::array<uint8_t, 256>& invTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned x = 1; x < 256; ++x)
            t[x] = expTable()[255 - logTable()[x]];
        return t;
    }();
    return table;
}

// The vector kernels load 16-byte rows of the nibble tables; aligned rows never straddle a line.
const std::array<uint8_t, 4096>& lowMulTable() {
    alignas(64) static const std::array<uint8_t, 4096> table = nibbleTable(0);
    return table;
}

const std::array<uint8_t, 4096>& highMulTable() {
    alignas(64) static const std::array<uint8_t, 4096> table = nibbleTable(4);
    return table;
}

const std::array<uint8_t, 65536>& mulTable() {
    // Filled in place: 64 KB is too much to build on the stack of a small worker thread.
    struct Products {
        std::array<uint8_t, 65536> t{};
        Products() {
            for (unsigned a = 1; a < 256; ++a)
                for (unsigned b = 1; b < 256; ++b)
                    t[a * 256 + b] = multiply(a, b);
        }
    };
    static const Products products;
    return products.t;
}

}  // namespace transport::GF256
