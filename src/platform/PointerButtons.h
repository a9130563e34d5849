#pragma once

// The mouse buttons as the wire numbers them and as X does, one table for both directions: the
// viewer turns the button of a local X event into the wire's number, and the host turns the
// wire's number back into the X button it presses.
//
// Wire: 0 left, 1 right, 2 middle, 3 and up the further buttons (back, forward, ...).
// X: 1 left, 2 middle, 3 right, 4 to 7 the wheel, 8 and up the further buttons.

#include <cstdint>
#include <optional>

namespace platform {

// None for a number past X's last button (255).
std::optional<unsigned> xButtonForWireButton(unsigned wireButton);

// None for the wheel's buttons 4 to 7, for 0 and for a number that the wire cannot carry.
std::optional<uint8_t> wireButtonForXButton(unsigned xButton);

}  // namespace platform
