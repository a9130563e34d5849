/*
 * Turns a transfer item into what its queue row and its toast row display: texts, palette names,
 * symbols and button keys, along with the captions around them. The functions keep no state and
 * work from their arguments and, for wording, the current language. Both rows switch on the same
 * item state but word it differently, while the percentages of both come from one clamped share.
 */
#include "files/TransferQueueRules.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QFileInfo>

#include "base/L10n.h"
#include "files/FileTransferUtils.h"

namespace files::transferQueue {

namespace {

using base::L10n;

// The exact opposite of isActive, so an item either offers Cancel or counts for Clear Finished,
// never both or neither.
bool isFinished(FileTransferState state) {
    return !isActive(state);
}

// The share transferred within 0 and 1, or none without a known size.
std::optional<double> share(const FileTransferItem& item) {
    // Sizes of 0 or below count as unknown, which also keeps the division from meeting a zero.
    if (item.totalBytes < 1)
        return std::nullopt;
    // The clamp holds a count that overshoots the total: 1200 of 1000 bytes gives 1.0, not 1.2.
    // Converting to double first avoids integer division, which would give 0 until the end.
    return std::clamp(double(item.transferredBytes) / double(item.totalBytes), 0.0, 1.0);
}

QString percentText(int percent) {
    return QString::number(percent) + QLatin1Char('%');
}

}  // namespace

double progress(const FileTransferItem& item) {
    if (const auto value = share(item))
        return *value;
    return item.state == FileTransferState::finalizing ? 1.0 : 0.0;
}

int percentage(const FileTransferItem& item) {
    const auto value = share(item);
    // Truncating instead of rounding keeps 100 for a complete transfer: 1999 of 2000 bytes is
    // 99.95 and shows as 99.
    return value ? int(std::trunc(*value * 100)) : 0;
}

bool showsProgress(const FileTransferItem& item) {
    return isActive(item.state);
}

QString directionSymbol(FileTransferDirection direction) {
    return direction == FileTransferDirection::download ? QStringLiteral("arrow.down.circle.fill")
                                                        : QStringLiteral("arrow.up.circle.fill");
}

QString directionColor(FileTransferDirection direction) {
    return direction == FileTransferDirection::download ? QStringLiteral("green")
                                                        : QStringLiteral("blue");
}

QString folderBadgeText() {
    return L10n::pick(QStringLiteral("Folder"), QStringLiteral("文件夹"));
}

// Starts from the secondary colour, which only finalizing and failed replace. Running and done
// leave text empty and fill the separate parts, so a view has to draw those parts as well as text.
TransferStatusFace rowStatus(const FileTransferItem& item) {
    TransferStatusFace face;
    face.color = QStringLiteral("secondary");
    switch (item.state) {
        case FileTransferState::queued:
            face.text = L10n::pick(QStringLiteral("Queued"), QStringLiteral("排队中"));
            break;
        case FileTransferState::preparing:
            face.text = item.isDirectory ? L10n::pick(QStringLiteral("Packing folder..."),
                                                      QStringLiteral("打包文件夹中..."))
                                         : L10n::pick(QStringLiteral("Preparing..."),
                                                      QStringLiteral("准备中..."));
            break;
        case FileTransferState::running:
            face.monospaced = true;
            face.bytesText = FileTransferUtils::formatBytes(item.transferredBytes) +
                             QStringLiteral(" / ") +
                             FileTransferUtils::formatBytes(item.totalBytes);
            if (item.speedBps > 0)
                face.speedText =
                    QStringLiteral("· ") + FileTransferUtils::formatSpeed(item.speedBps);
            face.percentText = percentText(percentage(item));
            break;
        case FileTransferState::finalizing:
            face.text =
                item.isDirectory
                    ? L10n::pick(QStringLiteral("Unpacking..."), QStringLiteral("解压还原中..."))
                    : L10n::pick(QStringLiteral("Finalizing..."), QStringLiteral("保存中..."));
            face.color = QStringLiteral("cyan");
            break;
        case FileTransferState::done:
            face.monospaced = true;
            face.symbol = QStringLiteral("checkmark.circle.fill");
            // The larger count decides when the two disagree: a total of 0 with 2048 bytes
            // transferred shows the size of 2048.
            face.sizeText =
                FileTransferUtils::formatBytes(std::max(item.totalBytes, item.transferredBytes));
            if (item.speedBps > 0)
                face.speedText =
                    QStringLiteral("· ") + FileTransferUtils::formatSpeed(item.speedBps);
            break;
        case FileTransferState::cancelled:
            face.text = L10n::pick(QStringLiteral("Cancelled"), QStringLiteral("已取消"));
            break;
        case FileTransferState::failed:
            face.text = L10n::pick(QStringLiteral("Failed"), QStringLiteral("失败"));
            face.color = QStringLiteral("orange");
            face.medium = true;
            break;
    }
    return face;
}

// Failure is tested before the path, so a failed item shows its message even if a saved path is
// set. Only a done item with a path gets the location line, and the direction decides which
// machine that line names.
QString secondLine(const FileTransferItem& item) {
    if (item.state == FileTransferState::failed)
        return item.failureMessage;
    if (item.state != FileTransferState::done || !item.savedPath)
        return {};
    const QString lead =
        item.direction == FileTransferDirection::download
            ? L10n::pick(QStringLiteral("Saved locally: "), QStringLiteral("已保存到本机："))
            : L10n::pick(QStringLiteral("Saved on remote: "), QStringLiteral("已保存到远程："));
    return lead + *item.savedPath;
}

QString secondLineColor(const FileTransferItem& item) {
    return item.state == FileTransferState::failed ? QStringLiteral("orange")
                                                   : QStringLiteral("secondary");
}

// Reveal needs a finished download with a local path, since the result of an upload lies on the
// remote machine. Cancelled items and finished uploads therefore fall through to the empty key.
QString actionButton(const FileTransferItem& item) {
    if (isActive(item.state))
        return QStringLiteral("cancel");
    if (item.state == FileTransferState::failed)
        return QStringLiteral("retry");
    if (item.state == FileTransferState::done &&
        item.direction == FileTransferDirection::download && !item.localPath.isEmpty())
        return QStringLiteral("reveal");
    return {};
}

QString cancelTip() {
    return L10n::pick(QStringLiteral("Cancel"), QStringLiteral("取消"));
}

QString revealTip() {
    return L10n::pick(QStringLiteral("Show in Folder"), QStringLiteral("在文件夹中显示"));
}

QString retryText() {
    return L10n::pick(QStringLiteral("Retry"), QStringLiteral("重试"));
}

QString headerTitle(int itemCount) {
    return L10n::isChinese() ? QStringLiteral("传输记录（%1）").arg(itemCount)
                             : QStringLiteral("Transfers (%1)").arg(itemCount);
}

// False for an empty list, because any_of finds nothing there; one finished item among running
// ones is enough for true.
bool showsClearFinished(const std::vector<FileTransferItem>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const FileTransferItem& item) { return isFinished(item.state); });
}

