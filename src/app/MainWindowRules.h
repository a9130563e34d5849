#pragma once

#include <optional>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/AppStateHolder.h"
#include "model/DeviceInfo.h"
#include "model/StreamTransportMode.h"
#include "model/TunnelStatus.h"

// What the main window shows, as functions of the state it reads: every text, colour,
// visibility and enabled state of its frame, devices tab, device cards, add-machine sheet and
// log sheets. The views only lay these out. Texts are in the user's language.
namespace app {

// The named colours of the main window; the Palette gives each its value.
enum class Tint { green, teal, cyan, orange, red, grey, secondary, accent };
QString tintName(Tint tint);

// The header.
struct StatusLine {
    Tint dot;
    QString text;
    bool operator==(const StatusLine&) const = default;
};
StatusLine headerStatusLine(const QString& teamSecret, bool cloudConnected,
                            bool hasCloudControlPlane, bool meshRunning);
QString tabTitle(MainTab tab);
QString updateButtonTitle(const QString& version);

// The footer.
struct ProxyLabel {
    QString symbol;
    Tint tint;
    QString text;
    bool operator==(const ProxyLabel&) const = default;
};
ProxyLabel proxyLabel(bool autoDetectProxy, std::optional<int> detectedPort);

struct MeshIndicator {
    Tint circle;
    QString text;
    Tint textTint;
    bool operator==(const MeshIndicator&) const = default;
};
MeshIndicator meshIndicator(bool running);
Tint updaterStatusTint(bool releaseAvailable);

// Whether the control centre's address can be opened in a browser: it reads strictly as an
// http or https URL with a host.
bool isWebPortalURL(const QString& controlPlaneURL);

struct FooterAction {
    enum class Kind { openSetup, openPortal };
    Kind kind;
    QString text;
    QUrl url;  // for openPortal
    bool operator==(const FooterAction&) const = default;
};
FooterAction footerAction(const QString& teamSecret, bool hasCloudControlPlane,
                          const QString& controlPlaneURL);

// The local port suggested for a new device: one above the largest hint, 5901 for none; it
// stays at the largest int rather than wrapping.
int nextLocalPort(const QList<model::DeviceInfo>& devices);
// The local port of a device's access tunnel, distinct for every listed device: each keeps its
// hint when it lies in 5901..5999 and no earlier device took it, else the lowest free port from
// 5901 (5999 when all are taken). A device that is not listed gets its own hint.
int effectiveLocalPort(const QList<model::DeviceInfo>& devices, const model::DeviceInfo& device);
// A port a tunnel or a socket can use.
bool isUsablePort(int port);

// The devices tab.
QString emptyDevicesHint(bool hostEnabled, const QString& hostName);

// How a device answers, as its card shows it: LAN-direct only while LAN-direct is preferred;
// P2P-direct through the built-in mesh or an external mesh address.
struct DirectRoutes {
    bool isLanDirect;
    bool isP2PDirect;
    bool operator==(const DirectRoutes&) const = default;
};
DirectRoutes directRoutes(const QString& slug, bool preferLanDirect,
                          const QSet<QString>& lanReachable,
                          const QSet<QString>& builtInP2PReachable,
                          const QMap<QString, QString>& meshReachable);

// What one device card is given.
struct CardInputs {
    model::DeviceInfo device;
    int localPort = 0;
    model::TunnelStatus tunnelStatus;
    bool isLanDirect = false;
    bool isP2PDirect = false;
    bool hasSavedCred = false;
    bool canStream = false;
    bool canSSH = false;
    model::StreamTransportMode defaultTransport = model::StreamTransportMode::auto_;
};

struct SymbolText {
    QString symbol;
    QString text;
    bool operator==(const SymbolText&) const = default;
};

struct RouteMenuEntry {
    QString symbol;
    QString text;
    model::StreamTransportMode mode;
    bool operator==(const RouteMenuEntry&) const = default;
};

// Everything a device card shows, from its inputs.
struct CardFace {
    Tint dot;
    QString badgeText;
    Tint badgeTint;
    bool showsAutoLoginBadge;
    QString address;
    QList<SymbolText> routes;
    // The stream button, the route menu, "Files" and "VNC"; otherwise one "Connect" button.
    bool showsStreamControls;
    QString streamHelp;
    QList<RouteMenuEntry> routeMenu;
    QString filesHelp;
    bool showsHighPerf;
    bool showsSSH;
    SymbolText credentialsButton;
    bool showsDisconnect;
    bool showsRestartTunnel;
    QString dropHint;
    // A drop of files is taken (only while a stream window may be opened).
    bool acceptsDrop;
};
CardFace cardFace(const CardInputs& inputs);

// The badge of a tunnel that no direct route overrides.
Tint tunnelStatusTint(const model::TunnelStatus& status);

// Of the URLs of a drop, the local files that exist, in the order given.
QList<QUrl> droppedFileURLs(const QList<QUrl>& urls);

// The add-machine sheet's fields, as typed.
struct ManualDeviceFields {
    QString slug;
    QString name;
    QString lanIp;
    QString meshIp;
    QString vncHost;
    QString sshHost;
    QString webVncHost;
    QString sshUser;
    QString localPort;
};
// Spaces and tabs off both ends; line breaks stay.
QString trimSpacesAndTabs(const QString& text);
// A line break or another control character, which has no place in a host, an address or a
// name that later goes into command lines and URLs.
bool holdsControlCharacter(const QString& text);
// "Add" is enabled: one way of reaching the machine is filled in, and no field holds a control
// character.
bool canAddManualDevice(const ManualDeviceFields& fields);
// The port as typed: an optional sign and decimal digits within int; anything else is
// `nextPort`.
int readManualPort(const QString& text, int nextPort);
// The titles of the nine fields, in the order of the form.
QStringList manualDeviceFieldTitles(int nextPort);

// The log sheets.
QString deviceLogTitle(const QString& deviceName);
QString hostLogTitle();
// The text of the log area: the lines, or the empty-log text.
QString logAreaText(const QStringList& lines, bool hostLog);
// What "Copy All" puts on the clipboard.
QString copiedLogText(const QStringList& lines);
QString copyButtonTitle(bool copied);

}  // namespace app
