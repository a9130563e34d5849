/*
 * Checks the table between macOS key codes and X keycodes against the keycode files of xkb-data on
 * the machine that runs the tests. Key names are the link: a macOS code leads to a name through
 * the old Macintosh section or the list kept here, and the name leads to the evdev keycode that
 * the table must give. Further tests cover the reverse lookup, the modifier pairs and the
 * shortcuts built on these codes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/MacKeyCodes.h"

namespace platform {
namespace {

const std::string kKeycodesFolder = "/usr/share/X11/xkb/keycodes/";

// The `<NAME> = number;` lines of one xkb_keycodes section of a file of xkb-data.
std::map<std::string, int> readKeycodes(const std::string& file, const std::string& section) {
    std::ifstream in(kKeycodesFolder + file);
    if (!in)
        throw std::runtime_error(kKeycodesFolder + file + " is missing: install xkb-data");
    const std::regex header("xkb_keycodes\\s+\"" + section + "\"\\s*\\{");
    const std::regex entry("^\\s*<([A-Z0-9+-]+)>\\s*=\\s*([0-9]+)\\s*;");
    std::map<std::string, int> keycodes;
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!inside) {
            // The header line itself is skipped, so entries are read from the line after it.
            inside = std::regex_search(line, header);
            continue;
        }
        // Only a closing brace in the first column ends the section; reading on would mix in the
        // names of later sections.
        if (line.find("};") == 0)
            break;
        // A line such as `<AE01> = 10;` gives AE01 the value 10. Alias lines do not start with a
        // bracketed name and so do not match. A name given twice keeps its last number.
        std::smatch match;
        if (std::regex_search(line, match, entry))
            keycodes[match[1]] = std::stoi(match[2]);
    }
    // An empty map would let the comparison loops pass without checking anything, so it counts as
    // an error.
    if (keycodes.empty())
        throw std::runtime_error("no section \"" + section + "\" in " + file);
    return keycodes;
}

// The old Macintosh numbering is the macOS key code plus 8 except for the modifiers and the
// arrows, which later keyboards renumbered; those and the keys it lacks are named here, with
// Command on Super and Option on Alt, and the Eisu and Kana keys as its JIS section names them.
const std::set<std::string> kRenumbered = {"LCTL", "LALT", "RALT", "UP", "LEFT", "DOWN", "RGHT"};
const std::map<uint16_t, std::string> kNamedHere = {
    {54, "RWIN"}, {55, "LWIN"},  {58, "LALT"},  {59, "LCTL"},  {60, "RTSH"},
    {61, "RALT"}, {62, "RCTL"},  {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"},
    {126, "UP"},  {106, "FK16"}, {64, "FK17"},  {79, "FK18"},  {80, "FK19"},
    {90, "FK20"}, {72, "VOL+"},  {73, "VOL-"},  {74, "MUTE"},  {93, "AE13"},
    {94, "AB11"}, {95, "I129"},  {102, "HNGL"}, {104, "HJCV"}, {110, "COMP"},
};

TEST(MacKeyCodes, EveryKeySitsOnTheEvdevKeyAtItsPlace) {
    const auto evdev = readKeycodes("evdev", "evdev");
    const auto old = readKeycodes("macintosh", "old");
    // The names listed by hand go in first, and emplace() leaves an existing key alone, so they
    // win over the old numbering. For the rest, code 8 in the file becomes macOS key 0.
    std::map<uint16_t, std::string> expected = kNamedHere;
    for (const auto& [name, code] : old) {
        if (!kRenumbered.contains(name))
            expected.emplace(static_cast<uint16_t>(code - 8), name);
    }
    for (const auto& [macCode, name] : expected) {
        ASSERT_TRUE(evdev.contains(name)) << name;
        EXPECT_EQ(xKeycodeForMacKey(macCode), evdev.at(name)) << "mac " << macCode << " " << name;
    }
    // Nothing beyond what the files vouch for.
    EXPECT_EQ(macKeyTable().size(), expected.size());
}

TEST(MacKeyCodes, MapsBothWaysOneToOne) {
    std::set<uint8_t> seen;
    for (const MacKey& key : macKeyTable()) {
        // insert() reports false in second when the keycode was already there, which means that
        // two macOS keys share one X key.
        EXPECT_TRUE(seen.insert(key.xKeycode).second) << int(key.xKeycode) << " twice";
        EXPECT_EQ(macKeyForXKeycode(key.xKeycode), key.macKeyCode);
    }
    // Codes without a counterpart must give an empty optional, not a keycode that would press some
    // other key.
    EXPECT_EQ(xKeycodeForMacKey(63), std::nullopt) << "Function has no X key";
    EXPECT_EQ(xKeycodeForMacKey(300), std::nullopt);
    EXPECT_EQ(macKeyForXKeycode(8), std::nullopt);
}

TEST(MacKeyCodes, HeldModifiersAreTheirLeftAndRightKeys) {
    const auto evdev = readKeycodes("evdev", "evdev");
    const std::map<uint32_t, std::pair<std::string, std::string>> names = {
        {kEventFlagShift, {"LFSH", "RTSH"}},
        {kEventFlagControl, {"LCTL", "RCTL"}},
        {kEventFlagOption, {"LALT", "RALT"}},
        {kEventFlagCommand, {"LWIN", "RWIN"}},
    };
    ASSERT_EQ(heldModifiers().size(), names.size());
    for (const HeldModifier& modifier : heldModifiers()) {
        // at() throws for a flag that is not in the map above, so an unexpected modifier fails the
        // test too.
        const auto& [left, right] = names.at(modifier.flag);
        EXPECT_EQ(xKeycodeForMacKey(modifier.leftMacKey), evdev.at(left));
        EXPECT_EQ(xKeycodeForMacKey(modifier.rightMacKey), evdev.at(right));
    }
}

TEST(MacKeyCodes, HostShortcutsUseControl) {
    // Key code 0 is A and 29 is the digit 0 on the macOS layout.
    const HostShortcuts& shortcuts = hostShortcuts();
    EXPECT_EQ(shortcuts.selectAll.macKeyCode, 0);
    EXPECT_EQ(shortcuts.selectAll.flags, kEventFlagControl);
    EXPECT_EQ(shortcuts.actualSize.macKeyCode, 29);
    EXPECT_EQ(shortcuts.actualSize.flags, kEventFlagControl);
    EXPECT_EQ(shortcuts.zoomScrollFlags, kEventFlagControl);
}

TEST(MacKeyCodes, CopyOrCutIsCOrXWithCommandOrControl) {
    struct Case {
        uint16_t key;
        uint32_t flags;
        bool copyOrCut;
    };
    // Key codes 8, 7 and 0 are C, X and A. Further modifiers do no harm as long as Command or
    // Control is among them.
    const Case cases[] = {
        {8, kEventFlagCommand, true},
        {7, kEventFlagCommand, true},
        {8, kEventFlagControl, true},
        {7, kEventFlagControl | kEventFlagShift, true},
        {8, kEventFlagCommand | kEventFlagControl, true},
        {8, 0, false},
        {8, kEventFlagShift | kEventFlagOption, false},
        {9, kEventFlagControl, false},  // V pastes
        {0, kEventFlagCommand, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isCopyOrCutShortcut(c.key, c.flags), c.copyOrCut)
            << "key " << c.key << " flags " << std::hex << c.flags;
}

}  // namespace
}  // namespace platform
