#pragma once

#include <functional>
#include <vector>

#include <QAbstractListModel>

#include "files/FileTransferItem.h"

namespace files {

// The transfer queue as the window shows it, newest first. A changed item changes its own row
// only (dataChanged), so progress ten times a second redraws one row.
class FileTransferItemsModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        DirectionRole,
        FileNameRole,
        IsDirectoryRole,
        TotalBytesRole,
        TransferredBytesRole,
        SpeedRole,
        StatusRole,
        MessageRole,
        LocalPathRole,
        RemotePathRole,
        SavedPathRole,
        IsActiveRole,
        // What the queue's and the toast's rows show (TransferQueueRules).
        ProgressRole,
        ShowsProgressRole,
        DirectionSymbolRole,
        DirectionColorRole,
        RowStatusRole,
        SecondLineRole,
        SecondLineColorRole,
        ActionButtonRole,
        ToastStatusRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<FileTransferItem>& items() const { return items_; }
    // The first item with this id, or nullptr.
    const FileTransferItem* find(const QString& id) const;
    void prepend(FileTransferItem item);
    // Changes the first item with this id and announces its row; false when there is none.
    bool update(const QString& id, const std::function<void(FileTransferItem&)>& change);
    void removeIf(const std::function<bool(const FileTransferItem&)>& drop);

private:
    int rowOf(const QString& id) const;

    std::vector<FileTransferItem> items_;
};

// The listing of the folder shown, in the host's order.
class RemoteEntriesModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { NameRole = Qt::UserRole + 1, PathRole, IsDirRole, SizeRole, ModifiedAtRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<RemoteFileEntry>& entries() const { return entries_; }
    // Rows present in both keep their place and change by dataChanged when they differ; the
    // rest are removed or inserted.
    void replace(std::vector<RemoteFileEntry> entries);

private:
    std::vector<RemoteFileEntry> entries_;
};

}  // namespace files
