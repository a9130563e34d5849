#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "files/FileTransferClientSession.h"
#include "model/DeviceInfo.h"

namespace app {

// The listing of the folder shown with the filter applied, in the host's order, each row with
// the symbol, size, date and tip it is drawn with.
class FilteredRemoteEntriesModel final : public QSortFilterProxyModel {
    Q_OBJECT

public:
    enum Role { SymbolRole = Qt::UserRole + 100, SizeTextRole, DateTextRole, DownloadTipRole };

    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setSearchText(const QString& text);
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString searchText_;
};

// What the file-transfer window shows and the views' state that outlives a device switch: the
// selected device with its file session, the filter, the new-folder sheet, and every action of
// the window's views. Main thread only.
class FileTransferWindowState final : public QObject {
    Q_OBJECT
    // The selected device's FileTransferClientSession, or none in a build without file channel.
    Q_PROPERTY(QObject* session READ sessionObject NOTIFY sessionChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY selectedDeviceChanged)
    Q_PROPERTY(QString deviceSlug READ deviceSlug NOTIFY selectedDeviceChanged)
    // The device menu's rows: {slug, name, selected}.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(QAbstractItemModel* filteredEntries READ filteredEntries CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // Texts of the user's language that never change during a run.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    // Where the file chooser starts: the local home folder.
    Q_PROPERTY(QUrl localHome READ localHome CONSTANT)

    // What follows changes with the session.
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY viewChanged)
    Q_PROPERTY(QString browserState READ browserState NOTIFY viewChanged)
    Q_PROPERTY(QString deviceDotTint READ deviceDotTint NOTIFY viewChanged)
    Q_PROPERTY(QString routeTint READ routeTint NOTIFY viewChanged)
    Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY viewChanged)
    // The route menu's rows: {title, selected}, in the order of the modes.
    Q_PROPERTY(QVariantList transports READ transports NOTIFY listsChanged)
    // The navigation bar's shortcuts: {key, name, path, icon, current}.
    Q_PROPERTY(QVariantList shortcuts READ shortcuts NOTIFY listsChanged)
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY viewChanged)
    Q_PROPERTY(QString currentPathText READ currentPathText NOTIFY viewChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY viewChanged)
    Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY viewChanged)
    Q_PROPERTY(bool hasItems READ hasItems NOTIFY viewChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY viewChanged)
    Q_PROPERTY(QString listError READ listError NOTIFY viewChanged)
    Q_PROPERTY(QString unableToConnectText READ unableToConnectText NOTIFY viewChanged)
    Q_PROPERTY(QString connectingText READ connectingText NOTIFY viewChanged)
    Q_PROPERTY(QString emptyHeadline READ emptyHeadline NOTIFY viewChanged)
    Q_PROPERTY(QString dragHintText READ dragHintText NOTIFY viewChanged)
    Q_PROPERTY(QString dropTargetText READ dropTargetText NOTIFY viewChanged)
    Q_PROPERTY(QString chooserTitle READ chooserTitle NOTIFY viewChanged)

    // The new-folder sheet.
    Q_PROPERTY(bool showingNewFolderSheet READ showingNewFolderSheet WRITE setShowingNewFolderSheet
                   NOTIFY sheetChanged)
    Q_PROPERTY(QString newFolderName READ newFolderName WRITE setNewFolderName NOTIFY sheetChanged)
    Q_PROPERTY(QString newFolderError READ newFolderError NOTIFY sheetChanged)
    Q_PROPERTY(bool canCreateFolder READ canCreateFolder NOTIFY sheetChanged)

