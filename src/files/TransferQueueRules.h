#pragma once

#include <vector>

#include <QString>

#include "files/FileTransferItem.h"

namespace files {

// The status shown at the right of a queue row or a toast row. Colours are palette names
// ("secondary", "cyan", "orange", "green", "white65", "white75").
struct TransferStatusFace {
    // Plain states: the whole text. Running and done rows put their parts together instead.
    QString text;
    QString color;
    bool monospaced = false;
    bool medium = false;
    // "checkmark.circle.fill" for a done item; empty otherwise.
    QString symbol;
    // Running (queue): "1.0 KB / 2.0 KB".
    QString bytesText;
    // Running and done, only while the speed is above 0: "· 2 KB/s" in the queue, "2 KB/s" in
    // the toast.
    QString speedText;
    // Running: "42%".
    QString percentText;
    // Done (queue): the larger of the two byte counts.
    QString sizeText;

    bool operator==(const TransferStatusFace&) const = default;
};

// What a queue row and a toast row show for one item. Main thread or any, no state.
namespace transferQueue {

// The bar's value from 0 to 1: without a known size 1 in finalizing and 0 otherwise, else the
// share transferred, kept within 0 and 1.
double progress(const FileTransferItem& item);
// The whole per cent of the share transferred, truncated, 0 without a known size.
int percentage(const FileTransferItem& item);
// Whether the row has a progress bar: while the item is active.
bool showsProgress(const FileTransferItem& item);

QString directionSymbol(FileTransferDirection direction);
// "green" for a download, "blue" for an upload.
QString directionColor(FileTransferDirection direction);
QString folderBadgeText();

TransferStatusFace rowStatus(const FileTransferItem& item);
// The line under the name once the item is no longer active: the saved path or the failure;
// empty for none.
QString secondLine(const FileTransferItem& item);
QString secondLineColor(const FileTransferItem& item);

// The row's one button: "cancel", "reveal", "retry" or "" for none.
QString actionButton(const FileTransferItem& item);
QString cancelTip();
QString revealTip();
QString retryText();

QString headerTitle(int itemCount);
bool showsClearFinished(const std::vector<FileTransferItem>& items);
QString clearFinishedText();

// The stream window's toast.
TransferStatusFace toastStatus(const FileTransferItem& item);
QString toastTitle(const QString& deviceName, int activeTransferCount);
bool toastShown(bool toastVisible, int activeTransferCount, int itemCount);
// How many of the newest items the toast lists.
constexpr int kToastRows = 3;
QString toastPanelText();

// The drop hint over the stream window's picture.
QString dropHintTitle(const QString& deviceName);
// Empty below one item.
QString dropHintCountLine(int hoveredFileCount);

// Where a finished download is shown when no file manager takes it: its folder.
QString revealFallbackFolder(const QString& localPath);

}  // namespace transferQueue

}  // namespace files
