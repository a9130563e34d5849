#pragma once

// The keyboard as the wire names it: macOS virtual key codes and event flag bits, the X
// keycode of the key at the same place, and the shortcuts the host engine posts or watches in
// their Linux forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// Event flag bits.
inline constexpr uint32_t kEventFlagCapsLock = 0x10000;
inline constexpr uint32_t kEventFlagShift = 0x20000;
inline constexpr uint32_t kEventFlagControl = 0x40000;
inline constexpr uint32_t kEventFlagOption = 0x80000;
inline constexpr uint32_t kEventFlagCommand = 0x100000;
inline constexpr uint32_t kEventFlagNumericPad = 0x200000;
inline constexpr uint32_t kEventFlagFunction = 0x800000;
// The six modifiers: caps lock, shift, control, option, command and function.
inline constexpr uint32_t kEventFlagsModifierMask = 0x9F0000;

// Virtual key codes that code refers to by name.
inline constexpr uint16_t kMacKeyA = 0;
inline constexpr uint16_t kMacKeyX = 7;
inline constexpr uint16_t kMacKeyC = 8;
inline constexpr uint16_t kMacKeyZero = 29;  // the 0 of the digit row
inline constexpr uint16_t kMacKeyRightCommand = 54;
inline constexpr uint16_t kMacKeyCommand = 55;
inline constexpr uint16_t kMacKeyShift = 56;
inline constexpr uint16_t kMacKeyCapsLock = 57;
inline constexpr uint16_t kMacKeyOption = 58;
inline constexpr uint16_t kMacKeyControl = 59;
inline constexpr uint16_t kMacKeyRightShift = 60;
inline constexpr uint16_t kMacKeyRightOption = 61;
inline constexpr uint16_t kMacKeyRightControl = 62;
inline constexpr uint16_t kMacKeyKeypadDecimal = 65;
inline constexpr uint16_t kMacKeyKeypadClear = 71;
inline constexpr uint16_t kMacKeyKeypadZero = 82;
inline constexpr uint16_t kMacKeyKeypadSeven = 89;
inline constexpr uint16_t kMacKeyKeypadEight = 91;
inline constexpr uint16_t kMacKeyKeypadNine = 92;

// One key: its macOS virtual key code and the evdev X keycode of the key at the same place
// (Command on Super, Option on Alt). The Function key has no X key and no entry.
struct MacKey {
    uint16_t macKeyCode = 0;
    uint8_t xKeycode = 0;
};

// Every key, each macOS code and each X keycode once.
std::span<const MacKey> macKeyTable();

std::optional<uint8_t> xKeycodeForMacKey(uint16_t macKeyCode);
std::optional<uint16_t> macKeyForXKeycode(uint8_t xKeycode);

// A modifier that is held as a key, with its left and right keys. Caps lock is a lock, not a
// held key, and Function has no X key, so neither is listed.
struct HeldModifier {
    uint32_t flag = 0;
    uint16_t leftMacKey = 0;
    uint16_t rightMacKey = 0;
};

// Shift, control, option, command.
std::span<const HeldModifier> heldModifiers();

struct KeyShortcut {
    uint16_t macKeyCode = 0;
    uint32_t flags = 0;
};

// The shortcuts as a Linux host takes them, where Control does what Command does on macOS.
struct HostShortcuts {
    KeyShortcut selectAll{};     // Ctrl-A
    KeyShortcut actualSize{};    // Ctrl-0, the smart-magnify gesture
    uint32_t zoomScrollFlags{};  // Ctrl-scroll, the magnify gesture
    // A press of C or X with either of these flags held may change the clipboard.
    std::array<uint16_t, 2> copyOrCutKeys{};
    uint32_t copyOrCutFlags{};
};

const HostShortcuts& hostShortcuts();

// Whether a key press of `macKeyCode` with `eventFlags` is a copy or a cut, on a macOS viewer
// (Command) or on this host (Control).
bool isCopyOrCutShortcut(uint16_t macKeyCode, uint32_t eventFlags);

}  // namespace platform