QString clearFinishedText() {
    return L10n::pick(QStringLiteral("Clear Finished"), QStringLiteral("清除已完成"));
}

// Unlike rowStatus, this sets the colour in each case and has no default, so a new state needs its
// own colour here. It leaves bytesText and sizeText empty, and the speed comes without the leading
// dot.
TransferStatusFace toastStatus(const FileTransferItem& item) {
    TransferStatusFace face;
    switch (item.state) {
        case FileTransferState::queued:
            face.text = L10n::pick(QStringLiteral("Queued"), QStringLiteral("排队中"));
            face.color = QStringLiteral("white65");
            break;
        case FileTransferState::preparing:
            face.text = L10n::pick(QStringLiteral("Packing..."), QStringLiteral("准备中..."));
            face.color = QStringLiteral("white75");
            break;
        case FileTransferState::running:
            face.color = QStringLiteral("cyan");
            face.monospaced = true;
            face.percentText = percentText(int(std::trunc(progress(item) * 100)));
            if (item.speedBps > 0)
                face.speedText = FileTransferUtils::formatSpeed(item.speedBps);
            break;
        case FileTransferState::finalizing:
            face.text = L10n::pick(QStringLiteral("Saving..."), QStringLiteral("保存中..."));
            face.color = QStringLiteral("cyan");
            break;
        case FileTransferState::done:
            face.text = L10n::pick(QStringLiteral("Done"), QStringLiteral("完成"));
            face.symbol = QStringLiteral("checkmark.circle.fill");
            face.color = QStringLiteral("green");
            face.medium = true;
            break;
        case FileTransferState::cancelled:
            face.text = L10n::pick(QStringLiteral("Cancelled"), QStringLiteral("已取消"));
            face.color = QStringLiteral("secondary");
            break;
        case FileTransferState::failed:
            // Carries the item's own message, where the queue row keeps a short word and leaves
            // the message to secondLine.
            face.text = item.failureMessage;
            face.color = QStringLiteral("orange");
            break;
    }
    return face;
}

QString toastTitle(const QString& deviceName, int activeTransferCount) {
    if (activeTransferCount > 0)
        return L10n::isChinese()
                   ? QStringLiteral("正在与 ") + deviceName + QStringLiteral(" 传输文件")
                   : QStringLiteral("Transferring to ") + deviceName;
    return L10n::pick(QStringLiteral("File Transfer"), QStringLiteral("文件传输"));
}

// An active transfer brings the toast up even after it was dismissed, and toastVisible alone keeps
// it up once transfers end. With no items it stays hidden whatever the other two say: true, 2 and
// 0 give false.
bool toastShown(bool toastVisible, int activeTransferCount, int itemCount) {
    return (toastVisible || activeTransferCount > 0) && itemCount > 0;
}

QString toastPanelText() {
    return L10n::pick(QStringLiteral("Panel"), QStringLiteral("面板"));
}

QString dropHintTitle(const QString& deviceName) {
    return L10n::isChinese()
               ? QStringLiteral("松手发送到 ") + deviceName + QStringLiteral(" 的「下载」文件夹")
               : QStringLiteral("Drop to send to ") + deviceName + QStringLiteral("'s Downloads");
}

QString dropHintCountLine(int hoveredFileCount) {
    if (hoveredFileCount < 1)
        return {};
    return L10n::isChinese()
               ? QStringLiteral("共 %1 个项目 · 文件夹会自动解压还原").arg(hoveredFileCount)
               : QStringLiteral("%1 item(s) · Folders auto-unpacked").arg(hoveredFileCount);
}

QString revealFallbackFolder(const QString& localPath) {
    // Works on the path text alone, so the file need not exist: /data/in/a.txt gives /data/in. A
    // relative path is resolved against the current directory.
    return QFileInfo(localPath).absolutePath();
}

}  // namespace files::transferQueue
