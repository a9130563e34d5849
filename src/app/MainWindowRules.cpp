/*
 * Decides what the main window shows and accepts: texts, tints, card contents, local ports and the
 * checks of the manual device form. The functions keep no state; each computes its answer from its
 * arguments, the interface language and, for dropped files, the file system. Most choices are
 * ordered tests in which the first match wins, so the order of the returns is the priority.
 * cardFace gathers the card helpers' results into one value, and the form's functions share the
 * trimming and control character tests.
 */
#include "app/MainWindowRules.h"

#include <algorithm>
#include <climits>
#include <set>

#include <QFileInfo>

#include "base/L10n.h"

namespace app {

using base::L10n;
using model::StreamTransportMode;
using model::TunnelStatus;

QString tintName(Tint tint) {
    switch (tint) {
        case Tint::green:
            return QStringLiteral("green");
        case Tint::teal:
            return QStringLiteral("teal");
        case Tint::cyan:
            return QStringLiteral("cyan");
        case Tint::orange:
            return QStringLiteral("orange");
        case Tint::red:
            return QStringLiteral("red");
        case Tint::grey:
            return QStringLiteral("grey");
        case Tint::secondary:
            return QStringLiteral("secondary");
        case Tint::accent:
            return QStringLiteral("accent");
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so that a
    // compiler can warn when a new tint is left out.
    return {};
}

StatusLine headerStatusLine(const QString& teamSecret, bool cloudConnected,
                            bool hasCloudControlPlane, bool meshRunning) {
    // Without a team secret nothing else counts, so this comes before the connection tests.
    if (teamSecret.isEmpty())
        return {Tint::orange, L10n::pick("Setup required", "等待初始化")};
    if (cloudConnected)
        return {Tint::green, L10n::pick("Cloud + P2P synced", "云端 + P2P 已同步")};
    // The cloud is set up but not connected, as the test above has already returned for a
    // connected one. A running mesh does not change this text.
    if (hasCloudControlPlane)
        return {Tint::orange, L10n::pick("P2P active (cloud offline)", "P2P 可用（云端离线）")};
    if (meshRunning)
        return {Tint::cyan, L10n::pick("P2P mesh ready", "P2P 直连已就绪")};
    return {Tint::green, L10n::pick("LAN / Direct mode", "局域网 / 直连模式")};
}

QString tabTitle(MainTab tab) {
    switch (tab) {
        case MainTab::devices:
            return L10n::pick("Devices", "我的设备");
        case MainTab::host:
            return L10n::pick("Share This Mac", "本机共享");
        case MainTab::settings:
            return L10n::pick("Settings", "设置");
    }
    return {};
}

QString updateButtonTitle(const QString& version) {
    return L10n::pick("Update v", "更新 v") + version;
}

ProxyLabel proxyLabel(bool autoDetectProxy, std::optional<int> detectedPort) {
    if (!autoDetectProxy)
        return {QStringLiteral("bolt.horizontal"), Tint::secondary,
                L10n::pick("Forced direct", "已强制直连")};
    // Reached only with detection on; when direct is forced, a detected port is ignored by the
    // test above.
    if (!detectedPort)
        return {QStringLiteral("bolt.horizontal"), Tint::secondary,
                L10n::pick("Direct (no Clash)", "自动直连 (无 Clash)")};
    return {QStringLiteral("network.badge.shield.half.filled"), Tint::green,
            L10n::pick("Auto proxy 127.0.0.1:", "自动代理 127.0.0.1:") +
                QString::number(*detectedPort)};
}

MeshIndicator meshIndicator(bool running) {
    if (running)
        return {Tint::cyan, QStringLiteral("EasyTier P2P"), Tint::cyan};
    // The two tints differ only in this state; a running mesh uses cyan for both.
    return {Tint::orange, L10n::pick("EasyTier...", "EasyTier 启动中..."), Tint::secondary};
}

Tint updaterStatusTint(bool releaseAvailable) {
    return releaseAvailable ? Tint::green : Tint::secondary;
}

bool isWebPortalURL(const QString& controlPlaneURL) {
    // Strict mode rejects a malformed address, which the default tolerant mode would try to
    // repair.
    const QUrl url(controlPlaneURL, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

FooterAction footerAction(const QString& teamSecret, bool hasCloudControlPlane,
                          const QString& controlPlaneURL) {
    if (teamSecret.isEmpty())
        return {FooterAction::Kind::openSetup, L10n::pick("Quick Setup", "快速初始化"), {}};
    // A control plane whose address is no web address falls through to the setup entry, so the
    // portal entry never carries a URL that failed the check.
    if (hasCloudControlPlane && isWebPortalURL(controlPlaneURL))
        return {FooterAction::Kind::openPortal,
                L10n::pick("Web Portal (iPhone)", "打开网页版 (iPhone)"),
                QUrl(controlPlaneURL, QUrl::StrictMode)};
    return {
        FooterAction::Kind::openSetup, L10n::pick("Add Cloud (Optional)", "配置云端 (可选)"), {}};
}

int nextLocalPort(const QList<model::DeviceInfo>& devices) {
    if (devices.isEmpty())
        return 5901;
    // Starting from the smallest int lets any hint win, even a negative one. Hints of 5901 and
    // 5907 give 5908; the gap between them is not filled.
    int largest = INT_MIN;
    for (const model::DeviceInfo& device : devices)
        largest = std::max(largest, device.localPortHint);
    // Adding 1 to INT_MAX would overflow, which is undefined for a signed int.
    return largest == INT_MAX ? INT_MAX : largest + 1;
}

// Replays the assignment of ports down the list until it reaches the device, so the result depends
// on the entries before it. Callers must pass the same list in the same order to get the same port
// again. Hints of 5901, 5901 and 0 give 5901, 5902 and 5903.
int effectiveLocalPort(const QList<model::DeviceInfo>& devices, const model::DeviceInfo& device) {
    constexpr int first = 5901;
    constexpr int last = 5999;
    std::set<int> taken;
    for (const model::DeviceInfo& listed : devices) {
        int port = listed.localPortHint;
        // A hint is kept only when it lies in the range and no earlier device has it; otherwise
        // the lowest free port is taken.
        if (port < first || port > last || taken.count(port)) {
            // Stays the answer when all 99 ports are taken; further devices then share 5999.
            port = last;
            for (int candidate = first; candidate <= last; ++candidate) {
                if (!taken.count(candidate)) {
                    port = candidate;
                    break;
                }
            }
        }
        // The slug identifies the device, so of two entries with one slug the first decides.
        if (listed.slug == device.slug)
            return port;
        taken.insert(port);
    }
    // A device that is not in the list gets its own hint back, without the range or duplicate
    // test.
    return device.localPortHint;
}

bool isUsablePort(int port) {
    // Port 0 is excluded because it asks the system for any free port instead of naming one.
    return port >= 1 && port <= 65535;
}

QString emptyDevicesHint(bool hostEnabled, const QString& hostName) {
    // A shared machine is hidden from its own list, so the hint explains why it is missing here.
    if (hostEnabled)
        return L10n::pick(
            QStringLiteral("This Mac (") + hostName +
                QStringLiteral(") is shared and automatically hidden here. Open Quorix on "
                               "another Mac with the same passphrase → Share This Mac → Enable "
                               "Sharing, and it will appear automatically."),
            QStringLiteral("本机（") + hostName +
                QStringLiteral("）已开启共享并自动隐藏。在另一台 Mac 输入同一配对口令 → "
                               "切到「本机共享」开启共享后，会自动出现在这里。"));
    return L10n::pick(
        "Open Quorix on any Mac you want to control with the same passphrase → Share This Mac → "
        "Enable Sharing. Peers on LAN or P2P appear here automatically.",
        "在要被控的 Mac 上输入相同口令 → 切到「本机共享」一键开启共享，局域网和 P2P "
        "设备会自动出现在这里。");
}

DirectRoutes directRoutes(const QString& slug, bool preferLanDirect,
                          const QSet<QString>& lanReachable,
                          const QSet<QString>& builtInP2PReachable,
                          const QMap<QString, QString>& meshReachable) {
    // The LAN route needs the user's preference as well as reachability. The P2P route needs only
    // one of its two sources and ignores that preference.
    return {preferLanDirect && lanReachable.contains(slug),
            builtInP2PReachable.contains(slug) || meshReachable.contains(slug)};
}

Tint tunnelStatusTint(const TunnelStatus& status) {
    switch (status.kind()) {
        case TunnelStatus::Kind::stopped:
            return Tint::grey;
        case TunnelStatus::Kind::starting:
            return Tint::orange;
        case TunnelStatus::Kind::ready:
            return Tint::green;
        case TunnelStatus::Kind::error:
            return Tint::red;
    }
    return Tint::grey;
}

namespace {

Tint cardDot(const CardInputs& in) {
    // An unknown online state counts as offline. Any of these three signs wins over the tunnel, so
    // teal appears only for a device whose tunnel is ready without them.
    if (in.isLanDirect || in.isP2PDirect || in.device.online.value_or(false))
        return Tint::green;
    if (in.tunnelStatus.kind() == TunnelStatus::Kind::ready)
        return Tint::teal;
    return Tint::grey;
}

QList<SymbolText> cardRoutes(const model::DeviceInfo& device) {
    QList<SymbolText> routes;
    // One of these two is always added, so the list is never empty: the cloud host, or the slug
    // where there is none.
    if (!device.vncHost.isEmpty())
        routes.append({QStringLiteral("cloud"), device.vncHost});
    else
        routes.append({QStringLiteral("bolt.horizontal.circle"),
                       QStringLiteral("P2P \u00B7 ") + device.slug});
    // The SSH host hides the mesh address; that is shown only in its place. The LAN address below
    // is independent of both, so a card has one to three routes.
    if (!device.sshHost.isEmpty())
        routes.append(
            {QStringLiteral("terminal"), device.sshUser + QLatin1Char('@') + device.sshHost});
    else if (device.meshIp && !device.meshIp->isEmpty())
        routes.append({QStringLiteral("network"), *device.meshIp});
    if (!device.lanIp.isEmpty())
        routes.append({QStringLiteral("wifi"), device.lanIp});
    return routes;
}

QString streamHelp(StreamTransportMode mode) {
    const QString name = model::shortName(mode);
    return L10n::pick(QStringLiteral("Connect with default mode (") + name +
                          QStringLiteral("). Use the Route menu next to it to pick EasyTier P2P / "
                                         "Cloudflare / LAN."),
                      QStringLiteral("使用默认方式（") + name +
                          QStringLiteral("）连接；点右侧「通道」可指定 EasyTier P2P / Cloudflare / "
                                         "局域网。"));
}

QList<RouteMenuEntry> routeMenu(const CardInputs& in) {
    QList<RouteMenuEntry> entries;
    // The automatic and the EasyTier entries are offered for each device, reachable or not; the
    // two after them need an address to connect to.
    entries.append({QStringLiteral("sparkles"),
                    L10n::pick("Auto (LAN → EasyTier → CF)", "自动优选 (局域网 → EasyTier → CF)"),
                    StreamTransportMode::auto_});
    entries.append({QStringLiteral("bolt.horizontal.circle"),
                    in.isP2PDirect
                        ? L10n::pick("EasyTier P2P (Ready)", "EasyTier P2P 直连（已连通）")
                        : L10n::pick("EasyTier P2P (Built-in)", "EasyTier P2P 直连（内置）"),
                    StreamTransportMode::easyTier});
    if (!in.device.webVncHost.isEmpty())
        entries.append({QStringLiteral("cloud"),
                        L10n::pick("Cloudflare 443 Tunnel", "Cloudflare 443 隧道"),
                        StreamTransportMode::cloudflare});
    if (!in.device.lanIp.isEmpty()) {
        const QString& ip = in.device.lanIp;
        // The address is spelled out only while the LAN route is direct; otherwise the entry stays
        // available under its plain name.
        entries.append({QStringLiteral("wifi"),
                        in.isLanDirect
                            ? L10n::pick(QStringLiteral("LAN Direct (") + ip + QLatin1Char(')'),
                                         QStringLiteral("局域网直连 (") + ip + QLatin1Char(')'))
                            : L10n::pick("LAN Direct", "局域网直连"),
                        StreamTransportMode::lan});
    }
    return entries;
}

}  // namespace

CardFace cardFace(const CardInputs& in) {
    const model::DeviceInfo& device = in.device;
    CardFace face;
    face.dot = cardDot(in);
    // A device reachable both ways shows the LAN badge. The tunnel's own label appears only when
    // neither direct route exists.
    if (in.isLanDirect) {
        face.badgeText = L10n::pick("LAN Direct", "局域网直连");
        face.badgeTint = Tint::green;
    } else if (in.isP2PDirect) {
        face.badgeText = L10n::pick("P2P Direct", "P2P 直连");
        face.badgeTint = Tint::cyan;
    } else {
        face.badgeText = in.tunnelStatus.label();
        face.badgeTint = tunnelStatusTint(in.tunnelStatus);
    }
    face.showsAutoLoginBadge = in.hasSavedCred;
    face.address = in.isLanDirect ? device.lanIp + QStringLiteral(":5900")
                                  : device.slug + QStringLiteral(".localhost:") +
                                        QString::number(in.localPort);
    face.routes = cardRoutes(device);
    face.showsStreamControls = in.canStream;
    face.streamHelp = streamHelp(in.defaultTransport);
    face.routeMenu = routeMenu(in);
    face.filesHelp =
        L10n::pick(QStringLiteral("Send or download files with ") + device.name +
                       QStringLiteral(" (or drop files onto this card)"),
                   QStringLiteral("向 ") + device.name +
                       QStringLiteral(" 发送或下载文件（也可直接把文件拖到此卡片上）"));
    face.showsHighPerf = in.isLanDirect;
    face.showsSSH = in.canSSH;
    face.credentialsButton =
        in.hasSavedCred
            ? SymbolText{QStringLiteral("key.fill"), L10n::pick("Credentials", "改密码")}
            : SymbolText{QStringLiteral("key"), L10n::pick("Auto-Login", "设免密")};
    // Also shown while the tunnel is starting or has failed, so that either state can be ended.
    face.showsDisconnect = in.tunnelStatus.kind() != TunnelStatus::Kind::stopped;
    // Depends on the configured host and not on the tunnel's state, so it can appear together with
    // the disconnect button or without it.
    face.showsRestartTunnel = !device.vncHost.isEmpty();
    face.dropHint =
        L10n::pick(QStringLiteral("Drop to send to "), QStringLiteral("松手发送到 ")) + device.name;
    // The same condition as for the stream controls, so a card without them takes no files.
    face.acceptsDrop = in.canStream;
    return face;
}

QList<QUrl> droppedFileURLs(const QList<QUrl>& urls) {
    QList<QUrl> files;
    for (const QUrl& url : urls) {
        // Web addresses and paths that no longer exist are left out. Folders pass, since exists()
        // holds for them too; order and duplicates are kept.
        if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile()))
            files.append(url);
    }
    return files;
}

QString trimSpacesAndTabs(const QString& text) {
    // Line breaks are not trimmed, so that holdsControlCharacter still finds them at the ends of a
    // field.
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    // For a text of blanks only, both indexes meet at its end and the result is empty.
    return text.mid(begin, end - begin);
}

bool holdsControlCharacter(const QString& text) {
    // The two separators are named because Unicode gives them categories of their own, outside the
    // control characters.
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        // Tabs at the ends are trimmed away; one inside a value is as wrong as any other.
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
}

bool canAddManualDevice(const ManualDeviceFields& fields) {
    // Every field is checked, including the optional ones: a line break in any of them refuses the
    // whole device. The check is made on the trimmed text, so a tab after an address does no harm,
    // while one inside it does.
    const QString all[] = {fields.slug,       fields.name,    fields.lanIp,
                           fields.meshIp,     fields.vncHost, fields.sshHost,
                           fields.webVncHost, fields.sshUser, fields.localPort};
    for (const QString& field : all) {
        if (holdsControlCharacter(trimSpacesAndTabs(field)))
            return false;
    }
    // At least one of these must be filled. A name, SSH user, SSH host or port alone is not enough
    // to add a device.
    const QString reaching[] = {fields.slug, fields.lanIp, fields.meshIp, fields.vncHost,
                                fields.webVncHost};
    return std::any_of(std::begin(reaching), std::end(reaching),
                       [](const QString& field) { return !trimSpacesAndTabs(field).isEmpty(); });
}

// Reads the whole text as a decimal int with an optional sign, and falls back to `nextPort` for
// anything else. Nothing is trimmed here, so " 5901" and "5901x" both give the fallback.
int readManualPort(const QString& text, int nextPort) {
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-'))) {
        negative = text[at] == QLatin1Char('-');
        ++at;
    }
    // Covers the empty text as well as a sign with no digits after it.
    if (at == text.size())
        return nextPort;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return nextPort;
        value = value * 10 + (c.unicode() - '0');
        // Stopping here keeps a long row of digits from overflowing `value`. The bound is one
        // above INT_MAX because the sign is applied later: "-2147483648" is a valid int, while
        // "2147483648" passes this test and is refused below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return nextPort;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return nextPort;
    // The result fits an int but need not be a port: "0", "-5" and "70000" are returned as they
    // are. isUsablePort is the test for the range.
    return static_cast<int>(value);
}

// Both languages list the nine titles in the same order. Keep it so, since only the position tells
// which field a title belongs to.
QStringList manualDeviceFieldTitles(int nextPort) {
    const QString port = QString::number(nextPort);
    if (L10n::isChinese())
        return {QStringLiteral("显示名称（如 办公室 Mac）"),
                QStringLiteral("P2P 机器标识 slug（可选，如 studio）"),
                QStringLiteral("局域网 IP（可选，如 192.168.1.50）"),
                QStringLiteral("外置 Mesh / Tailscale IP（可选）"),
                QStringLiteral("SSH 用户名"),
                QStringLiteral("Cloudflare 极速流域名（可选）"),
                QStringLiteral("Cloudflare VNC 域名（可选）"),
                QStringLiteral("Cloudflare SSH 域名（可选）"),
                QStringLiteral("本地端口（如 ") + port + QStringLiteral("）")};
    return {QStringLiteral("Display Name (e.g. Office Mac)"),
            QStringLiteral("P2P Machine ID / slug (optional, e.g. studio)"),
            QStringLiteral("LAN IP (optional, e.g. 192.168.1.50)"),
            QStringLiteral("Mesh / Tailscale IP (optional, e.g. 100.64.0.2)"),
            QStringLiteral("SSH Username"),
            QStringLiteral("Cloudflare Stream Host (optional, e.g. stream-studio.example.com)"),
            QStringLiteral("Cloudflare VNC Host (optional, e.g. vnc-studio.example.com)"),
            QStringLiteral("Cloudflare SSH Host (optional, e.g. ssh-studio.example.com)"),
            QStringLiteral("Local Port (e.g. ") + port + QLatin1Char(')')};
}

QString deviceLogTitle(const QString& deviceName) {
    // The space before the words is part of both translations, so the name is joined without one.
    return deviceName + L10n::pick(" Tunnel Logs", " 隧道日志");
}

QString hostLogTitle() {
    return L10n::pick("Host Tunnel Logs", "本机守护隧道日志");
}

QString logAreaText(const QStringList& lines, bool hostLog) {
    // Shown and copied text come from the same function, so they cannot differ. The placeholder
    // below belongs to the display alone: copying an empty log gives an empty text.
    if (!lines.isEmpty())
        return copiedLogText(lines);
    return hostLog ? L10n::pick("No host tunnel logs yet", "暂无守护隧道日志")
                   : L10n::pick("No logs yet", "暂无日志");
}

QString copiedLogText(const QStringList& lines) {
    // The separator stands only between lines, so the copied text has no line break at its end.
    return lines.join(QLatin1Char('\n'));
}

QString copyButtonTitle(bool copied) {
    return copied ? L10n::pick("Copied", "已复制") : L10n::pick("Copy All", "复制全部");
}

}  // namespace app
