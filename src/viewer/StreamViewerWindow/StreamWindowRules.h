#pragma once

#include <cstdint>
#include <vector>

#include <QColor>
#include <QString>

#include "model/StreamTransportMode.h"
#include "model/VirtualDisplayPreset.h"
#include "stream/StreamPacketsFromHost.h"
#include "viewer/StreamViewerWindow/StreamMenuEntry.h"

namespace viewer {

// The session's state the toolbar, its menus and the panels show.
struct StreamWindowInputs {
    bool isConnected = false;
    bool micEnabled = false;
    bool relativeMouseLocked = false;
    bool captureSystemShortcuts = false;
    // The keyboard grab that carries system shortcuts to the host is held.
    bool systemShortcutTapActive = false;
    bool audioMuted = false;
    bool showPerfHud = false;
    std::vector<stream::RemoteDisplayInfo> remoteDisplays;
    uint32_t selectedRemoteDisplayID = 0;
    bool remoteVirtualDisplaySupported = true;
    bool remoteVirtualDisplayEnabled = false;
    model::VirtualDisplayPreset remoteVirtualDisplayPreset = model::VirtualDisplayPreset::fhd1080;
    int targetFps = 60;
    QString streamResolutionLabel;
    model::StreamTransportMode selectedTransport = model::StreamTransportMode::auto_;
};

struct ToolbarTipText {
    QString title;
    QString subtitle;
    bool operator==(const ToolbarTipText&) const = default;
};

namespace toolbar {

QColor statusDotColor(bool isConnected);
// The cycle-display button exists for two displays or more.
bool showsCycleDisplay(const StreamWindowInputs& in);
// "P/N": the selected display's position (1 when none matches) of N.
QString cycleDisplayText(const StreamWindowInputs& in);
QString shortcutSymbol(const StreamWindowInputs& in);
QColor shortcutColor(const StreamWindowInputs& in);
QString soundSymbol(const StreamWindowInputs& in);
QColor soundColor(const StreamWindowInputs& in);
QString micPillText();
QString relativeLockPillText();
// The tip of the control `id` ("micLiveChip", "relLockChip", "cycleDisplay", "displayMenu",
// "shortcutCapture", "audioMute", "fileTransfer", "reconnect", "moreMenu"); empty for others.
ToolbarTipText tip(const QString& id, const StreamWindowInputs& in);

}  // namespace toolbar

namespace displayMenu {

// "1080p", "4K", "1728×1117", a virtual display's size, else "Display".
QString resolutionTag(const StreamWindowInputs& in);
QString label(const StreamWindowInputs& in);  // the tag, "·" and the frame-rate cap
// "Studio (2560×1440 · Main)".
QString displayTitle(const stream::RemoteDisplayInfo& display);
StreamMenu entries(const StreamWindowInputs& in);

}  // namespace displayMenu

namespace moreMenu {

StreamMenu entries(const StreamWindowInputs& in);

}  // namespace moreMenu

namespace telemetryMenu {

// The transports, always all four; the performance entry only while connected. The first row
// of the open menu (the live numbers) is telemetry::summaryRow.
StreamMenu entries(const StreamWindowInputs& in);

}  // namespace telemetryMenu

// The stage's panel over the video.
namespace rootView {

enum class Panel { none, lock, status };
Panel panel(bool remoteScreenLocked, bool isConnected);

QString lockTitle(const QString& deviceName);
QString lockHelpText();
QString oneClickUnlockText();
QString passwordPlaceholder();
QString unlockText();
QString lockPanelVncText();
// The "Unlock" button; Return in the field sends whatever it holds.
bool unlockButtonEnabled(bool unlockInProgress, const QString& password);

// The status panel's buttons with an error, in order, without the current transport's.
enum class StatusButton { retry, tryEasyTier, tryCloudflare, systemVnc };
std::vector<StatusButton> statusButtons(model::StreamTransportMode selectedTransport);
QString statusButtonText(StatusButton button);

}  // namespace rootView

}  // namespace viewer