public:
    struct Sources {
        // The device's one session, made on first use; none where there is no file channel.
        std::function<files::FileTransferClientSession*(const model::DeviceInfo&)> sessionFor;
        std::function<QList<model::DeviceInfo>()> remoteDevices;
    };

    FileTransferWindowState(Sources sources, model::DeviceInfo initialDevice,
                            QObject* parent = nullptr);
    ~FileTransferWindowState() override;

    const model::DeviceInfo& selectedDevice() const { return selectedDevice_; }
    files::FileTransferClientSession* session() const { return session_; }
    // Called after the selection moved to a device of another slug.
    std::function<void(const model::DeviceInfo&)> onDeviceChanged;

    // The same slug keeps the record, session and title and only connects an idle session;
    // another slug moves the selection to that device's session, connects it when idle and
    // reports the change. The session left keeps its connection, listing and queue.
    void selectDevice(const model::DeviceInfo& device);
    // The device list changed.
    void noteDevicesChanged();

    QObject* sessionObject() const;
    QString deviceName() const { return selectedDevice_.name; }
    QString deviceSlug() const { return selectedDevice_.slug; }
    QVariantList devices() const;
    QAbstractItemModel* filteredEntries() { return &filtered_; }
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    QVariantMap texts() const;
    QUrl localHome() const;

    QString windowTitle() const;
    QString browserState() const;
    QString deviceDotTint() const;
    QString routeTint() const;
    QString routeLabel() const;
    QVariantList transports() const { return transports_; }
    QVariantList shortcuts() const { return shortcuts_; }
    QString currentPath() const;
    QString currentPathText() const;
    bool isConnected() const;
    bool canGoUp() const;
    bool hasItems() const;
    QString errorMessage() const;
    QString listError() const;
    QString unableToConnectText() const;
    QString connectingText() const;
    QString emptyHeadline() const;
    QString dragHintText() const;
    QString dropTargetText() const;
    QString chooserTitle() const;

    bool showingNewFolderSheet() const { return showingNewFolderSheet_; }
    void setShowingNewFolderSheet(bool showing);
    const QString& newFolderName() const { return newFolderName_; }
    void setNewFolderName(const QString& name);
    QString newFolderError() const { return newFolderError_; }
    bool canCreateFolder() const;

    // The views' actions.
    Q_INVOKABLE void selectDeviceBySlug(const QString& slug);
    Q_INVOKABLE void chooseTransport(int index);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void retryConnection();
    Q_INVOKABLE void goToDownloads();
    Q_INVOKABLE void goUp();
    Q_INVOKABLE void openShortcut(const QString& path);
    // A folder row opens its folder unfiltered; a file row does nothing.
    Q_INVOKABLE void openFolder(const QString& path);
    Q_INVOKABLE void download(const QString& path);
    // Double click: a folder opens, a file downloads.
    Q_INVOKABLE void activateEntry(const QString& path);
    Q_INVOKABLE void copyRemotePath(const QString& path);
    Q_INVOKABLE void openNewFolderSheet();
    // Asks the host for the folder under the trimmed name; each call sends its own request. The
    // sheet closes on success and shows the error otherwise.
    Q_INVOKABLE void createFolder();
    // Uploads into the folder shown at the time the local files are known.
    Q_INVOKABLE void dropUrls(const QList<QUrl>& urls);
    // The chooser's pick, into the folder shown.
    Q_INVOKABLE void sendUrls(const QList<QUrl>& urls);

signals:
    void sessionChanged();
    void selectedDeviceChanged();
    void devicesChanged();
    void searchTextChanged();
    void viewChanged();
    // The route menu's and the shortcuts' rows, announced only when one differs, so that an open
    // menu is not rebuilt on every progress report.
    void listsChanged();
    void sheetChanged();

private:
    void attach(files::FileTransferClientSession* session);
    void connectIfIdle();
    void sessionStateChanged();
    QVariantList makeTransports() const;
    QVariantList makeShortcuts() const;

    Sources sources_;
    model::DeviceInfo selectedDevice_;
    QPointer<files::FileTransferClientSession> session_;
    QList<QMetaObject::Connection> sessionConnections_;
    FilteredRemoteEntriesModel filtered_;
    QString searchText_;
    QVariantList transports_;
    QVariantList shortcuts_;
    bool showingNewFolderSheet_ = false;
    QString newFolderName_;
    QString newFolderError_;
};

}  // namespace app
