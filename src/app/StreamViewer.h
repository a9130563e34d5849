#pragma once

#include <functional>
#include <memory>

#include "files/FileTransferSession.h"
#include "model/DeviceInfo.h"
#include "model/StreamTransportMode.h"
#include "viewer/RestoredStreamSession.h"
#include "viewer/StreamViewerController.h"

namespace app {

// One stream window with its session, as the window registry drives it. Main thread only.
class StreamViewer {
public:
    virtual ~StreamViewer() = default;

    // The first call opens the window and starts the first connection; later calls raise it.
    virtual void show() = 0;
    virtual model::StreamTransportMode selectedTransport() const = 0;
    virtual void setSelectedTransport(model::StreamTransportMode mode) = 0;
    virtual void connect(bool isAutoReconnect) = 0;
    // The window's choices for an update relaunch; also records its placement.
    virtual viewer::RestoredStreamSession snapshotForUpdateRelaunch() = 0;
    // For a window that has just opened.
    virtual void applyRestoredSettings(const viewer::RestoredStreamSession& session) = 0;
    // The saved login of the device changed.
    virtual void refreshSavedCredential() {}
};

// What a new stream window is made of.
struct StreamViewerRequest {
    model::DeviceInfo device;
    model::StreamTransportMode initialTransport = model::StreamTransportMode::auto_;
    viewer::StreamViewerController::ResolveRoute resolveRoute;
    // May be null; otherwise it outlives the window.
    files::FileTransferSession* fileTransferSession = nullptr;
    std::function<void()> onOpenFileTransfer;
    std::function<void()> onFallbackVNC;
    // Runs on a later turn of the main loop once the window has closed and its session stopped.
    std::function<void()> onClosed;
    // Adds one line to the device's log.
    std::function<void(const QString& line)> log;
};

using StreamViewerFactory = std::function<std::unique_ptr<StreamViewer>(StreamViewerRequest)>;

}  // namespace app
