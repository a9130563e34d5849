/*
 * Translates the one-byte bit sets of stream packets. A single table pairs each compact modifier
 * bit with its keyboard event flag, and both modifier functions walk it, so packing and unpacking
 * stay inverse for those six. The capability byte is taken apart field by field.
 */
#include "stream/StreamPacketCodes.h"

#include <array>
#include <utility>

namespace stream {

namespace {

constexpr std::array<std::pair<uint8_t, uint32_t>, 6> kModifierBits{{
    {CompactModifierFlags::shift, KeyboardEventFlags::shift},
    {CompactModifierFlags::control, KeyboardEventFlags::control},
    {CompactModifierFlags::option, KeyboardEventFlags::option},
    {CompactModifierFlags::command, KeyboardEventFlags::command},
    {CompactModifierFlags::capsLock, KeyboardEventFlags::capsLock},
    {CompactModifierFlags::function, KeyboardEventFlags::secondaryFunction},
}};

}  // namespace

ClientSupport clientSupportFromBits(uint8_t bits) {
    const bool hevc = bits & ClientCapabilityBits::hevc;
    // A byte of 0x04 alone yields hevc444 false because hevc is unset; 0x05 sets both.
    return ClientSupport{
        .hevc = hevc,
        .hevc444 = hevc && (bits & ClientCapabilityBits::hevc444),
        .cursorCache = (bits & ClientCapabilityBits::cursorCache) != 0,
        .inputV2 = (bits & ClientCapabilityBits::inputV2) != 0,
        .cursorV3 = (bits & ClientCapabilityBits::cursorV3) != 0,
        .fps120 = (bits & ClientCapabilityBits::fps120) != 0,
    };
}

uint8_t encodeCompactModFlags(uint32_t keyboardFlags) {
    uint8_t compact = 0;
    // Shift with command, 0x120000, becomes 0x09; numericPad has no row and leaves no trace.
    for (const auto& [compactBit, keyboardBit] : kModifierBits) {
        if (keyboardFlags & keyboardBit)
            compact |= compactBit;
    }
    return compact;
}

uint32_t expandCompactModFlags(uint8_t compactFlags) {
    uint32_t keyboardFlags = 0;
    for (const auto& [compactBit, keyboardBit] : kModifierBits) {
        if (compactFlags & compactBit)
            keyboardFlags |= keyboardBit;
    }
    return keyboardFlags;
}

}  // namespace stream
