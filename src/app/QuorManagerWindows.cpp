// The application state's registry of stream windows and file sessions, and the windows carried
// across an update relaunch.

#include <QFile>
#include <QPointer>

#include "app/QuorManager.h"
#include "base/PrivateFile.h"

namespace app {

// Keeps at most one viewer per slug. An open one is shown again and reconnects only if a different
// transport was asked for; a new one needs a passphrase, so without it the set-up sheet is
// requested instead.
void QuorManager::openStreamViewer(const model::DeviceInfo& device,
                                   std::optional<model::StreamTransportMode> transport) {
    if (const auto open = activeStreamViewers_.find(device.slug);
        open != activeStreamViewers_.end()) {
        StreamViewer& viewer = *open->second;
        if (transport && *transport != viewer.selectedTransport()) {
            viewer.setSelectedTransport(*transport);
            viewer.connect(false);
        }
        viewer.show();
        return;
    }
    if (teamSecret_.isEmpty()) {
        setShowingOnboarding(true);
        return;
    }
    if (!env_.makeStreamViewer)
        return;

    StreamViewerRequest request;
    request.device = device;
    request.initialTransport = transport.value_or(settings_.defaultTransport);
    // The viewer keeps using the device record it was opened with, while file sessions prefer the
    // listed one.
    request.resolveRoute = routeResolver(QStringLiteral("Stream route"), device, false);
    // The viewer shares the session owned by fileTransferSessions_; it can be null when no session
    // factory is set.
    request.fileTransferSession = fileTransferSession(device);
    request.onOpenFileTransfer = [self = QPointer(this), device] {
        if (self)
            self->openFileTransfer(device, {});
    };
    request.onFallbackVNC = [self = QPointer(this), device] {
        if (self)
            self->connectVNC(device);
    };
    // The viewer leaves the registry first. While it was still listed, the cleanup would treat its
    // file session as in use.
    request.onClosed = [self = QPointer(this), slug = device.slug] {
        if (!self)
            return;
        self->activeStreamViewers_.erase(slug);
        self->cleanupIdleFileTransferSessions();
    };
    request.log = [self = QPointer(this), slug = device.slug](const QString& line) {
        if (self)
            self->appendLog(slug, line);
    };
    std::unique_ptr<StreamViewer> viewer = env_.makeStreamViewer(std::move(request));
    // Moving the unique_ptr transfers ownership but not the object, so this reference stays valid
    // after the viewer is registered.
    StreamViewer& shown = *viewer;
    activeStreamViewers_[device.slug] = std::move(viewer);
    shown.show();
}

// Creates the session on first use and returns the same one afterwards. The map keeps ownership,
// so callers must not delete the pointer, which is null when there is no factory.
files::FileTransferSession* QuorManager::fileTransferSession(const model::DeviceInfo& device) {
    if (const auto known = fileTransferSessions_.find(device.slug);
        known != fileTransferSessions_.end())
        return known->second.get();
    if (!env_.makeFileTransferSession)
        return nullptr;
    auto session =
        env_.makeFileTransferSession(device, settings_.defaultTransport,
                                     routeResolver(QStringLiteral("File route"), device, true));
    files::FileTransferSession* made = session.get();
    fileTransferSessions_[device.slug] = std::move(session);
    return made;
}

void QuorManager::openFileTransfer(const model::DeviceInfo& device,
                                   const QList<QUrl>& initialUploadURLs) {
    if (teamSecret_.isEmpty()) {
        setShowingOnboarding(true);
        return;
    }
    files::FileTransferSession* session = fileTransferSession(device);
    // One window serves all devices: an existing window is switched to the device, even if it was
    // closed before.
    if (fileTransferWindow_)
        fileTransferWindow_->switchDevice(device);
    else if (env_.makeFileTransferWindow)
        fileTransferWindow_ = env_.makeFileTransferWindow(*this, device);
    if (!fileTransferWindow_)
        return;
    // The flag is separate from the pointer because closing the window clears the flag but keeps
    // the object for reuse.
    isFileTransferWindowOpen_ = true;
    fileTransferWindow_->show();
    if (!initialUploadURLs.isEmpty() && session)
        session->enqueueUploads(initialUploadURLs, QString());
}

void QuorManager::bringActiveStreamWindowsToFront() {
    for (const auto& [slug, viewer] : activeStreamViewers_)
        viewer->show();
    if (isFileTransferWindowOpen_ && fileTransferWindow_)
        fileTransferWindow_->show();
}

// Does nothing while the file window is open. Otherwise it disconnects sessions that have neither
// a stream viewer nor a running transfer. They stay in the map, so pointers already handed out
// remain valid.
void QuorManager::cleanupIdleFileTransferSessions() {
    if (isFileTransferWindowOpen_)
        return;
    for (const auto& [slug, session] : fileTransferSessions_) {
        if (!activeStreamViewers_.count(slug) && session->activeTransferCount() == 0)
            session->disconnectInternal(false);
    }
}

void QuorManager::noteFileTransferWindowClosed() {
    // Must be cleared first, or the cleanup would return at once.
    isFileTransferWindowOpen_ = false;
    cleanupIdleFileTransferSessions();
}

void QuorManager::saveSessionsForUpdateRelaunch(bool mainWindowVisible) {
    UpdateRelaunchSnapshot snapshot;
    for (const auto& [slug, viewer] : activeStreamViewers_)
        snapshot.streams.append(viewer->snapshotForUpdateRelaunch());
    if (isFileTransferWindowOpen_ && fileTransferWindow_)
        snapshot.fileTransferDeviceSlug = fileTransferWindow_->selectedDevice().slug;
    const QString path = env_.paths.updateRestoreFile();
    // With nothing open, a file left from an earlier relaunch is removed so that it cannot bring
    // back old windows.
    if (snapshot.streams.isEmpty() && !snapshot.fileTransferDeviceSlug) {
        QFile::remove(path);
        return;
    }
    snapshot.savedAt = env_.probes.nowSeconds();
    snapshot.mainWindowVisible = mainWindowVisible;
    base::writePrivateFile(snapshot.toJson(), path);
}

// The outcome says what the snapshot held, not how many windows could be shown yet.
QuorManager::RestoreOutcome QuorManager::restoreSessionsAfterUpdateIfNeeded() {
    const QString path = env_.paths.updateRestoreFile();
    const std::optional<QByteArray> data = base::readWholeFile(path);
    if (!data)
        return {};
    // Read at most once, whatever it holds.
    QFile::remove(path);
    const std::optional<UpdateRelaunchSnapshot> snapshot = UpdateRelaunchSnapshot::fromJson(*data);
    if (!snapshot || !snapshot->isFreshAt(env_.probes.nowSeconds()) || teamSecret_.isEmpty())
        return {};
    const int shown = applyUpdateRestoreSnapshot(*snapshot);
    // With three saved streams and only two devices listed so far, the snapshot is kept, and the
    // next merge that changes the devices applies it again. A file window that did not open has
    // the same effect.
    if (shown < snapshot->streams.size() ||
        (snapshot->fileTransferDeviceSlug && !isFileTransferWindowOpen_))
        pendingUpdateRestore_ = snapshot;
    return {.restored = !snapshot->streams.isEmpty() || snapshot->fileTransferDeviceSlug,
            .mainWindowVisible = snapshot->mainWindowVisible};
}

// Returns how many saved streams had a listed device or an open viewer. Viewers already open are
// only raised and counted, so applying a snapshot a second time does not reset their settings.
int QuorManager::applyUpdateRestoreSnapshot(const UpdateRelaunchSnapshot& snapshot) {
    int count = 0;
    for (const viewer::RestoredStreamSession& entry : snapshot.streams) {
        if (const auto open = activeStreamViewers_.find(entry.slug);
            open != activeStreamViewers_.end()) {
            open->second->show();
            ++count;
            continue;
        }
        const std::optional<model::DeviceInfo> device = deviceWithSlug(entry.slug);
        if (!device)
            continue;
        // A transport value that is not recognised falls back to the default one.
        const model::StreamTransportMode mode =
            model::streamTransportModeFromRawValue(entry.transport)
                .value_or(settings_.defaultTransport);
        openStreamViewer(*device, mode);
        // Looked up again because openStreamViewer can return without having made a viewer.
        if (const auto opened = activeStreamViewers_.find(entry.slug);
            opened != activeStreamViewers_.end())
            opened->second->applyRestoredSettings(entry);
        ++count;
    }
    if (snapshot.fileTransferDeviceSlug && !isFileTransferWindowOpen_) {
        if (const auto device = deviceWithSlug(*snapshot.fileTransferDeviceSlug))
            openFileTransfer(*device, {});
    }
    return count;
}

}  // namespace app
