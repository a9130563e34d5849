/*
 * Joins the selected device, its file session and a filtered view of the session's entries into
 * the values and actions that the window's views use. Session signals go through
 * sessionStateChanged(), which announces the view and rebuilds the transport and shortcut lists;
 * row changes in the filtered model announce the view directly. The session is swapped only in
 * attach(), which keeps the connections and the filter's source model on the same session. With no
 * session the getters fall back to plain values and the session's actions do nothing.
 */
#include "app/FileTransferWindowState.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

#include "app/FileTransferWindowRules.h"
#include "files/FileTransferUtils.h"
#include "model/StreamTransportMode.h"

namespace app {

namespace rules = FileTransferWindowRules;
using files::RemoteEntriesModel;

void FilteredRemoteEntriesModel::setSearchText(const QString& text) {
    // Compares what the filter really uses: going from "doc" to "doc " changes no row, so the rows
    // are not filtered again. The text is stored all the same.
    if (rules::trimmedFilter(text) == rules::trimmedFilter(searchText_)) {
        searchText_ = text;
        return;
    }
    // Must be set before invalidateFilter(), which makes the proxy call filterAcceptsRow() with
    // the new text.
    searchText_ = text;
    invalidateFilter();
}

bool FilteredRemoteEntriesModel::filterAcceptsRow(int sourceRow,
                                                  const QModelIndex& sourceParent) const {
    // sourceRow counts in the source model, not among the rows that passed, so the name is read
    // from the source.
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    return rules::nameMatchesFilter(index.data(RemoteEntriesModel::NameRole).toString(),
                                    searchText_);
}

QVariant FilteredRemoteEntriesModel::data(const QModelIndex& index, int role) const {
    // Roles below SymbolRole belong to the source model and pass through. The four added here must
    // therefore stay numbered from SymbolRole up, above the source's roles.
    if (role < SymbolRole)
        return QSortFilterProxyModel::data(index, role);
    // Rebuilt from the source's roles because the helpers take an entry. Only these four fields
    // are filled, so a helper that needs another, such as the path, would find it at its default.
    files::RemoteFileEntry entry;
    entry.name = QSortFilterProxyModel::data(index, RemoteEntriesModel::NameRole).toString();
    entry.isDir = QSortFilterProxyModel::data(index, RemoteEntriesModel::IsDirRole).toBool();
    entry.size = QSortFilterProxyModel::data(index, RemoteEntriesModel::SizeRole).toLongLong();
    entry.modifiedAt =
        QSortFilterProxyModel::data(index, RemoteEntriesModel::ModifiedAtRole).toDouble();
    switch (role) {
        case SymbolRole:
            return files::FileTransferUtils::symbolName(entry);
        case SizeTextRole:
            return rules::sizeText(entry);
        case DateTextRole:
            return rules::dateText(entry.modifiedAt);
        case DownloadTipRole:
            return rules::downloadTip(entry.isDir);
        default:
            return {};
    }
}

QHash<int, QByteArray> FilteredRemoteEntriesModel::roleNames() const {
    // Starts from the source's names, so views can use the original roles and the added ones side
    // by side.
    QHash<int, QByteArray> names = QSortFilterProxyModel::roleNames();
    names.insert(SymbolRole, "symbol");
    names.insert(SizeTextRole, "sizeText");
    names.insert(DateTextRole, "dateText");
    names.insert(DownloadTipRole, "downloadTip");
    return names;
}

FileTransferWindowState::FileTransferWindowState(Sources sources, model::DeviceInfo initialDevice,
                                                 QObject* parent)
    : QObject(parent), sources_(std::move(sources)), selectedDevice_(std::move(initialDevice)) {
    // The browser's state depends on how many rows pass the filter, so a change in the rows has to
    // announce the view even when the session itself says nothing.
    const auto changed = [this] { emit viewChanged(); };
    QObject::connect(&filtered_, &QAbstractItemModel::rowsInserted, this, changed);
    QObject::connect(&filtered_, &QAbstractItemModel::rowsRemoved, this, changed);
    QObject::connect(&filtered_, &QAbstractItemModel::modelReset, this, changed);
    QObject::connect(&filtered_, &QAbstractItemModel::layoutChanged, this, changed);
    // Nothing can be listening to the signals yet; the call matters for the first session and for
    // filling the transport and shortcut lists.
    attach(sources_.sessionFor ? sources_.sessionFor(selectedDevice_) : nullptr);
}

FileTransferWindowState::~FileTransferWindowState() {
    // Cut by hand, because QObject drops its connections only in its own destructor, after this
    // class's members are gone. A signal in between would run the handler on destroyed members.
    for (const QMetaObject::Connection& connection : sessionConnections_)
        QObject::disconnect(connection);
}

void FileTransferWindowState::attach(files::FileTransferClientSession* session) {
    // The former session may live on in the application, and its signals must not report on the
    // new one.
    for (const QMetaObject::Connection& connection : sessionConnections_)
        QObject::disconnect(connection);
    sessionConnections_.clear();
    // Set before the source model: the change resets the proxy, which emits viewChanged, and
    // whoever reads the state then must already find the new session.
    session_ = session;
    filtered_.setSourceModel(session ? session->entriesModel() : nullptr);
    if (session) {
        const auto changed = [this] { sessionStateChanged(); };
        sessionConnections_ << QObject::connect(
            session, &files::FileTransferClientSession::stateChanged, this, changed);
        // The transfer items are watched for rows coming and going because hasItems depends on
        // them.
        QAbstractListModel* items = session->itemsModel();
        sessionConnections_
            << QObject::connect(items, &QAbstractItemModel::rowsInserted, this, changed)
            << QObject::connect(items, &QAbstractItemModel::rowsRemoved, this, changed)
            << QObject::connect(items, &QAbstractItemModel::modelReset, this, changed);
    }
    emit sessionChanged();
    sessionStateChanged();
}

void FileTransferWindowState::sessionStateChanged() {
    emit viewChanged();
    QVariantList transports = makeTransports();
    QVariantList shortcuts = makeShortcuts();
    // Session signals can be frequent, while these lists seldom change. Comparing first spares the
    // views from rebuilding their rows; a folder change that moves the "current" mark does count
    // as a change.
    if (transports != transports_ || shortcuts != shortcuts_) {
        transports_ = std::move(transports);
        shortcuts_ = std::move(shortcuts);
        emit listsChanged();
    }
}

void FileTransferWindowState::connectIfIdle() {
    // An attempt already running is left alone; only an idle session is connected.
    if (session_ && !session_->isConnected() && !session_->isConnecting())
        session_->connect(false);
}

void FileTransferWindowState::selectDevice(const model::DeviceInfo& device) {
    // Choosing the same device again keeps the session and its listing, and serves to reconnect it
    // if it has dropped.
    if (device.slug == selectedDevice_.slug) {
        connectIfIdle();
        return;
    }
    // Comes before attach(), whose signals lead readers to texts that hold the device's name.
    selectedDevice_ = device;
    attach(sources_.sessionFor ? sources_.sessionFor(device) : nullptr);
    emit selectedDeviceChanged();
    // The list of devices is the same, but the "selected" mark in its rows has moved.
    emit devicesChanged();
    connectIfIdle();
    if (onDeviceChanged)
        onDeviceChanged(device);
}

void FileTransferWindowState::noteDevicesChanged() {
    emit devicesChanged();
}

QObject* FileTransferWindowState::sessionObject() const {
    return session_.data();
}

QVariantList FileTransferWindowState::devices() const {
    QVariantList rows;
    if (!sources_.remoteDevices)
        return rows;
    for (const model::DeviceInfo& device : sources_.remoteDevices())
        rows.append(QVariantMap{{QStringLiteral("slug"), device.slug},
                                {QStringLiteral("name"), device.name},
                                {QStringLiteral("selected"), device.slug == selectedDevice_.slug}});
    return rows;
}

void FileTransferWindowState::setSearchText(const QString& text) {
    if (text == searchText_)
        return;
    searchText_ = text;
    // The filter is updated before the signals, so that readers count the rows of the new text.
    filtered_.setSearchText(text);
    emit searchTextChanged();
    emit viewChanged();
}

QVariantMap FileTransferWindowState::texts() const {
    return {
        {QStringLiteral("retry"), rules::retryText()},
        {QStringLiteral("goToDownloads"), rules::goToDownloadsText()},
        {QStringLiteral("download"), rules::downloadText()},
        {QStringLiteral("openFolder"), rules::openFolderText()},
        {QStringLiteral("downloadToDownloads"), rules::downloadToDownloadsText()},
        {QStringLiteral("copyRemotePath"), rules::copyRemotePathText()},
        {QStringLiteral("switchDeviceTip"), rules::switchDeviceTip()},
        {QStringLiteral("send"), rules::sendButtonText()},
        {QStringLiteral("newFolderTip"), rules::newFolderTip()},
        {QStringLiteral("refreshTip"), rules::refreshTip()},
        {QStringLiteral("upTip"), rules::upTip()},
        {QStringLiteral("filter"), rules::filterPlaceholder()},
        {QStringLiteral("newFolderTitle"), rules::newFolderTitle()},
        {QStringLiteral("folderName"), rules::folderNamePlaceholder()},
        {QStringLiteral("cancel"), rules::cancelText()},
        {QStringLiteral("create"), rules::createText()},
        {QStringLiteral("chooserSend"), rules::chooserSendText()},
    };
}

QUrl FileTransferWindowState::localHome() const {
    return QUrl::fromLocalFile(QDir::homePath());
}

QString FileTransferWindowState::windowTitle() const {
    return rules::windowTitle(selectedDevice_.name);
}

QString FileTransferWindowState::browserState() const {
    if (!session_)
        return rules::browserStateName(rules::BrowserState::empty);
    // The last argument counts the rows after filtering: a full folder in which nothing matches is
    // reported as empty, and emptyHeadline() then picks the wording for it.
    return rules::browserStateName(rules::browserState(
        session_->errorMessage().has_value(), session_->isConnected(), session_->isConnecting(),
        session_->listError().has_value(), filtered_.rowCount() > 0));
}

QString FileTransferWindowState::deviceDotTint() const {
    return rules::deviceDotTint(isConnected(), session_ && session_->isConnecting());
}

QString FileTransferWindowState::routeTint() const {
    return rules::routeTint(routeLabel());
}

QString FileTransferWindowState::routeLabel() const {
    // The placeholder matches no route in routeTint(), so without a session the route is shown in
    // blue.
    return session_ ? session_->routeLabel() : QStringLiteral("...");
}

QVariantList FileTransferWindowState::makeTransports() const {
    QVariantList rows;
    // Rows keep the order of kAllStreamTransportModes, since chooseTransport() takes a row's index
    // back as an index into that array.
    for (const model::StreamTransportMode mode : model::kAllStreamTransportModes)
        rows.append(QVariantMap{
            {QStringLiteral("title"), model::title(mode)},
            {QStringLiteral("selected"), session_ && session_->selectedTransport() == mode}});
    return rows;
}

QVariantList FileTransferWindowState::makeShortcuts() const {
    QVariantList rows;
    if (!session_)
        return rows;
    for (const files::RemoteShortcut& shortcut : session_->shortcuts())
        rows.append(QVariantMap{{QStringLiteral("key"), shortcut.key},
                                {QStringLiteral("name"), shortcut.name},
                                {QStringLiteral("path"), shortcut.path},
                                {QStringLiteral("icon"), shortcut.icon},
                                {QStringLiteral("current"), shortcut.path == currentPath()}});
    return rows;
}

QString FileTransferWindowState::currentPath() const {
    return session_ ? session_->currentPath() : QString();
}

QString FileTransferWindowState::currentPathText() const {
    return rules::currentPathText(currentPath());
}

bool FileTransferWindowState::isConnected() const {
    return session_ && session_->isConnected();
}

bool FileTransferWindowState::canGoUp() const {
    // isConnected() is false without a session, so the pointer is not used unless there is one.
    return isConnected() && !session_->parentPath().isEmpty();
}

bool FileTransferWindowState::hasItems() const {
    return session_ && !session_->items().empty();
}

QString FileTransferWindowState::errorMessage() const {
    return session_ ? session_->errorText() : QString();
}

QString FileTransferWindowState::listError() const {
    return session_ ? session_->listErrorText() : QString();
}

QString FileTransferWindowState::unableToConnectText() const {
    return rules::unableToConnectText(selectedDevice_.name);
}

QString FileTransferWindowState::connectingText() const {
    return rules::connectingText(selectedDevice_.name);
}

QString FileTransferWindowState::emptyHeadline() const {
    return rules::emptyHeadline(searchText_);
}

QString FileTransferWindowState::dragHintText() const {
    return rules::dragHintText(selectedDevice_.name);
}

QString FileTransferWindowState::dropTargetText() const {
    return rules::dropTargetText(currentPath());
}

QString FileTransferWindowState::chooserTitle() const {
    return rules::chooserTitle(selectedDevice_.name);
}

void FileTransferWindowState::setShowingNewFolderSheet(bool showing) {
    if (showing == showingNewFolderSheet_)
        return;
    showingNewFolderSheet_ = showing;
    emit sheetChanged();
}

void FileTransferWindowState::setNewFolderName(const QString& name) {
    if (name == newFolderName_)
        return;
    newFolderName_ = name;
    emit sheetChanged();
}

bool FileTransferWindowState::canCreateFolder() const {
    return rules::canCreateFolder(newFolderName_);
}

void FileTransferWindowState::selectDeviceBySlug(const QString& slug) {
    if (!sources_.remoteDevices)
        return;
    // Looks the slug up in the current list, so a device that has left it since the menu was drawn
    // is not selected.
    for (const model::DeviceInfo& device : sources_.remoteDevices()) {
        if (device.slug == slug) {
            selectDevice(device);
            return;
        }
    }
}

void FileTransferWindowState::chooseTransport(int index) {
    // The index comes from the views and is checked against both ends before it is used in the
    // array.
    if (!session_ || index < 0 || index >= static_cast<int>(model::kAllStreamTransportModes.size()))
        return;
    session_->setSelectedTransport(model::kAllStreamTransportModes[size_t(index)]);
    session_->connect(true);
    // Called directly so that the "selected" mark follows the choice at once, without waiting for
    // a signal from the session.
    sessionStateChanged();
}

void FileTransferWindowState::refresh() {
    if (!session_)
        return;
    // Going to the current path again lists it anew; a session that is not connected has nothing
    // to list and is connected instead.
    if (session_->isConnected())
        session_->navigate(session_->currentPath());
    else
        session_->connect(true);
}

void FileTransferWindowState::retryConnection() {
    if (session_)
        session_->connect(true);
}

void FileTransferWindowState::goToDownloads() {
    if (session_)
        session_->navigate(QString());
}

void FileTransferWindowState::goUp() {
    if (session_)
        session_->goUp();
}

void FileTransferWindowState::openShortcut(const QString& path) {
    if (session_)
        session_->navigate(path);
}

namespace {

// Finds an entry by its full path. The pointer leads into the session's own list and holds only
// until that list changes, so callers copy what they need before starting anything.
const files::RemoteFileEntry* entryAt(const files::FileTransferClientSession* session,
                                      const QString& path) {
    if (!session)
        return nullptr;
    for (const files::RemoteFileEntry& entry : session->entries())
        if (entry.path == path)
            return &entry;
    return nullptr;
}

}  // namespace

void FileTransferWindowState::openFolder(const QString& path) {
    const files::RemoteFileEntry* entry = entryAt(session_, path);
    if (!entry || !entry->isDir)
        return;
    // Copied first, because clearing the search emits signals and navigating may replace the
    // entries that the pointer leads into.
    const QString target = entry->path;
    // A filter typed for the old folder would hide entries of the new one.
    setSearchText(QString());
    session_->navigate(target);
}

void FileTransferWindowState::download(const QString& path) {
    if (const files::RemoteFileEntry* entry = entryAt(session_, path)) {
        // The session gets its own copy to work from, not a reference into the list it may change
        // meanwhile.
        const files::RemoteFileEntry copy = *entry;
        session_->enqueueDownload(copy);
    }
}

void FileTransferWindowState::activateEntry(const QString& path) {
    const files::RemoteFileEntry* entry = entryAt(session_, path);
    if (!entry)
        return;
    // The entry is used only for this choice; both branches look the path up again, so no pointer
    // is carried into them.
    if (entry->isDir)
        openFolder(path);
    else
        download(path);
}

void FileTransferWindowState::copyRemotePath(const QString& path) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(path, QClipboard::Clipboard);
}

