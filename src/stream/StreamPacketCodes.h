#pragma once

// The small enumerations and bit sets carried inside stream packets, and the mapping between
// the one-byte compact modifiers and the keyboard event flag bits that keyEvent carries.

#include <cstdint>

namespace stream {

// Byte 1 of a cursorUpdate: which cursor message follows.
enum class CursorUpdateKind : uint8_t {
    legacyCachedCursorRef = 0,
    legacyCursorDefinition = 1,
    cachedCursorRef = 16,
    cursorDefinition = 17,
    standardCursor = 18,
};

// Byte 3 of a lockState: the outcome of the last unlock attempt.
enum class UnlockStatus : uint8_t {
    none = 0,  // no attempt, or the attempt succeeded
    wrongPassword = 1,
    localVncUnavailable = 2,  // the local screen-sharing service cannot be used
    keystrokesBlocked = 3,    // the password was accepted but the unlock keys did not arrive
};

// Byte 1 of a clientCapabilities: what the viewer can do. Bits 6 and 7 are not assigned.
namespace ClientCapabilityBits {
inline constexpr uint8_t hevc = 0x01;
inline constexpr uint8_t cursorCache = 0x02;  // legacy cursor definitions and references
inline constexpr uint8_t hevc444 = 0x04;      // counts only together with hevc
inline constexpr uint8_t inputV2 = 0x08;
inline constexpr uint8_t cursorV3 = 0x10;  // standard cursors, v3 references and definitions
inline constexpr uint8_t fps120 = 0x20;
}  // namespace ClientCapabilityBits

// What a host takes from a capabilities byte.
struct ClientSupport {
    bool hevc = false;
    bool hevc444 = false;
    bool cursorCache = false;
    bool inputV2 = false;
    bool cursorV3 = false;
    bool fps120 = false;

    bool operator==(const ClientSupport&) const = default;
};

ClientSupport clientSupportFromBits(uint8_t bits);

// The keyboard event flag bits of keyEvent, as the viewer's platform numbers them.
namespace KeyboardEventFlags {
inline constexpr uint32_t capsLock = 0x10000;
inline constexpr uint32_t shift = 0x20000;
inline constexpr uint32_t control = 0x40000;
inline constexpr uint32_t option = 0x80000;
inline constexpr uint32_t command = 0x100000;
inline constexpr uint32_t numericPad = 0x200000;
inline constexpr uint32_t secondaryFunction = 0x800000;
// The six modifiers that a compact modifier byte can carry.
inline constexpr uint32_t modifiers =
    capsLock | shift | control | option | command | secondaryFunction;
}  // namespace KeyboardEventFlags

// One byte of modifiers in pointerMove, mouseButton, scrollWheel, relativeMove and gesture.
// Bits 6 and 7 are not assigned.
namespace CompactModifierFlags {
inline constexpr uint8_t shift = 0x01;
inline constexpr uint8_t control = 0x02;
inline constexpr uint8_t option = 0x04;
inline constexpr uint8_t command = 0x08;
inline constexpr uint8_t capsLock = 0x10;
inline constexpr uint8_t function = 0x20;
}  // namespace CompactModifierFlags

// The viewer's side: keyboard event flags to the compact byte; other flag bits are dropped.
uint8_t encodeCompactModFlags(uint32_t keyboardFlags);

// The host's side: the compact byte to keyboard event flags; bits 6 and 7 are ignored.
uint32_t expandCompactModFlags(uint8_t compactFlags);

}  // namespace stream
