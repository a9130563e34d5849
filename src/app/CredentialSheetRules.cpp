/*
 * Supplies the wording and width of the two login sheets, the test of whether their input may be
 * saved, and the message for a failed write. Nothing is kept between calls: each text is picked
 * anew, English first and Chinese second.
 */
#include "app/CredentialSheetRules.h"

#include "app/MainWindowRules.h"
#include "base/L10n.h"

namespace app {

using base::L10n;

// The values are matched to the struct's fields by position, and seven of them are strings, so a
// swapped pair would still compile and show under the wrong label. The device name appears only in
// the device title: "Studio" gives "Auto-Login for Studio".
CredentialSheetTexts credentialSheetTexts(CredentialSheetKind kind, const QString& deviceName) {
    const QString cancel = L10n::pick(QStringLiteral("Cancel"), QStringLiteral("取消"));
    const QString save = L10n::pick(QStringLiteral("Save"), QStringLiteral("保存"));
    if (kind == CredentialSheetKind::device)
        return {
            L10n::pick(QStringLiteral("Auto-Login for ") + deviceName,
                       QStringLiteral("配置 ") + deviceName + QStringLiteral(" 免密连接")),
            L10n::pick(
                QStringLiteral("Stored privately on this Mac only (0600 local file, never "
                               "uploaded) so upgrades never trigger Keychain prompts. Also synced "
                               "to Apple Screen Sharing when connecting."),
                QStringLiteral("账号和密码仅保存在本机私密配置文件（0600 "
                               "权限，不会上传云端），升级版本不会再弹钥匙串验证框；连接苹果屏幕"
                               "共享时会自动同步。")),
            L10n::pick(QStringLiteral("Remote macOS Username"), QStringLiteral("目标 Mac 用户名")),
            L10n::pick(QStringLiteral("Remote macOS Password"),
                       QStringLiteral("目标 Mac 登录密码")),
            L10n::pick(QStringLiteral("Clear Saved"), QStringLiteral("清除已存密码")),
            cancel,
            save,
            430,
        };
    // The host sheet is the fall-through case and ignores the device name.
    return {
        L10n::pick(QStringLiteral("iPhone Auto-Login Credentials"),
                   QStringLiteral("设置本机 iPhone 网页远程免密凭据")),
        L10n::pick(QStringLiteral("Stored privately on this Mac only (0600 local file, never "
                                  "uploaded) so the local Web-VNC bridge and remote unlock work "
                                  "without repeated Keychain prompts across upgrades."),
                   QStringLiteral("仅保存在本机私密配置文件（0600 权限，不会上传云端），供本机 "
                                  "Web-VNC 桥和远程解锁使用，升级版本不再反复弹钥匙串验证框。")),
        L10n::pick(QStringLiteral("Local macOS Username"), QStringLiteral("本机 macOS 用户名")),
        L10n::pick(QStringLiteral("Local macOS Password"), QStringLiteral("本机 macOS 登录密码")),
        L10n::pick(QStringLiteral("Clear"), QStringLiteral("清除")),
        cancel,
        save,
        440,
    };
}

// The trimming serves the test alone; the caller's user name keeps its blanks. Two spaces with
// password "x" give false, while "ann" with a single space as password gives true.
bool canSaveCredential(const QString& username, const QString& password) {
    return !trimSpacesAndTabs(username).isEmpty() && !password.isEmpty();
}

QString credentialWriteError() {
    return L10n::pick(QStringLiteral("Could not write the credential file."),
                      QStringLiteral("无法写入凭据文件"));
}

}  // namespace app
