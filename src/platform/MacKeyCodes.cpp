#include "platform/MacKeyCodes.h"

#include <algorithm>

namespace platform {

namespace {

// The X side is evdev's numbering, which every current X server uses. Where a Mac key has no
// PC twin, the key at its place: F13 to F15 on Print Screen, Scroll Lock and Pause, Help on
// Insert, keypad Clear on Num Lock.
constexpr MacKey kTable[] = {
    {0, 38},     // A
    {1, 39},     // S
    {2, 40},     // D
    {3, 41},     // F
    {4, 43},     // H
    {5, 42},     // G
    {6, 52},     // Z
    {7, 53},     // X
    {8, 54},     // C
    {9, 55},     // V
    {10, 94},    // the ISO key between the left Shift and Z
    {11, 56},    // B
    {12, 24},    // Q
    {13, 25},    // W
    {14, 26},    // E
    {15, 27},    // R
    {16, 29},    // Y
    {17, 28},    // T
    {18, 10},    // 1
    {19, 11},    // 2
    {20, 12},    // 3
    {21, 13},    // 4
    {22, 15},    // 6
    {23, 14},    // 5
    {24, 21},    // =
    {25, 18},    // 9
    {26, 16},    // 7
    {27, 20},    // -
    {28, 17},    // 8
    {29, 19},    // 0
    {30, 35},    // ]
    {31, 32},    // O
    {32, 30},    // U
    {33, 34},    // [
    {34, 31},    // I
    {35, 33},    // P
    {36, 36},    // Return
    {37, 46},    // L
    {38, 44},    // J
    {39, 48},    // '
    {40, 45},    // K
    {41, 47},    // ;
    {42, 51},    // backslash
    {43, 59},    // ,
    {44, 61},    // /
    {45, 57},    // N
    {46, 58},    // M
    {47, 60},    // .
    {48, 23},    // Tab
    {49, 65},    // Space
    {50, 49},    // `
    {51, 22},    // Delete (backspace)
    {53, 9},     // Escape
    {54, 134},   // right Command: right Super
    {55, 133},   // Command: Super
    {56, 50},    // Shift
    {57, 66},    // Caps Lock
    {58, 64},    // Option: Alt
    {59, 37},    // Control
    {60, 62},    // right Shift
    {61, 108},   // right Option: right Alt
    {62, 105},   // right Control
    {64, 195},   // F17
    {65, 91},    // keypad .
    {67, 63},    // keypad *
    {69, 86},    // keypad +
    {71, 77},    // keypad Clear
    {72, 123},   // volume up
    {73, 122},   // volume down
    {74, 121},   // mute
    {75, 106},   // keypad /
    {76, 104},   // keypad Enter
    {78, 82},    // keypad -
    {79, 196},   // F18
    {80, 197},   // F19
    {81, 125},   // keypad =
    {82, 90},    // keypad 0
    {83, 87},    // keypad 1
    {84, 88},    // keypad 2
    {85, 89},    // keypad 3
    {86, 83},    // keypad 4
    {87, 84},    // keypad 5
    {88, 85},    // keypad 6
    {89, 79},    // keypad 7
    {90, 198},   // F20
    {91, 80},    // keypad 8
    {92, 81},    // keypad 9
    {93, 132},   // JIS Yen
    {94, 97},    // JIS underscore
    {95, 129},   // JIS keypad comma
    {96, 71},    // F5
    {97, 72},    // F6
    {98, 73},    // F7
    {99, 69},    // F3
    {100, 74},   // F8
    {101, 75},   // F9
    {102, 130},  // JIS Eisu
    {103, 95},   // F11
    {104, 131},  // JIS Kana
    {105, 107},  // F13
    {106, 194},  // F16
    {107, 78},   // F14
    {109, 76},   // F10
    {110, 135},  // context menu
    {111, 96},   // F12
    {113, 127},  // F15
    {114, 118},  // Help
    {115, 110},  // Home
    {116, 112},  // Page Up
    {117, 119},  // forward delete
    {118, 70},   // F4
    {119, 115},  // End
    {120, 68},   // F2
    {121, 117},  // Page Down
    {122, 67},   // F1
    {123, 113},  // left arrow
    {124, 114},  // right arrow
    {125, 116},  // down arrow
    {126, 111},  // up arrow
};

constexpr HeldModifier kHeldModifiers[] = {
    {kEventFlagShift, kMacKeyShift, kMacKeyRightShift},
    {kEventFlagControl, kMacKeyControl, kMacKeyRightControl},
    {kEventFlagOption, kMacKeyOption, kMacKeyRightOption},
    {kEventFlagCommand, kMacKeyCommand, kMacKeyRightCommand},
};

}  // namespace

std::span<const MacKey> macKeyTable() {
    return kTable;
}

std::optional<uint8_t> xKeycodeForMacKey(uint16_t macKeyCode) {
    const auto found = std::ranges::find(kTable, macKeyCode, &MacKey::macKeyCode);
    if (found == std::end(kTable))
        return std::nullopt;
    return found->xKeycode;
}

std::optional<uint16_t> macKeyForXKeycode(uint8_t xKeycode) {
    const auto found = std::ranges::find(kTable, xKeycode, &MacKey::xKeycode);
    if (found == std::end(kTable))
        return std::nullopt;
    return found->macKeyCode;
}

std::span<const HeldModifier> heldModifiers() {
    return kHeldModifiers;
}

const HostShortcuts& hostShortcuts() {
    static const HostShortcuts shortcuts{
        .selectAll = {kMacKeyA, kEventFlagControl},
        .actualSize = {kMacKeyZero, kEventFlagControl},
        .zoomScrollFlags = kEventFlagControl,
        .copyOrCutKeys = {kMacKeyC, kMacKeyX},
        .copyOrCutFlags = kEventFlagCommand | kEventFlagControl,
    };
    return shortcuts;
}

bool isCopyOrCutShortcut(uint16_t macKeyCode, uint32_t eventFlags) {
    const HostShortcuts& shortcuts = hostShortcuts();
    return std::ranges::find(shortcuts.copyOrCutKeys, macKeyCode) !=
               shortcuts.copyOrCutKeys.end() &&
           (eventFlags & shortcuts.copyOrCutFlags) != 0;
}

}  // namespace platform
