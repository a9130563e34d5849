/*
 * Turns plain values into the texts, colour names and display states of the file-transfer window,
 * keeping no state of its own. Most texts go through L10n::pick, which takes the English wording
 * first and the Chinese second. Where a name stands inside the Chinese sentence, the function
 * builds the two languages separately. An empty remote path stands for the Downloads folder
 * throughout.
 */
#include "app/FileTransferWindowRules.h"

#include <QLocale>

#include "base/L10n.h"
#include "files/FileTransferUtils.h"

namespace app::FileTransferWindowRules {

using base::L10n;

QString windowTitle(const QString& deviceName) {
    return L10n::pick(QStringLiteral("File Transfer · "), QStringLiteral("文件互传 · ")) +
           deviceName;
}

BrowserState browserState(bool hasErrorMessage, bool isConnected, bool isConnecting,
                          bool hasListError, bool hasFilteredEntries) {
    // The order of the tests decides. An error outranks a running attempt, so a failed session
    // that is connecting again still shows connectionError. Once connected, an old error message
    // no longer counts: with entries listed and no listing error the result is entries.
    if (hasErrorMessage && !isConnected)
        return BrowserState::connectionError;
    if (isConnecting && !isConnected)
        return BrowserState::connecting;
    // A listing error hides entries that may still be there from an earlier listing.
    if (hasListError)
        return BrowserState::listingError;
    if (hasFilteredEntries)
        return BrowserState::entries;
    return BrowserState::empty;
}

QString browserStateName(BrowserState state) {
    switch (state) {
        case BrowserState::connectionError:
            return QStringLiteral("connectionError");
        case BrowserState::connecting:
            return QStringLiteral("connecting");
        case BrowserState::listingError:
            return QStringLiteral("listingError");
        case BrowserState::entries:
            return QStringLiteral("entries");
        case BrowserState::empty:
            return QStringLiteral("empty");
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return QStringLiteral("empty");
}

QString deviceDotTint(bool isConnected, bool isConnecting) {
    // Connected wins when both flags are set.
    if (isConnected)
        return QStringLiteral("green");
    return isConnecting ? QStringLiteral("orange") : QStringLiteral("grey");
}

QString routeTint(const QString& routeLabel) {
    // Tested first and only at the start: "LAN P2P" gives green, but "P2P LAN" goes on to the next
    // test and gives cyan. A label that fits neither test, such as "..." or "lan", gives blue.
    if (routeLabel.startsWith(QLatin1String("LAN")))
        return QStringLiteral("green");
    if (routeLabel.contains(QLatin1String("P2P")) || routeLabel.contains(QLatin1String("EasyTier")))
        return QStringLiteral("cyan");
    return QStringLiteral("blue");
}

QString trimmedFilter(const QString& searchText) {
    return searchText.trimmed();
}

bool nameMatchesFilter(const QString& name, const QString& searchText) {
    const QString filter = trimmedFilter(searchText);
    // For example " Doc " is trimmed to "Doc" and matches "mydocs.txt", while three spaces trim to
    // nothing and match every name.
    return filter.isEmpty() || name.contains(filter, Qt::CaseInsensitive);
}

QString unableToConnectText(const QString& deviceName) {
    return L10n::pick(QStringLiteral("Unable to connect to "), QStringLiteral("无法连接到 ")) +
           deviceName;
}

QString retryText() {
    return L10n::pick(QStringLiteral("Retry"), QStringLiteral("重试连接"));
}

QString connectingText(const QString& deviceName) {
    return L10n::pick(QStringLiteral("Connecting to "), QStringLiteral("正在连接 ")) + deviceName +
           QStringLiteral("...");
}

QString goToDownloadsText() {
    return L10n::pick(QStringLiteral("Go to Downloads"), QStringLiteral("回到下载目录"));
}

QString emptyHeadline(const QString& searchText) {
    return searchText.isEmpty()
               ? L10n::pick(QStringLiteral("This folder is empty"), QStringLiteral("当前目录为空"))
               : L10n::pick(QStringLiteral("No matching files"), QStringLiteral("未找到匹配文件"));
}

QString dragHintText(const QString& deviceName) {
    return L10n::pick(QStringLiteral("Drag & drop files or folders here to upload to "),
                      QStringLiteral("直接将本地文件或文件夹拖到这里即可上传到 ")) +
           deviceName;
}

QString dropTargetText(const QString& currentPath) {
    if (L10n::isChinese()) {
        // section() with -1 takes what follows the last slash, so "/home/me/Docs" names "Docs".
        // The Chinese text has a closing bracket after the name, which a prefix alone could not
        // give.
        const QString target = currentPath.isEmpty() ? QStringLiteral("下载")
                                                     : currentPath.section(QLatin1Char('/'), -1);
        return QStringLiteral("松手上传到当前目录（") + target + QStringLiteral("）");
    }
    const QString target = currentPath.isEmpty() ? QStringLiteral("~/Downloads")
                                                 : currentPath.section(QLatin1Char('/'), -1);
    return QStringLiteral("Drop to upload into ") + target;
}

QString sizeText(const files::RemoteFileEntry& entry) {
    // A folder's size field is not shown; its row carries a word in that column instead.
    if (entry.isDir)
        return L10n::pick(QStringLiteral("Folder"), QStringLiteral("文件夹"));
    return files::FileTransferUtils::formatBytes(entry.size);
}

QString dateText(double modifiedAt) {
    // Written as a negated comparison so that NaN, which is not greater than 0, is turned away
    // too.
    if (!(modifiedAt > 0))
        return {};
    // Seconds become milliseconds before the cast, which keeps fractions: 1.5 gives 1500. Casting
    // first would lose the half second.
    const QDateTime at =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(modifiedAt * 1000), Qt::LocalTime);
    return QLocale().toString(at, QLocale::ShortFormat);
}

QString downloadText() {
    return L10n::pick(QStringLiteral("Download"), QStringLiteral("下载"));
}

QString downloadTip(bool isDir) {
    return isDir ? L10n::pick(QStringLiteral("Download folder to local ~/Downloads"),
                              QStringLiteral("打包下载整个文件夹到本机「下载」"))
                 : L10n::pick(QStringLiteral("Download file to local ~/Downloads"),
                              QStringLiteral("下载文件到本机「下载」"));
}

QString openFolderText() {
    return L10n::pick(QStringLiteral("Open Folder"), QStringLiteral("打开文件夹"));
}

QString downloadToDownloadsText() {
    return L10n::pick(QStringLiteral("Download to ~/Downloads"),
                      QStringLiteral("下载到本机「下载」"));
}

QString copyRemotePathText() {
    return L10n::pick(QStringLiteral("Copy Remote Path"), QStringLiteral("复制远程路径"));
}

QString switchDeviceTip() {
    return L10n::pick(QStringLiteral("Switch target Mac"), QStringLiteral("切换目标机器"));
}

QString sendButtonText() {
    return L10n::pick(QStringLiteral("Send Files / Folders..."),
                      QStringLiteral("发送文件 / 文件夹..."));
}

QString newFolderTip() {
    return L10n::pick(QStringLiteral("New Remote Folder"), QStringLiteral("在当前目录新建文件夹"));
}

QString refreshTip() {
    return L10n::pick(QStringLiteral("Refresh / Reconnect"), QStringLiteral("刷新目录 / 重连"));
}

QString upTip() {
    return L10n::pick(QStringLiteral("Up one level"), QStringLiteral("返回上级目录"));
}

QString currentPathText(const QString& currentPath) {
    // Only the display changes; the session is still given the empty path.
    return currentPath.isEmpty() ? QStringLiteral("~/Downloads") : currentPath;
}

QString filterPlaceholder() {
    return L10n::pick(QStringLiteral("Filter"), QStringLiteral("筛选"));
}

QString newFolderTitle() {
    return L10n::pick(QStringLiteral("New Remote Folder"), QStringLiteral("新建远程文件夹"));
}

QString folderNamePlaceholder() {
    return L10n::pick(QStringLiteral("Folder name"), QStringLiteral("输入文件夹名称"));
}

QString cancelText() {
    return L10n::pick(QStringLiteral("Cancel"), QStringLiteral("取消"));
}

QString createText() {
    return L10n::pick(QStringLiteral("Create"), QStringLiteral("创建"));
}

bool canCreateFolder(const QString& typedName) {
    // Trims as FileTransferWindowState::createFolder() does, so a name of spaces alone is refused
    // in both places.
    return !typedName.trimmed().isEmpty();
}

QString chooserTitle(const QString& deviceName) {
    // The device's name sits in the middle of the Chinese sentence, so the wording cannot be a
    // picked prefix with the name added.
    return L10n::isChinese()
               ? QStringLiteral("选择要发送到 ") + deviceName + QStringLiteral(" 的文件或文件夹")
               : QStringLiteral("Send Files to ") + deviceName;
}

QString chooserSendText() {
    return L10n::pick(QStringLiteral("Send"), QStringLiteral("发送"));
}

}  // namespace app::FileTransferWindowRules
