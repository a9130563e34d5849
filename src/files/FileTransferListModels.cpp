/*
 * Feeds two flat lists to Qt views, the transfers and a remote folder's entries, each held in one
 * vector. A view asks for the row count, then reads cells by role. Stored fields are returned as
 * they are, while display texts, colours and progress come from the transferQueue functions at
 * each read. Insertions and removals have to sit between the matching begin and end calls, or
 * attached views fall out of step.
 */
#include "files/FileTransferListModels.h"

#include <QVariantMap>

#include "files/TransferQueueRules.h"

namespace files {

namespace {

// Spells the state as the text StatusRole hands to views. The switch has no default, so a compiler
// that checks enum switches can point out a new state left without a name.
QString statusName(FileTransferState state) {
    switch (state) {
        case FileTransferState::failed:
            return QStringLiteral("failed");
        case FileTransferState::queued:
            return QStringLiteral("queued");
        case FileTransferState::preparing:
            return QStringLiteral("preparing");
        case FileTransferState::running:
            return QStringLiteral("running");
        case FileTransferState::finalizing:
            return QStringLiteral("finalizing");
        case FileTransferState::done:
            return QStringLiteral("done");
        case FileTransferState::cancelled:
            return QStringLiteral("cancelled");
    }
    return {};
}

// Turns the face into a map whose keys a QML view can read like properties. Renaming a key breaks
// its readers with no compile error.
QVariantMap statusMap(const TransferStatusFace& face) {
    return {{QStringLiteral("text"), face.text},
            {QStringLiteral("color"), face.color},
            {QStringLiteral("monospaced"), face.monospaced},
            {QStringLiteral("medium"), face.medium},
            {QStringLiteral("symbol"), face.symbol},
            {QStringLiteral("bytesText"), face.bytesText},
            {QStringLiteral("speedText"), face.speedText},
            {QStringLiteral("percentText"), face.percentText},
            {QStringLiteral("sizeText"), face.sizeText}};
}

}  // namespace

int FileTransferItemsModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a row, and a row of a flat list has none.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant FileTransferItemsModel::data(const QModelIndex& index, int role) const {
    // Tested before the cast below, where a negative row would become a huge unsigned number. With
    // 3 items, row 3 gives an invalid QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const FileTransferItem& item = items_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole:
            return item.id;
        case DirectionRole:
            return item.direction == FileTransferDirection::upload ? QStringLiteral("upload")
                                                                   : QStringLiteral("download");
        case Qt::DisplayRole:
        case FileNameRole:
            return item.fileName;
        case IsDirectoryRole:
            return item.isDirectory;
        case TotalBytesRole:
            // Names qint64 explicitly because int64_t is plain long on some platforms, a different
            // C++ type from Qt's long long.
            return QVariant::fromValue<qint64>(item.totalBytes);
        case TransferredBytesRole:
            return QVariant::fromValue<qint64>(item.transferredBytes);
        case SpeedRole:
            return item.speedBps;
        case StatusRole:
            return statusName(item.state);
        case MessageRole:
            return item.failureMessage;
        case LocalPathRole:
            return item.localPath;
        case RemotePathRole:
            return item.remotePath;
        case SavedPathRole:
            return item.savedPath.value_or(QString());
        case IsActiveRole:
            return isActive(item.state);
        case ProgressRole:
            return transferQueue::progress(item);
        case ShowsProgressRole:
            return transferQueue::showsProgress(item);
        case DirectionSymbolRole:
            return transferQueue::directionSymbol(item.direction);
        case DirectionColorRole:
            return transferQueue::directionColor(item.direction);
        case RowStatusRole:
            return statusMap(transferQueue::rowStatus(item));
        case SecondLineRole:
            return transferQueue::secondLine(item);
        case SecondLineColorRole:
            return transferQueue::secondLineColor(item);
        case ActionButtonRole:
            return transferQueue::actionButton(item);
        case ToastStatusRole:
            return statusMap(transferQueue::toastStatus(item));
        default:
            return {};
    }
}

// Replaces the base class's table, so views find fields only under these names. Qt::DisplayRole
// has no name here but is still served by data().
QHash<int, QByteArray> FileTransferItemsModel::roleNames() const {
    return {{IdRole, "itemId"},
            {DirectionRole, "direction"},
            {FileNameRole, "fileName"},
            {IsDirectoryRole, "isDirectory"},
            {TotalBytesRole, "totalBytes"},
            {TransferredBytesRole, "transferredBytes"},
            {SpeedRole, "speedBps"},
            {StatusRole, "status"},
            {MessageRole, "message"},
            {LocalPathRole, "localPath"},
            {RemotePathRole, "remotePath"},
            {SavedPathRole, "savedPath"},
            {IsActiveRole, "isActive"},
            {ProgressRole, "progress"},
            {ShowsProgressRole, "showsProgress"},
            {DirectionSymbolRole, "directionSymbol"},
            {DirectionColorRole, "directionColor"},
            {RowStatusRole, "rowStatus"},
            {SecondLineRole, "secondLine"},
            {SecondLineColorRole, "secondLineColor"},
            {ActionButtonRole, "actionButton"},
            {ToastStatusRole, "toastStatus"}};
}