void FileTransferWindowState::openNewFolderSheet() {
    // The fields are set directly, not through the setters, so that one signal covers all three
    // and is sent even when the sheet is already open.
    newFolderName_.clear();
    newFolderError_.clear();
    showingNewFolderSheet_ = true;
    emit sheetChanged();
}

void FileTransferWindowState::createFolder() {
    const QString name = newFolderName_.trimmed();
    if (name.isEmpty() || !session_)
        return;
    // The answer may come after this object is gone, hence the guarded pointer. Success closes the
    // sheet; a failure leaves it open with the typed name and the session's message.
    session_->createFolder(name, [self = QPointer(this)](files::FileTransferPathResult result) {
        if (!self)
            return;
        if (result.ok()) {
            self->setShowingNewFolderSheet(false);
            return;
        }
        self->newFolderError_ = result.error->message;
        emit self->sheetChanged();
    });
}

void FileTransferWindowState::dropUrls(const QList<QUrl>& urls) {
    files::FileTransferUtils::extractLocalFileURLs(
        urls, this, [self = QPointer(this)](QList<QUrl> local) {
            // The state and the session are checked inside the callback, since either may have
            // gone by the time the local files are known. A drop without local files uploads
            // nothing.
            if (!self || local.isEmpty() || !self->session_)
                return;
            self->session_->enqueueUploads(local, self->session_->currentPath());
        });
}

void FileTransferWindowState::sendUrls(const QList<QUrl>& urls) {
    // Unlike dropped ones, these URLs are passed on as they are, with no extraction step.
    if (!urls.isEmpty() && session_)
        session_->enqueueUploads(urls, session_->currentPath());
}

}  // namespace app
