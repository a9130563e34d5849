#pragma once

#include <memory>

#include <QObject>

#include "app/StreamViewer.h"
#include "model/ConfigPaths.h"
#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerWindow/WindowPlacementStore.h"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace viewer {
class OpenGLVideoRenderer;
class StreamVideoItem;
class StreamWindowState;
}  // namespace viewer

namespace app {

class StreamWindowInput;

// A stream window: the title band with its toolbar over the video view of the device's
// session (the views of the application's QML module, around the video item), titled with the
// device's name, passing the pointer, the wheel and the keys to the host. It opens where the
// device's last window was (window-frames.json under `paths`) and remembers where it goes.
class PlainStreamWindow final : public QObject, public StreamViewer {
    Q_OBJECT

public:
    // `environment` is what every session shares (sound, clipboard, credentials, mesh); the
    // window adds its own renderer and the request's log.
    PlainStreamWindow(StreamViewerRequest request,
                      viewer::StreamViewerController::Environment environment,
                      model::ConfigPaths paths);
    ~PlainStreamWindow() override;

    void show() override;
    model::StreamTransportMode selectedTransport() const override;
    void setSelectedTransport(model::StreamTransportMode mode) override;
    void connect(bool isAutoReconnect) override;
    viewer::RestoredStreamSession snapshotForUpdateRelaunch() override;
    void applyRestoredSettings(const viewer::RestoredStreamSession& session) override;
    void refreshSavedCredential() override { controller_->refreshSavedCredential(); }

    // None until the first show().
    QQuickWindow* window() const { return window_.get(); }
    const viewer::StreamViewerController& controller() const { return *controller_; }
    viewer::StreamViewerController& controller() { return *controller_; }
    // What the views show; none until the first show().
    viewer::StreamWindowState* viewState() const { return state_.get(); }
    // The content's root view, none until the first show() or where the views did not load.
    QQuickItem* rootView() const { return root_.get(); }
    // Where the picture is drawn, in the window's coordinates.
    QRectF videoRect() const;
    // The window's frame becomes its screen's available area, and the placement is recorded.
    void maximize();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createWindow();
    void loadViews();
    void fitVideo();
    void windowClosed();
    void recordPlacement();

    const model::DeviceInfo device_;
    const std::function<void()> onClosed_;
    std::shared_ptr<viewer::OpenGLVideoRenderer> renderer_;
    std::unique_ptr<viewer::StreamViewerController> controller_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<viewer::StreamWindowState> state_;
    std::unique_ptr<QQmlEngine> engine_;
    // The root view inside the window's content; goes before the engine.
    std::unique_ptr<QQuickItem> root_;
    // The root view's stage, which holds the video item; the content item without views.
    QQuickItem* stage_ = nullptr;
    // Shown by the window, which does not own it; goes before the window.
    std::unique_ptr<viewer::StreamVideoItem> video_;
    std::unique_ptr<StreamWindowInput> input_;
    viewer::WindowPlacementStore placements_;
    bool closing_ = false;
    // A placement waits to be written on the next turn of the main loop.
    bool placementPending_ = false;
};

}  // namespace app
