/*
 * Translates button numbers between the wire and X, trying a small table first and shifting
 * further buttons by a fixed offset, so wire 0 to 250 survive a round trip.
 */
#include "platform/PointerButtons.h"

#include <algorithm>
#include <iterator>

namespace platform {

namespace {

struct ButtonPair {
    unsigned wire;
    unsigned x;
};

// The three named buttons; the further ones follow in order, wire 3 on X 8.
constexpr ButtonPair kNamedButtons[] = {
    {0, 1},  // left
    {1, 3},  // right
    {2, 2},  // middle
};
constexpr unsigned kFirstFurtherWire = 3;
constexpr unsigned kFirstFurtherX = 8;
constexpr unsigned kLastX = 255;

}  // namespace

std::optional<unsigned> xButtonForWireButton(unsigned wireButton) {
    const auto named = std::ranges::find(kNamedButtons, wireButton, &ButtonPair::wire);
    if (named != std::end(kNamedButtons))
        return named->x;
    // Wire 0 to 2 have returned by now, so the subtraction cannot wrap: 3 gives 8, 250 gives 255,
    // and 251 gives 256, which is refused.
    const unsigned x = wireButton - kFirstFurtherWire + kFirstFurtherX;
    if (x > kLastX)
        return std::nullopt;
    return x;
}

std::optional<uint8_t> wireButtonForXButton(unsigned xButton) {
    const auto named = std::ranges::find(kNamedButtons, xButton, &ButtonPair::x);
    if (named != std::end(kNamedButtons))
        return static_cast<uint8_t>(named->wire);
    if (xButton < kFirstFurtherX || xButton > kLastX)
        return std::nullopt;
    // At most 255 - 8 + 3 = 250, so the cast loses nothing.
    return static_cast<uint8_t>(xButton - kFirstFurtherX + kFirstFurtherWire);
}

}  // namespace platform
