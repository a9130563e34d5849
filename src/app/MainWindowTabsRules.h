#pragma once

#include <chrono>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "app/MainWindowRules.h"

// What the share tab and the settings tab show, as functions of the state they read: the host
// checklist, the sharing form's readiness and messages, the Save & Sync message and its colour,
// the updates card's texts and the network card's peer list. Texts are in the user's language.
namespace app {

// The share tab's checklist.
enum class HostCheckAction { none, openServiceSettings, showLogs, enableMesh, grant, credentials };

struct HostCheckInputs {
    bool screenSharing = false;  // a VNC server answers on 127.0.0.1:5900
    bool ssh = false;            // an SSH server answers on 127.0.0.1:22
    bool hostTunnel = false;
    bool webBridge = false;  // the bridge answers on 6088
    bool mesh = false;
    bool screenCapture = false;  // the X server offers XShm
    bool input = false;          // the X server offers XTest
    bool hostCredential = false;
};

struct HostCheckRow {
    QString title;
    bool ok = false;
    // Empty: the row ends in its status text instead of a button.
    QString actionTitle;
    HostCheckAction action = HostCheckAction::none;
    QString statusText;
    Tint tint = Tint::orange;
    bool operator==(const HostCheckRow&) const = default;
};
QList<HostCheckRow> hostCheckRows(const HostCheckInputs& inputs);

// The red line of "Open Settings" on row 1 (VNC, port 5900) or row 2 (SSH, port 22).
QString missingServiceMessage(int row);

// The sharing and bind buttons: not while a binding runs, and only for a machine ID of at least
// two characters as the user sees them once spaces and tabs are trimmed from both ends.
bool shareFormReady(const QString& slugInput, bool isRegistering);
QString sharingButtonTitle(bool hostEnabled);
QString bindButtonTitle(bool hostTunnelRunning);
QString sharingEnabledMessage(const QString& savedSlug);
QString registeredMessage(const QString& vncHost, const QString& sshHost,
                          const QString& webVncHost);
QString sharingStoppedMessage();
QString lanIpText(const QString& localLanIp);

// The settings tab's Save & Sync.
enum class SyncOutcome { connected, failed, p2pOnly, emptyPassphrase };
SyncOutcome syncOutcome(const QString& urlInput, bool ok);
QString syncMessage(SyncOutcome outcome, const std::optional<QString>& lastSyncError);
// Worked out at every redraw, so it follows the sync state; an empty passphrase is never green.
Tint syncMessageTint(SyncOutcome outcome, bool cloudConnected, bool hasCloudControlPlane);
// The orange line under the address field: plain http to a host that is not this machine.
bool sendsPassphraseInClear(const QString& urlInput);
QString plainHttpWarning();
QString copyLinkTitle(bool copied);

// The updates card.
// Secondary for the updater's no-token label of the current language, green for any other.
Tint tokenBadgeTint(const QString& tokenSourceLabel);
QString versionLine(const QString& version, int build);
QString installReleaseTitle(const QString& version);
QString tokenSaveTitle(bool saved);

// The confirmation hints of the settings tab's buttons: how long a button keeps its confirming
// title after a press. Each press ends its own hint; none is cancelled by a later one.
enum class ConfirmationHint { copiedLink, savedToken, appliedNetwork };
std::chrono::milliseconds confirmationHintDuration(ConfirmationHint hint);

// The network card.
// The peers field as typed: split at commas, each piece trimmed, empty pieces dropped; order and
// duplicates kept, nothing validated.
QStringList parsePeerField(const QString& text);
QString applyTitle(bool applied);

}  // namespace app