// Scans from the newest row and stops at the first match, so if two items share an id, the one
// prepended later wins.
int FileTransferItemsModel::rowOf(const QString& id) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

const FileTransferItem* FileTransferItemsModel::find(const QString& id) const {
    const int row = rowOf(id);
    // Points into the vector: a later prepend or removeIf can leave it dangling, so it is for
    // immediate use only.
    return row < 0 ? nullptr : &items_[static_cast<std::size_t>(row)];
}

void FileTransferItemsModel::prepend(FileTransferItem item) {
    beginInsertRows({}, 0, 0);
    items_.insert(items_.begin(), std::move(item));
    endInsertRows();
}

bool FileTransferItemsModel::update(const QString& id,
                                    const std::function<void(FileTransferItem&)>& change) {
    const int row = rowOf(id);
    if (row < 0)
        return false;
    // This reference has to stay valid through the callback, so `change` must not add or remove
    // items of this model.
    FileTransferItem& item = items_[static_cast<std::size_t>(row)];
    const FileTransferItem before = item;
    change(item);
    // A callback that altered no field causes no redraw, and the result is still true. The signal
    // lists no roles, so views read all of them again; one field such as the state feeds several
    // display roles.
    if (!(item == before))
        emit dataChanged(index(row), index(row));
    return true;
}

void FileTransferItemsModel::removeIf(const std::function<bool(const FileTransferItem&)>& drop) {
    // Goes from the last row up, since an erase shifts only the rows behind it, which were already
    // judged. Dropping B and C from A, B, C removes row 2, then row 1, and A is still found at row
    // 0.
    for (int row = static_cast<int>(items_.size()) - 1; row >= 0; --row) {
        if (!drop(items_[static_cast<std::size_t>(row)]))
            continue;
        beginRemoveRows({}, row, row);
        items_.erase(items_.begin() + row);
        endRemoveRows();
    }
}

int RemoteEntriesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant RemoteEntriesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const RemoteFileEntry& entry = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole:
            return entry.name;
        case PathRole:
            return entry.path;
        case IsDirRole:
            return entry.isDir;
        case SizeRole:
            return QVariant::fromValue<qint64>(entry.size);
        case ModifiedAtRole:
            return entry.modifiedAt;
        default:
            return {};
    }
}

QHash<int, QByteArray> RemoteEntriesModel::roleNames() const {
    return {{NameRole, "name"},
            {PathRole, "path"},
            {IsDirRole, "isDir"},
            {SizeRole, "size"},
            {ModifiedAtRole, "modifiedAt"}};
}

void RemoteEntriesModel::replace(std::vector<RemoteFileEntry> entries) {
    // Rows by position: the common prefix changes in place, the tail is removed or inserted.
    const int oldCount = static_cast<int>(entries_.size());
    const int newCount = static_cast<int>(entries.size());
    const int common = std::min(oldCount, newCount);
    // Shrinks first, so the loop below meets only rows that both lists have. Going from 5 entries
    // to 3 removes rows 3 and 4; an empty new list removes them all.
    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        entries_.resize(static_cast<std::size_t>(newCount));
        endRemoveRows();
    }
    int firstChanged = -1;
    int lastChanged = -1;
    for (int row = 0; row < common; ++row) {
        auto& slot = entries_[static_cast<std::size_t>(row)];
        auto& next = entries[static_cast<std::size_t>(row)];
        if (slot == next)
            continue;
        slot = std::move(next);
        if (firstChanged < 0)
            firstChanged = row;
        lastChanged = row;
    }
    // One signal spans the first to the last changed row: changes in rows 1 and 4 announce 1 to 4,
    // including the unchanged rows between.
    if (firstChanged >= 0)
        emit dataChanged(index(firstChanged), index(lastChanged));
    // At this point entries_ still has oldCount rows, so appending fits the announced range: from
    // 2 to 5 entries, rows 2 to 4.
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        for (int row = oldCount; row < newCount; ++row)
            entries_.push_back(std::move(entries[static_cast<std::size_t>(row)]));
        endInsertRows();
    }
}

}  // namespace files
