/*
 * Turns a StreamWindowInputs snapshot into what the stream window shows: symbols, colours, tips,
 * menu rows, panel choice and button texts. The functions keep no state of their own, so a result
 * follows from the arguments and the language that L10n picks, and callers ask again after a
 * change. Menus are plain ordered lists whose buttons carry an action. StreamWindowState::choose
 * builds the same list again and finds the row by its index, so the order of the push_back calls
 * and the conditions around them are part of the behaviour, not just of the look.
 */
#include "viewer/StreamViewerWindow/StreamWindowRules.h"

#include "base/L10n.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"

namespace viewer {

using base::L10n;
using Action = StreamMenuAction;
using Entry = StreamMenuEntry;

namespace {

// Both texts are decoded as UTF-8 because the English ones also hold non-ASCII characters, such as
// ⌃⌥⌘, · and ←. Both QStrings are built on each call, whichever is returned.
QString pick(const char* english, const char* chinese) {
    return L10n::pick(QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// Returns the first display whose id matches, or null when the list is empty or the id is not in
// it. The pointer points into in.remoteDisplays, so it must not outlive that vector or a change to
// it.
const stream::RemoteDisplayInfo* selectedDisplay(const StreamWindowInputs& in) {
    for (const stream::RemoteDisplayInfo& display : in.remoteDisplays)
        if (display.id == in.selectedRemoteDisplayID)
            return &display;
    return nullptr;
}

}  // namespace

namespace toolbar {

// Orange stands for anything short of connected; there is no separate colour for an attempt under
// way.
QColor statusDotColor(bool isConnected) {
    return isConnected ? StreamWindowColors::activeGreen() : StreamWindowColors::systemOrange();
}

bool showsCycleDisplay(const StreamWindowInputs& in) {
    return in.remoteDisplays.size() >= 2;
}

QString cycleDisplayText(const StreamWindowInputs& in) {
    // Positions count from 1, and 1 also stays when no id matches. With ids 7, 9, 12 and 9
    // selected, the match is at i = 1, so the text is "2/3". An empty list would give "1/0", but
    // showsCycleDisplay is false for it.
    size_t position = 1;
    for (size_t i = 0; i < in.remoteDisplays.size(); ++i)
        if (in.remoteDisplays[i].id == in.selectedRemoteDisplayID) {
            position = i + 1;
            break;
        }
    return QString::number(position) + QLatin1Char('/') + QString::number(in.remoteDisplays.size());
}

// Three states: capture off, capture on with the keyboard grab held, and capture wanted but the
// grab not held, which shows the warning triangle. The grab flag is ignored while capture is off.
QString shortcutSymbol(const StreamWindowInputs& in) {
    if (!in.captureSystemShortcuts)
        return QStringLiteral("command.square");
    return in.systemShortcutTapActive ? QStringLiteral("command.square.fill")
                                      : QStringLiteral("exclamationmark.triangle.fill");
}

// Branches exactly as shortcutSymbol does, so that symbol and colour tell the same state; a new
// state has to go into both, and into the "shortcutCapture" tip.
QColor shortcutColor(const StreamWindowInputs& in) {
    if (!in.captureSystemShortcuts)
        return StreamWindowColors::mutedInk();
    return in.systemShortcutTapActive ? StreamWindowColors::activeGreen()
                                      : StreamWindowColors::systemOrange();
}

QString soundSymbol(const StreamWindowInputs& in) {
    return in.audioMuted ? QStringLiteral("speaker.slash.fill")
                         : QStringLiteral("speaker.wave.2.fill");
}

QColor soundColor(const StreamWindowInputs& in) {
    if (!in.audioMuted)
        return StreamWindowColors::primaryInk();
    // Works on a local copy, so the shared palette colour is unaffected. setAlphaF replaces the
    // alpha that mutedInk came with; it does not multiply it.
    QColor colour = StreamWindowColors::mutedInk();
    colour.setAlphaF(0.75f);
    return colour;
}

QString micPillText() {
    return pick("Mic Live", "开麦中");
}
QString relativeLockPillText() {
    return pick("Mouse Lock", "锁鼠中");
}

// Compares the id with each control in turn. StreamWindowState::toolbarTips walks its own list of
// the same ids, so a new control needs an entry in both places. Only "shortcutCapture" and
// "audioMute" read the inputs; the other tips differ by language alone.
ToolbarTipText tip(const QString& id, const StreamWindowInputs& in) {
    if (id == QLatin1String("micLiveChip"))
        return {pick("Microphone Streaming", "麦克风正在传音"),
                pick("Click to immediately turn off local microphone passthrough",
                     "点击立即关闭本机麦克风传音")};
    if (id == QLatin1String("relLockChip"))
        return {pick("Relative Mouse Locked (⌃⌥⌘M)", "相对鼠标锁定中（⌃⌥⌘M）"),
                pick("Click or press ⌃⌥⌘M / ⌃⌥⌘Esc to release cursor",
                     "点击或按 ⌃⌥⌘M / ⌃⌥⌘Esc 立即释放光标")};
    if (id == QLatin1String("cycleDisplay"))
        return {pick("Switch Remote Monitor", "一键切换远程屏幕"),
                pick("Cycle to the next connected display on the remote Mac",
                     "轮切远程 Mac 上的下一块显示器")};
    if (id == QLatin1String("displayMenu"))
        return {pick("Display, Virtual Screen & FPS", "屏幕、虚拟屏与帧率设置"),
                pick("Switch monitors, match window resolution, or adjust 30 / 60 / 120 fps",
                     "切换远程显示器、自适应本机窗口比例或调整 30 / 60 / 120 fps")};
    if (id == QLatin1String("shortcutCapture")) {
        // The title stays the same and only the subtitle follows the three states of
        // shortcutSymbol. The last branch is capture switched on without the grab, hence the text
        // about the Accessibility permission.
        QString subtitle;
        if (!in.captureSystemShortcuts)
            subtitle = pick("Off · Click to send system shortcuts directly to the remote Mac",
                            "已关闭 · 点击开启将系统快捷键发给远程 Mac");
        else if (in.systemShortcutTapActive)
            subtitle =
                pick("Active · Ctrl+←/→, Cmd+Tab, Cmd+Space go to remote Mac (click to release)",
                     "已开启 · Ctrl+←/→、Cmd+Tab、Cmd+Space 直传远程 Mac（点击释放）");
        else
            subtitle = pick("Click to grant Accessibility permission to forward Ctrl+←/→ & Cmd+Tab",
                            "点击授权「辅助功能」权限，即可捕获 Ctrl+←/→ 与 Cmd+Tab");
        return {pick("System Shortcut Capture", "系统快捷键捕获"), subtitle};
    }
    if (id == QLatin1String("audioMute"))
        return {pick("Remote Audio", "远程声音开关"),
                in.audioMuted ? pick("Muted · Click to unmute remote Mac audio",
                                     "当前已静音 · 点击恢复远程 Mac 声音输出")
                              : pick("Playing · Click to mute remote Mac audio",
                                     "正在播放 · 点击静音远程 Mac 声音")};
    if (id == QLatin1String("fileTransfer"))
        return {
            pick("File Transfer (Upload & Download)", "双向文件互传"),
            pick("Browse remote files, download to this Mac, or drag & drop files straight "
                 "onto this window",
                 "浏览并下载远程文件，或直接将本地文件/文件夹拖入画面即可发送到对方「下载」目录")};
    if (id == QLatin1String("reconnect"))
        return {pick("Reconnect Stream", "重连视频流"),
                pick("Reconnect and reset the remote video & input session",
                     "断开并重新建立远程连接与画面流")};
    if (id == QLatin1String("moreMenu"))
        return {pick("More Controls", "更多操作"),
                pick("Microphone, Relative Mouse Lock, Clipboard Push, Maximize, HUD, and VNC "
                     "fallback",
                     "麦克风传音、相对鼠标锁定、剪贴板推送、铺满屏幕、性能浮窗与 VNC 系统共享")};
    // An unknown id gives an empty title and subtitle, not an error.
    return {};
}

}  // namespace toolbar

namespace displayMenu {

namespace {

// The HiDPI preset shares the "1080p" tag with the plain one, so the toolbar label cannot tell
// them apart; the menu rows use model::title instead.
QString presetTag(model::VirtualDisplayPreset preset) {
    switch (preset) {
        case model::VirtualDisplayPreset::hd900:
            return QStringLiteral("900p");
        case model::VirtualDisplayPreset::fhd1080:
        case model::VirtualDisplayPreset::fhd1080HiDPI:
            return QStringLiteral("1080p");
        case model::VirtualDisplayPreset::qhd1440:
            return QStringLiteral("1440p");
    }
    // Reached only by a value that is none of the enumerators above; the tag is then empty.
    return {};
}

// A short name needs both numbers to match exactly. 2560 by 1440 gives "1440p", while 2560 by 1600
// gives "2560×1600" and a portrait 1080 by 1920 gives "1080×1920".
QString sizeTag(int width, int height) {
    if (width == 1600 && height == 900)
        return QStringLiteral("900p");
    if (width == 1920 && height == 1080)
        return QStringLiteral("1080p");
    if (width == 2560 && height == 1440)
        return QStringLiteral("1440p");
    if (width == 3840 && height == 2160)
        return QStringLiteral("4K");
    return QString::number(width) + QStringLiteral("×") + QString::number(height);
}

}  // namespace

// The selected display's real size wins, even while a virtual display is on. The preset is used
// only when no display matches the selected id, for instance before the list has arrived, and the
// plain word only when neither is known.
QString resolutionTag(const StreamWindowInputs& in) {
    if (const stream::RemoteDisplayInfo* display = selectedDisplay(in))
        return sizeTag(display->width, display->height);
    if (in.remoteVirtualDisplayEnabled)
        return presetTag(in.remoteVirtualDisplayPreset);
    return pick("Display", "屏幕");
}

// A selected 1920 by 1080 display with a target of 60 gives "1080p·60".
QString label(const StreamWindowInputs& in) {
    return resolutionTag(in) + QStringLiteral("·") + QString::number(in.targetFps);
}

// The main mark goes inside the parentheses, after the size; a display that is not the main one
// gets just "Studio (2560×1440)".
QString displayTitle(const stream::RemoteDisplayInfo& display) {
    return display.name + QStringLiteral(" (") + QString::number(display.width) +
           QStringLiteral("×") + QString::number(display.height) +
           (display.isMain ? pick(" · Main", " · 主屏") : QString()) + QStringLiteral(")");
}

// Headings and dividers take up indexes too. With two displays the first section fills rows 0 to 3
// (heading, two displays, divider) and the virtual display heading is row 4; with no displays that
// heading is row 0.
StreamMenu entries(const StreamWindowInputs& in) {
    StreamMenu menu;
    if (!in.remoteDisplays.empty()) {
        menu.push_back(Entry::section(pick("Switch Remote Screen", "切换远程屏幕")));
        for (const stream::RemoteDisplayInfo& display : in.remoteDisplays) {
            // The action carries the display's id, not its position, so performing it does not
            // depend on the order of the list.
            Action action{.kind = Action::Kind::selectRemoteDisplay, .displayId = display.id};
            menu.push_back(Entry::button(displayTitle(display), {}, action, true,
                                         display.id == in.selectedRemoteDisplayID));
        }
        menu.push_back(Entry::divider());
    }
    const bool virtualOn = in.remoteVirtualDisplayEnabled;
    const bool supported = in.remoteVirtualDisplaySupported;
    menu.push_back(Entry::section(pick("Virtual Display", "虚拟屏控制")));
    // The flag is the state to reach, not a request to flip, so it is the opposite of the current
    // one. The current preset goes along, so that switching on uses the size the inputs already
    // hold. Without support the row stays in the menu but is disabled.
    menu.push_back(Entry::button(virtualOn ? pick("Turn Off Virtual Display", "关闭远程虚拟屏")
                                           : pick("Turn On Virtual Display", "开启远程虚拟屏"),
                                 virtualOn ? QStringLiteral("display.trianglebadge.exclamationmark")
                                           : QStringLiteral("display"),
                                 {.kind = Action::Kind::virtualDisplayChange,
                                  .flag = !virtualOn,
                                  .preset = in.remoteVirtualDisplayPreset},
                                 supported));
    // Depends on support alone, so it can be chosen whether or not a virtual display is on.
    menu.push_back(Entry::button(
        pick("Match Window Resolution (No Black Bars)", "自适应当前窗口分辨率（无黑边 HiDPI）"),
        QStringLiteral("aspectratio"), {.kind = Action::Kind::matchWindowResolution}, supported));
    // A preset row sends the flag as true, so choosing one while the virtual display is off asks
    // for it to be turned on at that size. The inputs keep a preset even while it is off, so the
    // mark also needs virtualOn; otherwise a size not in use would look active.
    for (model::VirtualDisplayPreset preset : model::kAllVirtualDisplayPresets)
        menu.push_back(Entry::button(
            model::title(preset), {},
            {.kind = Action::Kind::virtualDisplayChange, .flag = true, .preset = preset}, supported,
            virtualOn && preset == in.remoteVirtualDisplayPreset));
    menu.push_back(Entry::divider());
    menu.push_back(Entry::section(pick("Target Frame Rate (FPS)", "目标帧率上限（FPS）")));
    const std::pair<int, QString> rates[] = {
        {30, pick("30 fps · Low Bandwidth", "30 fps · 省流量")},
        {60, pick("60 fps · Balanced", "60 fps · 均衡流畅")},
        {120, pick("120 fps · Ultra-Smooth", "120 fps · 极速丝滑")},
    };
    // The mark needs an exact match, so a target other than 30, 60 or 120 leaves all three rows
    // unmarked.
    for (const auto& [fps, text] : rates)
        menu.push_back(Entry::button(text, {}, {.kind = Action::Kind::chooseTargetFps, .fps = fps},
                                     true, in.targetFps == fps));
    // The divider is added together with the text, so that an empty label does not leave a divider
    // at the end of the menu.
    if (!in.streamResolutionLabel.isEmpty()) {
        menu.push_back(Entry::divider());
        menu.push_back(
            Entry::textRow(pick("Current stream: ", "当前画面：") + in.streamResolutionLabel));
    }
    return menu;
}

}  // namespace displayMenu

namespace moreMenu {

// The shape is fixed at ten rows: the inputs change texts, symbols, marks and whether a row is
// enabled, but never which rows exist, so indexes here are stable.
StreamMenu entries(const StreamWindowInputs& in) {
    StreamMenu menu;
    menu.push_back(Entry::section(pick("Input & Devices", "输入与设备")));
    // This action carries no target state; perform calls toggleMic, which works from the
    // controller's state at that moment.
    menu.push_back(
        Entry::button(in.micEnabled ? pick("Turn Off Microphone Passthrough", "关闭麦克风传音")
                                    : pick("Microphone Passthrough", "开启麦克风传音"),
                      in.micEnabled ? QStringLiteral("mic.fill") : QStringLiteral("mic.slash"),
                      {.kind = Action::Kind::toggleMic}, true, in.micEnabled));
    // Unlike the microphone row, this one carries the state to reach, and it is enabled only while
    // connected.
    menu.push_back(
        Entry::button(pick("Relative Mouse Lock (⌃⌥⌘M)", "相对鼠标锁定（⌃⌥⌘M）"),
                      in.relativeMouseLocked ? QStringLiteral("scope")
                                             : QStringLiteral("cursorarrow.motionlines"),
                      {.kind = Action::Kind::setRelativeMouseLock, .flag = !in.relativeMouseLocked},
                      in.isConnected, in.relativeMouseLocked));
    menu.push_back(Entry::button(pick("Push Local Clipboard Now", "立即推送本机剪贴板"),
                                 QStringLiteral("doc.on.clipboard"),
                                 {.kind = Action::Kind::pushClipboard}));
    menu.push_back(Entry::divider());
    menu.push_back(Entry::section(pick("Window & Diagnostics", "窗口与诊断")));
    menu.push_back(Entry::button(pick("Maximize to Screen Workspace", "铺满当前屏幕"),
                                 QStringLiteral("arrow.up.left.and.arrow.down.right"),
                                 {.kind = Action::Kind::maximize}));
    menu.push_back(Entry::button(pick("Toggle Performance HUD (⌃⌥⌘I)", "开关实时性能浮窗（⌃⌥⌘I）"),
                                 QStringLiteral("waveform.path.ecg"),
                                 {.kind = Action::Kind::togglePerfHud}));
    menu.push_back(Entry::divider());
    menu.push_back(Entry::button(pick("Apple Screen Sharing (VNC)", "改用系统屏幕共享（VNC）"),
                                 QStringLiteral("rectangle.on.rectangle"),
                                 {.kind = Action::Kind::fallbackVNC}));
    return menu;
}

}  // namespace moreMenu

namespace telemetryMenu {

// The inputs decide the mark on a transport and whether the last two rows exist.
StreamMenu entries(const StreamWindowInputs& in) {
    using model::StreamTransportMode;
    StreamMenu menu;
    menu.push_back(Entry::section(pick("Connection Transport", "切换连接通道")));
    // These are rows 1 to 4, after the heading. Choosing one, even the marked one, makes perform
    // store it and connect again.
    for (StreamTransportMode mode : {StreamTransportMode::auto_, StreamTransportMode::easyTier,
                                     StreamTransportMode::cloudflare, StreamTransportMode::lan})
        menu.push_back(Entry::button(model::title(mode), {},
                                     {.kind = Action::Kind::selectTransport, .transport = mode},
                                     true, mode == in.selectedTransport));
    // Added at the end, as rows 5 and 6, so that connecting or disconnecting does not shift the
    // transports' indexes.
    if (in.isConnected) {
        menu.push_back(Entry::divider());
        menu.push_back(Entry::button(pick("Performance HUD (⌃⌥⌘I)", "实时性能浮窗（⌃⌥⌘I）"), {},
                                     {.kind = Action::Kind::togglePerfHud}, true, in.showPerfHud));
    }
    return menu;
}

}  // namespace telemetryMenu

namespace rootView {

// The lock is tested first, so a locked remote screen shows the lock panel even when the
// connection is down. Unlocked, a live connection leaves the picture free and anything else shows
// the status panel.
Panel panel(bool remoteScreenLocked, bool isConnected) {
    if (remoteScreenLocked)
        return Panel::lock;
    return isConnected ? Panel::none : Panel::status;
}

// The suffix begins with a space in both languages, so the name is joined without adding one here.
QString lockTitle(const QString& deviceName) {
    return deviceName + pick(" is Locked", " 已锁屏");
}

QString lockHelpText() {
    return pick("Enter the macOS login password to unlock directly inside this window.",
                "直接在此输入 macOS 开机密码即可一键解锁并自动切回 60fps 画面。");
}

QString oneClickUnlockText() {
    return pick("One-Click Unlock (Saved Password)", "使用已存密码一键解锁");
}
QString passwordPlaceholder() {
    return pick("macOS login password", "输入 macOS 开机密码");
}
QString unlockText() {
    return pick("Unlock", "解锁");
}
QString lockPanelVncText() {
    return pick("Open Apple Screen Sharing (VNC)", "改用系统屏幕共享");
}

// Only an empty password is refused; spaces count as text, since nothing is trimmed.
bool unlockButtonEnabled(bool unlockInProgress, const QString& password) {
    return !unlockInProgress && !password.isEmpty();
}

// Retry comes first and the system's screen sharing last. Automatic and LAN give all four buttons;
// with EasyTier selected the list is retry, tryCloudflare, systemVnc, as retry already covers the
// current transport.
std::vector<StatusButton> statusButtons(model::StreamTransportMode selectedTransport) {
    std::vector<StatusButton> buttons{StatusButton::retry};
    if (selectedTransport != model::StreamTransportMode::easyTier)
        buttons.push_back(StatusButton::tryEasyTier);
    if (selectedTransport != model::StreamTransportMode::cloudflare)
        buttons.push_back(StatusButton::tryCloudflare);
    buttons.push_back(StatusButton::systemVnc);
    return buttons;
}

// StreamWindowState::statusButtonText reaches this through the button's name; a value outside the
// enumerators gives an empty text.
QString statusButtonText(StatusButton button) {
    switch (button) {
        case StatusButton::retry:
            return pick("Retry", "重试");
        case StatusButton::tryEasyTier:
            return pick("Try EasyTier P2P", "改用 EasyTier P2P");
        case StatusButton::tryCloudflare:
            return pick("Try Cloudflare 443", "改用 Cloudflare 443");
        case StatusButton::systemVnc:
            return pick("System VNC", "系统屏幕共享");
    }
    return {};
}

}  // namespace rootView

}  // namespace viewer
