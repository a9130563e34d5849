/*
 * Turns flags, typed text and outcomes into the rows, messages, tints and durations that the share
 * and settings tabs show. Nothing is kept between calls, and the language is looked up anew
 * whenever a text is made. The checklist is built through row(), which settles button, status and
 * colour together, and most texts pass through pick(). For a sync, syncOutcome() runs first and
 * its result feeds syncMessage() and syncMessageTint().
 */
#include "app/MainWindowTabsRules.h"

#include <QHostAddress>
#include <QUrl>

#include "base/L10n.h"
#include "model/TeamPassphrase.h"

namespace app {

using base::L10n;

namespace {

// Both literals are decoded as UTF-8, which the Chinese ones need. The choice is made at the call,
// so a text already handed out keeps its language.
QString pick(const char* english, const char* chinese) {
    return L10n::pick(QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// An empty actionTitle is the switch: the action becomes none whatever the caller passed, and a
// status text is filled in. With ssh true, the SSH row passes an empty title, so
// openServiceSettings turns into none and the text reads "Running"; with ssh false the button and
// its action stay and statusText is empty.
HostCheckRow row(const QString& title, bool ok, const QString& actionTitle,
                 HostCheckAction action) {
    HostCheckRow r;
    r.title = title;
    r.ok = ok;
    r.actionTitle = actionTitle;
    r.action = actionTitle.isEmpty() ? HostCheckAction::none : action;
    if (actionTitle.isEmpty())
        r.statusText = ok ? pick("Running", "运行中") : pick("Off", "未开启");
    r.tint = ok ? Tint::green : Tint::orange;
    return r;
}

}  // namespace

// The order is a contract: MainWindowTabsState::runCheckAction() switches on the position, 0 and 1
// for the two servers and 4 for the mesh, so a moved or inserted row needs the same change there.
// The tunnel and credentials rows pass a title in both states and so keep their button when ok.
QList<HostCheckRow> hostCheckRows(const HostCheckInputs& in) {
    const QString openSettings = pick("Open Settings", "去系统设置打开");
    const QString grant = pick("Grant", "去授权");
    return {
        row(pick("Apple Screen Sharing (Port 5900)", "苹果屏幕共享 (端口 5900)"), in.screenSharing,
            in.screenSharing ? QString() : openSettings, HostCheckAction::openServiceSettings),
        row(pick("Remote Login SSH (Port 22)", "远程登录 SSH (端口 22)"), in.ssh,
            in.ssh ? QString() : openSettings, HostCheckAction::openServiceSettings),
        row(pick("Cloudflare 443 Host Tunnel", "Cloudflare 443 守护隧道"), in.hostTunnel,
            pick("Logs", "查看日志"), HostCheckAction::showLogs),
        row(pick("Stream & Web Bridge (Port 6088)", "极速流与 iPhone 网页桥 (端口 6088)"),
            in.webBridge, QString(), HostCheckAction::none),
        row(pick("Built-in EasyTier P2P Mesh (Zero-Sudo)",
                 "内置 EasyTier P2P 组网（免安装 / 免 sudo）"),
            in.mesh, in.mesh ? QString() : pick("Enable", "开启"), HostCheckAction::enableMesh),
        row(pick("Screen Recording Permission (for 60fps Stream)",
                 "屏幕录制权限（60fps 视频推流必需）"),
            in.screenCapture, in.screenCapture ? QString() : grant, HostCheckAction::grant),
        row(pick("Accessibility Permission (for Mouse & Keyboard)",
                 "辅助功能权限（远程键鼠控制必需）"),
            in.input, in.input ? QString() : grant, HostCheckAction::grant),
        row(pick("iPhone Auto-Login Credentials (Local Keychain)",
                 "iPhone 免密登录凭据 (本机钥匙串)"),
            in.hostCredential,
            in.hostCredential ? pick("Edit", "修改") : pick("Set Up", "设置免密"),
            HostCheckAction::credentials),
    };
}

// Counts from 1, while the checklist positions count from 0. Any number other than 1 yields the
// SSH text, so the caller has to filter the rows first.
QString missingServiceMessage(int row) {
    if (row == 1)
        return pick(
            "No VNC server answers on 127.0.0.1:5900; start one for this display (for "
            "example x11vnc).",
            "127.0.0.1:5900 上没有 VNC 服务，请为当前显示启动一个（例如 x11vnc）");
    return pick("No SSH server answers on 127.0.0.1:22.", "127.0.0.1:22 上没有 SSH 服务。");
}

// A running registration refuses whatever the text is. Otherwise the count is taken after
// trimming: " a " leaves one character and is refused, " ab " leaves two and passes.
bool shareFormReady(const QString& slugInput, bool isRegistering) {
    return !isRegistering && model::userPerceivedLength(trimSpacesAndTabs(slugInput)) >= 2;
}

QString sharingButtonTitle(bool hostEnabled) {
    return hostEnabled ? pick("Update Local P2P Sharing", "更新本机 P2P / 局域网共享")
                       : pick("Enable P2P & LAN Sharing", "一键开启本机共享（无需域名）");
}

QString bindButtonTitle(bool hostTunnelRunning) {
    return hostTunnelRunning ? pick("Update Cloudflare Tunnel", "更新 Cloudflare 443 隧道")
                             : pick("Bind Cloudflare Tunnel", "绑定 Cloudflare 443 隧道");
}

// The slug stands inside the sentence with different words around it in each language, so each
// sentence is assembled whole instead of going through pick().
QString sharingEnabledMessage(const QString& savedSlug) {
    return L10n::isChinese() ? QStringLiteral(
                                   "本机共享已开启！使用相同口令的其他 Mac 将通过局域网和 P2P "
                                   "自动发现「") +
                                   savedSlug + QStringLiteral("」。")
                             : QStringLiteral(
                                   "Sharing enabled! Other Macs with the same passphrase will "
                                   "auto-discover ") +
                                   savedSlug + QStringLiteral(" over LAN & P2P.");
}

QString registeredMessage(const QString& vncHost, const QString& sshHost,
                          const QString& webVncHost) {
    if (L10n::isChinese())
        return QStringLiteral("注册成功！已自动配置 ") + vncHost + QStringLiteral(" / ") + sshHost +
               QStringLiteral(" / ") + webVncHost + QStringLiteral(" 并启动后台守护。");
    return QStringLiteral("Registered! Configured ") + vncHost + QStringLiteral(", ") + sshHost +
           QStringLiteral(", ") + webVncHost + QStringLiteral(" and started daemon.");
}

QString sharingStoppedMessage() {
    return pick("Host sharing stopped.", "已停止本机被控服务");
}

QString lanIpText(const QString& localLanIp) {
    return localLanIp.isEmpty() ? pick("Not detected", "未检测到") : localLanIp;
}

// What ok means depends on the address. With one, it says whether the sync succeeded; with a blank
// one there is no server to reach, so false is read as a missing passphrase. Two spaces and true
// give p2pOnly, two spaces and false give emptyPassphrase.
SyncOutcome syncOutcome(const QString& urlInput, bool ok) {
    if (!urlInput.trimmed().isEmpty())
        return ok ? SyncOutcome::connected : SyncOutcome::failed;
    return ok ? SyncOutcome::p2pOnly : SyncOutcome::emptyPassphrase;
}

QString syncMessage(SyncOutcome outcome, const std::optional<QString>& lastSyncError) {
    switch (outcome) {
        case SyncOutcome::connected:
            return pick("Connected and synced.", "连接成功，设备列表已同步");
        case SyncOutcome::failed:
            // An absent error and an empty one both fall through to the general text, so a failure
            // never shows a blank line.
            if (lastSyncError && !lastSyncError->isEmpty())
                return *lastSyncError;
            return pick("Connection failed", "连接失败");
        case SyncOutcome::p2pOnly:
            return pick("Saved! Running in zero-domain P2P mode.",
                        "已保存！当前以零域名 P2P 模式运行");
        case SyncOutcome::emptyPassphrase:
            // Leaves the switch for the shared return, which also gives a text to a value outside
            // the enum.
            break;
    }
    return pick("Passphrase must not be empty.", "口令不能为空");
}

// Apart from the empty passphrase, the outcome plays no part: a failed sync is orange while a
// configured control plane is disconnected, and the same outcome turns green once cloudConnected
// is true.
Tint syncMessageTint(SyncOutcome outcome, bool cloudConnected, bool hasCloudControlPlane) {
    if (outcome == SyncOutcome::emptyPassphrase)
        return Tint::orange;
    return cloudConnected || !hasCloudControlPlane ? Tint::green : Tint::orange;
}

bool sendsPassphraseInClear(const QString& urlInput) {
    const QUrl url(urlInput.trimmed());
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host();
    // With only the scheme typed there is no host to judge yet, so no warning appears.
    if (host.isEmpty())
        return false;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return false;
    const QHostAddress address(host);
    return address.isNull() || !address.isLoopback();
}

QString plainHttpWarning() {
    return pick("Plain http:// sends the team passphrase unencrypted.",
                "使用 http:// 时团队口令以明文传输。");
}

QString copyLinkTitle(bool copied) {
    return copied ? pick("Copied Invite Link!", "已复制配对链接")
                  : pick("Copy Pairing Link", "复制一键配对链接");
}

// The missing token is recognised by its displayed text, so these two literals must stay equal to
// the updater's label; a rewording on one side alone would turn the badge green.
Tint tokenBadgeTint(const QString& tokenSourceLabel) {
    return tokenSourceLabel == pick("None", "未检测到") ? Tint::secondary : Tint::green;
}

// Version "1.4.0" and build 27 give "v1.4.0 (build 27)"; the v is added here, so the version comes
// without one.
QString versionLine(const QString& version, int build) {
    return QStringLiteral("v") + version + QStringLiteral(" (build ") + QString::number(build) +
           QStringLiteral(")");
}

QString installReleaseTitle(const QString& version) {
    return L10n::isChinese()
               ? QStringLiteral("更新到 v") + version + QStringLiteral(" 并重启")
               : QStringLiteral("Install v") + version + QStringLiteral(" & Relaunch");
}

QString tokenSaveTitle(bool saved) {
    return saved ? pick("Saved", "已保存") : pick("Save", "保存");
}

// The text "a, ,b,,a" splits into "a", " ", "b" and "a", and the result is a, b, a.
QStringList parsePeerField(const QString& text) {
    QStringList peers;
    for (const QString& piece : text.split(u',', Qt::SkipEmptyParts)) {
        const QString trimmed = piece.trimmed();
        // SkipEmptyParts drops only pieces without any character; one made of blanks becomes empty
        // after trimming and is dropped here.
        if (!trimmed.isEmpty())
            peers.append(trimmed);
    }
    return peers;
}

QString applyTitle(bool applied) {
    return applied ? pick("Applied", "已生效") : pick("Apply", "应用");
}

// Only copiedLink gets the longer time; a newly added hint would get 1500 ms unless it is named
// here.
std::chrono::milliseconds confirmationHintDuration(ConfirmationHint hint) {
    return hint == ConfirmationHint::copiedLink ? std::chrono::milliseconds(2000)
                                                : std::chrono::milliseconds(1500);
}

}  // namespace app
