#pragma once

#include <QDateTime>
#include <QString>

#include "files/FileTransferItem.h"

// What the file-transfer window shows, as functions of the state it reads: its title, the
// browser's state and texts, the route's colour, the filter, the rows' columns and tips and the
// chooser's texts. The views only lay these out. Texts are in the user's language.
namespace app::FileTransferWindowRules {

QString windowTitle(const QString& deviceName);

// The five faces of the remote browser, the first that applies.
enum class BrowserState { connectionError, connecting, listingError, entries, empty };
BrowserState browserState(bool hasErrorMessage, bool isConnected, bool isConnecting,
                          bool hasListError, bool hasFilteredEntries);
QString browserStateName(BrowserState state);

// Named colours of the Palette: "green", "orange" or "grey" for the device's dot; "green",
// "cyan" or "blue" for the route, read case-sensitively from its label.
QString deviceDotTint(bool isConnected, bool isConnecting);
QString routeTint(const QString& routeLabel);

// The filter trims its text; nothing left keeps every entry. Otherwise a name matches when it
// contains the trimmed text, letter case aside.
QString trimmedFilter(const QString& searchText);
bool nameMatchesFilter(const QString& name, const QString& searchText);

// The browser's texts.
QString unableToConnectText(const QString& deviceName);
QString retryText();
QString connectingText(const QString& deviceName);
QString goToDownloadsText();
QString emptyHeadline(const QString& searchText);
QString dragHintText(const QString& deviceName);
// The folder a drop lands in, named by its last path component; the Downloads folder for "".
QString dropTargetText(const QString& currentPath);

// A row's columns and its download button.
QString sizeText(const files::RemoteFileEntry& entry);
// Seconds since 1970 in the user's short date and time form; nothing for 0 or less.
QString dateText(double modifiedAt);
QString downloadText();
QString downloadTip(bool isDir);
QString openFolderText();
QString downloadToDownloadsText();
QString copyRemotePathText();

// The bars.
QString switchDeviceTip();
QString sendButtonText();
QString newFolderTip();
QString refreshTip();
QString upTip();
// The folder shown, "~/Downloads" for "".
QString currentPathText(const QString& currentPath);
QString filterPlaceholder();

// The new-folder sheet.
QString newFolderTitle();
QString folderNamePlaceholder();
QString cancelText();
QString createText();
bool canCreateFolder(const QString& typedName);

// The file chooser.
QString chooserTitle(const QString& deviceName);
QString chooserSendText();

}  // namespace app::FileTransferWindowRules
