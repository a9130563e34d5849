/*
 * Checks the rules that turn the stream window's state into what it shows: tints, menu entries,
 * toolbar texts and the choice of panel. Most tests fill a StreamWindowInputs, pass it to a
 * function such as displayMenu::entries or toolbar::tip, and compare the result with literal
 * values, so no window is opened. Tests of visible text share one piece of state, the language
 * override in base::L10n. The English fixture sets it before each test body, and several bodies
 * switch it to Chinese part-way to check the other wording.
 */
#include <gtest/gtest.h>

#include "base/L10n.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"
#include "viewer/StreamViewerWindow/StreamWindowRules.h"

namespace viewer {
namespace {

using model::StreamTransportMode;
using model::VirtualDisplayPreset;
using Kind = StreamMenuAction::Kind;

// gtest builds a new fixture object for each test, so every body starts in English. The destructor
// clears the override even when an ASSERT ends the body early, so a test may finish in Chinese
// without affecting the next one.
class English : public ::testing::Test {
protected:
    English() { base::L10n::overrideForTesting(false); }
    ~English() override { base::L10n::overrideForTesting(std::nullopt); }
};

// Every label the route resolver, the datagram upgrade and a connection attempt publish.
TEST(RouteTint, EveryPublishedLabelTakesItsColour) {
    // The table also fixes which part of a label wins. "LAN·UDP" holds both LAN and UDP and must
    // be green, so LAN has to take precedence over UDP. "lan·UDP" misses the LAN match and falls
    // to mint through its UDP part. "CF+Proxy" is blue while "Proxy·UDP" is mint, so the word
    // Proxy alone must not select mint. A label with no known part, such as "...", gets blue.
    const QColor green = StreamWindowColors::activeGreen();
    const QColor mint = StreamWindowColors::mintAccent();
    const QColor cyan = StreamWindowColors::systemCyan();
    const QColor blue = QColor::fromRgbF(0.38f, 0.65f, 1.0f);
    const std::pair<QString, QColor> cases[] = {
        {"LAN", green},     {"LAN·UDP", green}, {"P2P·UDP", mint},    {"Proxy·UDP", mint},
        {"P2P·KCP", cyan},  {"P2P·TCP", cyan},  {"EasyTier", cyan},   {"CF", blue},
        {"CF+Proxy", blue}, {"Auto", blue},     {"Cloudflare", blue}, {"...", blue},
        {"lan·UDP", mint},  // the tests are case-sensitive
    };
    for (const auto& [label, colour] : cases)
        EXPECT_EQ(StreamWindowColors::routeTint(label), colour) << label.toStdString();
}

TEST(GhostChrome, ADisabledControlIsDimmedAndNeverHighlighted) {
    // The first argument of ghostChromeFill is the enabled state and the second asks for the
    // highlight. A disabled control stays transparent even when the highlight is requested.
    EXPECT_EQ(StreamWindowColors::ghostChromeOpacity(false), 0.42);
    EXPECT_EQ(StreamWindowColors::ghostChromeFill(false, true), QColor(Qt::transparent));
    EXPECT_EQ(StreamWindowColors::ghostChromeFill(true, false), QColor(Qt::transparent));
    // QColor keeps alpha as a 16-bit integer, so 0.12 comes back as 7864/65535, about 0.119997,
    // and an exact comparison would fail. The tolerance still rejects 8-bit rounding: 31/255 is
    // about 0.1216.
    EXPECT_NEAR(StreamWindowColors::ghostChromeFill(true, true).alphaF(), 0.12, 0.001);
}

// The label joins a size and a frame rate. The size comes from the selected display if it is in
// the list, even with the virtual display on: the 3840×2160 case gives "4K" although the preset is
// hd900. If the selected id is not listed, an enabled virtual display supplies its preset's size,
// so id 5 with hd900 gives "900p". With neither, a plain word stands in. Heights without a short
// form, such as 1117, are written out as width×height.
TEST_F(English, TheDisplayMenusLabel) {
    struct Case {
        std::vector<stream::RemoteDisplayInfo> displays;
        uint32_t selected;
        bool virtualOn;
        VirtualDisplayPreset preset;
        QString label;
    };
    // Only id and size vary between cases. The name and the final main-display flag are fixed
    // because no expected label depends on them.
    const auto display = [](uint32_t id, int w, int h) {
        return stream::RemoteDisplayInfo{id, "D", w, h, false};
    };
    const Case cases[] = {
        {{display(1, 1920, 1080)}, 1, false, VirtualDisplayPreset::fhd1080, "1080p·60"},
        {{display(1, 1728, 1117)}, 1, false, VirtualDisplayPreset::fhd1080, "1728×1117·60"},
        {{display(1, 3840, 2160)}, 1, true, VirtualDisplayPreset::hd900, "4K·60"},
        {{display(1, 1600, 900), display(2, 2560, 1440)},
         2,
         false,
         VirtualDisplayPreset::hd900,
         "1440p·60"},
        {{}, 0, false, VirtualDisplayPreset::fhd1080, "Display·60"},
        {{}, 0, true, VirtualDisplayPreset::fhd1080HiDPI, "1080p·60"},
        {{display(1, 1920, 1080)}, 5, true, VirtualDisplayPreset::hd900, "900p·60"},
    };
    for (const Case& c : cases) {
        // A fresh value for each case keeps the fields not set here at their defaults. The "·60"
        // in every expected label relies on the default target frame rate.
        StreamWindowInputs in;
        in.remoteDisplays = c.displays;
        in.selectedRemoteDisplayID = c.selected;
        in.remoteVirtualDisplayEnabled = c.virtualOn;
        in.remoteVirtualDisplayPreset = c.preset;
        EXPECT_EQ(displayMenu::label(in), c.label);
    }
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(displayMenu::label(StreamWindowInputs{}), "屏幕·60");
}

TEST_F(English, TheDisplayMenusEntriesAndWhatTheyCall) {
    StreamWindowInputs in;
    in.remoteDisplays = {{7, "Studio", 2560, 1440, true}, {9, "Side", 1280, 1024, false}};
    in.selectedRemoteDisplayID = 9;
    in.remoteVirtualDisplayEnabled = true;
    in.remoteVirtualDisplayPreset = VirtualDisplayPreset::qhd1440;
    in.targetFps = 120;
    in.streamResolutionLabel = "2560×1440";
    const StreamMenu menu = displayMenu::entries(in);
    using E = StreamMenuEntry;
    // The designated initialisers leave the other action fields at their defaults. Comparing whole
    // actions therefore also catches an entry that fills in a field its kind does not use.
    const auto vd = [](bool on, VirtualDisplayPreset p) {
        return StreamMenuAction{.kind = Kind::virtualDisplayChange, .flag = on, .preset = p};
    };
    const auto fps = [](int v) {
        return StreamMenuAction{.kind = Kind::chooseTargetFps, .fps = v};
    };
    // After the action, button takes the enabled state and then the checkmark. Three entries are
    // checked: display 9, the qhd1440 preset and 120 fps, each matching the inputs above. The
    // turn-off action carries the current preset along with its false flag.
    const StreamMenu expected = {
        E::section("Switch Remote Screen"),
        E::button("Studio (2560×1440 · Main)", "",
                  {.kind = Kind::selectRemoteDisplay, .displayId = 7}),
        E::button("Side (1280×1024)", "", {.kind = Kind::selectRemoteDisplay, .displayId = 9}, true,
                  true),
        E::divider(),
        E::section("Virtual Display"),
        E::button("Turn Off Virtual Display", "display.trianglebadge.exclamationmark",
                  vd(false, VirtualDisplayPreset::qhd1440)),
        E::button("Match Window Resolution (No Black Bars)", "aspectratio",
                  {.kind = Kind::matchWindowResolution}),
        E::button("1600×900 (Fastest)", "", vd(true, VirtualDisplayPreset::hd900)),
        E::button("1920×1080 (Recommended)", "", vd(true, VirtualDisplayPreset::fhd1080)),
        E::button("1920×1080 Retina (HiDPI)", "", vd(true, VirtualDisplayPreset::fhd1080HiDPI)),
        E::button("2560×1440 (2K)", "", vd(true, VirtualDisplayPreset::qhd1440), true, true),
        E::divider(),
        E::section("Target Frame Rate (FPS)"),
        E::button("30 fps · Low Bandwidth", "", fps(30)),
        E::button("60 fps · Balanced", "", fps(60)),
        E::button("120 fps · Ultra-Smooth", "", fps(120), true, true),
        E::divider(),
        E::textRow("Current stream: 2560×1440"),
    };
    // Comparing the complete list makes order, dividers and the number of entries part of the
    // rule, so a new menu entry needs a matching line in the expected list.
    EXPECT_EQ(menu, expected);

    // Without support the virtual-display controls are disabled, and nothing else; without a
    // display list or a stream size their rows are left out.
    in.remoteVirtualDisplaySupported = false;
    in.remoteVirtualDisplayEnabled = false;
    in.remoteDisplays.clear();
    in.streamResolutionLabel.clear();
    const StreamMenu plain = displayMenu::entries(in);
    // The full menu has 18 entries. An empty display list removes four (heading, two displays,
    // divider) and an empty stream size removes two (divider, text), leaving 12. Index 0 is now
    // the virtual display heading, 1 to 6 its controls, 7 and 8 a divider and heading, and 9 to 11
    // the frame rates. ASSERT stops the test here because the indexing below would otherwise run
    // past the end.
    ASSERT_EQ(plain.size(), 12u);
    EXPECT_EQ(plain[1].text, "Turn On Virtual Display");
    EXPECT_EQ(plain[1].symbol, "display");
    // Turning the display on reuses the preset already chosen, so the choice survives an off and
    // on cycle.
    EXPECT_EQ(plain[1].action, vd(true, VirtualDisplayPreset::qhd1440));
    for (size_t i = 1; i <= 6; ++i)
        EXPECT_FALSE(plain[i].enabled) << i;
    EXPECT_FALSE(plain[6].checked);  // the preset's mark needs the display on
    for (size_t i = 9; i <= 11; ++i)
        EXPECT_TRUE(plain[i].enabled) << i;
}

TEST_F(English, TheMoreMenuFollowsTheMicrophoneAndTheLock) {
    StreamWindowInputs in;
    StreamMenu menu = moreMenu::entries(in);
    ASSERT_EQ(menu.size(), 10u);
    EXPECT_EQ(menu[1], StreamMenuEntry::button("Microphone Passthrough", "mic.slash",
                                               {.kind = Kind::toggleMic}));
    // The flag holds the state being asked for, not the current one: unlocked inputs give true
    // here, and locked inputs give false further down. The microphone entry has no such flag and
    // is a plain toggle.
    EXPECT_EQ(menu[2],
              StreamMenuEntry::button("Relative Mouse Lock (⌃⌥⌘M)", "cursorarrow.motionlines",
                                      {.kind = Kind::setRelativeMouseLock, .flag = true},
                                      false));  // disconnected: the only disabled one
    EXPECT_EQ(menu[3].action.kind, Kind::pushClipboard);
    EXPECT_EQ(menu[6].text, "Maximize to Screen Workspace");
    EXPECT_EQ(menu[7].action.kind, Kind::togglePerfHud);
    EXPECT_EQ(menu[9],
              StreamMenuEntry::button("Apple Screen Sharing (VNC)", "rectangle.on.rectangle",
                                      {.kind = Kind::fallbackVNC}));
    // The loop also covers headings and dividers, so they too must report themselves as enabled.
    for (const StreamMenuEntry& entry : menu)
        if (entry.action.kind != Kind::setRelativeMouseLock)
            EXPECT_TRUE(entry.enabled) << entry.text.toStdString();

    // Entries are built from the inputs at the time of the call, so the menu has to be requested
    // again after a change. The indices used below stay valid only while both states keep the same
    // order.
    in.isConnected = in.micEnabled = in.relativeMouseLocked = true;
    menu = moreMenu::entries(in);
    EXPECT_EQ(menu[1], StreamMenuEntry::button("Turn Off Microphone Passthrough", "mic.fill",
                                               {.kind = Kind::toggleMic}, true, true));
    EXPECT_EQ(menu[2].symbol, "scope");
    EXPECT_TRUE(menu[2].enabled && menu[2].checked);
    EXPECT_EQ(menu[2].action.flag, false);

    base::L10n::overrideForTesting(true);
    EXPECT_EQ(moreMenu::entries(in)[9].text, "改用系统屏幕共享（VNC）");
}

TEST_F(English, TheTelemetryMenuListsEveryTransportAndTheOverlayWhileLive) {
    StreamWindowInputs in;
    in.selectedTransport = StreamTransportMode::cloudflare;
    StreamMenu menu = telemetryMenu::entries(in);
    ASSERT_EQ(menu.size(), 5u);
    // The two arrays run in parallel, and both are offset by one from the menu because index 0
    // comes before the transports.
    const QString titles[] = {"Auto (LAN → EasyTier → CF)", "EasyTier P2P (Built-in)",
                              "Cloudflare 443 Tunnel", "LAN Direct"};
    const StreamTransportMode modes[] = {StreamTransportMode::auto_, StreamTransportMode::easyTier,
                                         StreamTransportMode::cloudflare, StreamTransportMode::lan};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(menu[i + 1].text, titles[i]);
        // The parentheses around the braced value are needed: the preprocessor does not treat
        // braces as grouping, so the comma inside would split the macro's arguments.
        EXPECT_EQ(menu[i + 1].action,
                  (StreamMenuAction{.kind = Kind::selectTransport, .transport = modes[i]}));
        EXPECT_EQ(menu[i + 1].checked, i == 2);
    }
    in.isConnected = in.showPerfHud = true;
    menu = telemetryMenu::entries(in);
    // The menu grows from five entries to seven, with the overlay toggle last and checked because
    // showPerfHud is set.
    ASSERT_EQ(menu.size(), 7u);
    EXPECT_EQ(menu[6], StreamMenuEntry::button("Performance HUD (⌃⌥⌘I)", "",
                                               {.kind = Kind::togglePerfHud}, true, true));
}

TEST_F(English, TheToolbarsStateDependentPieces) {
    StreamWindowInputs in;
    EXPECT_FALSE(toolbar::showsCycleDisplay(in));
    in.remoteDisplays = {{1, "A", 1, 1, true}};
    EXPECT_FALSE(toolbar::showsCycleDisplay(in));
    in.remoteDisplays.push_back({2, "B", 1, 1, false});
    // Id 9 matches neither display, and the text then falls back to the first position, "1/2". Id
    // 2 sits at index 1 and is shown counting from one, as "2/2".
    in.selectedRemoteDisplayID = 9;
    EXPECT_TRUE(toolbar::showsCycleDisplay(in));
    EXPECT_EQ(toolbar::cycleDisplayText(in), "1/2");
    in.selectedRemoteDisplayID = 2;
    EXPECT_EQ(toolbar::cycleDisplayText(in), "2/2");

    struct Case {
        bool capture, tap;
        QString symbol;
        QColor colour;
        QString subtitle;
    };
    // The capture setting is decided first: when it is off, an active tap changes nothing. When it
    // is on without an active tap, the control turns into a warning that asks for the permission.
    const Case cases[] = {
        {false, true, "command.square", StreamWindowColors::mutedInk(),
         "Off · Click to send system shortcuts directly to the remote Mac"},
        {true, true, "command.square.fill", StreamWindowColors::activeGreen(),
         "Active · Ctrl+←/→, Cmd+Tab, Cmd+Space go to remote Mac (click to release)"},
        {true, false, "exclamationmark.triangle.fill", StreamWindowColors::systemOrange(),
         "Click to grant Accessibility permission to forward Ctrl+←/→ & Cmd+Tab"},
    };
    for (const Case& c : cases) {
        in.captureSystemShortcuts = c.capture;
        in.systemShortcutTapActive = c.tap;
        EXPECT_EQ(toolbar::shortcutSymbol(in), c.symbol);
        EXPECT_EQ(toolbar::shortcutColor(in), c.colour);
        EXPECT_EQ(toolbar::tip("shortcutCapture", in),
                  (ToolbarTipText{"System Shortcut Capture", c.subtitle}));
    }

    in.audioMuted = true;
    EXPECT_EQ(toolbar::soundSymbol(in), "speaker.slash.fill");
    EXPECT_EQ(toolbar::tip("audioMute", in).subtitle, "Muted · Click to unmute remote Mac audio");
    in.audioMuted = false;
    EXPECT_EQ(toolbar::soundSymbol(in), "speaker.wave.2.fill");
    EXPECT_EQ(toolbar::soundColor(in), StreamWindowColors::primaryInk());
    EXPECT_EQ(toolbar::statusDotColor(false), StreamWindowColors::systemOrange());

    // Every control's tip exists in both languages.
    for (const char* id :
         {"micLiveChip", "relLockChip", "cycleDisplay", "displayMenu", "shortcutCapture",
          "audioMute", "fileTransfer", "reconnect", "moreMenu"}) {
        // The previous round left the override in Chinese, so English must be set again for each
        // id. The differing titles below catch a tip that ignores the language.
        base::L10n::overrideForTesting(false);
        const ToolbarTipText english = toolbar::tip(id, in);
        base::L10n::overrideForTesting(true);
        const ToolbarTipText chinese = toolbar::tip(id, in);
        EXPECT_FALSE(english.title.isEmpty() || english.subtitle.isEmpty()) << id;
        EXPECT_NE(english.title, chinese.title) << id;
    }
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(toolbar::tip("reconnect", in),
              (ToolbarTipText{"重连视频流", "断开并重新建立远程连接与画面流"}));
}

TEST_F(English, TheStagesPanelAndTheStatusPanelsButtons) {
    using rootView::Panel;
    // The first argument wins over the second, so the lock panel shows even when both are true.
    // The status panel is what remains when both are false.
    EXPECT_EQ(rootView::panel(true, false), Panel::lock);
    EXPECT_EQ(rootView::panel(true, true), Panel::lock);
    EXPECT_EQ(rootView::panel(false, true), Panel::none);
    EXPECT_EQ(rootView::panel(false, false), Panel::status);

    using B = rootView::StatusButton;
    // Retry comes first and the system fallback last in every mode. Between them, a mode is not
    // offered to itself: easyTier drops tryEasyTier and cloudflare drops tryCloudflare, while
    // auto_ and lan offer both.
    const std::pair<StreamTransportMode, std::vector<B>> cases[] = {
        {StreamTransportMode::auto_, {B::retry, B::tryEasyTier, B::tryCloudflare, B::systemVnc}},
        {StreamTransportMode::lan, {B::retry, B::tryEasyTier, B::tryCloudflare, B::systemVnc}},
        {StreamTransportMode::easyTier, {B::retry, B::tryCloudflare, B::systemVnc}},
        {StreamTransportMode::cloudflare, {B::retry, B::tryEasyTier, B::systemVnc}},
    };
    for (const auto& [mode, buttons] : cases)
        EXPECT_EQ(rootView::statusButtons(mode), buttons) << model::rawValue(mode).toStdString();

    // The button needs a non-empty password and a false first argument; a true one disables it
    // even when a password is present.
    EXPECT_FALSE(rootView::unlockButtonEnabled(false, ""));
    EXPECT_FALSE(rootView::unlockButtonEnabled(true, "pw"));
    EXPECT_TRUE(rootView::unlockButtonEnabled(false, "pw"));
    EXPECT_EQ(rootView::lockTitle("Studio"), "Studio is Locked");
    base::L10n::overrideForTesting(true);
    EXPECT_EQ(rootView::lockTitle("Studio"), "Studio 已锁屏");
    EXPECT_EQ(rootView::statusButtonText(B::systemVnc), "系统屏幕共享");
}

}  // namespace
}  // namespace viewer
