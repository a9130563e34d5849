#pragma once

#include <memory>

#include <QObject>

#include "app/FileTransferWindow.h"
#include "app/FileTransferWindowState.h"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace app {

class QuorManager;

// The one file-transfer window: 820 by 600, at least 680 by 460, centred when first made,
// titled with the selected device. Closing it hides it, never destroys it, and tells the
// application state; the next show() brings back the same window where it was.
class FileTransferWindowController final : public QObject, public FileTransferWindow {
    Q_OBJECT

public:
    // Makes the state for `initialDevice` and its session; no window until the first show().
    FileTransferWindowController(QuorManager& manager, const model::DeviceInfo& initialDevice);
    ~FileTransferWindowController() override;

    void show() override;
    void switchDevice(const model::DeviceInfo& device) override;
    model::DeviceInfo selectedDevice() const override { return state_->selectedDevice(); }

    FileTransferWindowState& state() { return *state_; }
    // None until the first show().
    QQuickWindow* window() const { return window_.get(); }
    // The content's root view; none until the first show() or where the views did not load.
    QQuickItem* rootView() const { return root_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createWindow();
    void setTitle(const QString& deviceName);

    QuorManager& manager_;
    std::unique_ptr<FileTransferWindowState> state_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<QQmlEngine> engine_;
    // Goes before the engine.
    std::unique_ptr<QQuickItem> root_;
};

}  // namespace app
